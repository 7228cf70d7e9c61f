// Command dispatcher: fixed replies, unknown verbs and the bad-command
// limit, control bytes, word splitting as seen in the command log, secret
// masking, AUTH continuation routing and the drop rules.
#include "fake_engine.h"

// Sends whole command lines to the dispatcher on channel 4 and checks the reply, the channel
// record and the main log. SetUp opens the connection, so a test can start with line(), which
// returns just what that one line caused to be written. Tests that change the configuration
// connect again before sending anything. Some set fields of chans[4] by hand to reach a state
// without playing the whole exchange, and those that install the global cmd_authline_hook clear it
// at their end.
struct Dispatch : SessionTree {
    void SetUp() override
    {
        SessionTree::SetUp();
        connect(4, "10.1.1.1", "client.example");
    }
};

// Verbs match in any letter case and are echoed in lower case, so FROBNICATE comes back as
// frobnicate. Blank lines get no reply at all, and a word with quotes inside it is refused even
// when the quotes are paired.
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
    // The reply names the first blank-separated word, with control bytes shown as '?'. Tab and
    // carriage return do not separate words, so "NOOP\ta" gives noop?a; in "NOOP x\ny" the blank
    // ends the verb first and the newline sits in an argument that is not echoed.
    const char *verbs[] = {"noop?a", "no?op", "noop", "noop", "noop?", "noop"};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(line(4, cases[i]), std::string("501 Command ") + verbs[i] + " has bad parameter\r\n") << i;
    EXPECT_EQ(mainlog().find("Command from domain"), std::string::npos); // nothing was executed
}

TEST_F(Dispatch, BadCommandLimitClosesOnTheFourth)
{
    configure("bad_commands 3\n");
    connect(4, "10.1.1.1", "client.example");
    // With a limit of 3 the count may reach 3 without harm; the close comes when it goes above, at
    // 4.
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
    // The expected text fits four fields after the verb, the fourth holding the rest of the line,
    // each preceded by a blank even when empty. One parameter therefore leaves three blanks at the
    // end.
    EXPECT_NE(l.find("Command from domain 10.1.1.1: mail FROM:<c@d.example>   "), std::string::npos);
    // With a domain in the record, the log shows that name first and puts the address in brackets
    // after it.
    chans[4]->domain = "helo.example";
    line(4, "VRFY joe");
    EXPECT_NE(mainlog().find("Command from domain helo.example [10.1.1.1]: vrfy joe   "), std::string::npos);
}

TEST_F(Dispatch, SecretsAreMaskedInTheCommandLog)
{
    line(4, "XORVANECTL 5f4dcc3b5aa765d61d8327deb882cf99 showbad now");
    line(4, "AUTH PLAIN AGpvZQBzZWNyZXQ=");
    std::string l = mainlog();
    EXPECT_EQ(l.find("AGpvZQBzZWNyZXQ="), std::string::npos);
    EXPECT_EQ(l.find("5f4dcc3b5aa765d61d8327deb882cf99"), std::string::npos);
    // AUTH has both its words masked, the mechanism included, while XORVANECTL loses just the
    // first and keeps its subcommand readable.
    EXPECT_NE(l.find("Command from domain 10.1.1.1: auth xxxx xxxx  "), std::string::npos);
    EXPECT_NE(l.find("Command from domain 10.1.1.1: xorvanectl xxxx showbad now "), std::string::npos);
}

// Lines passed to the hook; global so that a lambda without captures can reach it.
std::vector<std::string> g_auth_lines;

TEST_F(Dispatch, AuthContinuationAndOutOfStepReset)
{
    g_auth_lines.clear();
    cmd_authline_hook = [](int, const char *l) { g_auth_lines.push_back(l); };
    chans[4]->authstate = AUTH_REQNAME;
    EXPECT_EQ(line(4, "RSET"), ""); // no blank: a base64 response
    ASSERT_EQ(g_auth_lines.size(), 1u);
    EXPECT_EQ(g_auth_lines[0], "RSET");
    // The hook here records the line without advancing the exchange, so the channel still waits
    // for a name when the next line comes.
    EXPECT_EQ(chans[4]->authstate, AUTH_REQNAME);
    // A blank rules out a base64 response, so this line runs as a command and ends the LOGIN
    // exchange.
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
    // The first word of a rule is the verb, or * for any verb; the second is text looked for in
    // the command. SPAMMER in capitals and the RCPT line pass the first rule, while "vrfy
    // evil-user" falls to the second.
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
        // Closes are kept in a set, so one from an earlier case would be mistaken for a drop in
        // this one.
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

// The command line after an AUTH command (answered or refused) or after a
// challenge may be the client's credentials: when it is no command it is
// neither echoed nor logged; a command is served as usual.
TEST_F(Dispatch, LineAfterAuthStepIsNeverShown)
{
    // The exchange itself: an answer ends it (a cancel, here).
    cmd_authline_hook = [](int c, const char *) {
        chans[c]->authstate = AUTH_NONE;
        // 15 is the length of the reply: 13 characters plus CR and LF.
        tcp_write(c, "501 cancelled\r\n", 15, 1);
    };
    const std::string secret = "AGMltFJbMSElQ1ZldF3ilx95EVD=";
    const std::string withheld = " in=04: Command from domain 10.1.1.1: xxxx (line after AUTH not shown)";
    struct Case {
        const char *name;
        std::vector<std::string> before; // lines sent first
        bool challenge;                  // a CRAM-MD5 challenge is out after them
        std::string in, out;
        bool shown; // the line may appear in the log
    } cases[] = {
        {"after AUTH PLAIN without string", {"AUTH PLAIN"}, false, secret, "500 Command not recognised\r\n", false},
        {"after AUTH of an unknown mechanism", {"auth DIGEST-MD5"}, false, secret, "500 Command not recognised\r\n",
         false},
        {"after AUTH with a string", {"AUTH PLAIN " + secret}, false, secret + " x", "500 Command not recognised\r\n",
         false},
        {"answer to a challenge with a blank", {}, true, secret + " x", "500 Command not recognised\r\n", false},
        {"after a cancelled exchange", {"*"}, true, secret, "500 Command not recognised\r\n", false},
        {"control byte", {"AUTH LOGIN"}, false, secret + "\x01", "501 Command xxxx has bad parameter\r\n", false},
        {"credentials sent blindly, line after line", {"AUTH LOGIN", "dXNlcg=="}, false, secret,
         "500 Command not recognised\r\n", false},
        {"a command after AUTH is served", {"AUTH PLAIN"}, false, "NOOP", "250 Command NOOP OK\r\n", true},
        {"only the next line", {"AUTH PLAIN", "NOOP"}, false, secret,
         "500 Command " + lib_lower(secret) + " not recognised\r\n", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The searches below read the whole log, so a notice left by one case could satisfy or
        // fail the next.
        std::ofstream(log + "trelk.log", std::ios::trunc).close();
        connect(4, "10.1.1.1", "client.example");
        // The challenge is in place before the lines of "before" are sent. In the cancelled case
        // "*" thus goes to the hook, which ends the exchange, and the secret arrives as the line
        // after it.
        if (k.challenge) {
            chans[4]->authstate = AUTH_REQCRAM;
            // The blank makes this a command, and it leaves AUTH_REQCRAM standing; the line that
            // follows must still be withheld.
            line(4, "NOOP x"); // a command served while the challenge is out
        }
        for (const std::string &b : k.before) line(4, b);
        EXPECT_EQ(line(4, k.in), k.out);
        std::string l = mainlog();
        if (!k.shown) {
            EXPECT_EQ(l.find(secret.substr(0, 12)), std::string::npos) << l;
            // An unknown verb is echoed in lower case, so a leak could appear in that form as
            // well.
            EXPECT_EQ(l.find(lib_lower(secret).substr(0, 12)), std::string::npos) << l;
            // The control-byte case is answered with 501 and is not checked for the notice.
            if (k.out.rfind("500", 0) == 0) {
                EXPECT_NE(l.find(withheld), std::string::npos) << l;
            }
        } else {
            EXPECT_EQ(l.find(withheld), std::string::npos) << l;
        }
        chans[4]->authstate = AUTH_NONE;
    }
    cmd_authline_hook = nullptr;
}
