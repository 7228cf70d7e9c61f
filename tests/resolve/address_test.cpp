// Address processing and the resolution order: special targets and their
// identity, remote redirections, aliases (separators, self-aliases, loops,
// member completion, include files and their trust rule), configured
// forwards with priorities and wildcard captures, carbon copies, virtual
// users and the recipient chain they leave.
#include <sys/stat.h>
#include <unistd.h>

#include "fake_pool.h"
#include "ov_conf/ov_conf.h"
#include "resolve_fixture.h"
#include "alias.h"
#include "lookup.h"
#include "resolve.h"

namespace {

const int C = ResolveTree::C;

// Base of the tests here: resolution with the built-in lookup unless a test chooses another
// method, plus helpers for the expected local record and for the resolution order of an RCPT.
struct Address : ResolveTree {
    void SetUp() override
    {
        ResolveTree::SetUp();
        // Set anew for each test, because several tests switch the method and leave asks behind.
        fake_method = LOOKUP_BUILTIN;
        fake_asks.clear();
    }
    // Built-in local record of name@domain.
    std::string local(const std::string &addr)
    {
        std::string name = addr.substr(0, addr.find('@'));
        std::string dir = addr.find("shop.example") != std::string::npos ? root + "/vmail/shop_" : mail;
        return addr + " [" + addr + "*" + dir + name + "*" + dir + name + ".fwd*0/0] q=0 m=0\n";
    }
    // The resolution steps of one RCPT after its checks: carbon copies,
    // forwards (which end it), then the recipient itself.
    void resolve_rcpt(const std::string &addr, const std::string &sender = "<s@sender.example>")
    {
        // The address comes with its angle brackets. rcpt and the configured rules take it that
        // way, while process_rcpt below wants it bare, so its first and last character are cut
        // off.
        rcpt(addr);
        ch->revpath = sender;
        do_conf_ccs(addr.c_str(), sender.c_str(), C);
        // A matching forward replaces the recipient, so the address itself is not resolved any
        // more. Carbon copies do not have this effect.
        if (do_conf_fwds(addr.c_str(), sender.c_str(), C)) return;
        process_rcpt(C, addr.substr(1, addr.size() - 2).c_str());
    }
};

// A target starting with "|" is a program, one starting with "/" a file, and the rest is treated
// as an address. Both special kinds run under the ids passed in, here 9/9.
// writetofile_default_user replaces them for files only: 5 gives 5/5, -3 gives 0/0, and -1 leaves
// no record though the reply stays 250.
TEST_F(Address, SpecialTargets)
{
    struct { const char *conf, *text; int uid; const char *reply, *want; } cases[] = {
        {"", "|/bin/prog a", 9, "250 Command RCPT  OK\r\n",
         "<|/bin/prog a> [xspecial src@main.example 9/9 |/bin/prog a|main.example] q=0 m=0\n"},
        {"", "  \"|/bin/prog\"", 9, "250 Command RCPT  OK\r\n",
         "<|/bin/prog> [xspecial src@main.example 9/9 |/bin/prog|main.example] q=0 m=0\n"},
        {"", "|/bin/prog|main.example", 9, "250 Command RCPT  OK\r\n",
         "<|/bin/prog|main.example> [xspecial src@main.example 9/9 |/bin/prog|main.example] q=0 m=0\n"},
        {"", "/var/box", 9, "250 Command RCPT  OK\r\n",
         "</var/box> [xspecial src@main.example 9/9 /var/box|main.example] q=0 m=0\n"},
        {"writetofile_default_user 5\n", "/var/box", 9, "250 Command RCPT  OK\r\n",
         "</var/box> [xspecial src@main.example 5/5 /var/box|main.example] q=0 m=0\n"},
        {"writetofile_default_user -3\n", "/var/box", 9, "250 Command RCPT  OK\r\n",
         "</var/box> [xspecial src@main.example 0/0 /var/box|main.example] q=0 m=0\n"},
        {"writetofile_default_user -1\n", "/var/box", 9, "250 Command RCPT  OK\r\n", ""},
        {"writetofile_default_user 5\n", "|/bin/prog", 9, "250 Command RCPT  OK\r\n",
         "<|/bin/prog> [xspecial src@main.example 9/9 |/bin/prog|main.example] q=0 m=0\n"},
        {"", "bob@remote.example", 9, "250 Command RCPT User OK\r\n", "<bob@remote.example>\n"},
        {"", "\"\"", 9, "", ""},
        // the quotes go before the trailing blanks: a quoted text stays
        // quoted, and as it begins with neither "|" nor "/" it is no program
        // and no (relative) file but a name that is never a local user
        {"", "\"|/bin/prog\"  ", 9, "550 Command RCPT User <Joe@Main.Example> not OK\r\n", ""},
        // a file target is an absolute path; a relative one is an address
        {"", "box/in", 9, "550 Command RCPT User <Joe@Main.Example> not OK\r\n", ""},
        {"", "box/in@remote.example", 9, "250 Command RCPT User OK\r\n", "<box/in@remote.example>\n"},
        {"", "   ", 9, "", ""},
    };
    for (auto &t : cases) {
        configure(t.conf);
        // The mixed case matters: the special records carry the domain in lower case, while the
        // 550 reply quotes the recipient as it was given.
        rcpt("<Joe@Main.Example>");
        process_address(t.text, C, t.uid, t.uid, "src@main.example");
        EXPECT_EQ(reply(), t.reply) << t.conf << t.text;
        EXPECT_EQ(chain(), t.want) << t.conf << t.text;
    }
}

// The same leading characters that make a program or file in process_address are just part of the
// local name when the text comes in through process_rcpt, so plain remote records are expected.
TEST_F(Address, OutsideTextIsNeverAProgramOrFile)
{
    struct { const char *addr; std::string want; } cases[] = {
        {"/tmp/evil@remote.example", "</tmp/evil@remote.example>\n"},
        {"|cat@remote.example", "<|cat@remote.example>\n"},
        {"\"/tmp/x\"@remote.example", "<\"/tmp/x\"@remote.example>\n"},
    };
    for (auto &t : cases) {
        configure("");
        rcpt(std::string("<") + t.addr + ">");
        process_rcpt(C, t.addr);
        EXPECT_EQ(chain(), t.want) << t.addr;
        EXPECT_EQ(reply(), "250 Command RCPT User OK\r\n") << t.addr;
    }
    // under authent_autohost an unknown domain is looked up, still as an address
    fake_method = LOOKUP_EXTERNAL;
    configure("authent_autohost true\n");
    rcpt("<x@evil/..>");
    // Set directly, as no RCPT command runs here to do it.
    ch->authauto = 1;
    // Both the name and the domain contain path characters. The lookup must refuse them: a 550
    // reply, and no record of either kind.
    process_rcpt(C, "/etc/x@evil/..");
    EXPECT_EQ(chain(), "");
    EXPECT_EQ(chain().find("xspecial"), std::string::npos);
    EXPECT_EQ(reply(), "550 Command RCPT User <x@evil/..> not OK\r\n");
}

// Adds a global alias file, a file for other.example and an include file. The host domain
// main.example uses the global one; shop.example is virtual.
struct AliasTest : Address {
    std::string global, domfile, inc;
    void SetUp() override
    {
        // The base class must go first, since it creates the tree that put writes into.
        Address::SetUp();
        // The include file comes before the alias file, whose text contains its path. Its lines
        // cover a program, a bracketed address, a file path between blanks and an empty line.
        inc = put("inc.txt", "|/bin/inc\n<bob@remote.example>\n  /var/log/inc \n\n");
        global = put("aliases", "team: alice, bob@remote.example, |/bin/prog\n"
                                "selfie: selfie, carl@remote.example\n"
                                "selflast: carl@remote.example,selflast\n"
                                "blanklast: carl@remote.example, blanklast\n"
                                "loopa: loopb\n"
                                "loopb: loopa, dan@remote.example\n"
                                "mixed: a;b,c\n"
                                "semis: p@remote.example;q@remote.example\n"
                                "inc: x@remote.example,:include:" + inc + "\n"
                                "incblank: x@remote.example,  :include:" + inc + "\n"
                                "empty: x@remote.example,\n"
                                "global: g@remote.example\n");
        domfile = put("other.aliases", "two: p, q\nfile: /var/box, |/bin/x\n");
        base = "use_old_alias false\nalias_file " + global + "\nalias_file_domain other.example " + domfile + "\n";
    }
    std::string base;
    // Resolves one address under the base lines plus conf. alias_init must follow configure,
    // because it loads the alias files that the configuration names.
    void expand(const std::string &conf, const std::string &addr)
    {
        configure(base + conf);
        alias_init(0);
        rcpt("<" + addr + ">");
        process_rcpt(C, addr.c_str());
    }
};

// A member naming its own alias stands for the local user, so selfie does not loop; a circle over
// two aliases is cut, and loopa leaves only dan. Semicolons separate members only if there is no
// comma: "a;b,c" gives "a;b" and "c". Programs and files from an alias run as 0/0, with the alias
// address as their source.
TEST_F(AliasTest, Expansions)
{
    struct { const char *addr; std::string want; } cases[] = {
        {"team@main.example",
         local("alice@main.example") + "<bob@remote.example>\n"
             "<|/bin/prog|main.example> [xspecial team@main.example 0/0 |/bin/prog|main.example] q=0 m=0\n"},
        {"selfie@main.example", local("selfie@main.example") + "<carl@remote.example>\n"},
        {"selflast@main.example", "<carl@remote.example>\n" + local("selflast@main.example")},
        {"loopa@main.example", "<dan@remote.example>\n"},
        // the last member is taken as it stands: with a blank it is not the alias itself
        {"blanklast@main.example", "<carl@remote.example>\n"},
        {"mixed@main.example", local("a;b@main.example") + local("c@main.example")},
        {"semis@main.example", "<p@remote.example>\n<q@remote.example>\n"},
        {"empty@main.example", "<x@remote.example>\n"},
        // a bare member stays bare, the last one takes the alias's domain
        {"two@other.example", local("p@main.example") + local("q@other.example")},
        {"file@other.example",
         "</var/box|other.example> [xspecial file@other.example 0/0 /var/box|other.example] q=0 m=0\n"
         "<|/bin/x|other.example> [xspecial file@other.example 0/0 |/bin/x|other.example] q=0 m=0\n"},
        // global aliases serve host domains but not virtual domains
        {"global@other.example", "<g@remote.example>\n"},
        {"global@shop.example", local("global@shop.example")},
    };
    for (auto &t : cases) {
        expand("", t.addr);
        EXPECT_EQ(chain(), t.want) << t.addr;
        EXPECT_EQ(reply(), "250 Command RCPT User found OK\r\n") << t.addr;
        // hackchan is 1 after an alias was expanded. The one case at shop.example finds no alias
        // and keeps 0.
        EXPECT_EQ(ch->hackchan, t.want.find("global@shop") == std::string::npos ? 1 : 0) << t.addr;
        // Equal counters mean that no member is still open. A pause without its unpause would
        // leave the client waiting for good, so these must balance too.
        EXPECT_EQ(ch->nusers, ch->upto) << t.addr;
        EXPECT_EQ(engine.pauses[C], engine.unpauses[C]) << t.addr;
    }
}

// The file of other.example has no entry "global", so the search falls through to the global file.
// Either setting that stops this leaves the name to the built-in lookup, which makes it a local
// user. A fallback address alone changes nothing.
TEST_F(AliasTest, GlobalSearchRules)
{
    struct { const char *conf; bool global; } cases[] = {
        {"", true},
        {"alias_fallthrough false\n", false},
        {"fallback_address other.example fb@remote.example\n", true},
        {"fallback_address other.example fb@remote.example\nglobalalias_before_fallback false\n", false},
    };
    for (auto &t : cases) {
        expand(t.conf, "global@other.example");
        EXPECT_EQ(chain(), t.global ? "<g@remote.example>\n" : local("global@other.example")) << t.conf;
    }
}

// Programs and files in an include file count only if root owns it and neither group nor others
// may write to it: 0664 fails by the group's write bit, 0646 by that of the others. A file that
// fails still delivers its plain addresses.
TEST_F(AliasTest, IncludeFileTrust)
{
    std::string honoured = "<x@remote.example>\n"
                           "<|/bin/inc> [xspecial inc@main.example 0/0 |/bin/inc|main.example] q=0 m=0\n"
                           "<bob@remote.example>\n"
                           "</var/log/inc> [xspecial inc@main.example 0/0 /var/log/inc|main.example] q=0 m=0\n";
    std::string skipped = "<x@remote.example>\n<bob@remote.example>\n";
    struct { int owner, mode; std::string want; } cases[] = {
        {0, 0644, honoured}, {0, 0600, honoured}, {43210, 0644, skipped}, {0, 0664, skipped}, {0, 0646, skipped},
    };
    for (auto &t : cases) {
        // Giving the file to another uid needs root rights, so the test has to run as root.
        ASSERT_EQ(chown(inc.c_str(), t.owner, 0), 0);
        ASSERT_EQ(chmod(inc.c_str(), t.mode), 0);
        expand("", "inc@main.example");
        EXPECT_EQ(chain(), t.want) << t.owner << " " << std::oct << t.mode;
        // The honoured cases stand first in the table. The whole log is searched, and the line of
        // an earlier skipped case could still be found in it.
        bool logged = mainlog().find("Skipping program or file target |/bin/inc of alias include file") != std::string::npos;
        EXPECT_EQ(logged, t.want == skipped) << t.owner << " " << std::oct << t.mode;
    }
    // only the last member, and only without a blank before it, is an include
    expand("", "incblank@main.example");
    // Only the first 19 characters are compared, the record of x with its newline. What the member
    // with the blank turns into is left open, as long as the include file is not read.
    EXPECT_EQ(chain().compare(0, 19, "<x@remote.example>\n"), 0) << chain();
    EXPECT_EQ(chain().find("bob@remote.example"), std::string::npos) << chain();
    // an include file that cannot be opened is logged and the rest applies
    unlink(inc.c_str());
    expand("", "inc@main.example");
    EXPECT_EQ(chain(), "<x@remote.example>\n");
    EXPECT_NE(mainlog().find("Cannot open alias include file " + inc), std::string::npos);
}

// One alias file is read in both formats, and each case holds the chain expected from either. The
// difference lies in the quotes, which decide whether a member is an address or a program or file.
TEST_F(AliasTest, QuotedMembersAndRelativePaths)
{
    std::string qa = put("quoted.aliases", "qprog: \"|/bin/prog arg\", carl@remote.example\n"
                                           "qlast: carl@remote.example, \"|/bin/prog arg\"\n"
                                           "qfile: \"/var/box\"\n"
                                           "qaddr: \"dora@remote.example\", \"eve\"\n"
                                           "relfile: box/in, carl@remote.example\n"
                                           "bare: |/bin/prog, /var/box\n");
    // Builds the record of a program or file reached through an alias. The domain is appended to
    // the target twice, in the path and in the data: special("qfile", "/var/box") begins with
    // "</var/box|main.example>".
    auto special = [](const char *alias, const char *target) {
        return std::string("<") + target + "|main.example> [xspecial " + alias + "@main.example 0/0 " + target +
               "|main.example] q=0 m=0\n";
    };
    // New format: a member in double quotes keeps them and is an address
    // (here no user: a name with "/" never is). Legacy format: the reader
    // removes the outermost quotes, which only group the words of a member.
    struct { const char *addr; std::string fresh, legacy; } cases[] = {
        {"qprog", "<carl@remote.example>\n", special("qprog", "|/bin/prog arg") + "<carl@remote.example>\n"},
        {"qlast", "<carl@remote.example>\n", "<carl@remote.example>\n" + special("qlast", "|/bin/prog arg")},
        {"qfile", "", special("qfile", "/var/box")},
        {"qaddr", "<dora@remote.example>\n" + local("eve@main.example"),
         "<dora@remote.example>\n" + local("eve@main.example")},
        // a relative path is no file target in either format
        {"relfile", "<carl@remote.example>\n", "<carl@remote.example>\n"},
        {"bare", special("bare", "|/bin/prog") + special("bare", "/var/box"),
         special("bare", "|/bin/prog") + special("bare", "/var/box")},
    };
    for (bool old : {false, true}) {
        for (auto &t : cases) {
            std::string addr = std::string(t.addr) + "@main.example";
            configure(std::string("use_old_alias ") + (old ? "true" : "false") + "\nalias_file " + qa + "\n");
            alias_init(0);
            rcpt("<" + addr + ">");
            process_rcpt(C, addr.c_str());
            // The reply is the same even where the chain stays empty, as for qfile in the new
            // format: the alias was found, and that is what is answered.
            EXPECT_EQ(reply(), "250 Command RCPT User found OK\r\n") << old << " " << addr;
            EXPECT_EQ(chain(), old ? t.legacy : t.fresh) << old << " " << addr;
            EXPECT_EQ(ch->nusers, ch->upto) << old << " " << addr;
        }
    }
}

// An RCPT resolved as the RCPT command does it: under the watch that reports
// an accepted recipient that came to nothing.
struct Watched : AliasTest {
    // The alias file has a fixed name, so a test must write watched.aliases before it calls this.
    // With the external method the function returns while answers are still due, and the caller
    // supplies them with fake_answer.
    void watched(const std::string &conf, const std::string &addr, int method = LOOKUP_BUILTIN)
    {
        fake_method = method;
        fake_asks.clear();
        configure("use_old_alias false\nalias_file " + root + "/watched.aliases\n" + conf);
        alias_init(0);
        rcpt("<" + addr + ">");
        // The sender must be set before the resolution, because the report of a lost recipient is
        // addressed to it.
        ch->revpath = "<s@sender.example>";
        // The watch starts before any work, and the begin and end calls enclose the resolution, so
        // that an empty chain is not judged while members are still being added.
        fwd_watch_rcpt(C);
        fwd_work_begin(C);
        process_rcpt(C, addr.c_str());
        fwd_work_end(C);
    }
    // The record expected for a lost recipient. It names the address of the RCPT and not the alias
    // members that failed.
    std::string nothing(const std::string &addr)
    {
        return "DSN <" + addr + "> [550 The address resolves to no deliverable recipient]\n";
    }
};

TEST_F(Watched, AcceptedRecipientThatComesToNothingIsReported)
{
    put("watched.aliases", "circle: circle@main.example\n"
                           "ghosts: ann, ben\n"
                           "qprog: \"|/bin/prog arg\"\n"
                           "team: alice, bob@remote.example, |/bin/prog\n");
    struct { const char *conf; const char *addr; std::vector<const char *> answers; const char *reply; std::string want; } cases[] = {
        // an alias that only names itself through its address
        {"", "circle@main.example", {}, "250 Command RCPT User found OK\r\n", nothing("circle@main.example")},
        // members that are no users, answered later
        {"", "ghosts@main.example", {"-ERR ann not found", "-ERR ben not found"}, "250 Command RCPT User found OK\r\n",
         nothing("ghosts@main.example")},
        {"", "ghosts@main.example", {"-ERR ann not found", "+OK ben config 1/1"}, "250 Command RCPT User found OK\r\n",
         "ben [ben*" + mail + "ben*" + mail + "ben.fwd*1/1] q=0 m=0\n"},
        // a user whose forward list names nothing usable
        {"", "joe@main.example", {"+OK joe config 5/6 fwd=\"/tmp/afile\""}, "250 Command RCPT User found OK\r\n",
         nothing("joe@main.example")},
        // a quoted program member is an address that is no user
        {"", "qprog@main.example", {}, "250 Command RCPT User found OK\r\n", nothing("qprog@main.example")},
        // a refused recipient is answered, not reported
        {"", "nobody@main.example", {"-ERR nobody not found"}, "550 Command RCPT User <nobody@main.example> not OK\r\n", ""},
        // a delivered one is not reported either
        {"", "team@main.example", {}, "250 Command RCPT User found OK\r\n",
         local("alice@main.example") + "<bob@remote.example>\n"
             "<|/bin/prog|main.example> [xspecial team@main.example 0/0 |/bin/prog|main.example] q=0 m=0\n"},
    };
    for (auto &t : cases) {
        // Cases without answers use the built-in lookup, which decides at once; the others use the
        // external one and are fed below.
        watched(t.conf, t.addr, t.answers.empty() ? LOOKUP_BUILTIN : LOOKUP_EXTERNAL);
        // Must stop the test on a mismatch, since each answer below needs an ask that is waiting
        // for it.
        ASSERT_EQ(fake_asks.size(), t.answers.size()) << t.addr;
        for (const char *a : t.answers) {
            // For ghosts this is also checked after ann has failed: ben is still open, so nothing
            // may be reported yet. If ben then turns out to be a user, his record alone is enough
            // and ann's failure causes no report.
            EXPECT_EQ(chain(), "") << "reported before every answer was in: " << t.addr;
            fake_answer(a);
        }
        EXPECT_EQ(reply(), t.reply) << t.conf << t.addr;
        EXPECT_EQ(chain(), t.want) << t.conf << t.addr;
    }
    EXPECT_NE(mainlog().find("Command RCPT <ghosts@main.example> resolved to no deliverable recipient, reported to "
                             "<s@sender.example>"),
              std::string::npos);
}

// With allowdup false the second alice is not added again. The watch must still count her as
// reached, or the sender would get a failure report for mail that is delivered.
TEST_F(Watched, TargetAlreadyInTheChainIsNoLoss)
{
    put("watched.aliases", "toalice: alice\n");
    watched("allowdup false\n", "alice@main.example");
    // Run by hand and not through watched(), so the second RCPT goes on under the same
    // configuration, with the first record in place.
    rcpt("<toalice@main.example>");
    fwd_watch_rcpt(C);
    fwd_work_begin(C);
    process_rcpt(C, "toalice@main.example");
    fwd_work_end(C);
    EXPECT_EQ(chain(), local("alice@main.example"));
}

// With positive priorities only the highest rule applies: @60 beats @10. Without one, and likewise
// with @0 and @-5, all matching rules apply, the later line first. %1 stands for the captured
// text, or for the local part if the rule has no wildcard. A bare target takes the recipient's
// domain. A rule without a target, or a target with an unclosed quote, is passed over.
TEST_F(Address, ConfiguredForwards)
{
    struct { const char *conf, *rcpt; std::string want; } cases[] = {
        {"forward *@main.example bob@remote.example\n", "<joe@main.example>", "<bob@remote.example>\n"},
        {"forward @10 joe@main.example a@remote.example\nforward @60 joe@main.example b@remote.example\n",
         "<joe@main.example>", "<b@remote.example>\n"},
        {"forward joe@main.example a@remote.example\nforward joe@main.example b@remote.example\n", "<joe@main.example>",
         "<b@remote.example>\n<a@remote.example>\n"},
        {"forward @-5 joe@main.example a@remote.example\nforward @0 joe@main.example b@remote.example\n",
         "<joe@main.example>", "<b@remote.example>\n<a@remote.example>\n"},
        {"forward\tjoe@main.example\ta@remote.example\n", "<joe@main.example>", "<a@remote.example>\n"},
        {"forward joe@main.example   a@remote.example, b@remote.example\n", "<JOE@main.example>",
         "<a@remote.example>\n<b@remote.example>\n"},
        {"forward $WILD *@main.example %1@remote.example\n", "<joe@main.example>", "<joe@remote.example>\n"},
        {"forward joe@main.example %1@else.example\n", "<joe@main.example>", "<joe@else.example>\n"},
        {"forward joe@main.example bare\n", "<joe@main.example>", "LOCAL bare@main.example"},
        {"forward joe@other.example bare\n", "<joe@other.example>", "LOCAL bare@other.example"},
        {"forward joe@main.example |/bin/prog\n", "<joe@main.example>",
         "<|/bin/prog> [xspecial <joe@main.example> 0/0 |/bin/prog|main.example] q=0 m=0\n"},
        {"forward joe@main.example a@remote.example,\"b@remote.example\n", "<joe@main.example>", "<a@remote.example>\n"},
        {"forward joe@main.example\n", "<joe@main.example>", "LOCAL joe@main.example"},
        {"forward_on_from boss@sender.example audit@remote.example\n", "<joe@main.example>", "<audit@remote.example>\n"},
        {"forward_on_from *@sender.example %1@audit.example\n", "<joe@main.example>", "<s@audit.example>\n"},
        {"forward nobody@main.example a@remote.example\n", "<joe@main.example>", "LOCAL joe@main.example"},
        // captures filled into a template stay addresses
        {"forward $WILD *@main.example %1@remote.example\n", "<|cmd@main.example>", "<|cmd@remote.example>\n"},
        {"forward $WILD *@main.example %1\n", "<x/y@main.example>", ""},
    };
    for (auto &t : cases) {
        configure(t.conf);
        resolve_rcpt(t.rcpt, std::string(t.conf).find("boss") != std::string::npos ? "<boss@sender.example>"
                                                                                     : "<s@sender.example>");
        // "LOCAL " is a marker of six characters; the address after it is turned into its built-in
        // local record.
        std::string want = t.want.compare(0, 6, "LOCAL ") == 0 ? local(t.want.substr(6)) : t.want;
        EXPECT_EQ(chain(), want) << t.conf << t.rcpt;
        // Text from the client reaches the target through the captures, so no program or file may
        // come out of them, whatever it begins with.
        if (std::string(t.conf).find("$WILD") != std::string::npos) {
            EXPECT_EQ(chain().find("xspecial"), std::string::npos) << t.conf << t.rcpt;
        }
    }
}

TEST_F(Address, CarbonCopiesComeFirstAndAnswerTheRcpt)
{
    // The passwd lookup knows no joe, so the recipient itself always fails here. The last case,
    // without a carbon copy, shows the 550 that the others must not get.
    fake_method = LOOKUP_PASSWD;
    struct { const char *conf; const char *reply; std::string want; } cases[] = {
        {"forward_cc joe@main.example cc@remote.example\n", "250 Command RCPT User OK\r\n", "<cc@remote.example>\n"},
        {"forwardcc_on_from *@sender.example cc@remote.example\n", "250 Command RCPT User OK\r\n",
         "<cc@remote.example>\n"},
        {"forward_cc joe@main.example \"|/bin/log\"\n", "250 Command RCPT  OK\r\n",
         "<|/bin/log> [xspecial <joe@main.example> 0/0 |/bin/log|main.example] q=0 m=0\n"},
        {"forward_cc $WILD *@main.example %1@copy.example\nforward_cc joe@* two@remote.example\n",
         "250 Command RCPT User OK\r\n", "<joe@copy.example>\n<two@remote.example>\n"},
        {"", "550 Command RCPT User <joe@main.example> not OK\r\n", ""},
    };
    for (auto &t : cases) {
        configure(t.conf);
        resolve_rcpt("<joe@main.example>");
        // the recipient itself is unknown; the carbon copy already answered
        EXPECT_EQ(reply(), t.reply) << t.conf;
        EXPECT_EQ(chain(), t.want) << t.conf;
        EXPECT_EQ(engine.pauses[C], engine.unpauses[C]) << t.conf;
    }
    // carbon copies and forwards together: the copy and the forward, no recipient
    configure("forward_cc joe@main.example cc@remote.example\nforward joe@main.example fw@remote.example\n");
    // The forward ends the resolution, so joe is not looked up and the chain holds just the copy,
    // which comes first, and the forward.
    resolve_rcpt("<joe@main.example>");
    EXPECT_EQ(chain(), "<cc@remote.example>\n<fw@remote.example>\n");
}

// A member that needs a lookup keeps the channel paused. The reply goes out when the alias is
// found, but reading may go on only after the last answer, or the next command could meet an
// unfinished chain.
TEST_F(Address, ExternalLookupsKeepTheChannelPausedUntilAllAnswered)
{
    fake_method = LOOKUP_EXTERNAL;
    std::string al = put("aliases", "both: ann, ben, cat@remote.example\n");
    configure("use_old_alias false\nalias_file " + al + "\n");
    alias_init(0);
    rcpt("<both@main.example>");
    process_rcpt(C, "both@main.example");
    EXPECT_EQ(reply(), "250 Command RCPT User found OK\r\n");
    // Three members but two asks: cat is remote and needs no lookup. The names are asked without
    // main.example.
    ASSERT_EQ(fake_asks.size(), 2u);
    EXPECT_EQ(fake_asks[0].ask, "lookup ann");
    EXPECT_EQ(fake_asks[1].ask, "lookup ben");
    EXPECT_EQ(engine.unpauses[C], 0);
    fake_answer("+OK ann config 1/1");
    EXPECT_EQ(engine.unpauses[C], 0);
    fake_answer("-ERR ben not found");
    // The failed answer counts as well: it is the last one open, so the channel is released now,
    // and just once.
    EXPECT_EQ(engine.unpauses[C], 1);
    EXPECT_EQ(reply(), "250 Command RCPT User found OK\r\n") << "later answers send no reply";
    // cat stands first because it was added at once, while ann had to wait for her answer, which
    // also supplied her 1/1. ben leaves no record.
    EXPECT_EQ(chain(), "<cat@remote.example>\nann [ann*" + mail + "ann*" + mail + "ann.fwd*1/1] q=0 m=0\n");
}

TEST_F(Address, VirtualUserPostTableRewritesTheLookup)
{
    std::string tab = put("post.tab", "old@main.example\tnew@main.example\n");
    configure("virtual_user_post " + tab + "\n");
    rcpt("<old@main.example>");
    process_rcpt(C, "old@main.example");
    // The built-in lookup would make a local record for the old name too, so the name in the
    // record is what proves the rewrite.
    EXPECT_EQ(chain(), local("new@main.example"));
}

} // namespace
