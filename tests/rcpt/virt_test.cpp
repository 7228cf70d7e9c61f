// Virtual user tables: precedence of address, catch-all and plain domain
// entries, later lines and files winning, the case rule, lines that do not
// parse, the two stages, and the completion rule.
#include "rcpt_fixture.h"
#include "virt.h"

namespace {

struct Virt : RcptTree {
    void load(const std::string &extra)
    {
        std::string a = put("v1.txt", "bob@dom.example\tbobby@far.example\n"
                                      "@dom.example\tcatch@dom.example\n"
                                      "dom.example\tplain@dom.example\n"
                                      "plain.example\tjoe\n"
                                      "sub.example\t \t%1@moved.example\n"
                                      "blank@dom.example   ignored@far.example\n"
                                      "\tnokey@far.example\n"
                                      "nul@dom.example\t\n"
                                      "dup@dom.example\tfirst@far.example\n"
                                      "dup@dom.example\tsecond@far.example\n"
                                      "Caps@dom.example\tcaps@far.example\r\n"
                                      "bare@main.example\tmoved\n");
        std::string b = put("v2.txt", "dup@dom.example\tthird@far.example\n");
        std::string p = put("post.txt", "post@dom.example\tposted@far.example\n");
        configure("virtual_user_pre " + a + "," + b + "\nvirtual_user_post " + p + "\n" + extra);
        virt_init();
    }
    std::string pre(const char *addr)
    {
        std::string r = "unchanged";
        return virt_search(addr, r, 1) ? r : "-" + r;
    }
};

TEST_F(Virt, PreTablePrecedence)
{
    load("");
    struct { const char *in, *want; } cases[] = {
        {"bob@dom.example", "bobby@far.example"},       // address entry first
        {"<bob@dom.example>", "<bobby@far.example>"},   // brackets kept
        {"anyone@dom.example", "catch@dom.example"},   // catch-all before plain domain
        {"x@plain.example", "joe@plain.example"},      // bare rule keeps the domain
        {"u@sub.example", "u@moved.example"},          // "%1@"
        {"blank@dom.example", "catch@dom.example"},    // blank-separated line ignored
        {"nul@dom.example", "catch@dom.example"},      // empty rule ignored
        {"dup@dom.example", "third@far.example"},      // later line and later file win
        {"caps@dom.example", "catch@dom.example"},     // exact case by default
        {"bare", "moved@main.example"},                // primary host domain added
        {"post@dom.example", "catch@dom.example"},     // post entries stay out of pre
        {"x@nowhere.example", "-unchanged"},
    };
    for (auto &t : cases) EXPECT_EQ(pre(t.in), t.want) << t.in;
    EXPECT_EQ(precount, 10);
    EXPECT_EQ(postcount, 1);
    EXPECT_NE(mainlog().find("** virtual table turned bob@dom.example into bobby@far.example"), std::string::npos);
}

TEST_F(Virt, NoCaseAndPostStage)
{
    load("virtual_user_nocase true\n");
    EXPECT_EQ(pre("CAPS@dom.example"), "caps@far.example");
    EXPECT_EQ(pre("BOB@DOM.EXAMPLE"), "bobby@far.example");
    std::string r;
    EXPECT_EQ(virt_search("<post@dom.example>", r, 0), 1);
    EXPECT_EQ(r, "<posted@far.example>");
    EXPECT_EQ(virt_search("bob@dom.example", r, 0), 0);
}

TEST_F(Virt, UnreadableFileIsLoggedAndOthersLoad)
{
    std::string ok = put("ok.txt", "a@dom.example\tb@dom.example\n");
    configure("virtual_user_pre " + root + "/missing.txt," + ok + "\n");
    virt_init();
    EXPECT_NE(mainlog().find("** Error reading " + root + "/missing.txt: No such file or directory"), std::string::npos);
    EXPECT_NE(mainlog().find("** virtual user table " + ok + ": found 1 entries, allocated 26 bytes storage"),
              std::string::npos);
    EXPECT_EQ(pre("a@dom.example"), "b@dom.example");
    configure(""); // a reload reads only what is configured now
    virt_reread();
    EXPECT_EQ(pre("a@dom.example"), "-unchanged");
}

TEST_F(Virt, ApplyRule)
{
    struct { const char *addr, *rule, *want; } cases[] = {
        {"joe@a.example", "sam@b.example", "sam@b.example"},
        {"joe@a.example", "sam", "sam@a.example"},
        {"joe@a.example", "%1@b.example", "joe@b.example"},
        {"joe", "sam", "sam@main.example"},
        {"joe", "%1@b.example", "joe@b.example"},
    };
    for (auto &t : cases) {
        std::string r;
        virt_apply(t.addr, r, t.rule);
        EXPECT_EQ(r, t.want) << t.addr << " " << t.rule;
    }
}

} // namespace
