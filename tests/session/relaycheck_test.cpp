// The relay-check child: a real child process per session whose exit code
// grants (non-zero) or denies (zero) relaying; a command that cannot be
// executed, a child killed by a signal and a child that outlives the
// incoming idle time-out all deny, and the welcome follows in every case.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "fake_engine.h"

struct Relay : SessionTree {
    // Writes an executable shell script into the tree.
    std::string script(const std::string &name, const std::string &body)
    {
        std::string p = root + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), 0700);
        return p;
    }
    // Runs the background tick until channel c got its welcome (at most 10 s).
    bool wait_welcome(int c)
    {
        for (int i = 0; i < 1000 && fake.out[c].empty(); i++) {
            cmd_event(0, nullptr, CE_BACKGROUND);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !fake.out[c].empty();
    }
};

TEST_F(Relay, ExitCodeDecidesRelaying)
{
    struct Case {
        const char *body;
        int expect;
    } cases[] = {{"exit 0", 0}, {"exit 1", 1}, {"exit 7", 7}, {"kill -9 $$", 0}};
    for (const Case &k : cases) {
        configure("relay_check_process " + script("check.sh", k.body) + "\n");
        fake_reset();
        connect(30, "10.20.0.1", "r.example");
        EXPECT_EQ(fake.paused.count(30), 1u) << k.body; // waits for the child
        EXPECT_TRUE(fake.out[30].empty());
        ASSERT_TRUE(wait_welcome(30)) << k.body;
        EXPECT_EQ(chans[30]->processrelay, k.expect) << k.body;
        EXPECT_EQ(fake.paused.count(30), 0u);
        EXPECT_EQ(fake.out[30].rfind("220 ", 0), 0u);
    }
    EXPECT_NE(mainlog().find(" in=30: Permission to relay given by process "), std::string::npos);
    EXPECT_NE(mainlog().find(" in=30: Permission to relay denied by process "), std::string::npos);
}

TEST_F(Relay, CommandThatCannotRunDenies)
{
    configure("relay_check_process " + root + "/no-such-program $WHOIP\n");
    connect(31, "10.20.0.2", "r.example");
    ASSERT_TRUE(wait_welcome(31));
    EXPECT_EQ(chans[31]->processrelay, 0);
}

TEST_F(Relay, ExecThatFailsAfterTheStartDenies)
{
    // The interpreter is missing: the start returns without waiting for the
    // exec, whose failure the background tick learns at the reap.
    std::string p = root + "/lost.sh";
    std::ofstream(p) << "#!/nonexistent/interpreter\nexit 7\n";
    chmod(p.c_str(), 0700);
    configure("relay_check_process " + p + "\n");
    connect(32, "10.20.0.3", "r.example");
    EXPECT_TRUE(fake.out[32].empty()); // not known in the connect
    ASSERT_TRUE(wait_welcome(32));
    EXPECT_EQ(chans[32]->processrelay, 0);
    EXPECT_NE(mainlog().find(" in=32: *** Error *** fork failed for process " + p), std::string::npos);
}

TEST_F(Relay, PeerAddressIsOneArgumentAndNoDescriptorLeaks)
{
    int fd = open("/dev/null", O_RDONLY); // inherited unless the child closes it
    ASSERT_GT(fd, 2);
    std::string out = root + "/args.txt";
    std::string s = script("args.sh", "printf '%s|' \"$@\" > " + out +
                                          "\nif [ -e /proc/$$/fd/$2 ]; then exit 0; else exit 5; fi");
    configure("relay_check_process " + s + " $WHOIP$ " + std::to_string(fd) + " x$WHOIP$$\n");
    connect(32, "10.20.0.3", "r.example");
    ASSERT_TRUE(wait_welcome(32));
    close(fd);
    EXPECT_EQ(slurp(out), "10.20.0.3|" + std::to_string(fd) + "|x10.20.0.3$|");
    EXPECT_EQ(chans[32]->processrelay, 5); // the descriptor was closed before exec
}

TEST_F(Relay, HangingChildIsKilledAfterIdleTimeout)
{
    std::string pidfile = root + "/pid.txt";
    configure("relay_check_process " + script("hang.sh", "echo $$ > " + pidfile + "\nexec sleep 60") + "\n");
    tcp_timeout_in = 2; // whole seconds: the wait lasts between 1 and 2 seconds
    auto t0 = std::chrono::steady_clock::now();
    connect(33, "10.20.0.4", "r.example");
    ASSERT_TRUE(wait_welcome(33));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(chans[33]->processrelay, 0);
    int pid = atoi(slurp(pidfile).c_str());
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && kill(pid, 0) == 0; i++) {
        cmd_event(0, nullptr, CE_BACKGROUND); // reaps the killed child
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(kill(pid, 0), 0); // gone and reaped
}

TEST_F(Relay, ClosedSessionForgetsItsChild)
{
    std::string pidfile = root + "/pid2.txt";
    configure("relay_check_process " + script("hang2.sh", "echo $$ > " + pidfile + "\nexec sleep 60") + "\n");
    connect(34, "10.20.0.5", "r.example");
    for (int i = 0; i < 500 && slurp(pidfile).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cmd_event(34, nullptr, CE_CLOSE);
    int pid = atoi(slurp(pidfile).c_str());
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && kill(pid, 0) == 0; i++) {
        cmd_event(0, nullptr, CE_BACKGROUND);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_TRUE(fake.out[34].empty()); // no welcome for a closed session
}
