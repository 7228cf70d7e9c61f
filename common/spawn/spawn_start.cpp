// The suite's process starter: every fork of the suite goes through
// spawn_start, spawn_fork or spawn_detach, so that each child starts alike:
// default signals and an empty signal mask, 0-2 on the caller's
// descriptors or /dev/null, every other descriptor closed but the ones
// handed over, and an exec failure sent back on a close-on-exec pipe.
// Children are reaped without waiting; only a normal exit gives an exit
// code.
#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

enum { KEEP_MAX = 16, START_WAIT_MS = 10000 };

void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// The descriptors a child keeps above 2, ascending and ended by -1.
struct keep_set {
    int fd[KEEP_MAX + 2];
    int n = 0;
};

// Builds the keep set (the caller's and the status pipe); false when a
// descriptor is not one a child can keep.
bool make_keep(const spawn_fds &f, int status, keep_set &k)
{
    if (f.nkeep < 0 || f.nkeep > KEEP_MAX || (f.nkeep && !f.keep)) return false;
    for (int i = 0; i < f.nkeep; i++) {
        if (f.keep[i] <= 2) return false;
        k.fd[k.n++] = f.keep[i];
    }
    if (status > 2) k.fd[k.n++] = status;
    for (int i = 1; i < k.n; i++)
        for (int j = i; j > 0 && k.fd[j - 1] > k.fd[j]; j--) {
            int t = k.fd[j];
            k.fd[j] = k.fd[j - 1];
            k.fd[j - 1] = t;
        }
    k.fd[k.n] = -1;
    return true;
}

// Closes the descriptors from..to (to -1: to the end).
void close_span(int from, int to)
{
    if (to >= 0 && to < from) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, (unsigned)from, to < 0 ? ~0U : (unsigned)to, 0U) == 0) return;
#endif
    struct rlimit rl;
    long end = (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ? (long)rl.rlim_cur : 65536;
    if (end > 65536) end = 65536;
    if (to >= 0 && to < end) end = to + 1;
    for (long fd = from; fd < end; fd++) close((int)fd);
}

// The child's start before its own code or the exec: signals, the
// caller's setup, 0-2, the rest closed. 0 or an error number. Only calls
// that are safe after a fork, no allocation.
int child_start(const spawn_fds &f, const keep_set &k, int (*setup)(void *), void *arg)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
    int nul = -1;
    if (f.in < 0 || f.out < 0 || f.err < 0) {
        nul = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (nul < 0) return errno;
    }
    if (setup) {
        int e = setup(arg);
        if (e) return e;
    }
    // Every source goes above 2 first, so that one on 0-2 is not lost
    // under another.
    int src[3] = {f.in, f.out, f.err}, tmp[3];
    for (int i = 0; i < 3; i++) {
        tmp[i] = fcntl(src[i] >= 0 ? src[i] : nul, F_DUPFD_CLOEXEC, 3);
        if (tmp[i] < 0) return errno;
    }
    for (int i = 0; i < 3; i++)
        if (dup2(tmp[i], i) < 0) return errno;
    for (int i = 0; i < f.nkeep; i++)
        if (fcntl(f.keep[i], F_SETFD, 0) < 0) return errno;
    int from = 3;
    for (int i = 0; i < k.n; i++) {
        close_span(from, k.fd[i] - 1);
        from = k.fd[i] + 1;
    }
    close_span(from, -1);
    return 0;
}

// Moves a new descriptor above 2 (a program started with 0-2 closed gets
// them back from pipe2), so that the child's 0-2 never cover it.
bool above_stdio(int &fd)
{
    if (fd > 2) return true;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    close(fd);
    fd = moved;
    return true;
}

// Sends the error number on the status pipe and ends the child.
[[noreturn]] void child_fail(int status, int err)
{
    ssize_t w = write(status, &err, sizeof err);
    (void)w;
    _exit(127);
}

// Reaps a child that is ending now, else leaves it to spawn_reap.
void reap_failed(pid_t pid)
{
    for (int i = 0; i < 50; i++) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        pause_ms(1);
    }
    spawn_reap_later(pid);
}

// Waits for the status pipe of a started child: 0 after a successful exec
// (the pipe closed), else the error number the child sent.
int start_result(int status, pid_t pid)
{
    int64_t end = spawn_msecs() + START_WAIT_MS;
    for (;;) {
        int left = (int)(end - spawn_msecs());
        pollfd p{status, POLLIN, 0};
        int r = left > 0 ? poll(&p, 1, left) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            kill(pid, SIGKILL);
            return ETIMEDOUT;
        }
        int code = 0;
        ssize_t n = read(status, &code, sizeof code);
        if (n < 0 && errno == EINTR) continue;
        if (n == (ssize_t)sizeof code) return code ? code : EIO;
        return n == 0 ? 0 : EIO;
    }
}

} // namespace

int64_t spawn_msecs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int spawn_exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

namespace {

// Forks the child of a request: its pid, with *status the read end of the
// start's status pipe (close-on-exec, above 2); -1 with *err when nothing
// was forked.
pid_t fork_child(const spawn_req &req, int *status, int *err)
{
    int e = 0;
    spawn_reap();
    int st[2] = {-1, -1};
    keep_set k;
    if (!req.argv || !req.argv[0] || !*req.argv[0]) e = ENOENT;
    else if (pipe2(st, O_CLOEXEC) != 0 || !above_stdio(st[0]) || !above_stdio(st[1])) e = errno;
    else if (!make_keep(req.fds, st[1], k)) e = EBADF;
    pid_t pid = -1;
    if (!e) {
        fflush(nullptr); // the child must not repeat the parent's buffered output
        pid = fork();
        if (pid < 0) e = errno;
    }
    if (pid == 0) {
        int ce = child_start(req.fds, k, req.setup, req.arg);
        if (ce) child_fail(st[1], ce);
        char *const *envp = req.envp ? req.envp : environ;
        execve(req.argv[0], const_cast<char *const *>(req.argv), envp);
        child_fail(st[1], errno);
    }
    if (st[1] >= 0) close(st[1]);
    if (pid < 0) {
        if (st[0] >= 0) close(st[0]);
        *err = e;
        return -1;
    }
    *status = st[0];
    return pid;
}

// What can be known of a start before the fork: the program must be a
// file the caller may run (a child that changes its identity may still
// fail at its exec), or the changed root it is looked up under must be a
// directory. 0 or an error number.
int check_before(const spawn_req &req)
{
    if (!req.argv || !req.argv[0] || !*req.argv[0]) return ENOENT;
    struct stat st;
    const char *path = req.root && *req.root ? req.root : req.argv[0];
    if (stat(path, &st) != 0) return errno;
    if (path == req.root) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (!S_ISREG(st.st_mode)) return EACCES;
    return faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

} // namespace

pid_t spawn_start(const spawn_req &req, int *err)
{
    int status = -1, e = 0;
    pid_t pid = fork_child(req, &status, &e);
    if (pid > 0) {
        e = start_result(status, pid);
        close(status);
        if (e) reap_failed(pid);
    }
    if (e) {
        if (err) *err = e;
        return -1;
    }
    return pid;
}

pid_t spawn_begin(const spawn_req &req, int *status, int *err)
{
    int e = check_before(req), fd = -1;
    pid_t pid = e ? -1 : fork_child(req, &fd, &e);
    if (pid < 0) {
        if (err) *err = e;
        *status = -1;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    *status = fd;
    return pid;
}

int spawn_started(int *status, int *err)
{
    if (err) *err = 0;
    if (*status < 0) return 1;
    int code = 0;
    ssize_t n;
    do n = read(*status, &code, sizeof code);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return 0;
    close(*status);
    *status = -1;
    if (n == 0) return 1;
    // A short or failed read of the child's report is no start either.
    if (err) *err = n == (ssize_t)sizeof code && code ? code : EIO;
    return -1;
}

int spawn_reaped(pid_t pid, int *status, int *code, int *err)
{
    if (err) *err = 0;
    int r = spawn_poll(pid, code);
    if (r == 0) return 0;
    // Ended: the child has written its error or closed the pipe by now.
    int e = 0;
    int k = spawn_started(status, &e);
    if (k < 0) *code = -1;
    if (k == 0) { // not our child any more: nothing more to learn from the pipe
        close(*status);
        *status = -1;
    }
    if (err) *err = e;
    return r;
}

pid_t spawn_fork(const spawn_fds &fds, int *err)
{
    keep_set k;
    if (!make_keep(fds, -1, k)) {
        if (err) *err = EBADF;
        return -1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        if (err) *err = errno;
        return -1;
    }
    if (pid == 0 && child_start(fds, k, nullptr, nullptr) != 0) _exit(127);
    return pid;
}

int spawn_poll(pid_t pid, int *code)
{
    int st = 0;
    pid_t r;
    do r = waitpid(pid, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return 0;
    *code = r == pid ? spawn_exit_code(st) : -1;
    return r == pid ? 1 : -1;
}

int spawn_wait(pid_t pid, int timeout_ms, int *code)
{
    int64_t end = spawn_msecs() + timeout_ms;
    for (int step = 1;; step = step < 20 ? step * 2 : 20) {
        int r = spawn_poll(pid, code);
        if (r != 0) return r;
        if (timeout_ms >= 0 && spawn_msecs() >= end) return 0;
        pause_ms(step);
    }
}

int spawn_detach()
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) _exit(0);
    int r = setsid() < 0 ? -1 : 0;
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        for (int s = 0; s <= 2; s++) dup2(fd, s);
        if (fd > 2) close(fd);
    }
    return r;
}

