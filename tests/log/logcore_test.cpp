// Unit tests of the logger core: rotation by size through numbered
// generations, rotation by day, lines written whole by several processes
// at once, the level filter that leaves a filtered line's arguments
// unread, file modes and links.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logcore.h"

namespace {

struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/logcoreXXXXXX";
        path = mkdtemp(t);
        path += "/";
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string read(const std::string &name) const
    {
        std::ifstream in(path + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists(const std::string &name) const { return access((path + name).c_str(), F_OK) == 0; }
};

int vline(char *buf, int maxlen, int detail, int limit, const char *head, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = logc_vline(buf, maxlen, detail, limit, head, fmt, ap);
    va_end(ap);
    return n;
}

// A size-limited logger that rotates before a line would pass the limit.
void write_rotating(logc_file &f, const logc_namer &name, const std::string &line)
{
    if (logc_size_due(f, line.size())) {
        ASSERT_TRUE(logc_rotate(f, name, 3));
    }
    ASSERT_TRUE(logc_write(f, line));
}

TEST(LogCore, RotationBySizeKeepsGenerations)
{
    TempDir d;
    logc_file f;
    f.name = d.path + "x.log";
    f.max_size = 100;
    auto name = [&](int k) { return k ? d.path + "x" + std::to_string(k) + ".log" : f.name; };
    // 40-byte lines: two fit under 100 bytes, the third starts a new file.
    for (int i = 0; i < 9; i++) {
        char line[64];
        snprintf(line, sizeof line, "line %02d %031d\n", i, 0);
        ASSERT_EQ(strlen(line), 40u);
        write_rotating(f, name, line);
    }
    logc_close(f);
    // Files hold line 8, 6-7 (gen 1), 4-5 (gen 2), 2-3 (gen 3); 0-1 are gone.
    EXPECT_EQ(d.read("x.log").substr(0, 8), "line 08 ");
    EXPECT_EQ(d.read("x.log").size(), 40u);
    EXPECT_EQ(d.read("x1.log").substr(0, 8), "line 06 ");
    EXPECT_EQ(d.read("x2.log").substr(0, 8), "line 04 ");
    EXPECT_EQ(d.read("x3.log").substr(0, 8), "line 02 ");
    EXPECT_EQ(d.read("x3.log").size(), 80u);
    EXPECT_FALSE(d.exists("x4.log"));
    // One more rotation drops the oldest generation.
    f.size = 1000;
    ASSERT_TRUE(logc_rotate(f, name, 3));
    logc_close(f);
    EXPECT_EQ(d.read("x.log"), "");
    EXPECT_EQ(d.read("x1.log").substr(0, 8), "line 08 ");
    EXPECT_EQ(d.read("x3.log").substr(0, 8), "line 04 ");
    EXPECT_FALSE(d.exists("x4.log"));
}

TEST(LogCore, OpenMeasuresSizeAndNoLimitNeverRotates)
{
    TempDir d;
    { std::ofstream(d.path + "m.log") << std::string(500, 'a'); }
    logc_file f;
    f.name = d.path + "m.log";
    ASSERT_TRUE(logc_open(f));
    EXPECT_EQ(f.size, 500);
    EXPECT_FALSE(logc_size_due(f, 1u << 30)); // max_size 0
    f.max_size = 510;
    EXPECT_FALSE(logc_size_due(f, 10));
    EXPECT_TRUE(logc_size_due(f, 11));
    ASSERT_TRUE(logc_write(f, "bb\n", 3));
    EXPECT_EQ(f.size, 503);
    logc_close(f);
    EXPECT_EQ(d.read("m.log").size(), 503u);
}

// Sets TZ for the life of the object.
struct ZoneFor {
    std::string old;
    bool had;
    explicit ZoneFor(const char *tz) : had(getenv("TZ") != nullptr)
    {
        if (had) old = getenv("TZ");
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneFor()
    {
        if (had) setenv("TZ", old.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

TEST(LogCore, RotationByDay)
{
    struct Case {
        const char *tz;
        time_t opened, same_day, next_day;
        int day;
    } cases[] = {
        // 2026-12-31 23:00 UTC; the last second of the day; 2027-01-01 00:00.
        {"UTC0", 1798758000, 1798761599, 1798761600, 20261231},
        // 2027-03-28 12:00 CEST, the day the clocks go forward (23 hours).
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1806228000, 1806271199, 1806271200, 20270328},
    };
    for (const Case &c : cases) {
        ZoneFor zone(c.tz);
        logc_file f;
        f.day = logc_day(c.opened);
        EXPECT_EQ(f.day, c.day) << c.tz;
        EXPECT_FALSE(logc_day_due(f, c.same_day)) << c.tz;
        EXPECT_TRUE(logc_day_due(f, c.next_day)) << c.tz;
        EXPECT_TRUE(logc_day_due(f, c.opened - 86400)) << c.tz << " (clock set back)";
    }
    // A change of time zone that moves the local date is a new day too.
    logc_file f;
    {
        ZoneFor zone("WST12");
        f.day = logc_day(1798758000);
    }
    ZoneFor zone("EST-14");
    EXPECT_TRUE(logc_day_due(f, 1798758000));

    // A file opened now is not due; one left from an earlier day is moved on.
    TempDir d;
    f = logc_file();
    f.name = d.path + "day.log";
    ASSERT_TRUE(logc_open(f));
    ASSERT_TRUE(logc_write(f, "today\n", 6));
    EXPECT_FALSE(logc_day_due(f, time(nullptr)));
    f.day = logc_day(time(nullptr) - 2 * 86400);
    ASSERT_TRUE(logc_day_due(f, time(nullptr)));
    auto name = [&](int k) { return k ? d.path + "day-" + std::to_string(k) + ".log" : f.name; };
    ASSERT_TRUE(logc_rotate(f, name, 1));
    EXPECT_FALSE(logc_day_due(f, time(nullptr)));
    logc_close(f);
    EXPECT_EQ(d.read("day-1.log"), "today\n");
    EXPECT_EQ(d.read("day.log"), "");
}

TEST(LogCore, ShiftPassesOverGapsAndReportsFailures)
{
    TempDir d;
    { std::ofstream(d.path + "g.log") << "cur\n"; }
    { std::ofstream(d.path + "g2.log") << "two\n"; }
    auto name = [&](int k) { return d.path + "g" + (k ? std::to_string(k) : "") + ".log"; };
    std::vector<std::string> failed;
    auto fail = [&](const std::string &from, const std::string &, int) { failed.push_back(from); };
    logc_shift(name, 3, fail);
    EXPECT_TRUE(failed.empty());
    EXPECT_FALSE(d.exists("g.log"));
    EXPECT_EQ(d.read("g1.log"), "cur\n");
    EXPECT_FALSE(d.exists("g2.log"));
    EXPECT_EQ(d.read("g3.log"), "two\n");

    // A generation that cannot be renamed is reported with its name.
    auto bad = [&](int k) { return k ? d.path + "nodir/g" + std::to_string(k) : d.path + "g1.log"; };
    logc_shift(bad, 1, fail);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], d.path + "g1.log");
}

// Several processes append long lines to one file at once, by name and
// through a kept descriptor: every line comes out whole.
TEST(LogCore, LinesFromSeveralProcessesAreNeverSplit)
{
    TempDir d;
    std::string path = d.path + "shared.log";
    enum { KIDS = 6, LINES = 300 };
    std::vector<pid_t> kids;
    for (int k = 0; k < KIDS; k++) {
        pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            logc_file f;
            f.name = path;
            for (int i = 0; i < LINES; i++) {
                std::string body(100 + (i * 37 + k * 11) % 3000, char('a' + k));
                std::string line = std::to_string(k) + " " + body + "\n";
                bool ok = k % 2 ? logc_append(path.c_str(), line.data(), line.size(), 0600)
                                : logc_write(f, line);
                if (!ok) _exit(1);
            }
            _exit(0);
        }
        kids.push_back(p);
    }
    for (pid_t p : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::stringstream in(d.read("shared.log"));
    std::string line;
    int count[KIDS] = {};
    while (std::getline(in, line)) {
        ASSERT_GE(line.size(), 3u);
        int k = line[0] - '0';
        ASSERT_TRUE(k >= 0 && k < KIDS) << line.substr(0, 40);
        ASSERT_EQ(line[1], ' ');
        ASSERT_EQ(line.find_first_not_of(char('a' + k), 2), std::string::npos)
            << "mixed line from " << k;
        count[k]++;
    }
    for (int k = 0; k < KIDS; k++) EXPECT_EQ(count[k], LINES) << k;
}

// Below the limit the line is not formatted: its %s argument points at a
// page that cannot be read, so formatting it would crash the test.
TEST(LogCore, NothingFormattedBelowTheLevel)
{
    long page = sysconf(_SC_PAGESIZE);
    void *p = mmap(nullptr, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    char buf[64];
    memcpy(buf, "untouched", 10);
    EXPECT_EQ(vline(buf, 60, 2, 1, "[1] Debug: ", "%s %d", (const char *)p, 7), -1);
    EXPECT_EQ(vline(buf, 60, 1, 0, "[1] Info: ", "%s", (const char *)p), -1);
    EXPECT_STREQ(buf, "untouched");
    // The page does catch a line that is formatted.
    EXPECT_DEATH(vline(buf, 60, 1, 1, "[1] Info: ", "%s", (const char *)p), "");
    munmap(p, (size_t)page);
}

TEST(LogCore, LineBuiltWithHeadCutAndLineFeed)
{
    struct Case {
        int maxlen;
        const char *head, *text, *want;
    } cases[] = {
        {60, "[3] Info: ", "hello", "[3] Info: hello\n"},
        {60, "", "ends\n", "ends\n"},
        {60, nullptr, "x", "x\n"},
        {12, "[3] Info: ", "hello", "[3] Info: he\n"},
        {5, "[3] Info: ", "hello", "[3] I\n"},
        {60, "", "", "\n"},
    };
    for (const Case &c : cases) {
        char buf[80];
        int n = vline(buf, c.maxlen, 0, 0, c.head, "%s", c.text);
        EXPECT_STREQ(buf, c.want) << c.text << " " << c.maxlen;
        EXPECT_EQ(n, (int)strlen(c.want));
    }
}

TEST(LogCore, FileModeAndNoSymbolicLinks)
{
    TempDir d;
    umask(022);
    logc_file f;
    f.name = d.path + "mode.log";
    f.mode = 0600;
    ASSERT_TRUE(logc_write(f, "a\n", 2));
    logc_close(f);
    struct stat st;
    ASSERT_EQ(stat(f.name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(symlink((d.path + "target").c_str(), (d.path + "link.log").c_str()), 0);
    EXPECT_FALSE(logc_append((d.path + "link.log").c_str(), "b\n", 2, 0600));
    EXPECT_FALSE(d.exists("target"));
}

} // namespace
