// Statistics file, performance dump, time blocks, event counting, the
// profiler table, and the daily summary log with its change of day, size
// split and purge of old files.
#include "core_fixture.h"

#include <fcntl.h>

namespace {

// Sets the global counters to known values, has them written out, and compares the files in the
// log directory or the channel text. SetUp has to load the totals, clear the list of bad names and
// reset lastdump because these globals outlast a test. DayLog builds on it for the daily log: the
// files carry the local date from dlog_date, so a test changes the day by changing the time zone.
// It restores the zone before the base class tears down.
struct Stats : CoreTree {
    void SetUp() override
    {
        CoreTree::SetUp();
        totrcv = 7, totdbl = 1, totdlv = 3, totsend = 2, tottrash = 1, totque = 4, totunk = 5;
        // 20479 is one byte short of 20 kbytes, the point where the report changes from bytes to
        // kbytes. The written total does not fit in 32 bits: 5000000000 / 1024 gives 4882812, with
        // the fraction dropped.
        totinc = 6, totrej = 8, totread = 20479, totwrite = 5000000000LL;
        for (int i = 0; i < BADNAME_MAX; i++) {
            // The names come from strdup and belong to the table. Setting the entry to null after
            // the free keeps it from being freed twice.
            free(badnames[i]);
            badnames[i] = nullptr;
            badnamect[i] = 0;
        }
        lastdump = 0;
    }
};

TEST_F(Stats, StatisticsFileContents)
{
    badnames[0] = strdup("nobody");
    badnamect[0] = 3;
    fail_add("Command rejected: DATA fromip_max limit hit");
    fail_add("Command rejected: DATA fromip_max limit hit");
    // The 1 marks a day end: the date passed in is used for the heading as well as the file name,
    // and the history and the names are emptied after writing.
    write_stats("3009", 1);
    std::string want =
        "Message Statistics for day 30 of month 09\n"
        "Messages     received: 7\nMessages local/remote: 1\nMessages    delivered: 3\n"
        "Messages      sent on: 2\nMessages      gave up: 1\nMessages      pending: 4\n"
        "Messages   to unknown: 5\nMessages   incomplete: 6\nMessages     rejected: 8\n"
        "\nTotal bytes read: 20479   Total kbytes written 4882812\n"
        "\nTCP channel history\n002 Command rejected: DATA fromip_max limit hit\n"
        "\nLast bad username\n              nobody: 3 times\n\n";
    EXPECT_EQ(slurp(log + "ov3009.sta"), want);
    EXPECT_EQ(badnames[0], nullptr) << "a day end empties the list";

    // A dumpstats section: today's heading, nothing emptied, no bad-user heading.
    totread = 20480;
    // The day end above emptied the history, so this text starts again at 001.
    fail_add("x");
    write_stats("0101", 0);
    std::string s = slurp(log + "ov0101.sta");
    std::string today = dlog_date();
    // Without a day end the argument only names the file; the heading takes today's date.
    EXPECT_EQ(s.rfind("Message Statistics for day " + today.substr(0, 2) + " of month " + today.substr(2, 2), 0), 0u) << s;
    EXPECT_NE(s.find("\nTotal kbytes read: 20   Total kbytes written"), std::string::npos);
    EXPECT_EQ(s.find("bad username"), std::string::npos);
    // A second call adds a section to the same file, so the text must appear twice.
    write_stats("0101", 0);
    std::string twice = slurp(log + "ov0101.sta");
    size_t first = twice.find("001 x");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(twice.find("001 x", first + 1), std::string::npos)
        << "the history stays after a dumpstats section";
}

TEST_F(Stats, SeveralBadNamesHeading)
{
    badnames[0] = strdup("a");
    badnames[1] = strdup("bb");
    badnamect[0] = 1;
    badnamect[1] = 2;
    write_stats("0202", 0);
    std::string s = slurp(log + "ov0202.sta");
    // Two names change the heading to a count and a plural. Names are set right in 20 columns,
    // hence 19 blanks before a and 18 before bb.
    EXPECT_NE(s.find("\nLast 2 bad usernames\n                   a: 1 times\n                  bb: 2 times\n"),
              std::string::npos) << s;
    EXPECT_NE(badnames[0], nullptr);
}

TEST_F(Stats, TimeBlocksAndEvents)
{
    // A limit belongs to the block it opens: 4 seconds is block 0 and 5 is block 1. Block 6 starts
    // at 600 and has no upper end.
    struct { int64_t secs; int block; } tb[] = {{0, 0}, {4, 0}, {5, 1}, {14, 1}, {15, 2}, {29, 2},
                                                {30, 3}, {59, 3}, {60, 4}, {299, 4}, {300, 5},
                                                {599, 5}, {600, 6}, {100000, 6}};
    for (auto &c : tb) EXPECT_EQ(stats_timeblock(c.secs), c.block) << c.secs;
    // SetUp does not reset these counters, so the test keeps their old values and compares
    // differences.
    int d0 = dns[2], a3 = auth[3];
    int64_t q0 = totqdisco, t6 = totqtime[6], f1 = qfirst[1], w = totqwrite, k = totqkill;
    stats_add(2, 2, 0);
    stats_add(6, 3, 0);
    stats_add(4, 4, 0);
    stats_add(4, 6, 600);
    stats_add(1, 5, 0);
    stats_add(5, 0, 3);
    stats_add(5, 1, 2);
    stats_add(2, 4, 0); // ignored
    stats_add(9, 0, 0); // ignored
    EXPECT_EQ(dns[2], d0 + 1);
    EXPECT_EQ(auth[3], a3 + 1);
    EXPECT_EQ(totqdisco, q0 + 1);
    EXPECT_EQ(totqtime[6], t6 + 1);
    // The 5 passed with kind 1 is a time in seconds, counted in block 1 as stats_timeblock has it.
    EXPECT_EQ(qfirst[1], f1 + 1);
    // For kind 5 the third argument is an amount, so one call adds 3 here and another adds 2 to
    // totqkill.
    EXPECT_EQ(totqwrite, w + 3);
    EXPECT_EQ(totqkill, k + 2);
}

TEST_F(Stats, PerformanceDumpIntervals)
{
    configure("dump_stats 1\n");
    // 90061 is 86400 + 3600 + 60 + 1; the odd second does not show in the uptime.
    ontime = lib_timesec() - 90061; // 1 day, 1 hour, 1 minute
    stats_ping();
    std::string name = log + "ov" + dlog_date() + ".dmp";
    std::string d = slurp(name);
    EXPECT_NE(d.find("----------- (first one since startup)\n"), std::string::npos) << d;
    EXPECT_NE(d.find("Uptime: 1 days, 01 hours, 01 minutes\n\n"), std::string::npos);
    EXPECT_NE(d.find("Process times (seconds): "), std::string::npos);
    EXPECT_NE(d.find(" < 60,  "), std::string::npos);
    EXPECT_NE(d.find("Received 19 kb, Sent 4882812 kb of mail\n\n"), std::string::npos);
    stats_ping(); // within the 5-minute minimum
    EXPECT_EQ(slurp(name), d);
    // 301 seconds is just past the minimum and reads as 5 minutes and 1 second. The check also
    // takes 2 seconds, in case the clock ticks in between.
    lastdump = lib_timesec() - 301;
    stats_ping();
    // Dumps are added to the end of the file, so skipping the length of the first leaves the
    // second.
    std::string d2 = slurp(name).substr(d.size());
    EXPECT_TRUE(d2.find("for the last 00 hours, 05 mins, 01 seconds\n") != std::string::npos ||
                d2.find("for the last 00 hours, 05 mins, 02 seconds\n") != std::string::npos) << d2;
}

TEST_F(Stats, ProfilerTable)
{
    // An index outside the table must be passed over by both calls, even before pf_init has run.
    smtp::pf_start(35); // ignored
    smtp::pf_end(35);
    pf_init();
    smtp::pf_start(3); // not measured: nobody has asked for the table yet
    smtp::pf_end(3);
    smtp::pf_start(4); // open when the first request starts the measurements
    pf_disp(1);
    EXPECT_EQ(std::count(g_chan_out[1].begin(), g_chan_out[1].end(), '\n'), 1)
        << "the first request shows the heading only: " << g_chan_out[1];
    // Its start was not measured, so this end must not count as a call; the table below has no row
    // for section 4.
    smtp::pf_end(4);
    g_chan_out[1].clear();
    smtp::pf_start(3);
    smtp::pf_end(3);
    smtp::pf_start(3);
    smtp::pf_end(3);
    pf_disp(1);
    std::string out = g_chan_out[1];
    EXPECT_EQ(out.rfind("      Command     Calls Perc T Perc CPU  Average  Ave cpu      Peak   Peak cpu\r\n", 0), 0u)
        << out;
    size_t row = out.find("\r\n          que         2 ");
    ASSERT_NE(row, std::string::npos) << out;
    double pt, pc, avg, acpu, pcpu;
    int peak;
    // The offset 26 is the length of the text just searched for, so reading starts at the first
    // percentage. The peak is a whole number, the other five have fractions.
    EXPECT_EQ(sscanf(out.c_str() + row + 26, "%lf%% %lf%% %lf %lf %d %lf", &pt, &pc, &avg, &acpu, &peak, &pcpu), 6)
        << out;
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << "only sections with calls";
}

struct DayLog : Stats {
    std::string saved;
    bool had = false;
    void SetUp() override
    {
        Stats::SetUp();
        // The flag tells an unset TZ from an empty one, so that TearDown can remove the variable
        // again.
        if (const char *t = getenv("TZ")) { had = true; saved = t; }
    }
    void TearDown() override
    {
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        Stats::TearDown();
    }
    static void zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        // localtime_r need not look at TZ again by itself, so tzset must follow the change.
        tzset();
    }
};

TEST_F(DayLog, ChangeOfDayWritesStatisticsAndPurges)
{
    zone("WST12"); // twelve hours west: always another day than fourteen east
    std::string day1 = dlog_date();
    XMSG(5, 14, "out=%02d: Sent message from %s to %s", 3, "<a@x>", "<b@y>");
    EXPECT_NE(slurp(log + "ov" + day1 + ".log").find(" out=03: Sent message from <a@x> to <b@y>\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(log + "ov" + day1 + ".sta")) << "first line: no statistics";

    // In TZ texts a minus means east, so the two zones are 26 hours apart and their dates differ
    // at any moment. The logger notices the new day at its next line.
    zone("EST-14");
    std::string day2 = dlog_date();
    ASSERT_NE(day1, day2);
    // Files of the day fifteen days back go at the change of day; older ones stay.
    char old15[16], old16[16];
    for (int back : {15, 16}) {
        time_t t = time(nullptr) - back * 86400;
        struct tm tm;
        // The conversion uses the second zone, because the purge counts back from the new local
        // date.
        localtime_r(&t, &tm);
        snprintf(back == 15 ? old15 : old16, 16, "%02d%02d", tm.tm_mday, tm.tm_mon + 1);
    }
    for (const char *ext : {".log", ".sta", ".dmp"}) {
        std::ofstream(log + "ov" + old15 + ext);
        std::ofstream(log + "ov" + old16 + ext);
    }
    // This one line closes the old day: it writes that day's statistics, removes the files fifteen
    // days back, and then goes into the new day's log.
    XMSG(5, 14, "second day");
    EXPECT_TRUE(std::filesystem::exists(log + "ov" + day1 + ".sta"));
    EXPECT_NE(slurp(log + "ov" + day1 + ".sta").find("Message Statistics for day " + day1.substr(0, 2)),
              std::string::npos);
    EXPECT_NE(slurp(log + "ov" + day2 + ".log").find(" second day\n"), std::string::npos);
    EXPECT_EQ(slurp(log + "ov" + day1 + ".log").find("second day"), std::string::npos);
    for (const char *ext : {".log", ".sta", ".dmp"}) {
        EXPECT_FALSE(std::filesystem::exists(log + "ov" + old15 + ext)) << ext;
        EXPECT_TRUE(std::filesystem::exists(log + "ov" + old16 + ext)) << ext;
    }
}

TEST_F(DayLog, BigDaySplitsIntoThreeParts)
{
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    // Flushed before the switch so that waiting output still reaches the real stdout; the flush
    // before switching back sends the echoed lines to /dev/null.
    fflush(stdout);
    dup2(null, 1); // level-5 lines are echoed; keep the test output small
    // 1900 characters stay below the logger's cut at 1980, so the lines are stored whole.
    std::string line(1900, 's');
    std::string cur = log + "ov" + std::string(dlog_date()) + ".log";
    std::string date = dlog_date();
    // Three parts need over 3145728 bytes and 2400 lines bring more than 4500000, so the bound is
    // enough. It also ends the loop if no split takes place.
    for (int i = 0; i < 2400 && !std::filesystem::exists(log + "ov" + date + "-3.log"); i++)
        XMSG(5, 14, "%d %s", i, line.c_str());
    XMSG(5, 14, "after the split");
    fflush(stdout);
    // Restored before the checks, so that their failure messages are seen.
    dup2(saved, 1);
    close(saved);
    close(null);
    for (int k = 1; k <= 3; k++) {
        std::string p = log + "ov" + date + "-" + std::to_string(k) + ".log";
        ASSERT_TRUE(std::filesystem::exists(p)) << p;
        EXPECT_GT(std::filesystem::file_size(p), 1048576u);
    }
    // The line that sets off the last split goes with the part moved away, so the current file
    // holds just the one written afterwards.
    EXPECT_EQ(lines_of(cur).size(), 1u);
    EXPECT_NE(slurp(cur).find("after the split"), std::string::npos);
    // The oldest part is the first lines of the day.
    EXPECT_NE(slurp(log + "ov" + date + "-3.log").find(" 0 sss"), std::string::npos);
}

} // namespace
