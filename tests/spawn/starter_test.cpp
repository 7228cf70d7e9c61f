// Tests of the process starter: what a started child inherits (nothing but
// 0-2 and what the caller hands over; /dev/null where nothing is given;
// default signals), that a program that cannot start is a failure the
// caller learns at once, and that only a normal exit gives an exit code.
// The start for event loops: it returns before the child has exec'd, a
// failed start reaches the caller when the child is reaped, and its status
// pipes neither leak nor reach later children.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "spawn.h"

namespace {

std::set<int> fds_of(pid_t pid)
{
    std::set<int> r;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return r;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') r.insert(atoi(e->d_name));
    closedir(d);
    return r;
}

// The child's descriptors once its loader has closed the libraries it
// opened right after the exec (at most a second).
std::set<int> settled_fds(pid_t pid, const std::set<int> &want)
{
    std::set<int> got = fds_of(pid);
    for (int i = 0; i < 100 && got != want; i++) {
        usleep(10000);
        got = fds_of(pid);
    }
    return got;
}

std::string link_of(pid_t pid, int fd)
{
    char bf[256];
    std::string p = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(p.c_str(), bf, sizeof bf - 1);
    return n > 0 ? std::string(bf, (size_t)n) : "";
}

// A started child, killed and reaped at the end of the test.
struct started {
    pid_t pid = -1;
    int err = 0;
    explicit started(const spawn_req &r) { pid = spawn_start(r, &err); }
    ~started()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int code;
            spawn_wait(pid, -1, &code);
        }
    }
};

const char *const sleeper[] = {"/bin/sleep", "30", nullptr};

spawn_req req_of(const char *const *argv)
{
    spawn_req r;
    r.argv = argv;
    return r;
}

// Runs a shell command to its end; its exit code as spawn_wait gives it.
int run_shell(const char *cmd)
{
    const char *const argv[] = {"/bin/sh", "-c", cmd, nullptr};
    int err = 0;
    pid_t pid = spawn_start(req_of(argv), &err);
    EXPECT_GT(pid, 0) << strerror(err);
    int code = -9;
    EXPECT_EQ(spawn_wait(pid, 10000, &code), 1);
    return code;
}

int refuse_setup(void *) { return EPERM; }

} // namespace

TEST(Starter, ProgramThatCannotStartIsReportedWithItsError)
{
    char plain[] = "/tmp/starter_plain_XXXXXX"; // a file without execute bits
    int fd = mkstemp(plain);
    ASSERT_GE(fd, 0);
    close(fd);
    const char *const missing[] = {"/nonexistent/robot", "-x", nullptr};
    const char *const noexec[] = {plain, nullptr};
    const char *const empty[] = {"", nullptr};
    spawn_req refused = req_of(sleeper);
    refused.setup = refuse_setup;
    struct {
        spawn_req req;
        int err;
    } cases[] = {{req_of(missing), ENOENT}, {req_of(noexec), EACCES}, {req_of(empty), ENOENT}, {refused, EPERM}};
    for (const auto &c : cases) {
        int err = 0;
        EXPECT_EQ(spawn_start(c.req, &err), -1) << c.req.argv[0];
        EXPECT_EQ(err, c.err) << c.req.argv[0];
    }
    unlink(plain);
    // The failed children do not stay behind as zombies.
    for (int i = 0; i < 100 && spawn_unreaped() > 0; i++) {
        usleep(10000);
        spawn_reap();
    }
    EXPECT_EQ(spawn_unreaped(), 0);
    int st;
    EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Starter, ChildKeepsOnlyItsStandardDescriptorsAndTheHandedOnes)
{
    int stray = open("/dev/null", O_RDONLY); // no close-on-exec: must still not reach the child
    ASSERT_GE(stray, 3);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0); // handed over although close-on-exec here
    int keep[] = {p[1]};
    spawn_req r = req_of(sleeper);
    r.fds.keep = keep;
    r.fds.nkeep = 1;
    started c(r);
    ASSERT_GT(c.pid, 0) << strerror(c.err);
    EXPECT_EQ(settled_fds(c.pid, {0, 1, 2, p[1]}), (std::set<int>{0, 1, 2, p[1]}));
    EXPECT_EQ(link_of(c.pid, p[1]), link_of(getpid(), p[1]));
    close(stray);
    close(p[0]);
    close(p[1]);
    // A descriptor on 0-2 cannot be handed over as an extra one.
    int bad[] = {1};
    spawn_req wrong = req_of(sleeper);
    wrong.fds.keep = bad;
    wrong.fds.nkeep = 1;
    int err = 0;
    EXPECT_EQ(spawn_start(wrong, &err), -1);
    EXPECT_EQ(err, EBADF);
}

TEST(Starter, StandardDescriptorsAreTheGivenOnesOrDevNull)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::string pipe_name = link_of(getpid(), p[1]);
    struct {
        int in, out, err;
    } cases[] = {{-1, -1, -1}, {-1, p[1], -1}, {p[0], -1, p[1]}, {p[1], p[0], -1}};
    for (const auto &k : cases) {
        spawn_req r = req_of(sleeper);
        r.fds.in = k.in;
        r.fds.out = k.out;
        r.fds.err = k.err;
        started c(r);
        ASSERT_GT(c.pid, 0) << strerror(c.err);
        const int given[] = {k.in, k.out, k.err};
        for (int fd = 0; fd < 3; fd++) {
            std::string want = given[fd] < 0 ? "/dev/null" : link_of(getpid(), given[fd]);
            EXPECT_EQ(link_of(c.pid, fd), want) << "fd " << fd << " case " << k.in << "," << k.out << "," << k.err;
        }
        EXPECT_EQ(settled_fds(c.pid, {0, 1, 2}), (std::set<int>{0, 1, 2}));
    }
    EXPECT_FALSE(pipe_name.empty());
    close(p[0]);
    close(p[1]);
}

TEST(Starter, OnlyANormalExitGivesAnExitCode)
{
    EXPECT_EQ(run_shell("exit 0"), 0);
    EXPECT_EQ(run_shell("exit 3"), 3);
    EXPECT_EQ(run_shell("kill -9 $$"), -1);
    EXPECT_EQ(run_shell("kill -SEGV $$"), -1);
    // Killed from outside: a failure, never a pass.
    started c(req_of(sleeper));
    ASSERT_GT(c.pid, 0);
    kill(c.pid, SIGKILL);
    int code = 0;
    EXPECT_EQ(spawn_wait(c.pid, 10000, &code), 1);
    EXPECT_EQ(code, -1);
    c.pid = -1;
    // Unknown children are no success either.
    code = 0;
    EXPECT_EQ(spawn_poll(1, &code), -1);
    EXPECT_EQ(code, -1);
}

TEST(Starter, StoppedChildHasNoExitCodeAndWaitEndsWithItsTime)
{
    started c(req_of(sleeper));
    ASSERT_GT(c.pid, 0);
    kill(c.pid, SIGSTOP);
    usleep(50000);
    int code = 7;
    EXPECT_EQ(spawn_poll(c.pid, &code), 0);
    EXPECT_EQ(spawn_wait(c.pid, 100, &code), 0);
    EXPECT_EQ(code, 7); // untouched: no exit code for a stopped child
    kill(c.pid, SIGCONT);
}

TEST(Starter, ChildGetsDefaultSignalsAndAnEmptyMask)
{
    signal(SIGTERM, SIG_IGN); // as the servers ignore signals the children must get back
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    started c(req_of(sleeper));
    signal(SIGTERM, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ASSERT_GT(c.pid, 0);
    kill(c.pid, SIGTERM);
    int code = 0;
    EXPECT_EQ(spawn_wait(c.pid, 10000, &code), 1);
    EXPECT_EQ(code, -1);
    c.pid = -1;
    started d(req_of(sleeper));
    ASSERT_GT(d.pid, 0);
    kill(d.pid, SIGINT);
    EXPECT_EQ(spawn_wait(d.pid, 10000, &code), 1);
    d.pid = -1;
}

TEST(Starter, SetupRunsInTheChildBeforeExec)
{
    char dir[] = "/tmp/starter_dir_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string mark = std::string(dir) + "/mark";
    const char *const argv[] = {"/bin/sh", "-c", "test \"$STARTER_MARK\" = set && : > mark", nullptr};
    spawn_req r = req_of(argv);
    r.arg = dir;
    r.setup = [](void *d) -> int {
        if (chdir((const char *)d) != 0) return errno;
        return setenv("STARTER_MARK", "set", 1) == 0 ? 0 : errno;
    };
    int err = 0;
    pid_t pid = spawn_start(r, &err);
    ASSERT_GT(pid, 0) << strerror(err);
    int code = -9;
    EXPECT_EQ(spawn_wait(pid, 10000, &code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(access(mark.c_str(), F_OK), 0);
    EXPECT_EQ(getenv("STARTER_MARK"), nullptr); // the parent's environment is untouched
    unlink(mark.c_str());
    rmdir(dir);
}

TEST(Starter, ForkedChildStartsLikeAProgram)
{
    int stray = open("/dev/null", O_RDONLY);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    spawn_fds fds;
    fds.out = p[1];
    int err = 0;
    pid_t pid = spawn_fork(fds, &err);
    if (pid == 0) {
        // Reports which descriptors it has and where 0 points.
        std::string line;
        for (int fd = 0; fd < 64; fd++)
            if (fcntl(fd, F_GETFD) >= 0) line += std::to_string(fd) + " ";
        char bf[64] = "";
        ssize_t n = readlink("/proc/self/fd/0", bf, sizeof bf - 1);
        line += std::string(bf, n > 0 ? (size_t)n : 0) + "\n";
        ssize_t w = write(1, line.data(), line.size());
        _exit(w == (ssize_t)line.size() ? 0 : 1);
    }
    ASSERT_GT(pid, 0) << strerror(err);
    close(p[1]);
    close(stray);
    char bf[256] = "";
    ssize_t n = read(p[0], bf, sizeof bf - 1);
    close(p[0]);
    EXPECT_EQ(std::string(bf, n > 0 ? (size_t)n : 0), "0 1 2 /dev/null\n");
    int code = -9;
    EXPECT_EQ(spawn_wait(pid, 10000, &code), 1);
    EXPECT_EQ(code, 0);
}

TEST(Starter, DetachLeavesTheTerminalAndTheParent)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t mid = fork();
    if (mid == 0) {
        int out = dup(p[1]); // the detached child's report; 0-2 go to /dev/null
        if (spawn_detach() != 0) _exit(2);
        std::string line = (getsid(0) == getpid() ? std::string("own session ") : std::string("same session ")) +
                           link_of(getpid(), 0) + " " + link_of(getpid(), 2) + "\n";
        ssize_t w = write(out, line.data(), line.size());
        _exit(w > 0 ? 0 : 1);
    }
    ASSERT_GT(mid, 0);
    close(p[1]);
    int code = -9;
    EXPECT_EQ(spawn_wait(mid, 10000, &code), 1);
    EXPECT_EQ(code, 0); // the parent side leaves at once with 0
    char bf[256] = "";
    ssize_t n = read(p[0], bf, sizeof bf - 1);
    close(p[0]);
    EXPECT_EQ(std::string(bf, n > 0 ? (size_t)n : 0), "own session /dev/null /dev/null\n");
}

TEST(Starter, ExecFailureIsKnownWhenTheCallerHasItsStandardDescriptorsClosed)
{
    // A program started with 0 and 1 closed gets them back from its next
    // pipe: the starter's own status pipe must still reach the parent.
    fflush(nullptr);
    int saved0 = dup(0), saved1 = dup(1);
    ASSERT_GE(saved0, 3);
    ASSERT_GE(saved1, 3);
    close(0);
    close(1);
    const char *const missing[] = {"/nonexistent/robot", nullptr};
    int err = 0;
    pid_t pid = spawn_start(req_of(missing), &err);
    started ok(req_of(sleeper));
    std::set<int> open_in_child = ok.pid > 0 ? settled_fds(ok.pid, {0, 1, 2}) : std::set<int>{};
    std::string zero = ok.pid > 0 ? link_of(ok.pid, 0) : "";
    dup2(saved0, 0);
    dup2(saved1, 1);
    close(saved0);
    close(saved1);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(err, ENOENT);
    ASSERT_GT(ok.pid, 0) << strerror(ok.err);
    EXPECT_EQ(open_in_child, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(zero, "/dev/null");
}

// ---- The start that does not wait for the exec (event loops) ----

namespace {

// A gate the child's setup waits at before it goes on to its exec: the
// test opens it when it wants the child to go on (at most 20 s closed).
struct gate {
    int p[2] = {-1, -1};
    int fail = 0; // the setup's result once through the gate
    gate() { EXPECT_EQ(pipe2(p, O_CLOEXEC), 0); }
    ~gate()
    {
        for (int fd : p)
            if (fd >= 0) close(fd);
    }
    void open_it()
    {
        EXPECT_EQ(write(p[1], "g", 1), 1);
    }
};

int gated_setup(void *arg)
{
    gate *g = (gate *)arg;
    pollfd pf{g->p[0], POLLIN, 0};
    if (poll(&pf, 1, 20000) != 1) return ETIMEDOUT;
    return g->fail;
}

spawn_req gated(const char *const *argv, gate &g)
{
    spawn_req r = req_of(argv);
    r.setup = gated_setup;
    r.arg = &g;
    return r;
}

// Polls spawn_reaped until the child has ended (at most 20 s).
int reap_of(pid_t pid, int *status, int *code, int *err)
{
    int r = 0;
    for (int i = 0; i < 2000 && (r = spawn_reaped(pid, status, code, err)) == 0; i++) usleep(10000);
    return r;
}

// A script whose interpreter is missing: it looks runnable, its exec fails.
std::string lost_interpreter()
{
    char name[] = "/tmp/starter_script_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "#!/nonexistent/interpreter\n", 27), 27);
    fchmod(fd, 0755);
    close(fd);
    return name;
}

int open_fds()
{
    return (int)fds_of(getpid()).size();
}

} // namespace

TEST(Begin, ReturnsBeforeTheChildHasExecd)
{
    // The child waits at the gate before its exec; a start that waited for
    // the exec would come back only after its own time limit, with no pid.
    gate g;
    int status = -1, err = -1;
    pid_t pid = spawn_begin(gated(sleeper, g), &status, &err);
    ASSERT_GT(pid, 0) << strerror(err);
    ASSERT_GT(status, 2);
    EXPECT_TRUE(fcntl(status, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(status, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(spawn_started(&status, &err), 0); // not known yet: still at the gate
    EXPECT_GE(status, 0);
    g.open_it();
    int r = 0;
    for (int i = 0; i < 2000 && (r = spawn_started(&status, &err)) == 0; i++) usleep(10000);
    EXPECT_EQ(r, 1); // the exec succeeded
    EXPECT_EQ(err, 0);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(spawn_started(&status, &err), 1); // nothing more to learn
    kill(pid, SIGKILL);
    int code = 0;
    EXPECT_EQ(reap_of(pid, &status, &code, &err), 1);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(err, 0);
}

TEST(Begin, FailedStartReachesTheCallerAtReap)
{
    std::string script = lost_interpreter();
    const char *const noexec[] = {script.c_str(), nullptr};
    const char *const exits127[] = {"/bin/sh", "-c", "exit 127", nullptr};
    struct {
        const char *const *argv;
        int setup_err; // what the setup gives once through the gate
        int err, code; // what spawn_reaped tells
    } cases[] = {
        {noexec, 0, ENOENT, -1},    // the exec fails
        {sleeper, EPERM, EPERM, -1}, // e.g. a root or identity change that fails
        {exits127, 0, 0, 127},       // a program's own exit code is no failed start
    };
    for (const auto &c : cases) {
        gate g;
        g.fail = c.setup_err;
        int status = -1, err = -1, code = -9;
        pid_t pid = spawn_begin(gated(c.argv, g), &status, &err);
        ASSERT_GT(pid, 0) << c.argv[0];
        EXPECT_EQ(spawn_reaped(pid, &status, &code, &err), 0) << c.argv[0]; // at the gate
        g.open_it();
        EXPECT_EQ(reap_of(pid, &status, &code, &err), 1) << c.argv[0];
        EXPECT_EQ(err, c.err) << c.argv[0];
        EXPECT_EQ(code, c.code) << c.argv[0];
        EXPECT_EQ(status, -1) << c.argv[0]; // closed at the reap
    }
    unlink(script.c_str());
}

TEST(Begin, WhatIsNotThereFailsBeforeTheFork)
{
    const char *const missing[] = {"/nonexistent/robot", nullptr};
    const char *const empty[] = {"", nullptr};
    char plain[] = "/tmp/starter_plain_XXXXXX";
    int fd = mkstemp(plain);
    ASSERT_GE(fd, 0);
    close(fd);
    spawn_req noroot = req_of(sleeper), fileroot = req_of(sleeper), inroot = req_of(missing);
    noroot.root = "/nonexistent";
    fileroot.root = plain;
    inroot.root = "/"; // the program is looked up under the root, not checked here
    const char *const noexec[] = {plain, nullptr}; // without execute bits
    const char *const dir[] = {"/tmp", nullptr};
    struct {
        spawn_req req;
        int err;
    } cases[] = {{req_of(missing), ENOENT}, {req_of(empty), ENOENT}, {req_of(noexec), EACCES},
                 {req_of(dir), EACCES},     {noroot, ENOENT},        {fileroot, ENOTDIR}};
    for (const auto &c : cases) {
        int status = 7, err = 0;
        EXPECT_EQ(spawn_begin(c.req, &status, &err), -1) << c.req.argv[0];
        EXPECT_EQ(err, c.err) << c.req.argv[0];
        EXPECT_EQ(status, -1);
    }
    unlink(plain);
    int status = -1, err = 0, code = 0;
    pid_t pid = spawn_begin(inroot, &status, &err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(reap_of(pid, &status, &code, &err), 1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(code, -1);
}

TEST(Begin, StatusPipesNeitherLeakNorReachLaterChildren)
{
    // A start whose outcome is not read yet: its pipe is not handed on.
    gate g;
    int held = -1, err = 0;
    pid_t first = spawn_begin(gated(sleeper, g), &held, &err);
    ASSERT_GT(first, 0);
    int status = -1;
    pid_t later = spawn_begin(req_of(sleeper), &status, &err);
    ASSERT_GT(later, 0);
    EXPECT_EQ(settled_fds(later, {0, 1, 2}), (std::set<int>{0, 1, 2}));
    kill(later, SIGKILL);
    int code = 0;
    EXPECT_EQ(reap_of(later, &status, &code, &err), 1);
    g.open_it();
    kill(first, SIGKILL);
    EXPECT_EQ(reap_of(first, &held, &code, &err), 1);
    // Many starts, good and failed, leave no descriptor behind once reaped.
    std::string script = lost_interpreter();
    const char *const good[] = {"/bin/true", nullptr};
    const char *const noexec[] = {script.c_str(), nullptr};
    const char *const missing[] = {"/nonexistent/robot", nullptr};
    int before = open_fds();
    for (int i = 0; i < 300; i++) {
        const char *const *argv = i % 3 == 0 ? good : i % 3 == 1 ? noexec : missing;
        pid_t pid = spawn_begin(req_of(argv), &status, &err);
        if (argv == missing) {
            EXPECT_EQ(pid, -1);
            continue;
        }
        ASSERT_GT(pid, 0);
        ASSERT_EQ(reap_of(pid, &status, &code, &err), 1);
        EXPECT_EQ(err, argv == good ? 0 : ENOENT);
    }
    EXPECT_EQ(open_fds(), before);
    unlink(script.c_str());
}
