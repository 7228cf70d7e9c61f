// Process runner with real children: exit codes, signals, exec failures,
// quoting, the argument limit, the environment, descriptors not inherited,
// busy channels, scrubbing and a completion that starts the next child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "mail_fixture.h"
#include "mfilter.h"

namespace {

std::map<int, int> done; // channel -> exit code given to the completion

void record(int c, int code) { done[c] = code; }

std::string slurp(const std::string &name)
{
    std::ifstream f(name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Process : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override
    {
        process_init();
        done.clear();
    }
    void TearDown() override
    {
        process_init();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
    }
    // Polls until channel c completes; false when it does not within a generous bound.
    bool wait_done(int c)
    {
        for (int i = 0; i < 1000 && !done.count(c); i++) {
            process_checkall();
            if (!done.count(c)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done.count(c) > 0;
    }
    // Writes an executable shell script that records its arguments and environment.
    std::string script(const std::string &name)
    {
        std::string p = dir.file(name);
        std::ofstream f(p);
        f << "#!/bin/sh\n"
          << "out='" << dir.file("args.txt") << "'\n"
          << "echo \"$#\" > \"$out\"\n"
          << "for a in \"$@\"; do echo \"[$a]\" >> \"$out\"; done\n"
          << "echo \"MAILFROM=$MAILFROM\" >> \"$out\"\n"
          << "echo \"RCPTTO=$RCPTTO\" >> \"$out\"\n"
          << "exit 4\n";
        f.close();
        chmod(p.c_str(), 0755);
        return p;
    }
};

TEST_F(Process, ExitCodesReachTheCompletion)
{
    struct { int chan; const char *cmd; int want, started; } cases[] = {
        {1, "/bin/sh -c \"exit 3\"", 3, 1},
        {2, "/bin/sh -c \"exit 0\"", 0, 1},
        {3, "/bin/sh -c \"kill -9 $$\"", 0, 1},      // killed by a signal
        {4, "/nonexistent/program arg", 0, 0},       // cannot be executed: known at once
    };
    for (auto &c : cases) ASSERT_EQ(process_start(c.chan, 0, c.cmd, record, nullptr), c.started) << c.cmd;
    for (auto &c : cases) {
        ASSERT_TRUE(wait_done(c.chan)) << c.cmd;
        EXPECT_EQ(done[c.chan], c.want) << c.cmd;
    }
}

TEST_F(Process, ExecThatFailsAfterTheStartIsNoExitCode)
{
    // A script whose interpreter is missing looks runnable: the start
    // returns at once and its failure reaches the completion at the reap.
    std::string p = dir.file("lost");
    std::ofstream(p) << "#!/nonexistent/interpreter\n";
    chmod(p.c_str(), 0755);
    ASSERT_EQ(process_start(12, 0, p.c_str(), record, nullptr), 1);
    EXPECT_EQ(done.count(12), 0u);
    ASSERT_TRUE(wait_done(12));
    EXPECT_EQ(done[12], PROCESS_NOSTART);
}

TEST_F(Process, QuotedPathArgumentsAndEnvironment)
{
    mkdir(dir.file("my dir").c_str(), 0755);
    std::string prog = script("my dir/prog");
    datalist rcpt{0, 0, (char *)"RCPTTO", (char *)"a@x, b@y", nullptr};
    datalist from{0, 0, (char *)"MAILFROM", (char *)"<s@z>", &rcpt};
    std::string cmd = "\"" + prog + "\" one 'two words' \"\"";
    ASSERT_EQ(process_start(5, 0, cmd.c_str(), record, &from), 1);
    ASSERT_TRUE(wait_done(5));
    EXPECT_EQ(done[5], 4);
    EXPECT_EQ(slurp(dir.file("args.txt")), "3\n[one]\n['two words']\n[]\nMAILFROM=<s@z>\nRCPTTO=a@x, b@y\n");
}

TEST_F(Process, AtMostTenArguments)
{
    std::string cmd = script("prog") + " 1 2 3 4 5 6 7 8 9 10 11 12";
    ASSERT_EQ(process_start(6, 0, cmd.c_str(), record, nullptr), 1);
    ASSERT_TRUE(wait_done(6));
    std::string out = slurp(dir.file("args.txt"));
    EXPECT_EQ(out.substr(0, out.find('\n')), "10");
    EXPECT_NE(out.find("[10]"), std::string::npos);
    EXPECT_EQ(out.find("[11]"), std::string::npos);
}

TEST_F(Process, DescriptorsAreNotInherited)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string cmd = "/bin/sh -c \"echo leaked >&" + std::to_string(fds[1]) + "\"";
    ASSERT_EQ(process_start(7, 0, cmd.c_str(), record, nullptr), 1);
    close(fds[1]);
    ASSERT_TRUE(wait_done(7));
    char bf[16];
    EXPECT_EQ(read(fds[0], bf, sizeof bf), 0); // end of file: no child held the write end
    close(fds[0]);
    EXPECT_NE(done[7], 0); // the shell could not write to the descriptor
}

TEST_F(Process, RefusalsCompleteAtOnceWithZero)
{
    ASSERT_EQ(process_start(8, 0, "/bin/sleep 1", record, nullptr), 1);
    EXPECT_EQ(process_start(8, 0, "/bin/true", record, nullptr), 0); // busy channel
    EXPECT_EQ(done.count(8), 1u);
    EXPECT_EQ(done[8], 0);
    done.clear();
    EXPECT_EQ(process_start(9, 0, "/bin/echo \"unbalanced", record, nullptr), 0);
    EXPECT_EQ(done.count(9), 1u);
    EXPECT_EQ(process_start(10, 0, (std::string("/bin/echo ") + std::string(300, 'x')).c_str(), record, nullptr), 0);
    EXPECT_EQ(done.count(10), 1u);
    EXPECT_EQ(process_start(11, 0, "   ", record, nullptr), 0);
    EXPECT_EQ(done.count(11), 1u);
    done.clear();
    ASSERT_TRUE(wait_done(8)); // the first child still completes
}

TEST_F(Process, ScrubForgetsWithoutCompletion)
{
    ASSERT_EQ(process_start(12, 0, "/bin/true", record, nullptr), 1);
    process_scrub(12);
    ASSERT_EQ(process_start(13, 0, "/bin/true", record, nullptr), 1);
    ASSERT_TRUE(wait_done(13));
    process_checkall();
    EXPECT_EQ(done.count(12), 0u);
}

int chained = 0;

void start_next(int c, int code)
{
    record(c, code);
    if (chained++ == 0) process_start(c, 0, "/bin/sh -c \"exit 6\"", start_next, nullptr);
}

TEST_F(Process, CompletionMayStartTheNextChild)
{
    chained = 0;
    ASSERT_EQ(process_start(14, 0, "/bin/sh -c \"exit 5\"", start_next, nullptr), 1);
    ASSERT_TRUE(wait_done(14));
    EXPECT_EQ(done[14], 5);
    done.clear();
    ASSERT_TRUE(wait_done(14));
    EXPECT_EQ(done[14], 6);
}

} // namespace
