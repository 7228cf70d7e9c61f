// The virus robot with real children (shell scripts): a reload keeps a robot
// with the same command and replaces or removes it otherwise, failing the
// requests it drops; a robot that does not read its input fails requests
// at once; five time-outs in a row restart it; no robot passes at once.
#include <gtest/gtest.h>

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

std::map<int, std::string> verdicts; // channel -> verdict ("(none)" for null)

void record(int c, const char *v) { verdicts[c] = v ? v : "(none)"; }

int lines_of(const std::string &name)
{
    std::ifstream f(name);
    int n = 0;
    for (std::string l; std::getline(f, l);) n++;
    return n;
}

class VRobot : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override
    {
        verdicts.clear();
        vrobot_catch_hook = record;
    }
    void TearDown() override
    {
        cmd_vrobot_kill();
        vrobot_catch_hook = nullptr;
        for (int i = 0; i < 100 && waitpid(-1, nullptr, WNOHANG) >= 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A robot script that notes its pid in pids.txt, then runs body.
    std::string robot(const std::string &name, const std::string &body)
    {
        std::string p = dir.file(name);
        std::ofstream f(p);
        f << "#!/bin/sh\necho $$ >> '" << dir.file("pids.txt") << "'\n" << body << "\n";
        f.close();
        chmod(p.c_str(), 0755);
        return p;
    }
    void configure(const std::string &robotline, int timeout = 60)
    {
        std::string conf = "work_path " + dir.path + "/\nvirus_robot_timeout " + std::to_string(timeout) + "\n";
        if (!robotline.empty()) conf += "virus_robot " + robotline + "\n";
        load_conf(dir, conf);
    }
    // Runs background ticks until channel c has a verdict or the time is up.
    bool wait_verdict(int c, int ms)
    {
        for (int i = 0; i < ms / 10 && !verdicts.count(c); i++) {
            cmd_vrobot_background();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return verdicts.count(c) > 0;
    }
    int pids() { return lines_of(dir.file("pids.txt")); }
    // Waits until n robots have started; false when they do not within 5 s.
    bool wait_pids(int n)
    {
        for (int i = 0; i < 500 && pids() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pids() == n;
    }
};

const char *const SILENT = "while read l; do :; done";
const char *const CLEAN = "while read h rest; do echo \"$h CLEAN\"; done";

TEST_F(VRobot, ReloadKeepsTheSameRobotAndFailsWhatItDrops)
{
    std::string r = robot("r.sh", SILENT);
    configure(r);
    ASSERT_EQ(cmd_vrobot_start(), 1);
    ASSERT_TRUE(wait_pids(1));
    cmd_vrobot_throw(1);
    EXPECT_EQ(cmd_vrobot_start(), 1); // same command: nothing happens
    EXPECT_EQ(verdicts.count(1), 0u);
    configure(r + " other");
    EXPECT_EQ(cmd_vrobot_start(), 1);
    ASSERT_EQ(verdicts.count(1), 1u);
    EXPECT_EQ(verdicts[1].rfind("TEMPFAIL ", 0), 0u) << verdicts[1];
    EXPECT_TRUE(wait_pids(2)); // a new robot
    cmd_vrobot_throw(2);
    configure("");
    EXPECT_EQ(cmd_vrobot_start(), 1);
    EXPECT_EQ(verdicts[2].rfind("TEMPFAIL ", 0), 0u) << verdicts[2];
    cmd_vrobot_throw(3); // no robot: passed on at once without a verdict
    EXPECT_EQ(verdicts[3], "(none)");
    EXPECT_EQ(pids(), 2);
}

TEST_F(VRobot, AnswersReachTheirChannelAndAScrubbedRequestIsForgotten)
{
    configure(robot("r.sh", CLEAN));
    ASSERT_EQ(cmd_vrobot_start(), 1);
    cmd_vrobot_throw(4);
    cmd_vrobot_throw(5);
    cmd_vrobot_scrub(4);
    ASSERT_TRUE(wait_verdict(5, 5000));
    EXPECT_EQ(verdicts[5], "CLEAN");
    for (int i = 0; i < 20; i++) cmd_vrobot_background();
    EXPECT_EQ(verdicts.count(4), 0u);
}

TEST_F(VRobot, ARobotThatDoesNotReadFailsRequestsAtOnce)
{
    configure(robot("r.sh", "exec sleep 30"));
    ASSERT_EQ(cmd_vrobot_start(), 1);
    int c = 0;
    // The pipe takes some tens of kilobytes; a request that would block fails.
    for (; c < 2000 && !verdicts.count(c - 1); c++) cmd_vrobot_throw(c);
    ASSERT_LT(c, 2000);
    EXPECT_EQ(verdicts[c - 1].rfind("TEMPFAIL ", 0), 0u) << verdicts[c - 1];
    EXPECT_EQ(verdicts.size(), 1u); // the ones before wait for their answer
}

TEST_F(VRobot, FiveTimeOutsInARowRestartTheRobot)
{
    configure(robot("r.sh", SILENT), 1);
    ASSERT_EQ(cmd_vrobot_start(), 1);
    for (int i = 0; i < 5; i++) {
        cmd_vrobot_throw(10 + i);
        ASSERT_TRUE(wait_verdict(10 + i, 4000)) << i;
        EXPECT_EQ(verdicts[10 + i], "TEMPFAIL virus robot timed out");
    }
    EXPECT_TRUE(wait_pids(2));
}

TEST_F(VRobot, ARobotThatCannotRunIsReported)
{
    configure(dir.file("missing"));
    EXPECT_EQ(cmd_vrobot_start(), 0);
}

} // namespace
