// Tests of the recent-login file: the POP-side writer (appends, file mode,
// hourly rewrite with marker) and the SMTP-side reader (incremental reads,
// all ten writer ids, re-reading after a rewrite), with writer and reader
// in separate processes. A stepped clock stands in for the minute and hour.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "recent.h"

namespace {

time_t g_now;
time_t fake_clock() { return g_now; }

std::vector<std::string> g_msgs;
void keep_msg(const char *fmt, ...)
{
    char bf[1000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(bf, sizeof bf, fmt, ap);
    va_end(ap);
    g_msgs.push_back(bf);
}

int said(const std::string &text)
{
    int n = 0;
    for (const std::string &m : g_msgs)
        if (m.find(text) != std::string::npos) n++;
    return n;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

const time_t T0 = 1000000;

class Recent : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tpl[] = "/tmp/orv_recentXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tpl));
        dir = std::string(tpl) + "/";
        g_now = T0;
        g_msgs.clear();
        recent_set_clock(fake_clock);
    }

    void TearDown() override
    {
        recent_set_clock(nullptr);
        std::filesystem::remove_all(dir);
    }

    std::string file(const char *name) { return dir + name; }

    // Runs fn as a writer in a child process and waits for it.
    template <class F> void in_writer(F fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            fn();
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    void write_file(const char *name, const std::string &text)
    {
        std::ofstream(file(name), std::ios::binary) << text;
    }
};

// A login is recent up to the window's end, then too old, then trimmed.
TEST_F(Recent, WindowAndTrim)
{
    recent_init(dir.c_str(), 0, 1, 120, keep_msg);
    ASSERT_EQ(1, recent_add_one(int(T0), "10.0.0.5", "bob", 0));
    struct Step {
        int at;
        int ok;
        int too_old_lines;
    };
    const Step steps[] = {
        {0, 1, 0},    {30, 1, 0},
        {110, 1, 0},  // trimmed here, but 110 <= 120 keeps it
        {120, 1, 0},  {121, 0, 1}, // too old; the next trim is not due yet
        {170, 0, 1},  // trimmed away: no further too-old line
    };
    for (const Step &s : steps) {
        g_now = T0 + s.at;
        EXPECT_EQ(s.ok, recent_ok("10.0.0.5")) << "at +" << s.at;
        EXPECT_EQ(s.too_old_lines, said("recent: Entry found but too old 121>120 seconds")) << s.at;
    }
    EXPECT_EQ(0, recent_ok("10.0.0.6"));
    EXPECT_EQ(0, recent_ok(nullptr));
}

TEST_F(Recent, AppendsWhenDueOnlyAndRefusesEmpty)
{
    recent_init(dir.c_str(), 0, 1, 120, keep_msg);
    EXPECT_EQ(0, recent_add_one(int(T0), "", "bob", 1));
    EXPECT_EQ(0, recent_add_one(int(T0), "10.0.0.5", "", 1));
    EXPECT_EQ(0, recent_add_one(int(T0), nullptr, "bob", 1));
    EXPECT_FALSE(exists(file("access.now")));

    mode_t old = umask(0277); // would strip the owner's write bit
    EXPECT_EQ(1, recent_add_one(int(T0), "10.0.0.5", "bob", 1));
    umask(old);
    EXPECT_EQ(1, recent_add_one(int(T0 + 30), "10.0.0.5", "bob", 1)); // within half the window
    EXPECT_EQ(1, recent_add_one(int(T0 + 61), "10.0.0.5", "bob", 1));  // more than half: due
    EXPECT_EQ(1, recent_add_one(int(T0 + 62), "10.0.0.7", "ann", 1));
    EXPECT_EQ("1000000 10.0.0.5 bob\n1000061 10.0.0.5 bob\n1000062 10.0.0.7 ann\n",
              slurp(file("access.now")));
    struct stat st;
    ASSERT_EQ(0, stat(file("access.now").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // A file that cannot be opened keeps the record in memory only.
    recent_init((dir + "missing/").c_str(), 0, 1, 120, keep_msg);
    EXPECT_EQ(0, recent_add_one(int(T0), "10.0.0.9", "eve", 1));
    EXPECT_EQ(1, recent_ok("10.0.0.9"));
}

// A reader process sees the writer process's records, then the new ones.
TEST_F(Recent, ReaderFollowsWriterIncrementally)
{
    in_writer([&] {
        recent_init(dir.c_str(), 0, 1, 120, nullptr);
        recent_add_one(int(T0), "10.0.0.1", "a", 1);
        recent_add_one(int(T0), "10.0.0.2", "b", 1);
        recent_add_one(int(T0), "10.0.0.3", "c", 1);
    });
    recent_init(dir.c_str(), 0, 0, 120, keep_msg);
    EXPECT_EQ(1, said("recent: Read in 3 recent records"));
    EXPECT_EQ(1, recent_ok("10.0.0.1"));
    EXPECT_EQ(1, recent_ok("10.0.0.3"));
    EXPECT_EQ(0, recent_ok("10.0.0.4"));

    in_writer([&] {
        recent_init(dir.c_str(), 0, 1, 120, nullptr);
        recent_add_one(int(T0 + 5), "10.0.0.4", "d", 1);
    });
    g_now = T0 + 5;
    g_msgs.clear();
    EXPECT_EQ(1, recent_ok("10.0.0.4"));
    EXPECT_EQ(1, said("recent: Read in 1 recent records"));
    g_msgs.clear();
    EXPECT_EQ(1, recent_ok("10.0.0.4"));
    EXPECT_EQ(0, said("recent: Read in")); // nothing new: nothing read
}

// The hourly rewrite goes through a temporary file, drops old entries and
// leaves the marker; a reader then starts from the top even though the
// file has grown past its old read position again.
TEST_F(Recent, RewriteWithMarkerMakesReaderStartAgain)
{
    std::string name = file("access.now"), marker = name + "_changed";
    in_writer([&] {
        recent_init(dir.c_str(), 0, 1, 120, nullptr);
        recent_add_one(int(T0), "10.0.0.1", "a", 1);
        recent_add_one(int(T0), "10.0.0.2", "b", 1);
    });
    recent_init(dir.c_str(), 0, 0, 120, keep_msg);
    EXPECT_EQ(1, said("recent: Read in 2 recent records"));

    in_writer([&] {
        g_now = T0;
        recent_init(dir.c_str(), 0, 1, 120, nullptr); // reads its own two lines back
        g_now = T0 + 3590;
        recent_add_one(int(g_now), "192.168.100.100", "carol", 1);
        g_now = T0 + 3600;
        recent_idle(1); // trims the two old entries, rewrites
        recent_add_one(int(g_now), "10.9.9.9", "longer-user-name", 1);
    });
    EXPECT_EQ("1003590 192.168.100.100 carol\n1003600 10.9.9.9 longer-user-name\n", slurp(name));
    EXPECT_TRUE(exists(marker));
    EXPECT_FALSE(exists(name + ".tmp"));
    struct stat st;
    ASSERT_EQ(0, stat(marker.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    g_now = T0 + 3600;
    g_msgs.clear();
    EXPECT_EQ(1, recent_ok("192.168.100.100"));
    EXPECT_EQ(1, said("recent: File (" + marker + ") found so rereading access file"));
    EXPECT_EQ(1, said("recent: Read in 2 recent records"));
    EXPECT_EQ(1, recent_ok("10.9.9.9"));

    g_now = T0 + 3640; // 30 to 60 seconds after the re-read: marker removed
    recent_ok("10.9.9.9");
    EXPECT_FALSE(exists(marker));
}

// The reader takes every writer id 0 to 9; writer 3 writes access.now_3.
TEST_F(Recent, ReaderReadsAllTenIdsAndSkipsShortLines)
{
    in_writer([&] {
        recent_init(dir.c_str(), 3, 1, 120, nullptr);
        recent_add_one(int(T0), "10.0.3.1", "three", 1);
    });
    EXPECT_EQ("1000000 10.0.3.1 three\n", slurp(file("access.now_3")));
    write_file("access.now", "1000000 10.0.0.1 zero\n1000000 10.0.0.99\n");
    write_file("access.now_1", "1000000\r10.0.1.1 one\r\n");
    write_file("access.now_9", "1000000 10.0.9.1 nine\n");
    write_file("access.now_10", "1000000 10.0.10.1 ten\n");
    recent_init(dir.c_str(), 0, 0, 120, keep_msg);
    const char *known[] = {"10.0.0.1", "10.0.1.1", "10.0.3.1", "10.0.9.1"};
    for (const char *ip : known) EXPECT_EQ(1, recent_ok(ip)) << ip;
    EXPECT_EQ(0, recent_ok("10.0.0.99")); // two fields only
    EXPECT_EQ(0, recent_ok("10.0.10.1")); // no id 10
}

// A line still being written is not taken until it is complete.
TEST_F(Recent, PartialLineWaitsForItsEnd)
{
    write_file("access.now", "1000000 10.0.0.1 bob\n1000000 10.0.0");
    recent_init(dir.c_str(), 0, 0, 120, keep_msg);
    EXPECT_EQ(1, said("recent: Read in 1 recent records"));
    EXPECT_EQ(0, recent_ok("10.0.0"));
    std::ofstream(file("access.now"), std::ios::app) << ".2 ann\n";
    EXPECT_EQ(1, recent_ok("10.0.0.2"));
    EXPECT_EQ(0, recent_ok("10.0.0"));
}

// A file shorter than the read position is read again from the top.
TEST_F(Recent, ShrunkFileIsReadFromTop)
{
    write_file("access.now", "1000000 10.0.0.1 aaaaaaaaaaaaaaaa\n1000000 10.0.0.2 bbbbbbbbbbbbbbbb\n");
    recent_init(dir.c_str(), 0, 0, 120, keep_msg);
    write_file("access.now", "1000000 10.0.0.3 c\n");
    EXPECT_EQ(1, recent_ok("10.0.0.3"));
}

} // namespace
