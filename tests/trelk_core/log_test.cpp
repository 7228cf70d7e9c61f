// The logger: line format, cleaning of line ends, the 1980-character cut,
// the level filter and the ring, replies to administration channels, the
// live log, rotation by size and on request, numbered rotation, and the
// copy rules with plain and dated target files.
#include "core_fixture.h"


namespace {

// Drives the logger through XMSG and msgwrap and reads the outcome from the main log, the panicbf
// ring, the copy and rotated files, and the channel text in g_chan_out. The first argument of XMSG
// is a level, or zero or a negated channel number for a direct reply; verbose and debose let the
// low levels through. SetUp opens the log after the CoreTree set-up, and last_text closes and
// reopens it around its read so that the line just written is in the file. Tests that change the
// rotation size or the copy rules call msg_openlog again before they log.
struct Logger : CoreTree {
    void SetUp() override
    {
        CoreTree::SetUp();
        ASSERT_EQ(msg_openlog(), 1);
    }
    // Last line of the main log without its time stamp.
    std::string last_text()
    {
        msg_closelog();
        auto l = lines_of(mainlog());
        msg_openlog();
        if (l.empty()) return "";
        std::string s = l.back();
        // The blank inside the stamp is at index 5, so a search from 6 finds the one behind the
        // time, at 14.
        size_t sp = s.find(' ', 6); // after "DD/MM hh:mm:ss"
        return sp == std::string::npos ? s : s.substr(sp + 1);
    }
    // The ring slot written last.
    std::string ring_last() { return panicbf[(panicloc + PANIC_SLOTS - 1) % PANIC_SLOTS]; }
};

TEST_F(Logger, LineFormatAndCleaning)
{
    // CR and LF each become one blank. Of the line feeds at the end, one at most leaves a blank,
    // so one and two of them give the same result.
    struct { const char *in, *want; } cases[] = {
        {"plain text", "plain text"},
        {"two\r\nlines", "two  lines"},
        {"ends in two\n\n", "ends in two "},
        {"ends in one\n", "ends in one "},
    };
    for (auto &c : cases) {
        XMSG(4, 3, "%s", c.in);
        EXPECT_EQ(last_text(), c.want) << c.in;
    }
    msg_closelog();
    std::string l = lines_of(mainlog()).back();
    EXPECT_TRUE(shaped(l, "99/99 99:99:99 ends in one ")) << l;
}

TEST_F(Logger, LongLineIsCutAndMarked)
{
    std::string big(2500, 'a');
    XMSG(4, 3, "%s", big.c_str());
    EXPECT_EQ(last_text(), std::string(1980, 'a') + "[long line]  ");
    // Beyond the formatting buffer the text is still bounded.
    std::string huge(5000, 'b');
    XMSG(4, 3, "%s", huge.c_str());
    EXPECT_EQ(last_text(), std::string(1980, 'b') + "[long line]  ");
    msg_closelog();
    // The overflow is reported on a line of its own ahead of the text, since the cut text is still
    // the last line.
    EXPECT_NE(slurp(mainlog()).find("*** Error *** vsprintf past end of buffer"), std::string::npos);
}

TEST_F(Logger, LevelFilterAndRing)
{
    // Level 1 needs verbose, level 2 needs debose and is not helped by verbose, and levels 3 and 4
    // pass with both off.
    struct { int lvl, verbose, debose; bool written; } cases[] = {
        {1, 0, 0, false}, {1, 1, 0, true}, {2, 1, 0, false}, {2, 1, 1, true},
        {3, 0, 0, true},  {4, 0, 0, true},
    };
    int k = 0, evaluated = 0;
    auto arg = [&](const std::string &t) { evaluated++; return t; };
    for (auto &c : cases) {
        verbose = c.verbose;
        debose = c.debose;
        // The number makes every line different, so the last line of an earlier row cannot pass
        // for this one.
        std::string t = "filter line " + std::to_string(k++);
        int before = evaluated;
        XMSG(c.lvl, 3, "filter %s", arg(t).c_str());
        EXPECT_EQ(last_text() == "filter " + t, c.written) << t;
        // A line left out is not formatted (its arguments not even
        // evaluated): the ring gets its format text.
        EXPECT_EQ(evaluated - before, c.written ? 1 : 0) << t;
        EXPECT_EQ(ring_last(), c.written ? "filter " + t : "filter %s") << t;
    }
    std::string big(100, 'r');
    XMSG(4, 3, "%s", big.c_str());
    // A slot keeps the first 79 characters and, unlike the log file, adds no mark for the cut.
    EXPECT_EQ(ring_last(), std::string(79, 'r'));
    verbose = 0;
    msgwrap("lock %s", "left out");
    EXPECT_EQ(ring_last(), "lock %s");
}

TEST_F(Logger, NegativeLevelRepliesToChannel)
{
    // A reply goes to the channel alone, without a stamp and with a line end added; neither the
    // ring nor the log may change. Level 0 addresses channel 0 in the same way.
    int before = panicloc;
    XMSG(-5, 3, "+OK %d%%", 12);
    EXPECT_EQ(g_chan_out[5], "+OK 12%\r\n");
    EXPECT_EQ(panicloc, before);
    EXPECT_EQ(last_text(), "");
    XMSG(0, 3, "+DATA x");
    EXPECT_EQ(g_chan_out[0], "+DATA x\r\n");
}

TEST_F(Logger, LiveLogSubscribers)
{
    lib_addmonitor(4);
    lib_addmonitor(4);
    lib_addmonitor(6);
    lib_addmonitor(9);
    // The second request for channel 4 adds nothing, so four calls leave three subscribers.
    EXPECT_EQ(monct, 3);
    verbose = 1;
    XMSG(1, 3, "info line");
    EXPECT_TRUE(g_chan_out[4].empty()) << "information lines never reach subscribers";
    // Set before the notice, because a closing channel is found and dropped while a line is being
    // sent out.
    g_closing = {6};
    XMSG(3, 3, "notice\nline");
    EXPECT_TRUE(shaped(g_chan_out[4], "log 99/99 99:99:99 notice line\r\n"))
        << g_chan_out[4];
    EXPECT_EQ(g_chan_out[9], g_chan_out[4]);
    EXPECT_TRUE(g_chan_out[6].empty());
    EXPECT_FALSE(lib_ismonitor(6)) << "a closing channel leaves the table";
    lib_monitors(2);
    EXPECT_EQ(g_chan_out[2], "Channel 04 receiving sendlog updates\r\nChannel 09 receiving sendlog updates\r\n");
    lib_removemon(4);
    lib_removemon(9);
    lib_monitors(3);
    EXPECT_EQ(g_chan_out[3], "No sendlog channels open\r\n");
}

TEST_F(Logger, RotationBySizeAndRequest)
{
    configure("max_loglen 1\nrotated_logs 4\n");
    ASSERT_EQ(msg_openlog(), 1);
    std::string line(300, 'z');
    // With its stamp and line feed a line takes 316 bytes: six make 1896, still 1 kbyte, and the
    // seventh brings 2212.
    for (int i = 0; i < 7; i++) XMSG(4, 3, "%s", line.c_str()); // size passes 2 kbytes: 2 > 1
    ASSERT_TRUE(std::filesystem::exists(log + "trelk1.log"));
    msg_closelog();
    auto fresh = lines_of(mainlog());
    ASSERT_GE(fresh.size(), 2u);
    // The new log starts with its own heading and settings, while the closing note goes into the
    // old file before it is moved.
    EXPECT_EQ(fresh[0].rfind("*** TRELK v ", 0), 0u) << fresh[0];
    EXPECT_NE(fresh[0].find(" logfile commenced on "), std::string::npos);
    EXPECT_EQ(fresh[1], "** loglevel error");
    auto old = lines_of(log + "trelk1.log");
    ASSERT_FALSE(old.empty());
    EXPECT_EQ(old.back().rfind("Rotated logfiles at ", 0), 0u) << old.back();

    configure("max_loglen 0\n");
    ASSERT_EQ(msg_openlog(), 1);
    for (int i = 0; i < 10; i++) XMSG(4, 3, "%s", line.c_str());
    EXPECT_FALSE(std::filesystem::exists(log + "trelk2.log")) << "no size rotation with 0";
    // The request is only noted here: 0 means it was accepted, 1 that one was already waiting. The
    // next logged line carries it out.
    EXPECT_EQ(set_rotate(), 0);
    EXPECT_EQ(set_rotate(), 1);
    XMSG(4, 3, "after request");
    EXPECT_TRUE(std::filesystem::exists(log + "trelk2.log"));
}

TEST_F(Logger, NumberedRotationKeepsRotatedLogs)
{
    configure("rotated_logs 3\n");
    std::string base = log + "copy.log";
    // Each call moves the base file to number 1 and shifts the others up. Five generations with
    // three kept leave gen4, gen3 and gen2, and gen1 and gen0 drop off the end.
    for (int gen = 0; gen < 5; gen++) {
        std::ofstream(base) << "gen" << gen << "\n";
        char fb[40960] = "";
        lib_switchlogs(base.c_str(), fb);
    }
    EXPECT_EQ(slurp(log + "copy1.log"), "gen4\n");
    EXPECT_EQ(slurp(log + "copy2.log"), "gen3\n");
    EXPECT_EQ(slurp(log + "copy3.log"), "gen2\n");
    EXPECT_FALSE(std::filesystem::exists(log + "copy4.log"));
    EXPECT_FALSE(std::filesystem::exists(base));
    // Logs that were never there are passed over; a rename that fails is reported.
    char fb[40960] = "";
    lib_switchlogs((log + "absent.log").c_str(), fb);
    EXPECT_STREQ(fb, "");
    std::ofstream(log + "blocked2.log") << "older\n";
    // A directory with something in it cannot be replaced by a file, so the rename onto number 3
    // fails. The missing blocked.log adds no message of its own.
    std::filesystem::create_directories(log + "blocked3.log/in the way"); // the oldest number cannot go
    lib_switchlogs((log + "blocked.log").c_str(), fb);
    EXPECT_EQ(std::string(fb), "** Error renaming " + log + "blocked2.log to " + log + "blocked3.log: Is a directory\n");
}

TEST_F(Logger, CopyRulesByFormatText)
{
    // A relative target lands in the log directory and an absolute one is used as given; two rules
    // may name the same text, and then both files get the line.
    configure("log_copylines FLUSH out.log Connect\nlog_copylines day$DATE.log Refused\n"
              "log_copylines " + root + "/abs.log Refused\n");
    ASSERT_EQ(msg_openlog(), 1);
    XMSG(1, 19, "Connect from %s", "1.2.3.4"); // level 1 with log_level error: not in the main log
    XMSG(1, 19, "Connect again from %s", "5.6.7.8");
    XMSG(4, 19, "Refused %d", 550);
    // Rules are matched against the format text, here a bare %s, so the word in the argument does
    // not count. On the next line the -1 turns copying off although the format would match.
    XMSG(4, 19, "%s", "Connect hidden in an argument");
    XMSG(4, -1, "Connect without rules");
    auto out = lines_of(log + "out.log");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].find(" Connect from 1.2.3.4"), std::string::npos);
    EXPECT_NE(out[1].find(" Connect again from 5.6.7.8"), std::string::npos);
    auto dated = lines_of(log + "day" + dlog_date() + ".log");
    ASSERT_EQ(dated.size(), 1u);
    EXPECT_NE(dated[0].find(" Refused 550"), std::string::npos);
    EXPECT_EQ(lines_of(root + "/abs.log").size(), 1u);
    msg_closelog();
    std::string m = slurp(mainlog());
    EXPECT_EQ(m.find("Connect from"), std::string::npos);
    // The rules are listed in the main log with $DATE unexpanded, although the lines they copy may
    // be missing from it.
    EXPECT_NE(m.find("** Copying Connect loglines out to out.log"), std::string::npos);
    EXPECT_NE(m.find("** Copying Refused loglines out to day$DATE.log"), std::string::npos);
}

TEST_F(Logger, DatedCopyFilesAreLimited)
{
    // Each new pattern gets the next free bit, 1 for f0 up to 32768 for f15. A seventeenth pattern
    // gets 0, as does a name without $DATE, and the full table is reported in the log.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(redir_macrofilenum(("f" + std::to_string(i) + "$DATE").c_str()), 1 << i);
    EXPECT_EQ(redir_macrofilenum("F3$date"), 0) << "no $DATE in it";
    EXPECT_EQ(redir_macrofilenum("F3$DATE"), 8) << "known pattern, case ignored";
    EXPECT_EQ(redir_macrofilenum("f16$DATE"), 0);
    msg_closelog();
    EXPECT_NE(slurp(mainlog()).find("*** Too many macro-based log_copylines entries"), std::string::npos);
}

TEST_F(Logger, MsgwrapLogsAtInfoLevel)
{
    verbose = 1;
    msgwrap("lock %s\n\n", "held");
    EXPECT_EQ(last_text(), "lock held ");
    verbose = 0;
    msgwrap("hidden");
    // The second call left no line, so the earlier one is still the last.
    EXPECT_EQ(last_text(), "lock held ");
}

} // namespace
