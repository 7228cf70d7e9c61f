// Date texts: the RFC 822 date under several time zones, read back by an
// independent parser in a child process; the configured zone text; the
// log stamp, day code, mbox date and dated-file string formats.
#include "core_fixture.h"

#include <sys/wait.h>
#include <ctime>
#include <climits>

namespace {

// Runs the standard mail-date parser on text; returns the UTC epoch it
// gives and the zone offset in seconds, or false when it did not parse.
bool parse_with_python(const std::string &text, long long *epoch, long long *offset)
{
    int pfd[2];
    if (pipe(pfd) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pfd[1], 1);
        close(pfd[0]);
        close(pfd[1]);
        execl("/usr/bin/python3", "python3", "-c",
              "import sys, email.utils\n"
              "t = email.utils.parsedate_tz(sys.argv[1])\n"
              "print(email.utils.mktime_tz(t), t[9])\n",
              text.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(pfd[1]);
    std::string out;
    char bf[256];
    ssize_t n;
    while ((n = read(pfd[0], bf, sizeof bf)) > 0) out.append(bf, n);
    close(pfd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
    return sscanf(out.c_str(), "%lld %lld", epoch, offset) == 2;
}

struct ZoneCase {
    const char *tz;
    long long offset; // seconds east of UTC at the test's instant, or LLONG_MIN: any
};

struct Dates : CoreTree {
    std::string saved_tz;
    bool had_tz = false;
    void SetUp() override
    {
        CoreTree::SetUp();
        if (const char *t = getenv("TZ")) { had_tz = true; saved_tz = t; }
    }
    void TearDown() override
    {
        if (had_tz) setenv("TZ", saved_tz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        CoreTree::TearDown();
    }
};

TEST_F(Dates, RcvdDateParsesBackUnderSeveralZones)
{
    ZoneCase cases[] = {
        {"UTC0", 0},
        {"XXX-2", 7200},         // two hours east
        {"YYY+5:30", -19800},    // five and a half hours west
        {"ZZZ-13:45", 49500},
        {"America/New_York", LLONG_MIN}, // daylight saving decides the offset
    };
    const std::string days = "Sun Mon Tue Wed Thu Fri Sat", months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    for (auto &c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        time_t before = time(nullptr);
        std::string d = smtp::rcvd_date();
        // time() reads a coarser clock than the date text and may lag it.
        time_t after = time(nullptr) + 1;
        EXPECT_TRUE(shaped(d, "Aaa, 99 Aaa 9999 99:99:99 ?9999") && (d[26] == '+' || d[26] == '-'))
            << c.tz << ": " << d;
        EXPECT_NE(days.find(d.substr(0, 3)), std::string::npos) << d;
        EXPECT_NE(months.find(d.substr(8, 3)), std::string::npos) << d;
        long long epoch = 0, off = 0;
        ASSERT_TRUE(parse_with_python(d, &epoch, &off)) << d;
        EXPECT_GE(epoch, (long long)before) << c.tz << ": " << d;
        EXPECT_LE(epoch, (long long)after) << c.tz << ": " << d;
        struct tm tm;
        localtime_r(&before, &tm);
        long long want = c.offset == LLONG_MIN ? tm.tm_gmtoff : c.offset;
        EXPECT_EQ(off, want) << c.tz << ": " << d;
    }
}

TEST_F(Dates, ConfiguredZoneTextReplacesOffset)
{
    configure("timezone -0000 (GMT)\n");
    std::string d = smtp::rcvd_date();
    EXPECT_EQ(d.size() > 12 ? d.substr(d.size() - 12) : d, " -0000 (GMT)");
}

TEST_F(Dates, LogStampsAndDayCodes)
{
    setenv("TZ", "UTC0", 1);
    tzset();
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char want[16];
    snprintf(want, sizeof want, "%02d%02d", tm.tm_mday, tm.tm_mon + 1);
    EXPECT_STREQ(dlog_date(), want);
    EXPECT_TRUE(shaped(log_date(), "99/99 99:99:99"));
    configure("log_milliseconds true\n");
    EXPECT_TRUE(shaped(log_date(), "99/99 99:99:99.999"));
    std::string f = from_date();
    EXPECT_EQ(f.size(), 25u);
    EXPECT_EQ(f.back(), '\n');
    char ds[16];
    EXPECT_TRUE(shaped(lib_datestring(ds), "9999Aaa99"));
    int ms = lib_millitime();
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 999);
}

TEST_F(Dates, SignalSafeStampsMatchTheLibraryOnes)
{
    // The crash handler's stamps: the last UTC offset seen and calendar
    // arithmetic, in place of the C library's conversion.
    for (const char *tz : {"UTC0", "YYY+5:30", "ZZZ-13:45", "America/New_York", "Pacific/Kiritimati"}) {
        setenv("TZ", tz, 1);
        tzset();
        for (int tries = 0; tries < 5; tries++) {
            std::string lib = log_date(), day = dlog_date(), from = from_date();
            dates_signal_safe(true);
            std::string own = log_date(), own_day = dlog_date(), own_from = from_date();
            dates_signal_safe(false);
            if (lib != log_date()) continue; // a second passed in between
            EXPECT_EQ(own, lib) << tz;
            EXPECT_EQ(own_day, day) << tz;
            EXPECT_EQ(own_from, from) << tz;
            break;
        }
    }
}

} // namespace
