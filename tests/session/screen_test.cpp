// Connection screening and the welcome: offline mode, bans, slow rejects,
// reverse lookups, block-list bans and actions, the welcome macros.
#include <cstring>

#include "fake_engine.h"

using Screen = SessionTree;

// Channel 6 is connected twice. The second round differs in hideself alone, which drops the word
// TRELK from the default greeting.
TEST_F(Screen, AdmittedSessionIsPausedThenWelcomed)
{
    connect(6, "10.2.0.1", "peer.example");
    ASSERT_NE(chans[6], nullptr);
    EXPECT_EQ(fake.out[6], "220 mail.example.test TRELK ESMTP Mail Server\r\n");
    // One pause matched by one unpause, with channel 6 absent from the paused set, shows that the
    // session was held during screening and then released. A missing unpause would leave the
    // client stuck after its greeting.
    EXPECT_EQ(fake.pauses, 1);
    EXPECT_EQ(fake.unpauses, 1);
    EXPECT_EQ(fake.paused.count(6), 0u);
    EXPECT_EQ(chans[6]->processrelay, 0);
    EXPECT_EQ(ncon > 0, true);
    hideself = 1;
    // The check below compares the whole output, so the first greeting has to go before the
    // channel is used again.
    fake.out[6].clear();
    connect(6, "10.2.0.1", "peer.example");
    EXPECT_EQ(fake.out[6], "220 mail.example.test ESMTP Mail Server\r\n");
}

// In offline mode a loopback peer still gets its 220, while another peer gets a temporary 451, is
// closed and leaves its chans slot null. The reply carries the peer's name, the log line its
// address.
TEST_F(Screen, OfflineServesOnlyLoopback)
{
    offline = 1;
    connect(10, "127.0.0.1", "localhost");
    EXPECT_EQ(fake.out[10].rfind("220 ", 0), 0u);
    connect(11, "10.2.0.2", "far.example");
    EXPECT_EQ(fake.out[11], "451 Sorry {far.example}, this server is currently offline\r\n");
    EXPECT_EQ(fake.closed.count(11), 1u);
    EXPECT_EQ(chans[11], nullptr);
    EXPECT_NE(mainlog().find(" in=11: Refusing connection from {10.2.0.2} (offline)"), std::string::npos);
}

// Each row sets its own ban and exception lists and connects one peer. The third row shows that
// the recentpop exception alone does not admit an address without a recent login.
TEST_F(Screen, BansByIpAndName)
{
    struct Case {
        const char *conf, *ip, *name;
        bool refused;
        // Expected bad-address count for the peer after the connection. A ban_ip refusal counts 1,
        // while a refusal by reverse name leaves it at 0.
        int badip;
    } cases[] = {
        {"ban_ip 10.3.*\n", "10.3.1.1", "x.example", true, 1},
        {"ban_ip 10.3.*\nban_ip_except 10.3.1.1\n", "10.3.1.1", "x.example", false, 0},
        {"ban_ip 10.3.*\nban_ip_except recentpop\n", "10.3.1.2", "x.example", true, 1},
        {"reverse_name_ban *.dialup.example\n", "10.4.0.1", "a.dialup.example", true, 0},
        {"reverse_name_ban *.dialup.example\nreverse_name_ban_except good.dialup.example\n", "10.4.0.2",
         "good.dialup.example", false, 0},
    };
    for (const Case &k : cases) {
        configure(k.conf);
        // Rows share channel 12, and the first two share 10.3.1.1. Without both resets the close
        // and the count of 1 from the first row would still be there when the second expects 0.
        fake_reset();
        badip_reset();
        connect(12, k.ip, k.name);
        if (k.refused)
            EXPECT_EQ(fake.out[12], std::string("551 You have no permission to connect {") + k.name + "}, Goodbye\r\n")
                << k.conf;
        else
            EXPECT_EQ(fake.out[12].rfind("220 ", 0), 0u) << k.conf;
        EXPECT_EQ(fake.closed.count(12), k.refused ? 1u : 0u) << k.conf;
        EXPECT_EQ(badip_count(k.ip), k.badip) << k.conf;
    }
}

// The same login record is used under two configurations, so the exception line is the one thing
// that decides between 220 and 551.
TEST_F(Screen, RecentPopLoginLiftsBanOnlyWithRecentpopException)
{
    std::string rdir = root + "/recent/";
    mkdir(rdir.c_str(), 0700);
    // A record is the login time, the address and the user. The current time makes it recent, and
    // the temporary stream closes at the end of the statement, so the file is complete before a
    // connection reads it.
    std::ofstream(rdir + "access.now") << time(nullptr) << " 10.3.9.9 joe\n";
    configure("forward_user true\nrecent_directory " + rdir + "\nban_ip 10.3.*\nban_ip_except recentpop\n");
    connect(13, "10.3.9.9", "pop.example");
    EXPECT_EQ(fake.out[13].rfind("220 ", 0), 0u) << fake.out[13];
    configure("forward_user true\nrecent_directory " + rdir + "\nban_ip 10.3.*\n");
    connect(14, "10.3.9.9", "pop.example");
    EXPECT_EQ(fake.out[14].rfind("551 ", 0), 0u) << fake.out[14];
}

// With reject_slow the 551 text is withheld and the channel lands in the slow set instead of the
// closed set, so a check on closed alone would miss this refusal.
TEST_F(Screen, RejectSlowSendsNothingAndClosesSlowly)
{
    configure("ban_ip 10.5.0.1\nreject_slow true\n");
    connect(15, "10.5.0.1", "slow.example");
    EXPECT_EQ(fake.out[15], "");
    EXPECT_EQ(fake.slow.count(15), 1u);
    EXPECT_EQ(fake.closed.count(15), 0u);
}

TEST_F(Screen, MissingReverseNameLogsAndOptionallyRefuses)
{
    configure("lookup_names true\n");
    // A peer name equal to its address stands for a failed reverse lookup. With lookup_names alone
    // that is logged and the peer is admitted; reject_no_reverse turns it into a refusal.
    connect(16, "10.6.0.1", "10.6.0.1");
    EXPECT_EQ(fake.out[16].rfind("220 ", 0), 0u);
    EXPECT_NE(mainlog().find(" in=16: Reverse Name lookup failed for {10.6.0.1}"), std::string::npos);
    configure("lookup_names true\nreject_no_reverse true\n");
    connect(17, "10.6.0.1", "10.6.0.1");
    EXPECT_EQ(fake.out[17], "551 Connection refused, reverse lookup on you failed {10.6.0.1}, Goodbye\r\n");
    EXPECT_EQ(fake.closed.count(17), 1u);
}

TEST_F(Screen, BlockListBanRefusesOtherHitsGiveAction)
{
    // The ban comes second on purpose: the refusal must name ban.example, not the reject entry in
    // front of it.
    fake.rules[18] = hits({{RBL_REJECT, "rej.example", nullptr}, {RBL_BAN, "ban.example", nullptr}});
    connect(18, "10.7.0.1", "listed.example");
    EXPECT_EQ(fake.out[18], "551 Connection refused. Your ip number 10.7.0.1 was found on the ban.example RBL database\r\n");
    EXPECT_NE(mainlog().find(" in=18: Refusing connection from {listed.example} (ban.example RBL hit)"),
              std::string::npos);
    // A negated code is a hit that no longer acts. Here -RBL_BAN does not refuse the peer, and the
    // header entry supplies both the action and its rule text.
    fake.rules[19] = hits({{RBL_HEADER, "flag.example", "<X-Listed: yes>"}, {-RBL_BAN, "ban.example", nullptr}});
    connect(19, "10.7.0.2", "other.example");
    ASSERT_NE(chans[19], nullptr);
    EXPECT_EQ(chans[19]->rblaction, RBL_HEADER);
    EXPECT_STREQ(chans[19]->rblrule, "<X-Listed: yes>");
}

// List position does not settle the action: vanish wins from first place over reject, and header
// wins from second place over reject. Negated entries are passed over, so {-RBL_VANISH,
// RBL_REJECT} gives RBL_REJECT, and an empty list gives 0 with a null rule.
TEST_F(Screen, RblActionTable)
{
    struct Case {
        std::vector<std::tuple<int, const char *, const char *>> list;
        int action;
        const char *rule;
    } cases[] = {
        {{}, 0, nullptr},
        {{{RBL_VANISH, "a", nullptr}, {RBL_REJECT, "b", nullptr}}, RBL_VANISH, nullptr},
        {{{RBL_REJECT, "a", nullptr}, {RBL_HEADER, "b", "<H: 1>"}}, RBL_HEADER, "<H: 1>"},
        {{{RBL_REDIRECT, "a", "<t@x>"}, {-RBL_REJECT, "b", nullptr}}, RBL_REDIRECT, "<t@x>"},
        {{{-RBL_VANISH, "a", nullptr}, {RBL_REJECT, "b", nullptr}}, RBL_REJECT, nullptr},
        {{{RBL_BAN, "a", nullptr}}, 0, nullptr},
    };
    connect(20, "10.8.0.1", "x.example");
    for (const Case &k : cases) {
        // One live session serves all rows, so its old list is freed before the pointer is
        // overwritten.
        cmd_freedata(&chans[20]->rblrules);
        chans[20]->rblrules = hits(k.list);
        EXPECT_EQ(cmd_rblaction(20), k.action);
        EXPECT_EQ(chans[20]->rblaction, k.action);
        if (k.rule) EXPECT_STREQ(chans[20]->rblrule, k.rule);
        else EXPECT_EQ(chans[20]->rblrule, nullptr);
    }
    // The last row's list is still attached. Its entry went in as RBL_BAN and now reads negative,
    // so it cannot give an action later.
    EXPECT_EQ(chans[20]->rblrules->num1, -RBL_BAN); // bans were handled at connection time
}

TEST_F(Screen, WelcomeTemplateLinesAndMacros)
{
    // The C++ text \\n reaches the configuration as a backslash and an n, which splits the welcome
    // into a 220- line and a final 220 line. Unknown macros such as $NOPE and the spare $$ after
    // $ADMIN stay as written.
    configure("sysadmin postmaster@example.test\nsmtp_welcome Hello $WHONAME at $HOST\\nIP $HOSTIP/$WHOIP admin $ADMIN$$ q=$QFILES $NOPE\n");
    connect(21, "10.9.0.1", "friend.example", "192.0.2.25");
    EXPECT_EQ(fake.out[21], "220-Hello friend.example at mail.example.test\r\n"
                            "220 IP 192.0.2.25/10.9.0.1 admin postmaster@example.test$$ q=0 $NOPE\r\n");
    // No sysadmin is configured this time, so $ADMIN stays literal. The version and date vary, so
    // the test checks just that their macros were replaced.
    configure("smtp_welcome $ADMIN on $VERSION $DATE\n");
    connect(22, "10.9.0.1", "friend.example");
    std::string w = fake.out[22];
    EXPECT_EQ(w.rfind("220 $ADMIN on ", 0), 0u) << w;
    EXPECT_EQ(w.find("$DATE"), std::string::npos);
    EXPECT_EQ(w.find("$VERSION"), std::string::npos);
}

TEST_F(Screen, RequireTlsAndTarpitExceptions)
{
    // Both peers match 10.10.*, and each is named in one exception list, so the two flags must
    // come out opposite for channels 23 and 24.
    configure("require_ssl 10.10.*\nrequire_ssl_except 10.10.0.2\ntarpit_except 10.10.0.1\n");
    connect(23, "10.10.0.1", "a.example");
    connect(24, "10.10.0.2", "b.example");
    EXPECT_EQ(chans[23]->reqtls, 1);
    EXPECT_EQ(chans[24]->reqtls, 0);
    EXPECT_EQ(chans[23]->notar, 1);
    EXPECT_EQ(chans[24]->notar, 0);
}
