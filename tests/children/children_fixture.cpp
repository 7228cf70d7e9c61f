// Recording engine stand-in and the temporary tree of the child-process and
// lookup-pool tests.
#include "children_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "domains.h"
#include "trelk/core/log.h"
#include "lookup.h"
#include "monitor.h"
#include "orvane.h"
#include "robot.h"
#include "tests/common/tree_file.h"
#include "tcp.h"

std::vector<std::pair<int, std::string>> answers;

// A null answer is recorded as an empty string.
void record_answer(int c, const char *answer) { answers.emplace_back(c, answer ? answer : ""); }


int count_lines(const std::string &text, const std::string &prefix)
{
    std::istringstream in(text);
    std::string l;
    int n = 0;
    while (std::getline(in, l))
        if (l.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    // The search goes on one character behind the last hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}

void ChildTree::SetUp()
{
    signal(SIGPIPE, SIG_IGN); // as the server does
    ASSERT_EQ(engine_stub_tree("orvkids", root, work, log), 0);
    chmod(root.c_str(), 0755); // robots under other identities read their scripts here
    bin = root + "/bin/";
    mkdir(bin.c_str(), 0755);
    mkdir((root + "/out").c_str(), 0777);
    // The umask cuts the mode given to mkdir, so the full mode is set again here.
    chmod((root + "/out").c_str(), 0777);
    // The recorders are globals shared by the tests of one process and must start empty.
    engine = EngineLog{};
    answers.clear();
    tcp_timeout_in = 0;
    tcp_write_hook = engine_stub_write;
    trelk_lookup = lookup_pool_ops; // the pool under test, as the start-up installs it
    verbose = debose = 1;
    noprintf = 1;
    flushlog = 1;
    schizo = 0;
    fd_init();
    configure("");
    lookup_cacheinit();
}

void ChildTree::TearDown()
{
    lookup_killall();
    robot_genocide();
    // The range takes in channels 0 to 9, which the tests use, and some negative numbers.
    for (int c = -20; c < 10; c++) lookup_flush(c);
    // A hundred rounds of 5 ms give the ended children at least half a second to be reaped.
    for (int k = 0; k < 100; k++) {
        robot_reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    msg_closelog();
    tcp_write_hook = nullptr;
    ovc_clear();
    std::filesystem::remove_all(root);
}

void ChildTree::configure(const std::string &extra)
{
    // A failed assertion leaves this helper but not its caller, which runs on.
    ASSERT_EQ(engine_stub_configure(root, work, log, extra), 0) << ovc_serrors();
}

std::string ChildTree::put(const std::string &name, const std::string &text, int mode)
{
    return tree_put(root, name, text, mode);
}

std::string ChildTree::mainlog() { return slurp(log + "trelk.log"); }

bool ChildTree::pump(const std::function<bool()> &done, double secs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(secs * 1000));
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        lookup_idle();
        robot_tryemall();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more look after the deadline counts a condition met by the last round. A condition that
    // is always false makes this a plain timed run of the loops.
    return done();
}
