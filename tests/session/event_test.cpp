// Session record and event entry: the 255-character line rule with the
// hacking log, line states, closes, and events for channels without record.
#include <cstring>

#include "fake_engine.h"
#include "maillib.h"

using Events = SessionTree;

TEST_F(Events, LineOf255IsDispatchedAnd256IsRefusedAndLoggedAsHex)
{
    connect(5, "10.0.0.9", "peer.example");
    std::string ok = "NOOP " + std::string(250, 'a');
    ASSERT_EQ(ok.size(), 255u);
    EXPECT_EQ(line(5, ok), "250 Command NOOP OK\r\n");
    EXPECT_FALSE(std::filesystem::exists(work + "hacker.log"));

    std::string bad = "X" + std::string(253, 'b') + "\xE9" + "z";
    ASSERT_EQ(bad.size(), 256u);
    EXPECT_EQ(line(5, bad), "501 Error: Line too long\r\n");
    EXPECT_NE(mainlog().find(" in=05: Got invalid command line. Possible hacking attempt from 10.0.0.9"),
              std::string::npos);

    std::string h = slurp(work + "hacker.log");
    std::vector<std::string> ls;
    std::stringstream ss(h);
    for (std::string l; std::getline(ss, l);) ls.push_back(l);
    ASSERT_EQ(ls.size(), 11u) << h; // time, ip, heading, 7 hex lines, blank
    EXPECT_EQ(ls[0].rfind("Time ", 0), 0u);
    EXPECT_EQ(ls[0].size(), 5u + 24u);
    EXPECT_EQ(ls[1], "Hacking attempt from ip address 10.0.0.9");
    EXPECT_EQ(ls[2], "Hacking attempt data:");
    for (int i = 3; i < 9; i++) EXPECT_EQ(ls[i].size(), 80u) << i;
    EXPECT_EQ(ls[9].size(), 30u); // 15 bytes: the 256th is cut away
    EXPECT_EQ(ls[3].substr(0, 4), "5862");
    EXPECT_EQ(ls[9].substr(24, 6), "6262E9"); // bytes 252..254 of the cut line
    EXPECT_EQ(ls[10], "");
    EXPECT_EQ(h.substr(h.size() - 2), "\n\n");
}

TEST_F(Events, CloseResetsRecordAndLaterLinesAreDropped)
{
    connect(7, "10.0.0.1", "a.example");
    ASSERT_NE(chans[7], nullptr);
    std::ofstream(file_tmp(7)) << "partial";
    chans[7]->workfiles = WORK_MSG; // as DATA marks it when it opens the work file
    chans[7]->authstate = AUTH_SUCCESS;
    chans[7]->authuser = "joe";
    cmd_event(7, nullptr, CE_CLOSE);
    EXPECT_EQ(chans[7]->state, C_CLOSED);
    EXPECT_EQ(chans[7]->authstate, AUTH_NONE);
    EXPECT_TRUE(chans[7]->authuser.empty());
    EXPECT_FALSE(std::filesystem::exists(file_tmp(7)));
    EXPECT_EQ(cmd_getchanstate(7), 4);
    EXPECT_EQ(line(7, "NOOP"), "");
    EXPECT_NE(mainlog().find(" in=07: Data on closed line"), std::string::npos);
}

TEST_F(Events, ChannelWithoutRecordOnlyLogs)
{
    ASSERT_EQ(chans[1999], nullptr);
    cmd_event(1999, nullptr, CE_CLOSE);
    cmd_event(1999, "HELO x", CE_LINE);
    EXPECT_EQ(chans[1999], nullptr);
    EXPECT_TRUE(fake.out[1999].empty());
    std::string l = mainlog();
    EXPECT_NE(l.find(" in=1999: This channel has not been initialised, and is not expecting a close"),
              std::string::npos);
    EXPECT_NE(l.find("***PANIC*** This channel has not been initialised, and is not expecting events (like 0 HELO x)"),
              std::string::npos);
    EXPECT_EQ(cmd_getchanstate(1999), 4);
}

TEST_F(Events, EndOfDataResetKeepsAuthenticationFullResetDoesNot)
{
    connect(8, "10.0.0.2", "b.example");
    Chan *ch = chans[8];
    ch->authstate = AUTH_SUCCESS;
    ch->authuser = "ann";
    ch->revpath = "<ann@example.test>";
    ch->state = C_DATA;
    EXPECT_EQ(cmd_getchanstate(8), 3);
    ch->gothdr = 1;
    EXPECT_EQ(cmd_getchanstate(8), 2);
    chan_clear(8, 1);
    EXPECT_EQ(ch->authstate, AUTH_SUCCESS);
    EXPECT_EQ(ch->authuser, "ann");
    EXPECT_TRUE(ch->revpath.empty());
    EXPECT_EQ(cmd_getchanstate(8), 1);
    // A new connection on the same number keeps nothing but the record.
    ch->badcoms = 2;
    connect(8, "10.0.0.3", "c.example");
    EXPECT_EQ(chans[8], ch);
    EXPECT_EQ(ch->authstate, AUTH_NONE);
    EXPECT_EQ(ch->badcoms, 0);
}

TEST_F(Events, DatalistHelpersAndUserForwardGuard)
{
    connect(9, "10.0.0.4", "d.example");
    cmd_adddatastring(&chans[9]->userfwds, "/home/a/.forward");
    cmd_adddatastring(&chans[9]->userfwds, "/home/b/.forward");
    EXPECT_STREQ(chans[9]->userfwds->string1, "/home/b/.forward");
    EXPECT_EQ(cmd_doneuserfwd(9, "/home/a/.forward"), 1);
    EXPECT_EQ(cmd_doneuserfwd(9, "/home/c/.forward"), 0);
    chan_clear(9, 1);
    EXPECT_EQ(chans[9]->userfwds, nullptr);
    EXPECT_EQ(cmd_doneuserfwd(9, "/home/a/.forward"), 0);
}

// An over-long AUTH line, or an over-long line after an AUTH step, leaves
// only its length in the hacking log; other lines keep their hex dump.
TEST_F(Events, HackingLogNeverHoldsAuthData)
{
    const std::string cred(300, 'Q');
    struct Case {
        const char *name;
        std::vector<std::string> lines; // the last one is over-long
        bool withheld;
    } cases[] = {
        {"AUTH line", {"AUTH PLAIN " + cred}, true},
        {"line after AUTH", {"AUTH PLAIN", cred}, true},
        {"line after a refused over-long AUTH", {"AUTH LOGIN " + cred, cred}, true},
        {"ordinary line", {"NOOP", "X" + cred}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove(work + "hacker.log");
        connect(5, "10.0.0.9", "peer.example");
        std::string last;
        for (const std::string &l : k.lines) last = line(5, l);
        EXPECT_EQ(last, "501 Error: Line too long\r\n");
        std::string h = slurp(work + "hacker.log");
        EXPECT_NE(h.find("Hacking attempt from ip address 10.0.0.9\n"), std::string::npos) << h;
        if (k.withheld) {
            EXPECT_EQ(h.find("5151"), std::string::npos) << h; // "QQ" in hexadecimal
            EXPECT_NE(h.find("Hacking attempt data withheld: "), std::string::npos) << h;
            EXPECT_EQ(h.find("Hacking attempt data:"), std::string::npos) << h;
        } else {
            EXPECT_NE(h.find("Hacking attempt data:\n5851515151"), std::string::npos) << h;
        }
    }
}

// The hacking log is created 0640, never written through a link, and moved
// to hacker1.log (replacing an older one) once it holds HACKLOG_MAX bytes.
TEST_F(Events, HackingLogModeLinkAndCap)
{
    connect(5, "10.0.0.9", "peer.example");
    const std::string hack = work + "hacker.log", older = work + "hacker1.log";
    const std::string bad(300, 'b');
    line(5, bad);
    struct stat st;
    ASSERT_EQ(stat(hack.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Full: moved aside once, with one log line, and a fresh log started.
    std::filesystem::resize_file(hack, HACKLOG_MAX);
    std::ofstream(older) << "oldest\n";
    line(5, bad);
    line(5, bad);
    ASSERT_EQ(stat(older.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, HACKLOG_MAX);
    ASSERT_EQ(stat(hack.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 4096);
    EXPECT_EQ(slurp(hack).find("Time "), 0u);
    std::string l = mainlog();
    size_t at = l.find("hacker.log reached " + std::to_string(HACKLOG_MAX) + " bytes, moved to " + older);
    EXPECT_NE(at, std::string::npos) << l;
    EXPECT_EQ(l.find("hacker.log reached", at + 1), std::string::npos);

    // A link in its place: neither the link nor its target is touched.
    const std::string target = root + "/target.txt";
    std::ofstream(target) << "keep\n";
    std::filesystem::remove(hack);
    std::filesystem::create_symlink(target, hack);
    EXPECT_EQ(line(5, bad), "501 Error: Line too long\r\n");
    EXPECT_EQ(slurp(target), "keep\n");
    EXPECT_TRUE(std::filesystem::is_symlink(hack));
}
