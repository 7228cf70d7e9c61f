// Local user lookup: the built-in, passwd and external methods with the
// requests they make, the processing of every kind of answer (replies,
// fallbacks, delayed DSNs, the lower-case retry, the relay hand-over),
// attributes, drop paths, names that are never local users and the
// domain-user drop for every method.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "fake_pool.h"
#include "ov_conf/ov_conf.h"
#include "resolve_fixture.h"
#include "lookup.h"
#include "resolve.h"

namespace {

// Channel number shared by the tests here; resolution runs on it, and the pause and unpause counts
// are read at this index.
const int C = ResolveTree::C;

// Base fixture for the lookup tests. The recorder's method and ask queue are globals that outlive
// a test, so they are put back to a known state before a test body runs.
struct Lookup : ResolveTree {
    void SetUp() override
    {
        ResolveTree::SetUp();
        fake_method = LOOKUP_BUILTIN;
        // fake_answer takes the front of the queue, so an ask left by an earlier test would be
        // answered in place of the new one.
        fake_asks.clear();
    }
    // Reconfigures with the method and resolves one RCPT address.
    void run(int method, const std::string &conf, const std::string &addr)
    {
        // The recorder returns this global whenever the pool is asked for its method, so it has to
        // be set before the resolution below starts.
        fake_method = method;
        fake_asks.clear();
        configure(conf);
        rcpt(addr);
        process_rcpt(C, addr.substr(1, addr.size() - 2).c_str());
    }
    // Fills the tokens ROOT and MAIL of an expected text.
    std::string fill(std::string s)
    {
        // The MAIL key includes its slash because mail already ends in one, as uses like mail +
        // "joe" rely on. The search restarts at the beginning after a replacement, so neither
        // value may contain its own key or the loop would not end.
        for (auto [k, v] : {std::pair<std::string, std::string>{"MAIL/", mail}, {"ROOT", root}})
            for (size_t p; (p = s.find(k)) != std::string::npos;) s.replace(p, k.size(), v);
        return s;
    }
};

TEST_F(Lookup, BuiltinDropPaths)
{
    // An expected text reads as the recipient, then [user*drop*forward file*uid/gid], then q for
    // the quota and m for the message size limit. The built-in method has no account data behind
    // it, so the identity is 0/0 and both limits are 0 in these rows.
    struct { const char *conf, *addr, *want; } cases[] = {
        {"", "<joe@main.example>", "joe@main.example [joe@main.example*MAIL/joe*MAIL/joe.fwd*0/0] q=0 m=0\n"},
        // another host domain is asked in the primary domain, the answer keeps its name
        {"", "<joe@other.example>", "joe@other.example [joe@other.example*MAIL/joe*MAIL/joe.fwd*0/0] q=0 m=0\n"},
        {"preserve_domain true\n", "<joe@other.example>",
         "joe@other.example [joe@other.example*MAIL/joe*MAIL/joe.fwd*0/0] q=0 m=0\n"},
        // a virtual domain drops into its own directory with the user prefix
        {"", "<joe@shop.example>",
         "joe@shop.example [joe@shop.example*ROOT/vmail/shop_joe*ROOT/vmail/shop_joe.fwd*0/0] q=0 m=0\n"},
        {"drop_prefix false\n", "<joe@shop.example>",
         "joe@shop.example [joe@shop.example*ROOT/vmail/joe*ROOT/vmail/joe.fwd*0/0] q=0 m=0\n"},
        // "$user$" gives a per-user directory: the name appears twice
        {"drop_path ROOT/box/$user$/\n", "<joe@main.example>",
         "joe@main.example [joe@main.example*ROOT/box/joe/joe*ROOT/box/joe/joe.fwd*0/0] q=0 m=0\n"},
        {"alt_drop_path other.example ROOT/alt/\n", "<joe@other.example>",
         "joe@other.example [joe@other.example*ROOT/alt/joe*ROOT/alt/joe.fwd*0/0] q=0 m=0\n"},
        {"alt_drop_path nomatch.example ROOT/alt/\n", "<joe@other.example>",
         "joe@other.example [joe@other.example*MAIL/joe*MAIL/joe.fwd*0/0] q=0 m=0\n"},
        // maildir without a maildir home: the mailbox path with the suffix
        {"use_maildir true\n", "<joe@main.example>",
         "joe@main.example [joe@main.example*MAIL/joe.mdir*MAIL/joe.mdir.fwd*0/0] q=0 m=0\n"},
        {"use_maildir true\nmaildir_home ROOT/md/$user/Maildir\n", "<joe@main.example>",
         "joe@main.example [joe@main.example*ROOT/md/joe/Maildir/*ROOT/md/joe/Maildir/.fwd*0/0] q=0 m=0\n"},
        {"use_maildir true\nmaildir_usesuffix false\nmaildir_home ROOT/md/\n", "<joe@main.example>",
         "joe@main.example [joe@main.example*ROOT/md/joe*ROOT/md/joe.fwd*0/0] q=0 m=0\n"},
        {"use_maildir true\nmaildir_usesuffix false\nmaildir_home ROOT/md/\nmaildir_althome other.example ROOT/alt/\n",
         "<joe@other.example>", "joe@other.example [joe@other.example*ROOT/alt/joe*ROOT/alt/joe.fwd*0/0] q=0 m=0\n"},
        // the spool naming cleans characters out of the drop name
        {"", "<jo,e@main.example>", "jo,e@main.example [jo,e@main.example*MAIL/jo,2ce*MAIL/jo,2ce.fwd*0/0] q=0 m=0\n"},
    };
    for (auto &t : cases) {
        // The settings may name paths in the temporary tree, so they need the same token filling
        // as the expected text.
        std::string conf = fill(t.conf);
        run(LOOKUP_BUILTIN, conf, t.addr);
        EXPECT_EQ(chain(), fill(t.want)) << t.conf << t.addr;
        EXPECT_EQ(reply(), "250 Command RCPT User found OK\r\n") << t.addr;
        // Compares the two counts instead of fixing a number: whether or not the channel was
        // paused, it must not stay paused once the reply is out.
        EXPECT_EQ(engine.pauses[C], engine.unpauses[C]) << t.addr;
    }
}

// Checks the shape of a hashed drop path without fixing the hash levels, so the test does not
// depend on how they are computed.
TEST_F(Lookup, HashedDropKeepsUserUnderDropPath)
{
    run(LOOKUP_BUILTIN, "hash_spool 1\n", "<joe@main.example>");
    std::string c = chain();
    ASSERT_EQ(c.compare(0, 18, "joe@main.example ["), 0) << c;
    // The drop is the second field inside the brackets, so the text between the first and second
    // star is cut out.
    std::string drop = c.substr(c.find('*') + 1);
    drop = drop.substr(0, drop.find('*'));
    EXPECT_EQ(drop.compare(0, mail.size(), mail), 0) << drop;
    EXPECT_EQ(drop.substr(drop.size() - 4), "/joe") << drop;
    // The prefix and the "/joe" ending also fit the unhashed path, so only this inequality proves
    // that something was put between them.
    EXPECT_NE(drop, mail + "joe") << "hashed levels are missing";
}

TEST_F(Lookup, NamesBesideADropAreNotUsers)
{
    // Names that would collide with files kept next to a drop, such as joe.fwd beside joe, or that
    // carry path separators or leading dots. Accepting one could let a recipient address another
    // user's side file.
    const char *names[] = {".hidden", ".", "..", "joe.fwd", "joe_inf", "joe.lock", "joe.waiting", "joe.mdir",
                           "joe.bin", "joe.old", "joe.new", "joe.x", "joe.flk", "a/../../etc", "a\\b",
                           // in any letter case: the drop name is lower-cased on delivery
                           "joe.FWD", "joe.Fwd", "joe_INF", "joe_Inf", "joe.LOCK", "joe.Waiting", "joe.MDIR",
                           "joe.Bin", "joe.OLD", "joe.New", "joe.X", "joe.FLK"};
    // The refusal must not depend on the lookup method, so the whole list runs under all three.
    for (int method : {LOOKUP_BUILTIN, LOOKUP_PASSWD, LOOKUP_EXTERNAL}) {
        for (const char *n : names) {
            std::string addr = std::string("<") + n + "@main.example>";
            run(method, "", addr);
            EXPECT_EQ(reply(), "550 Command RCPT User " + addr + " not OK\r\n") << method << " " << n;
            EXPECT_EQ(chain(), "") << n;
            // For the external method this shows the name is refused before a request is queued.
            // An ask would also leave the reply pending instead of giving the 550.
            EXPECT_TRUE(fake_asks.empty()) << "asked for " << n;
            EXPECT_EQ(engine.pauses[C], engine.unpauses[C]) << n;
        }
    }
    // names that merely contain such texts are users
    for (const char *n : {"joe.fwdx", "a.b", "x_info"}) {
        // The built-in method needs no account entry for a name, so a refusal here could only come
        // from the name rule matching too much.
        run(LOOKUP_BUILTIN, "", std::string("<") + n + "@main.example>");
        EXPECT_EQ(reply(), "250 Command RCPT User found OK\r\n") << n;
    }
}

// Adds accounts for the passwd method: system users known both to the fake account calls and to a
// passwd file, and a separate file for the virtual domain shop.example.
struct PasswdLookup : Lookup {
    std::string vfile;
    void SetUp() override
    {
        Lookup::SetUp();
        fakepw_add("alice", 1000, 100, root + "/home/alice");
        // The empty home directory makes the lookup fall back to the .fwd file beside the drop,
        // where alice gets .forward in her home.
        fakepw_add("nohome", 1001, 100, "");
        sysfile = put("passwd", "alice:x:1000:100::" + root + "/home/alice:/bin/sh\n"
                                "nohome:x:1001:100:::/bin/sh\n");
        // bob's password is a distinctive text so that a test can search the log for it. The
        // "short" line stops after four fields and must be treated as no user.
        vfile = put("shop.passwd", "bob:secretpw:1:1:Bob:" + root + "/home/bob:/bin/sh\nshort:x:1:1\n");
        // The owner differs from the 1:1 written in bob's line, so the expected 43210/43211 shows
        // which of the two was used. Giving a file to another owner normally needs root; on
        // failure the ASSERT in SetUp keeps the test body from running.
        ASSERT_EQ(chown(vfile.c_str(), 43210, 43211), 0);
        // Ends in a newline so that a test can append further settings directly.
        pw_base = "vdomain_passwd shop.example " + vfile + "\n";
    }
    std::string pw_base;
};

TEST_F(PasswdLookup, Answers)
{
    // Refused users leave an empty chain, except with delay_badrcpt, where the recipient is
    // accepted and a DSN entry takes the place of the user.
    struct { const char *conf, *addr, *reply, *want; } cases[] = {
        {"", "<alice@main.example>", "250 Command RCPT User found OK\r\n",
         "alice@main.example [alice*MAIL/alice*ROOT/home/alice/.forward*1000/100] q=0 m=0\n"},
        // any case finds the user; the drop and the user take the file's spelling
        {"", "<ALICE@main.example>", "250 Command RCPT User found OK\r\n",
         "ALICE@main.example [alice*MAIL/alice*ROOT/home/alice/.forward*1000/100] q=0 m=0\n"},
        {"", "<nohome@main.example>", "250 Command RCPT User found OK\r\n",
         "nohome@main.example [nohome*MAIL/nohome*MAIL/nohome.fwd*1001/100] q=0 m=0\n"},
        {"no_dotforward true\n", "<alice@main.example>", "250 Command RCPT User found OK\r\n",
         "alice@main.example [alice@main.example*MAIL/alice*MAIL/alice.fwd*1000/100] q=0 m=0\n"},
        // per-domain passwd file: identity of the file's owner, drop in the virtual domain
        {"", "<bob@shop.example>", "250 Command RCPT User found OK\r\n",
         "bob@shop.example [bob*ROOT/vmail/shop_bob*ROOT/home/bob/.forward*43210/43211] q=0 m=0\n"},
        {"", "<short@shop.example>", "550 Command RCPT User <short@shop.example> not OK\r\n", ""},
        {"", "<nobody@main.example>", "550 Command RCPT User <nobody@main.example> not OK\r\n", ""},
        {"delay_badrcpt true\n", "<nobody@main.example>", "250 Command RCPT accepted\r\n",
         "DSN <nobody@main.example> [501 Unknown recipient]\n"},
    };
    for (auto &t : cases) {
        run(LOOKUP_PASSWD, pw_base + t.conf, t.addr);
        EXPECT_EQ(reply(), t.reply) << t.conf << t.addr;
        EXPECT_EQ(chain(), fill(t.want)) << t.conf << t.addr;
        // Exactly one pause and one unpause are expected, although this method finishes within the
        // call, and also when the user is refused.
        EXPECT_EQ(engine.pauses[C], 1) << t.addr;
        EXPECT_EQ(engine.unpauses[C], 1) << t.addr;
    }
    EXPECT_EQ(mainlog().find("secretpw"), std::string::npos) << "a password reached the log";
}

TEST_F(PasswdLookup, UnknownUserTallyAndFallback)
{
    run(LOOKUP_PASSWD, pw_base, "<nobody@main.example>");
    // The unknown name is recorded without its domain.
    EXPECT_EQ(badusers, std::vector<std::string>{"nobody"});
    EXPECT_TRUE(ch->curruser.empty());

    // Set up by hand instead of through run(), because the fallback has to be placed after rcpt()
    // and before process_rcpt(). The passwd method chosen by the run above is still in force.
    configure(pw_base);
    rcpt("<nobody@main.example>");
    // The \a character separates two fallback addresses, which become two chain entries. The
    // remote one stays a plain address and the program becomes an xspecial entry with identity
    // 0/0, as no user was found to supply one.
    ch->fallback = "<fb@remote.example>\a<|/bin/catchall>";
    process_rcpt(C, "nobody@main.example");
    EXPECT_EQ(reply(), "250 Command RCPT Address OK\r\n");
    EXPECT_EQ(chain(), "<fb@remote.example>\n<|/bin/catchall> [xspecial nobody@main.example 0/0 |/bin/catchall] q=0 m=0\n");
}

TEST_F(PasswdLookup, QuotaCacheRefusesRecentlyFullDrop)
{
    // The cache is keyed by the drop path, not by the user name. The entry is added once and must
    // last through all three runs; the last run leaves the option out and shows that the same
    // entry is then ignored.
    quotahit.insert(mail + "alice");
    for (auto [conf, want, chainwant] :
         {std::tuple<std::string, std::string, std::string>{"cache_quotahits true\n",
                                                             "550 Command RCPT User <alice@main.example> isn't OK\r\n", ""},
          {"cache_quotahits true\ndelay_badrcpt true\n", "250 Command RCPT accepted\r\n",
           "DSN <alice@main.example> [501 Unknown recipient]\n"},
          {"", "250 Command RCPT User found OK\r\n",
           fill("alice@main.example [alice*MAIL/alice*ROOT/home/alice/.forward*1000/100] q=0 m=0\n")}}) {
        run(LOOKUP_PASSWD, pw_base + conf, "<alice@main.example>");
        EXPECT_EQ(reply(), want) << conf;
        EXPECT_EQ(chain(), chainwant) << conf;
    }
}

// A drop set for a whole domain must win over the path the lookup itself yields, while the user is
// still looked up in the normal way.
TEST_F(PasswdLookup, DomainUserDropForEveryMethod)
{
    for (int method : {LOOKUP_BUILTIN, LOOKUP_PASSWD, LOOKUP_EXTERNAL}) {
        fake_method = method;
        fake_asks.clear();
        configure(pw_base);
        rcpt("<sales@dom.example>");
        ch->domdrop = "alice__dom.example";
        // Calls the lookup directly with the domain-user callback, so process_rcpt() takes no part
        // in this test.
        user_lookup("alice@main.example", cmd_user_lookup_dom, C, 0);
        if (method == LOOKUP_EXTERNAL) {
            ASSERT_EQ(fake_asks.size(), 1u);
            EXPECT_EQ(fake_asks[0].ask, "lookup alice");
            // The answer offers a different drop on purpose; if it were used, the search for
            // alice__dom.example below would fail.
            fake_answer("+OK alice /elsewhere/alice 1000/100");
        }
        std::string c = chain();
        // The stars on both sides match the whole drop field, so a path that merely begins with
        // this text does not pass.
        EXPECT_NE(c.find("*" + mail + "alice__dom.example*"), std::string::npos) << method << ": " << c;
        EXPECT_EQ(reply(), "250 Command RCPT User found OK\r\n") << method;
        EXPECT_NE(mainlog().find("domainuser <sales@dom.example> translates to user"), std::string::npos) << method;
    }
}

struct ExternalLookup : Lookup {
    // Resolves addr with the external method and returns the ask text.
    std::string ask(const std::string &conf, const std::string &addr, const std::string &revpath = "")
    {
        fake_method = LOOKUP_EXTERNAL;
        fake_asks.clear();
        configure(conf);
        rcpt(addr);
        // The return path has to be in place before process_rcpt(), because the request is built
        // there and auth_append FROM adds it as mailfrom.
        ch->revpath = revpath;
        process_rcpt(C, addr.substr(1, addr.size() - 2).c_str());
        // Any count other than one gives a text that matches no expected request, so a missing or
        // doubled ask fails the comparison without indexing an empty queue.
        return fake_asks.size() == 1 ? fake_asks[0].ask + " / " + fake_asks[0].domain : "(no single ask)";
    }
};

TEST_F(ExternalLookup, Requests)
{
    struct { const char *conf, *addr, *revpath, *want; } cases[] = {
        {"", "<Joe@main.example>", "", "lookup Joe / main.example"},
        {"", "<joe@other.example>", "", "lookup joe / main.example"},
        {"", "<joe@shop.example>", "", "lookup shop_joe / shop.example"},
        {"authent_domain true\n", "<joe@main.example>", "", "lookup joe@main.example / main.example"},
        {"authent_domain true\n", "<joe@other.example>", "", "lookup joe@main.example / main.example"},
        {"preserve_domain true\n", "<joe@other.example>", "", "lookup joe@other.example / other.example"},
        {"authent_domain true\nauthent_domain_legacy true\n", "<joe@main.example>", "", "lookup joe / main.example"},
        {"authent_domain true\nauthent_domain_legacy true\n", "<joe@shop.example>", "",
         "lookup joe@shop.example / shop.example"},
        {"check_lwrusername always\n", "<Joe@main.example>", "", "lookup joe / main.example"},
        {"auth_append FROM\n", "<joe@main.example>", "<s@x.example>", "lookup joe mailfrom=<s@x.example> / main.example"},
        {"auth_append FROM\n", "<joe@main.example>", "", "lookup joe / main.example"},
        {"virtual_user_post ROOT/post.tab\n", "<old@main.example>", "", "lookup new / main.example"},
    };
    // The virtual_user_post row reads this table, so it must exist before the loop; it turns old
    // into new before the request is made.
    put("post.tab", "old@main.example\tnew@main.example\n");
    for (auto &t : cases) {
        EXPECT_EQ(ask(fill(t.conf), t.addr, t.revpath), t.want) << t.conf << t.addr;
        EXPECT_EQ(engine.pauses[C], 1) << t.addr;
        // The asks are deliberately left unanswered: the channel must stay paused and silent until
        // the callback runs. The next row's ask() clears the queue.
        EXPECT_EQ(engine.unpauses[C], 0) << "resumed before the answer: " << t.addr;
        EXPECT_EQ(reply(), "") << t.addr;
    }
}

TEST_F(ExternalLookup, Answers)
{
    // Common part of many expected texts. The limits are left off so that rows can append their
    // own q and m values.
    const std::string joe = "joe [joe*MAIL/joe*MAIL/joe.fwd*5/6]";
    // The table keeps plain pointers into this string, so it must outlive the table.
    const std::string ok = "250 Command RCPT User found OK\r\n";
    // Sizes in the answers: quota="2M" gives 2 * 1024 * 1024 = 2097152, "-7k" drops its sign to
    // give 7168, and "99999999M" stops at 2147483647. A number without a letter is bytes in quota
    // ("900" gives 900) but kilobytes in qroup_quota ("3" gives 3072). max_auth_quota only lowers:
    // with 1M, "9M" becomes 1048576 and "9k" stays 9216. The group quota applies only when the
    // answer has no quota of its own.
    struct { const char *conf, *answer, *reply; std::string want; } cases[] = {
        {"", "+OK joe config 5/6", ok.c_str(), joe + " q=0 m=0\n"},
        {"", "+OK joe config 5", ok.c_str(), "joe [joe*MAIL/joe*MAIL/joe.fwd*5/8] q=0 m=0\n"},
        {"", "+OK joe@shop.example config 5/6", ok.c_str(),
         "joe@shop.example [joe@shop.example*ROOT/vmail/shop_joe*ROOT/vmail/shop_joe.fwd*5/6] q=0 m=0\n"},
        {"", "+OK joe configjoe.box 5/6", ok.c_str(), "joe [joe*MAIL/joe.box*MAIL/joe.box.fwd*5/6] q=0 m=0\n"},
        // a drop name beside another user's drop, in any letter case, is refused
        {"", "+OK joe configbob.FWD 5/6", "550 Command RCPT User <joe@main.example> not OK\r\n", ""},
        {"", "+OK joe configbob_Inf 5/6", "550 Command RCPT User <joe@main.example> not OK\r\n", ""},
        {"", "+OK joe /var/spool/x 5/6", ok.c_str(), "joe [joe*/var/spool/x*/var/spool/x.fwd*5/6] q=0 m=0\n"},
        {"", "+OK joe other@remote.example 5/6", ok.c_str(), "<other@remote.example>\n"},
        {"", "+OK joe config 5/6 quota=\"2M\" maxmsgsize=\"10k\"", ok.c_str(), joe + " q=2097152 m=10240\n"},
        {"", "+OK joe config 5/6 quota=\"-7k\"", ok.c_str(), joe + " q=7168 m=0\n"},
        {"", "+OK joe config 5/6 quota=\"900\"", ok.c_str(), joe + " q=900 m=0\n"},
        {"", "+OK joe config 5/6 quota=\"99999999M\"", ok.c_str(), joe + " q=2147483647 m=0\n"},
        {"max_auth_quota 1M\n", "+OK joe config 5/6 quota=\"9M\"", ok.c_str(), joe + " q=1048576 m=0\n"},
        {"max_auth_quota 1M\n", "+OK joe config 5/6 quota=\"9k\"", ok.c_str(), joe + " q=9216 m=0\n"},
        {"qroup_quota st* 3\n", "+OK joe config 5/6 group=\"staff\"", ok.c_str(), joe + " q=3072 m=0\n"},
        {"qroup_quota st* 2m\n", "+OK joe config 5/6 group=\"staff\"", ok.c_str(), joe + " q=2097152 m=0\n"},
        {"qroup_quota st* 2m\n", "+OK joe config 5/6 group=\"staff\" quota=\"1k\"", ok.c_str(), joe + " q=1024 m=0\n"},
        {"qroup_quota adm* 2m\n", "+OK joe config 5/6 group=\"staff\"", ok.c_str(), joe + " q=0 m=0\n"},
        // last-login rules
        {"check_last_login 3600 reject\n", "+OK joe config 5/6 lastlogin=\"0\"",
         "550 Command RCPT User <joe@main.example> not OK.\r\n", ""},
        {"check_last_login 3600 vanish\n", "+OK joe config 5/6",
         "250 Command RCPT User <joe@main.example> good\r\n", ""},
        {"check_last_login 3600 reject\ndelay_badrcpt true\n", "+OK joe config 5/6",
         "250 Command RCPT accepted\r\n", "DSN <joe@main.example> [501 Unknown recipient]\n"},
        {"check_last_login 3600 shrug\n", "+OK joe config 5/6", ok.c_str(), joe + " q=0 m=0\n"},
        // failures
        {"", "-ERR joe not found", "550 Command RCPT User <joe@main.example> not OK\r\n", ""},
        {"", "+OK joe config", "450 Command RCPT User <joe@main.example> not OK\r\n", ""},
        {"", "what is this now", "450 Command RCPT User <joe@main.example> not OK\r\n", ""},
        {"delay_badrcpt true\n", "+OK joe config", "250 Command RCPT accepted\r\n",
         "DSN <joe@main.example> [501 The user authentication on this system is down. Please try again later]\n"},
        {"", "-DEAD XXX AUTHENT PROCESS TIMEOUT",
         "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n", ""},
        {"delay_badrcpt true\n", "-DEAD XXX AUTHENT PROCESS DIED", "250 Command RCPT accepted\r\n",
         "DSN <joe@main.example> [401 The user authentication on this system is down. Please try again later]\n"},
        // the fwd attribute
        {"", "+OK joe config 5/6 fwd=\"a@remote.example,$user\"", ok.c_str(), "<a@remote.example>\n" + joe + " q=0 m=0\n"},
        {"", "+OK joe config 5/6 fwd=\"a@remote.example\"", ok.c_str(), "<a@remote.example>\n"},
        {"", "+OK joe config 5/6 fwd=\"$USER\"", ok.c_str(), joe + " q=0 m=0\n"},
        {"", "+OK joe config 5/6 fwd=\"\"", ok.c_str(), joe + " q=0 m=0\n"},
        {"", "+OK joe config 5/6 fwd=\"|/bin/prog -x\"", ok.c_str(),
         "<|/bin/prog -x> [xspecial joe@main.example 5/6 |/bin/prog -x|main.example] q=0 m=0\n"},
        {"", "+OK joe config 5/6 fwd=\"/tmp/afile\"", ok.c_str(), ""},
        {"", "+OK joe config 5/6 fwd=\"bare, %1@else.example\"", ok.c_str(),
         "<bare@main.example>\n<joe@else.example>\n"},
        {"", "+OK joe config 5/6 fwd=\"$bogus,$user\"", ok.c_str(), joe + " q=0 m=0\n"},
        {"usrfwd_override *@main.example x@remote.example\n", "+OK joe config 5/6 fwd=\"y@remote.example\"", ok.c_str(),
         "<x@remote.example>\n"},
        {"usrfwd_override *@main.example x@remote.example\n", "+OK joe config 5/6 fwd=\"\"", ok.c_str(),
         joe + " q=0 m=0\n"},
        {"usrfwd_default *@main.example d@remote.example,$user\n", "+OK joe config 5/6 fwd=\"\"", ok.c_str(),
         "<d@remote.example>\n" + joe + " q=0 m=0\n"},
        {"usrfwd_append *@main.example p@remote.example\nusrfwd_append joe@* q@remote.example\n",
         "+OK joe config 5/6 fwd=\"$user\"", ok.c_str(),
         "<p@remote.example>\n<q@remote.example>\n" + joe + " q=0 m=0\n"},
        {"usrfwd_exempt joe@main.example\nusrfwd_override *@main.example x@remote.example\n",
         "+OK joe config 5/6 fwd=\"y@remote.example\"", ok.c_str(), "<y@remote.example>\n"},
    };
    for (auto &t : cases) {
        ask(t.conf, "<joe@main.example>");
        // Must stop the test here, since fake_answer() needs a queued ask to find the callback.
        ASSERT_EQ(fake_asks.size(), 1u) << t.conf;
        // The callback runs inside this call, so the reply and the chain are complete when it
        // returns.
        fake_answer(t.answer);
        EXPECT_EQ(reply(), t.reply) << t.conf << t.answer;
        EXPECT_EQ(chain(), fill(t.want)) << t.conf << t.answer;
        // Success, refusal and a dead pool must all resume the channel once; a missed resume would
        // leave the session hanging.
        EXPECT_EQ(engine.unpauses[C], 1) << t.answer;
    }
}

TEST_F(ExternalLookup, RecentLoginIsNotStaleAndVanishMarksMessage)
{
    // The current time is certain to lie within the 3600-second limit, whenever the test runs.
    std::string now = std::to_string((long)time(nullptr));
    ask("check_last_login 3600 reject\n", "<joe@main.example>");
    fake_answer("+OK joe config 5/6 lastlogin=\"" + now + "\"");
    EXPECT_EQ(reply(), "250 Command RCPT User found OK\r\n");
    EXPECT_EQ(ch->rcptaction, 0);
    ask("check_last_login 3600 vanish\n", "<joe@main.example>");
    // A login at 100 seconds after the epoch is far older than the limit, so the vanish rule
    // applies. The reply looks like success, and rcptaction is what marks the message.
    fake_answer("+OK joe config 5/6 lastlogin=\"100\"");
    EXPECT_EQ(ch->rcptaction, 2);
}

TEST_F(ExternalLookup, VirusScanRequest)
{
    for (auto [attr, want] : {std::pair<const char *, int>{" vscan=\"TRUE\"", 1}, {" vscan=\"no\"", 0}, {"", 0}}) {
        ask("", "<joe@main.example>");
        // Cleared by hand so that the 1 from the first case cannot carry over into the two that
        // expect 0.
        ch->gotvscan = 0;
        fake_answer(std::string("+OK joe config 5/6") + attr);
        EXPECT_EQ(ch->gotvscan, want) << attr;
    }
}

TEST_F(ExternalLookup, DeadAnswerIgnoresFallbackButFailedAnswerUsesIt)
{
    for (auto [answer, want] :
         {std::pair<const char *, const char *>{"-DEAD XXX AUTHENT PROCESS TIMEOUT",
                                                "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n"},
          {"-ERR joe not found", "250 Command RCPT Address OK\r\n"},
          {"+OK joe", "250 Command RCPT Address OK\r\n"}}) {
        ask("", "<joe@main.example>");
        // Set while the ask is still pending; the fallback is only consulted when the answer is
        // processed.
        ch->fallback = "<fb@remote.example>";
        fake_answer(answer);
        EXPECT_EQ(reply(), want) << answer;
        // The second character tells the rows apart: 'D' only in "-DEAD", against 'E' in "-ERR"
        // and 'O' in "+OK".
        EXPECT_EQ(chain(), std::string(answer[1] == 'D' ? "" : "<fb@remote.example>\n")) << answer;
    }
    EXPECT_TRUE(badusers.size() == 1 && badusers[0] == "joe") << "dead answers are not bad users";
}

TEST_F(ExternalLookup, LowerCaseRetry)
{
    // A null second request means that the first failure must already be the final answer.
    struct { const char *conf; const char *second; const char *reply; } cases[] = {
        {"check_lwrusername true\n", "lookup joe", "250 Command RCPT User found OK\r\n"},
        {"check_lwrusername false\n", nullptr, "550 Command RCPT User <Joe@main.example> not OK\r\n"},
    };
    for (auto &t : cases) {
        ask(t.conf, "<Joe@main.example>");
        fake_answer("-ERR Joe not found");
        if (t.second) {
            // fake_answer() removes the answered ask before it runs the callback, so the one entry
            // left is the retry queued from inside that callback.
            ASSERT_EQ(fake_asks.size(), 1u) << t.conf;
            EXPECT_EQ(fake_asks[0].ask, t.second);
            EXPECT_EQ(reply(), "") << "answered before the retry";
            EXPECT_EQ(engine.unpauses[C], 0);
            fake_answer("+OK joe config 1/1");
        }
        EXPECT_EQ(reply(), t.reply) << t.conf;
        // Two asks for one recipient still resume the channel only once.
        EXPECT_EQ(engine.unpauses[C], 1) << t.conf;
        EXPECT_EQ(ch->nusers, ch->upto) << t.conf;
    }
    // the retry's failure is final
    ask("check_lwrusername true\n", "<Joe@main.example>");
    fake_answer("-ERR Joe not found");
    // The name is already in lower case, so a further retry would repeat the same request without
    // end. The refusal still shows the recipient as it was first spelled.
    fake_answer("-ERR joe not found");
    EXPECT_TRUE(fake_asks.empty());
    EXPECT_EQ(reply(), "550 Command RCPT User <Joe@main.example> not OK\r\n");
}

TEST_F(ExternalLookup, AutohostPassesUnknownRemoteUserToRelayDecision)
{
    fake_method = LOOKUP_EXTERNAL;
    configure("authent_autohost true\n");
    rcpt("<joe@remote.example>");
    // Must be set between rcpt() and process_rcpt(), which is why this test does not use ask().
    ch->authauto = 1;
    process_rcpt(C, "joe@remote.example");
    ASSERT_EQ(fake_asks.size(), 1u);
    EXPECT_EQ(fake_asks[0].ask, "lookup joe@remote.example");
    // The mixed-case domain shows that the relay hand-over takes the name as the pool spelled it,
    // while the domain is passed in lower case.
    fake_answer("-ERR joe@Remote.Example not found");
    EXPECT_EQ(remotecalls, std::vector<std::string>{"joe@Remote.Example|remote.example|1"});
    EXPECT_EQ(reply(), "250 remote handler\r\n");
    // The flag is used up by the hand-over, so the second half has to set it again.
    EXPECT_EQ(ch->authauto, 0);
    EXPECT_EQ(engine.unpauses[C], 1);

    // a local domain in the failed name is an unknown user
    fake_asks.clear();
    rcpt("<joe@remote.example>");
    ch->authauto = 1;
    process_rcpt(C, "joe@remote.example");
    // The domain in the failed name decides, not the one in the recipient: main.example is local,
    // so the result is a 550 although remote.example was asked for.
    fake_answer("-ERR joe@main.example not found");
    EXPECT_EQ(reply(), "550 Command RCPT User <joe@remote.example> not OK\r\n");
}

TEST_F(ExternalLookup, AnswerWithoutAskIsIgnored)
{
    ask("", "<joe@main.example>");
    // Taken as a copy because fake_answer() erases the entry, and a reference into the queue would
    // then be invalid.
    FakeAsk a = fake_asks[0];
    fake_answer("+OK joe config 5/6");
    std::string before = chain();
    // Calls the callback a second time with no lookup pending. The different drop would show in
    // the chain if this late answer were processed.
    a.fn(C, "+OK joe /tmp/other 5/6");
    EXPECT_EQ(chain(), before);
    EXPECT_EQ(reply(), "250 Command RCPT User found OK\r\n");
    EXPECT_EQ(engine.unpauses[C], 1);
}

TEST_F(ExternalLookup, NameWithoutDomainTakesTheAskDomain)
{
    ask("", "<joe@shop.example>");
    fake_answer("+OK shop_joe config 5/6");
    // The bare name gets its domain from the ask, which fake_answer() stores in chandoms before
    // the callback. The drop is therefore under ROOT/vmail, not MAIL, and the shop_ prefix is not
    // added twice.
    EXPECT_EQ(chain(), fill("shop_joe [shop_joe*ROOT/vmail/shop_joe*ROOT/vmail/shop_joe.fwd*5/6] q=0 m=0\n"));
    EXPECT_NE(mainlog().find("Lookup domain is shop.example"), std::string::npos);
}

// Tests a plain function of its arguments, so it needs no fixture.
TEST(LookupSize, Units)
{
    // The multiplier counts only for numbers without a letter: "10" with 1024 gives 10240, while
    // "7b" stays 7 and "3M" is 3145728 whatever the multiplier. A minus sign is dropped, an empty
    // text gives 0 and too large a value stops at 2147483647.
    struct { const char *text; int nolettermul, want; } cases[] = {
        {"10", 1, 10}, {"10", 1024, 10240}, {"10k", 1, 10240}, {"10K", 1, 10240}, {"3m", 1, 3145728},
        {"3M", 1024, 3145728}, {"7b", 1024, 7}, {"-5k", 1, 5120}, {"", 1024, 0}, {"99999999999", 1, 2147483647},
    };
    for (auto &t : cases) EXPECT_EQ(lookup_size(t.text, t.nolettermul), t.want) << t.text;
}

} // namespace
