// Command dispatcher: fixed replies, unknown verbs and the bad-command
// limit, control bytes, word splitting as seen in the command log, secret
// masking, AUTH continuation routing and the drop rules.
#include "fake_engine.h"

struct Dispatch : SessionTree {
    void SetUp() override
    {
        SessionTree::SetUp();
        connect(4, "10.1.1.1", "client.example");
    }
};

TEST_F(Dispatch, FixedRepliesAndUnknownVerbs)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"NOOP", "250 Command NOOP OK\r\n"},
        {"noop with args", "250 Command NOOP OK\r\n"},
        {"SEND FROM:<a@b>", "502 This command is not implemented\r\n"},
        {"EXPN list", "502 This command is not implemented\r\n"},
        {"TURN", "502 Command TURN is not implemented, as it presents a security risk\r\n"},
        {"FROBNICATE x", "500 Command frobnicate not recognised\r\n"},
        {"", ""},
        {"   ", ""},
        {"say\"\"hi there", "501 Command say\"\"hi has bad parameter\r\n"},
    };
    for (const Case &k : cases) EXPECT_EQ(line(4, k.in), k.out) << k.in;
    EXPECT_EQ(chans[4]->badcoms, 1); // only the unknown verb counts
}

TEST_F(Dispatch, ControlBytesAreRefusedAndNotExecuted)
{
    const char *cases[] = {"NOOP\ta", "NO\x01OP", "NOOP \x7f", "NOOP \x1b[2J", "NOOP\r", "NOOP x\ny"};
    const char *verbs[] = {"noop?a", "no?op", "noop", "noop", "noop?", "noop"};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(line(4, cases[i]), std::string("501 Command ") + verbs[i] + " has bad parameter\r\n") << i;
    EXPECT_EQ(mainlog().find("Command from domain"), std::string::npos); // nothing was executed
}

TEST_F(Dispatch, BadCommandLimitClosesOnTheFourth)
{
    configure("bad_commands 3\n");
    connect(4, "10.1.1.1", "client.example");
    for (int i = 0; i < 3; i++) line(4, "bogus");
    EXPECT_EQ(fake.closed.count(4), 0u);
    line(4, "bogus");
    EXPECT_EQ(fake.closed.count(4), 1u);
}

TEST_F(Dispatch, WithoutLimitBadCommandsNeverClose)
{
    for (int i = 0; i < 50; i++) line(4, "bogus");
    EXPECT_EQ(fake.closed.count(4), 0u);
}

TEST_F(Dispatch, ColonJoinsNextWordAndRestIsJoined)
{
    line(4, "MAIL FROM: <a@b.example> SIZE=10 BODY=8BITMIME x  y");
    line(4, "MAIL FROM:<c@d.example>");
    std::string l = mainlog();
    EXPECT_NE(l.find("Command from domain 10.1.1.1: mail FROM:<a@b.example> SIZE=10 BODY=8BITMIME x y"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("Command from domain 10.1.1.1: mail FROM:<c@d.example>   "), std::string::npos);
    chans[4]->domain = "helo.example";
    line(4, "VRFY joe");
    EXPECT_NE(mainlog().find("Command from domain helo.example [10.1.1.1]: vrfy joe   "), std::string::npos);
}

TEST_F(Dispatch, SecretsAreMaskedInTheCommandLog)
{
    line(4, "AUTH PLAIN AGpvZQBzZWNyZXQ=");
    line(4, "XORVANECTL 5f4dcc3b5aa765d61d8327deb882cf99 showbad now");
    std::string l = mainlog();
    EXPECT_EQ(l.find("AGpvZQBzZWNyZXQ="), std::string::npos);
    EXPECT_EQ(l.find("5f4dcc3b5aa765d61d8327deb882cf99"), std::string::npos);
    EXPECT_NE(l.find("Command from domain 10.1.1.1: auth xxxx xxxx  "), std::string::npos);
    EXPECT_NE(l.find("Command from domain 10.1.1.1: xorvanectl xxxx showbad now "), std::string::npos);
}

std::vector<std::string> g_auth_lines;

TEST_F(Dispatch, AuthContinuationAndOutOfStepReset)
{
    g_auth_lines.clear();
    cmd_authline_hook = [](int, const char *l) { g_auth_lines.push_back(l); };
    chans[4]->authstate = AUTH_REQNAME;
    EXPECT_EQ(line(4, "RSET"), ""); // no blank: a base64 response
    ASSERT_EQ(g_auth_lines.size(), 1u);
    EXPECT_EQ(g_auth_lines[0], "RSET");
    EXPECT_EQ(chans[4]->authstate, AUTH_REQNAME);
    EXPECT_EQ(line(4, "NOOP x"), "250 Command NOOP OK\r\n");
    EXPECT_EQ(chans[4]->authstate, AUTH_NONE);
    EXPECT_NE(mainlog().find(" in=04: Out of step command during AUTH LOGIN. Resetting auth state"),
              std::string::npos);
    chans[4]->authstate = AUTH_REQCRAM;
    line(4, "NOOP x");
    EXPECT_EQ(chans[4]->authstate, AUTH_REQCRAM); // CRAM is not reset here
    chans[4]->authstate = AUTH_REQPASS;
    line(4, "quit");
    EXPECT_EQ(g_auth_lines.size(), 1u); // "quit" is never a response
    EXPECT_EQ(chans[4]->authstate, AUTH_NONE);
    cmd_authline_hook = nullptr;
}

TEST_F(Dispatch, DropRulesMatchVerbAndCaseSensitiveText)
{
    configure("drop_connection mail spammer\ndrop_connection * evil\n");
    struct Case {
        const char *in;
        bool dropped;
    } cases[] = {
        {"MAIL FROM:<SPAMMER@x.example>", false},
        {"RCPT TO:<spammer@x.example>", false},
        {"MAIL FROM:<spammer@x.example>", true},
        {"vrfy evil-user", true},
        {"NOOP", false},
    };
    for (const Case &k : cases) {
        fake.closed.clear();
        connect(4, "10.1.1.1", "client.example");
        std::string r = line(4, k.in);
        EXPECT_EQ(fake.closed.count(4), k.dropped ? 1u : 0u) << k.in;
        if (k.dropped) {
            EXPECT_EQ(r, "") << k.in;
        }
    }
    EXPECT_NE(mainlog().find(" in=04: Sysadmin requested drop for 'mail FROM:<spammer@x.example>'"),
              std::string::npos);
}
