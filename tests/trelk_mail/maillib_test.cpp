// Mail library: work-file names, gateways, VRFY answers, next hops, MX
// hosts, the configuration checks and the legacy block-list conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mail_fixture.h"
#include "maillib.h"
#include "mfilter.h"
#include "orvane.h"

namespace {

// Shared by the whole fixture: capture_write appends to it, so a reply written in several pieces
// is still seen as one string. It has to be cleared before each new exchange.
std::string sent; // what the channel write received

// Takes the place of the socket write. Returning len reports the whole block as written.
int capture_write(int, const char *data, int len, int)
{
    sent.append(data, len);
    return len;
}

// Captures standard output with every log level echoed.
struct LogCapture {
    // Set before the constructor body runs, so it keeps the caller's value and not the 0 assigned
    // there.
    int saved = noprintf;
    LogCapture()
    {
        noprintf = 0;
        testing::internal::CaptureStdout();
    }
    // Call it exactly once per object: it puts noprintf back and ends the capture. Google Test
    // allows one capture of standard output at a time, so a capture left open breaks the next one.
    std::string text()
    {
        noprintf = saved;
        return testing::internal::GetCapturedStdout();
    }
};

// Reads a key by index until the store returns null, so the result keeps the order of the store
// and is empty for a key without values.
std::vector<std::string> values(int key)
{
    std::vector<std::string> r;
    const char *v;
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr; i++) r.push_back(v);
    return r;
}

// Fixture with two host domains, one virtual domain and two gateways that overlap, with channel
// output sent to the string above. The hooks are globals, so SetUp and TearDown frame every test.
class MailLib : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override
    {
        load_conf(dir, "work_path ./work/\n"
                       "host_domain main.example\n"
                       "host_domain other.example\n"
                       "vdomain shop 10.0.0.9 shop.example /tmp/shopdrop\n"
                       "gateway *.sub.example relay1\n"
                       "gateway * relay2\n");
        tcp_write_hook = capture_write;
        sent.clear();
    }
    void TearDown() override
    {
        // Hooks set inside a test would otherwise stay active in the tests that run after it.
        tcp_write_hook = nullptr;
        vrfy_alias_hook = nullptr;
        vrfy_passwd_hook = nullptr;
        vrfy_lookup_hook = nullptr;
    }
    // Gives what user_find wrote before it returned. An empty result means that no answer has been
    // sent yet, as when a lookup is queued. The 7 is just a channel number, which capture_write
    // ignores.
    std::string vrfy(const char *arg)
    {
        sent.clear();
        user_find(7, arg);
        return sent;
    }
};

TEST_F(MailLib, WorkFileNames)
{
    EXPECT_STREQ(file_tmp(12), "./work/m_12.tmp");
    EXPECT_STREQ(file_env(12), "./work/m_12.env");
    EXPECT_STREQ(file_tmp(NOTICE_CHAN), "./work/m_99999.tmp");
    EXPECT_STREQ(smtp::file_work("badip.cmd"), "./work/badip.cmd");
    // Each name has its own buffer.
    const char *t = file_tmp(1), *e = file_env(2);
    // Both names are read after both calls. With one common buffer, t would now show the .env name
    // of channel 2.
    EXPECT_STREQ(t, "./work/m_1.tmp");
    EXPECT_STREQ(e, "./work/m_2.env");
}

TEST_F(MailLib, GatewayLastMatchWins)
{
    char target[GATE_TARGET] = "";
    // Both gateway lines match this host. The later "*" line overwrites relay1 and makes the
    // result 2, where a match on a narrower pattern gives 1.
    EXPECT_EQ(lib_gateget(target, "a.sub.example"), 2);
    EXPECT_STREQ(target, "relay2");
    // The buffer is input as well as output: text left in it would switch the next call from
    // filling to comparing.
    target[0] = 0;
    EXPECT_EQ(lib_gateget(target, "other.org"), 2);
    EXPECT_STREQ(target, "relay2");
    target[0] = 0;
    // An empty host gives 1, not the 2 of the "*" line.
    EXPECT_EQ(lib_gateget(target, ""), 1);
}

TEST(Gateway, FillAndCompareModes)
{
    TempDir dir;
    load_conf(dir, "host_domain main.example\ngateway *.sub.example relay1:2525\n");
    // An empty target asks for the gateway to be filled in; the port is copied along with the
    // host.
    char target[GATE_TARGET] = "";
    EXPECT_EQ(lib_gateget(target, "a.sub.example"), 1);
    EXPECT_STREQ(target, "relay1:2525");
    target[0] = 0;
    // Without a matching line the result is 0 and the target stays empty.
    EXPECT_EQ(lib_gateget(target, "other.org"), 0);
    EXPECT_STREQ(target, "");
    // A target that already holds text is compared instead: the result is 1 only if the gateway
    // for this host is that very text, port included.
    char cmp[GATE_TARGET] = "relay1:2525";
    EXPECT_EQ(lib_gateget(cmp, "a.sub.example"), 1);
    char wrong[GATE_TARGET] = "relay9";
    EXPECT_EQ(lib_gateget(wrong, "a.sub.example"), 0);
    // A target equal to the host itself counts as a match although no gateway line covers
    // x.example.
    char same[GATE_TARGET] = "x.example";
    EXPECT_EQ(lib_gateget(same, "x.example"), 1);
}

TEST(Gateway, CompareModeWithStarNeedsTheTarget)
{
    TempDir dir;
    load_conf(dir, "host_domain main.example\ngateway * relay2\n");
    char mine[GATE_TARGET] = "relay2", other[GATE_TARGET] = "elsewhere";
    // With "*" the result is 2 only when the target is the configured relay; any other target
    // gives 0, even though the pattern fits the host.
    EXPECT_EQ(lib_gateget(mine, "any.org"), 2);
    EXPECT_EQ(lib_gateget(other, "any.org"), 0);
}

TEST_F(MailLib, VrfyReplyTable)
{
    // Text after "?" is echoed as the confirmed address. After "+OK" only the first word counts,
    // so "joe extra" becomes joe, and the primary domain is added when the word has no "@". An
    // answer that names nobody is refused, even when it starts with "+OK".
    struct { const char *answer, *reply; } cases[] = {
        {"?", "550 String does not match anything.\r\n"},
        {"?<joe@x.example>", "250 <joe@x.example>\r\n"},
        {"+OK joe extra", "250 <joe@main.example>\r\n"},
        {"+OK joe@d.example", "250 <joe@d.example>\r\n"},
        {"-ERR unknown", "550 String does not match anything.\r\n"},
        {"+OK", "550 String does not match anything.\r\n"},
    };
    for (auto &c : cases) {
        char out[VRFY_ANSWER];
        user_find_reply(c.answer, out, sizeof out);
        EXPECT_STREQ(out, c.reply) << c.answer;
    }
}

TEST_F(MailLib, VrfyBuiltInMethodAndBadUserText)
{
    // This method confirms a user without any hook being set, so the refusals below come from the
    // user text alone: a blank inside quotes, a tab and a control character.
    ovc_put(M_LOOKUP, "quindle");
    EXPECT_EQ(vrfy("joe"), "250 <joe@main.example>\r\n");
    EXPECT_EQ(vrfy("<ann@shop.example>"), "250 <ann@shop.example>\r\n");
    EXPECT_EQ(vrfy("\"joe smith\"@main.example"), "550 String does not match anything.\r\n");
    EXPECT_EQ(vrfy("jo\te"), "550 String does not match anything.\r\n");
    // The literal is split because a hex escape takes as many hex digits as follow: "\x01e" would
    // be the single character 0x1e.
    EXPECT_EQ(vrfy("jo\x01" "e@main.example"), "550 String does not match anything.\r\n");
}

TEST_F(MailLib, VrfyPasswdAndAliasBranches)
{
    ovc_put(M_LOOKUP, "unix_user");
    // The hook returns 1 and writes the name when the user exists, and 0 otherwise.
    vrfy_passwd_hook = [](const char *user, const char *, char *name, int size) {
        if (strcmp(user, "joe") != 0) return 0;
        snprintf(name, size, "joe");
        return 1;
    };
    EXPECT_EQ(vrfy("joe"), "250 <joe@main.example>\r\n");
    EXPECT_EQ(vrfy("nobody"), "550 String does not match anything.\r\n");
    // postmaster is unknown to the password hook above, so its confirmation can only come from the
    // alias. The reply shows the alias target, not the name that was asked for.
    vrfy_alias_hook = [](const char *user, const char *, char *target, int size) {
        if (strcmp(user, "postmaster") != 0) return 0;
        snprintf(target, size, "admin@main.example");
        return 1;
    };
    EXPECT_EQ(vrfy("postmaster"), "250 <admin@main.example>\r\n");
}

// Kept outside the test because a lambda without captures can only reach variables of static
// storage.
std::string last_request;

TEST_F(MailLib, VrfyExternalQueuesALookupRequest)
{
    ovc_put(M_LOOKUP, "external");
    // Returning 1 means that the request was taken and its answer will follow later.
    vrfy_lookup_hook = [](int, const char *req, const char *) {
        last_request = req;
        return 1;
    };
    // Nothing is sent yet, as the client's reply has to wait for the lookup. The request carries
    // the name in lower case.
    EXPECT_EQ(vrfy("Joe"), "");
    EXPECT_EQ(last_request, "lookup joe");
    // A pool that cannot take the ask confirms nothing.
    vrfy_lookup_hook = [](int, const char *, const char *) { return 0; };
    EXPECT_EQ(vrfy("joe"), "550 String does not match anything.\r\n");
    // With no hook at all the client still gets a refusal and is not left waiting.
    vrfy_lookup_hook = nullptr;
    EXPECT_EQ(vrfy("joe"), "550 String does not match anything.\r\n");
    // A working hook is needed here: with none set, the 550 would come back anyway and
    // last_request would stay empty whatever the name contained.
    vrfy_lookup_hook = [](int, const char *req, const char *) {
        last_request = req;
        return 1;
    };
    // A control character never becomes a lookup request.
    last_request.clear();
    // Passed on unchanged, the line break would turn one request into two, the second being
    // "lookup root".
    EXPECT_EQ(vrfy("joe\r\nlookup root"), "550 String does not match anything.\r\n");
    EXPECT_EQ(last_request, "");
    sent.clear();
    // Delivers the delayed answer, which goes through the same reply format as the table in
    // VrfyReplyTable.
    user_find_ret(7, "+OK joe");
    EXPECT_EQ(sent, "250 <joe@main.example>\r\n");
}

TEST_F(MailLib, LookupRequestDomainRules)
{
    // With all domain switches off the user goes alone. authdom adds a domain, but a host domain
    // is replaced by the primary one: other.example becomes main.example. The autoh and pres
    // columns keep the given domain. With legacy on as well, the primary domain is left off while
    // a virtual domain is still sent. The lower column affects only the case of the user.
    struct { const char *authdom, *autoh, *pres, *legacy, *lower, *user, *dom, *want; } cases[] = {
        {"false", "false", "false", "false", "true", "Joe", "main.example", "lookup joe"},
        {"false", "false", "false", "false", "false", "Joe", "main.example", "lookup Joe"},
        {"true", "false", "false", "false", "true", "joe", "main.example", "lookup joe@main.example"},
        {"true", "false", "false", "false", "true", "joe", "other.example", "lookup joe@main.example"},
        {"false", "false", "true", "false", "true", "joe", "other.example", "lookup joe@other.example"},
        {"false", "true", "false", "false", "true", "joe", "other.example", "lookup joe@other.example"},
        {"true", "false", "false", "true", "true", "joe", "main.example", "lookup joe"},
        {"true", "false", "false", "true", "true", "joe", "shop.example", "lookup joe@shop.example"},
    };
    // The store lives on between rows, so each row sets all five keys and inherits nothing from
    // the row before.
    for (auto &c : cases) {
        ovc_put(M_AUTHDOM, c.authdom);
        ovc_put(M_AUTHAUTO, c.autoh);
        ovc_put(M_PRESERVEDOM, c.pres);
        ovc_put(M_LEGACYAUTHDOM, c.legacy);
        ovc_put(M_LOWERUSER, c.lower);
        char out[512];
        user_find_request(c.user, c.dom, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.user << "@" << c.dom;
    }
}

TEST_F(MailLib, PathNextTable)
{
    // With a source route the first hop is wanted, otherwise the domain after the "@" that stands
    // outside quotes. In the fourth row the escaped quote does not end the quoted part, so the
    // "@b" after it is skipped. "<>" is a valid empty path and logs nothing, whereas a path
    // without brackets, domain or final address gives an empty result and an error line.
    struct { const char *path, *want; bool logs; } cases[] = {
        {"<@relay.example,@b.example:joe@c.example>", "relay.example", false},
        {"<@relay.example:joe@c.example>", "relay.example", false},
        {"<\"a@b\"@real.example>", "real.example", false},
        {"<\"a\\\"@b\"@real.example>", "real.example", false},
        {"<joe@plain.example>", "plain.example", false},
        {"<>", "", false},
        {"joe@x.example", "", true},
        {"<joe>", "", true},
        {"<@relay.example>", "", true},
    };
    for (auto &c : cases) {
        LogCapture cap;
        std::string got = path_next(c.path);
        // The capture ends before the checks, so that a failure message is not swallowed by it.
        std::string out = cap.text();
        EXPECT_EQ(got, c.want) << c.path;
        EXPECT_EQ(out.find("*** Error *** Invalid next address in") != std::string::npos, c.logs) << c.path;
    }
}

TEST(MxGet, Table)
{
    // Hosts count from 1, and 0 is treated as 1. Asking past the last host gives an empty string,
    // and repeated blanks do not count as empty entries.
    struct { const char *mx; int n; const char *want; } cases[] = {
        {"a.example b.example", 2, "b.example"}, {"a.example b.example", 3, ""},
        {"a.example b.example", 0, "a.example"}, {"a.example b.example", 1, "a.example"},
        {"", 1, ""},                              {"  a  b ", 2, "b"},
    };
    for (auto &c : cases) EXPECT_STREQ(mx_get(c.mx, c.n), c.want) << c.mx << " " << c.n;
}

TEST(RemoveRoute, Table)
{
    // The route is cut only when an address follows the colon; otherwise the path comes back as it
    // was.
    struct { const char *in, *want; } cases[] = {
        {"<@a.example,@b.example:joe@c.example>", "<joe@c.example>"},
        {"<@a.example:>", "<@a.example:>"},
        {"<joe@c.example>", "<joe@c.example>"},
        {"<@a.example>", "<@a.example>"},
    };
    for (auto &c : cases) {
        // The function takes a writable buffer, which a string literal is not.
        char bf[128];
        snprintf(bf, sizeof bf, "%s", c.in);
        EXPECT_STREQ(remove_route(bf), c.want) << c.in;
    }
}

TEST(ConfigChecks, DropPathTilde)
{
    TempDir dir;
    load_conf(dir, "host_domain main.example\ndrop_path /var/~mail/\n");
    testing::internal::CaptureStdout();
    // A "~" is accepted only as the first character, as the second configuration shows; further
    // inside the path it makes the check return 1.
    EXPECT_EQ(lib_checkvarious(), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("** Invalid character in drop_path setting /var/~mail/"),
              std::string::npos);
    load_conf(dir, "host_domain main.example\ndrop_path ~/mail/\n");
    EXPECT_EQ(lib_checkvarious(), 0);
}

TEST(ConfigChecks, HostDomainEqualToVirtualDomain)
{
    TempDir dir;
    const char *conf = "host_domain main.example\nhost_domain shop.example\nhost_domain *.example\n"
                       "vdomain shop 10.0.0.9 shop.example /tmp/shopdrop\n";
    load_conf(dir, conf);
    // The result is 0 although two values are removed: shop.example by name and "*.example"
    // because it covers that name.
    EXPECT_EQ(lib_removehostvdom(), 0);
    // Every host_domain value matching the virtual domain's name goes, patterns too.
    EXPECT_EQ(values(M_DOMAIN), (std::vector<std::string>{"main.example"}));
    // The same clash is now reported as 2. The configuration is loaded again because the call
    // above has already removed the clashing values.
    load_conf(dir, std::string(conf) + "die_on_host_vdomain true\n");
    EXPECT_EQ(lib_checkvarious(), 2);
}

TEST(ConfigChecks, GatewaysBackIntoThisServerAreRemoved)
{
    TempDir dir;
    // A gateway is dropped when it names this server, as loopback or host domain, on one of its
    // own ports. 2526 is in smtp_port, so y goes; 2525 is not, so x stays; z stays because its
    // host is another machine. The "*" line has no port and goes too.
    load_conf(dir, "host_domain main.example\nsmtp_port 25,2526\n"
                   "gateway * 127.0.0.1\n"
                   "gateway x.example 127.0.0.1:2525\n"
                   "gateway y.example main.example:2526\n"
                   "gateway z.example relay.other:25\n");
    // Created after load_conf, so only the output of the check is collected.
    LogCapture cap;
    EXPECT_EQ(lib_checkvarious(), 0);
    std::string out = cap.text();
    EXPECT_EQ(values(M_GATEWAY), (std::vector<std::string>{"x.example 127.0.0.1:2525", "z.example relay.other:25"}));
    EXPECT_NE(out.find("*** Error *** mis-used gateway command * 127.0.0.1"), std::string::npos);
    EXPECT_NE(out.find("*** Error *** mis-used gateway command y.example main.example"), std::string::npos);
}

TEST(ConfigChecks, LegacyBlockListKeys)
{
    TempDir dir;
    // maps_ keys turn into entries for one zone and orbs_ keys for the other, while rbl_exception
    // has no zone of its own and gets "*". The action word picks the list: reject and ban each
    // fill theirs, and the unknown "bogus" adds nothing.
    load_conf(dir, "host_domain main.example\nmaps_action reject\norbs_action ban,bogus\n"
                   "rbl_exception 10.0.0.1\nmaps_exception 10.0.0.2\nmaps_rcpt joe@x\n"
                   "orbs_mail ann@y\norbs_envelope e@z\n");
    LogCapture cap;
    lib_checkoldrbl();
    std::string out = cap.text();
    EXPECT_EQ(values(M_RBL_REJECT), (std::vector<std::string>{"blackholes.mail-abuse.org"}));
    EXPECT_EQ(values(M_RBL_BAN), (std::vector<std::string>{"relays.orbs.org"}));
    // Neither action line asks for vanish, so this list must stay empty.
    EXPECT_TRUE(values(M_RBL_VANISH).empty());
    EXPECT_EQ(values(M_RBL_EXCEPT_IP), (std::vector<std::string>{"* 10.0.0.1", "blackholes.mail-abuse.org 10.0.0.2"}));
    EXPECT_EQ(values(M_RBL_EXCEPT_RCPT), (std::vector<std::string>{"blackholes.mail-abuse.org joe@x"}));
    EXPECT_EQ(values(M_RBL_EXCEPT_MAIL), (std::vector<std::string>{"relays.orbs.org ann@y"}));
    EXPECT_EQ(values(M_RBL_EXCEPT_ENVELOPE), (std::vector<std::string>{"relays.orbs.org e@z"}));
    EXPECT_NE(out.find("Adding rbl_reject blackholes.mail-abuse.org"), std::string::npos);
    EXPECT_NE(out.find("Adding rbl_except_ip * 10.0.0.1"), std::string::npos);
}

} // namespace
