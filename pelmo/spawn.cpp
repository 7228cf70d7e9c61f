// Child processes over pipes: the POP3 server's authenticator and slave
// pools start their programs here and talk to them one line at a time,
// without blocking the loop (spawn_read, lib_sp_bread) or with a bounded
// wait where an answer is needed at once (lib_sp_read). The reaping list is
// shared with the host-name cache's lookup children.
#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib.h"
#include "log.h"
#include "sysutil.h"

int spawn_line_wait = 10;

namespace {

struct dying {
    pid_t pid;
    int64_t kill_at; // 0: ends by itself, never killed
};
std::vector<dying> unreaped;

void set_error(char *error, int err)
{
    if (error) snprintf(error, 200, "%s", strerror(err));
}

void close_pair(int p[2])
{
    close(p[0]);
    close(p[1]);
}

// The child's side after fork: pipes onto 0 and 1, the rest closed, exec.
// A failed exec reports its error number on the status pipe and its reply
// line on standard output.
[[noreturn]] void child_exec(int in, int out, int status, char **argv, char *const envp[])
{
    if (in != 0) dup2(in, 0);
    if (out != 1) dup2(out, 1);
    if (status != 3) {
        dup2(status, 3);
        status = 3;
    }
    fcntl(3, F_SETFD, FD_CLOEXEC);
    int nul = open("/dev/null", O_WRONLY);
    if (nul >= 0 && nul != 2) dup2(nul, 2);
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
    {
        for (int fd = 4; fd < 65536; fd++) close(fd);
    }
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
    execve(argv[0], argv, envp);
    int err = errno;
    char line[400];
    snprintf(line, sizeof line, my_lang_get("-ERR Spawn error on exec %s %s\n"), argv[0], strerror(err));
    ssize_t w = write(1, line, strlen(line));
    w = write(status, &err, sizeof err);
    (void)w;
    _exit(127);
}

} // namespace

void spawn_child_fds(bool null_stdin, bool null_stderr)
{
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        if (null_stdin) dup2(nul, 0);
        if (null_stderr) dup2(nul, 2);
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
    {
        for (int fd = 3; fd < 65536; fd++) close(fd);
    }
}

int lib_spawn(const char *command, char *const envp[], int *to_child, int *from_child, char *error)
{
    char work[1000];
    ncpy(work, command ? command : "", sizeof work - 1);
    char *argv[100];
    if (token_split(work, argv, " \t\r\n", 99) < 1) {
        set_error(error, ENOENT);
        return 0;
    }
    int a[2], b[2], st[2];
    if (pipe2(a, O_CLOEXEC) != 0) {
        set_error(error, errno);
        return 0;
    }
    if (pipe2(b, O_CLOEXEC) != 0) {
        set_error(error, errno);
        close_pair(a);
        return 0;
    }
    if (pipe2(st, O_CLOEXEC) != 0) {
        set_error(error, errno);
        close_pair(a);
        close_pair(b);
        return 0;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(a[1]);
        close(b[0]);
        close(st[0]);
        child_exec(a[0], b[1], st[1], argv, envp);
    }
    int err = errno;
    close(a[0]);
    close(b[1]);
    close(st[1]);
    if (pid < 0) {
        set_error(error, err);
        close(a[1]);
        close(b[0]);
        close(st[0]);
        return 0;
    }
    // The status pipe ends at a successful exec (close-on-exec) or carries
    // the exec's error number; either comes at once.
    int code = 0;
    ssize_t n;
    do n = read(st[0], &code, sizeof code);
    while (n < 0 && errno == EINTR);
    close(st[0]);
    if (n == (ssize_t)sizeof code) {
        set_error(error, code);
        close(a[1]);
        close(b[0]);
        spawn_reap_later(pid);
        spawn_reap();
        return 0;
    }
    *to_child = a[1];
    *from_child = b[0];
    return pid;
}

int lib_sp_write(int fd, const char *text)
{
    size_t len = strlen(text);
    ssize_t n = write(fd, text, len);
    if (n < 0) {
        int err = errno;
        log_debug("spawn_write() failure - %d (%s)", err, strerror(err));
        return -1;
    }
    return (int)n;
}

int spawn_read(int fd, char *buffer, int size)
{
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) return -1;
    if (waiting <= 0 || size <= 0) return 0;
    return (int)read(fd, buffer, (size_t)(waiting < size ? waiting : size));
}

int lib_sp_bread(int fd, char *buffer, int max)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) {
        log_error("lib_sp_bread: error on read");
        return -1;
    }
    if (n <= 0) return 0;
    int i = (int)strlen(buffer);
    if (i + n >= max) {
        log_info("Error too many chars available %lu, max %d, throwing some away.\n", (unsigned long)n, max);
        if (i > max / 2) {
            i = max / 2;
            buffer[i] = 0;
        }
        n = max - i - 1;
    }
    int got = spawn_read(fd, buffer + i, n);
    if (got < 0) {
        buffer[i] = 0;
        log_error("lib_sp_bread: error on read");
        return -1;
    }
    buffer[i + got] = 0;
    if (got < n) log_debug("Error only read %d of %lu available\n", got, (unsigned long)n);
    if (got > 0 && buffer[i + got - 1] == '\n') {
        log_debug("lib_sp_bread() returning true.\n");
        return 1;
    }
    return 0;
}

// Waits until fd has data, for at most the seconds left; false when the
// time ran out or the writer has gone (end of file).
static bool wait_data(int fd, int64_t deadline_ms)
{
    for (;;) {
        int64_t left = deadline_ms - lib_msecs();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, (int)(left > 1000 ? 1000 : left));
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) {
            log_info("Waiting for data from spawned process waited %d secs\n",
                     (int)((lib_msecs() - (deadline_ms - spawn_line_wait * 1000LL)) / 1000));
            continue;
        }
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) == 0 && n > 0) return true;
        return false; // readable with nothing waiting: the child has ended
    }
}

int lib_sp_read(int fd, char *buffer, int size)
{
    if (size <= 0) return 0;
    int64_t deadline = lib_msecs() + spawn_line_wait * 1000LL;
    int i = 0;
    while (i < size - 1) {
        int r = spawn_read(fd, buffer + i, 1);
        if (r < 0) {
            buffer[0] = 0;
            log_error("lib_sp_read: error on read\n");
            return -1;
        }
        if (r == 0) {
            if (!wait_data(fd, deadline)) break;
            continue;
        }
        if (buffer[i++] == '\n') break;
    }
    buffer[i] = 0;
    return i;
}

void spawn_reap_later(pid_t pid)
{
    if (pid > 0) unreaped.push_back({pid, 0});
}

void spawn_stop(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    unreaped.push_back({pid, lib_msecs() + 1000});
}

void spawn_reap()
{
    int64_t now = lib_msecs();
    for (size_t i = 0; i < unreaped.size();) {
        int st;
        pid_t r = waitpid(unreaped[i].pid, &st, WNOHANG);
        if (r == unreaped[i].pid || (r < 0 && errno == ECHILD)) {
            unreaped.erase(unreaped.begin() + (long)i);
            continue;
        }
        if (unreaped[i].kill_at && now >= unreaped[i].kill_at) {
            kill(unreaped[i].pid, SIGKILL);
            unreaped[i].kill_at = 0;
        }
        i++;
    }
}

int spawn_unreaped() { return (int)unreaped.size(); }
