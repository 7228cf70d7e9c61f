// Tests of the child-process pipe helpers: starting a child with its
// standard input and output on pipes (and nothing else inherited), the
// non-blocking line gatherer, and the bounded blocking line reader. A
// start does not wait for the exec: one that fails later is logged when
// the status pipe is read.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include "pelmo/lib.h"
#include "spawn.h"
#include "pelmo/log.h"
#include "pelmo/popenv.h"

namespace {

char *const no_env[] = {nullptr};

struct pipe_pair {
    int r = -1, w = -1;
    pipe_pair()
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        r = p[0];
        w = p[1];
    }
    ~pipe_pair()
    {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    void put(const std::string &s) { ASSERT_EQ(write(w, s.data(), s.size()), (ssize_t)s.size()); }
};

// A started child, stopped and reaped at the end of the test.
struct child {
    int pid = 0, in = -1, out = -1;
    char error[200] = "";
    explicit child(const char *cmd) { pid = lib_spawn(cmd, no_env, &in, &out, error); }
    ~child()
    {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::set<std::string> fds_of(int pid)
{
    std::set<std::string> r;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return r;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') r.insert(e->d_name);
    closedir(d);
    return r;
}

std::string link_of(int pid, int fd)
{
    char bf[256];
    std::string p = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(p.c_str(), bf, sizeof bf - 1);
    return n > 0 ? std::string(bf, (size_t)n) : "";
}

} // namespace

TEST(Spawn, ChildTalksOverPipesAndInheritsNothingElse)
{
    int stray = open("/dev/null", O_RDONLY); // no close-on-exec: must still not reach the child
    ASSERT_GE(stray, 3);
    child c("/bin/cat");
    close(stray);
    ASSERT_GT(c.pid, 0) << c.error;
    // Once the child has answered, its loader has closed the libraries it
    // opened while starting: what is left is what it inherited.
    EXPECT_EQ(lib_sp_write(c.in, "check a b 127.0.0.1\n"), 20);
    char bf[100];
    EXPECT_EQ(lib_sp_read(c.out, bf, sizeof bf), 20);
    EXPECT_STREQ(bf, "check a b 127.0.0.1\n");
    EXPECT_EQ(fds_of(c.pid), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(link_of(c.pid, 2), "/dev/null");
    EXPECT_EQ(link_of(c.pid, 0).rfind("pipe:", 0), 0u);
    EXPECT_EQ(link_of(c.pid, 1).rfind("pipe:", 0), 0u);
    // The server's ends are close-on-exec so later children do not get them.
    EXPECT_TRUE(fcntl(c.in, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(c.out, F_GETFD) & FD_CLOEXEC);
}

TEST(Spawn, ProgramThatCannotStartIsAFailureNotAChild)
{
    int in = -7, out = -7;
    char error[200] = "";
    EXPECT_EQ(lib_spawn("/nonexistent/authent -x", no_env, &in, &out, error), 0);
    EXPECT_STREQ(error, strerror(ENOENT));
    EXPECT_EQ(in, -7);
    EXPECT_EQ(out, -7);
    char plain[] = "/tmp/spawn_plain_XXXXXX"; // a file without execute bits
    int fd = mkstemp(plain);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(lib_spawn(plain, no_env, &in, &out, error), 0);
    EXPECT_STREQ(error, strerror(EACCES));
    unlink(plain);
    EXPECT_EQ(lib_spawn("   ", no_env, &in, &out, error), 0);
    // The failed children are reaped without a blocking wait.
    for (int i = 0; i < 100 && spawn_unreaped() > 0; i++) {
        usleep(10000);
        spawn_reap();
    }
    EXPECT_EQ(spawn_unreaped(), 0);
}

TEST(Spawn, WriteToEndedChildFails)
{
    signal(SIGPIPE, SIG_IGN);
    child c("/bin/true");
    ASSERT_GT(c.pid, 0);
    waitpid(c.pid, nullptr, 0);
    c.pid = 0;
    EXPECT_EQ(lib_sp_write(c.in, "exit\n"), -1);
}

TEST(SpawnRead, NothingWaitingReadsNothing)
{
    pipe_pair p;
    char bf[10];
    EXPECT_EQ(spawn_read(p.r, bf, sizeof bf), 0);
    p.put("abcdef");
    EXPECT_EQ(spawn_read(p.r, bf, 4), 4);
    EXPECT_EQ(std::string(bf, 4), "abcd");
    EXPECT_EQ(spawn_read(p.r, bf, sizeof bf), 2);
    EXPECT_EQ(spawn_read(-1, bf, sizeof bf), -1);
}

TEST(SpawnBread, LineSplitOverWritesIsGathered)
{
    pipe_pair p;
    char bf[100] = "";
    EXPECT_EQ(lib_sp_bread(p.r, bf, sizeof bf), 0);
    p.put("+OK al");
    EXPECT_EQ(lib_sp_bread(p.r, bf, sizeof bf), 0);
    p.put("ice /var/");
    EXPECT_EQ(lib_sp_bread(p.r, bf, sizeof bf), 0);
    p.put("drop 1000\n");
    EXPECT_EQ(lib_sp_bread(p.r, bf, sizeof bf), 1);
    EXPECT_STREQ(bf, "+OK alice /var/drop 1000\n");
    EXPECT_EQ(lib_sp_bread(-1, bf, sizeof bf), -1);
}

TEST(SpawnBread, OverlongReplyIsCutAndTheRestStaysInThePipe)
{
    pipe_pair p;
    char bf[20] = "";
    p.put(std::string(30, 'a') + "\n");
    EXPECT_EQ(lib_sp_bread(p.r, bf, sizeof bf), 0);
    EXPECT_EQ(std::string(bf), std::string(19, 'a'));
    // More than half the buffer is kept: the kept text is first cut to half.
    EXPECT_EQ(lib_sp_bread(p.r, bf, sizeof bf), 0);
    EXPECT_EQ(std::string(bf), std::string(19, 'a'));
    char rest[40];
    EXPECT_EQ(spawn_read(p.r, rest, sizeof rest), 3);
    EXPECT_EQ(std::string(rest, 3), "aa\n");
}

TEST(SpawnBread, KeptTextBelowHalfIsKept)
{
    pipe_pair p;
    char bf[20] = "abc";
    p.put("0123456789abcdefghij\n");
    EXPECT_EQ(lib_sp_bread(p.r, bf, sizeof bf), 0);
    EXPECT_STREQ(bf, "abc0123456789abcdef");
}

TEST(SpawnSpRead, LinesAreReadOneAtATime)
{
    pipe_pair p;
    p.put("first\nsecond\n");
    char bf[50];
    EXPECT_EQ(lib_sp_read(p.r, bf, sizeof bf), 6);
    EXPECT_STREQ(bf, "first\n");
    EXPECT_EQ(lib_sp_read(p.r, bf, sizeof bf), 7);
    EXPECT_STREQ(bf, "second\n");
}

TEST(SpawnSpRead, LongLineIsCutInsideTheBuffer)
{
    pipe_pair p;
    p.put("0123456789\n");
    char bf[6];
    EXPECT_EQ(lib_sp_read(p.r, bf, sizeof bf), 5);
    EXPECT_STREQ(bf, "01234");
}

TEST(SpawnSpRead, SilentChildGivesNothingAfterTheWait)
{
    spawn_line_wait = 1;
    pipe_pair p;
    p.put("part");
    char bf[50] = "x";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lib_sp_read(p.r, bf, sizeof bf), 4);
    EXPECT_STREQ(bf, "part");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(lib_sp_read(p.r, bf, sizeof bf), 0);
    EXPECT_STREQ(bf, "");
    spawn_line_wait = 10;
}

TEST(SpawnSpRead, EndedChildEndsTheWaitAtOnce)
{
    pipe_pair p;
    close(p.w);
    p.w = -1;
    char bf[50];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lib_sp_read(p.r, bf, sizeof bf), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(lib_sp_read(-1, bf, sizeof bf), -1);
    EXPECT_STREQ(bf, "");
}

TEST(SpawnStop, StoppedChildIsReapedAndAStubbornOneKilled)
{
    child c("/bin/sleep 30");
    ASSERT_GT(c.pid, 0);
    int pid = c.pid;
    c.pid = 0;
    spawn_stop(pid);
    for (int i = 0; i < 300 && spawn_unreaped() > 0; i++) {
        usleep(10000);
        spawn_reap();
    }
    EXPECT_EQ(spawn_unreaped(), 0);
    EXPECT_EQ(kill(pid, 0), -1);
}

std::string captured;
void capture(int, const char *text) { captured += std::string(text) + "\n"; }

TEST(Spawn, ExecThatFailsAfterTheStartEndsTheChildAndIsLogged)
{
    // A script whose interpreter is missing looks runnable: the start
    // returns at once, the child's exec fails.
    char script[] = "/tmp/spawn_script_XXXXXX";
    int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "#!/nonexistent/interpreter\n", 27), 27);
    fchmod(fd, 0755);
    close(fd);
    captured.clear();
    spawn_set_log(capture);
    {
        child c(script);
        ASSERT_GT(c.pid, 0) << c.error;
        // The owner sees an ended child: its output at end of file.
        pollfd p{c.out, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        char bf[16];
        EXPECT_EQ(read(c.out, bf, sizeof bf), 0);
        for (int i = 0; i < 2000 && spawn_unstarted() > 0; i++) {
            usleep(10000);
            spawn_reap();
        }
        EXPECT_EQ(spawn_unstarted(), 0); // its status pipe read and closed
        EXPECT_NE(captured.find("spawn_pipes: process " + std::to_string(c.pid) + " (" + script +
                                ") could not start: " + strerror(ENOENT)),
                  std::string::npos)
            << captured;
        int st = 0;
        ASSERT_EQ(waitpid(c.pid, &st, 0), c.pid);
        c.pid = 0;
        EXPECT_EQ(spawn_exit_code(st), 127);
    }
    spawn_set_log(nullptr);
    unlink(script);
}

// The POP3 logger as the log sink; no server services.
int main(int argc, char **argv)
{
    pop_env env;
    env.log = pelmo_log_sink();
    popenv_install(env);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
