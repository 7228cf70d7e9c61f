// Child processes over pipes: the POP3 server's authenticator and slave
// pools start their programs here and talk to them one line at a time,
// without blocking the loop (spawn_read, lib_sp_bread) or with a bounded
// wait where an answer is needed at once (lib_sp_read). Their starts do
// not wait for the exec: spawn_reap reads the outcome later. The reaping
// list is shared with the starter and the host-name cache's lookup
// children. Log
// lines go to the sink the program hands over.
#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int spawn_line_wait = 10;

namespace {

struct dying {
    pid_t pid;
    int64_t kill_at; // 0: ends by itself, never killed
};
std::vector<dying> unreaped;

// A child of spawn_pipes whose exec is not known yet: its status pipe.
struct starting {
    pid_t pid;
    int status;
    std::string prog;
};
std::vector<starting> unstarted;

void (*log_sink)(int, const char *) = nullptr;

void slog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void slog(int level, const char *format, ...)
{
    if (!log_sink) return;
    char bf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(bf, sizeof bf, format, ap);
    va_end(ap);
    log_sink(level, bf);
}

void set_error(char *error, int err)
{
    if (error) snprintf(error, 200, "%s", strerror(err));
}

void close_pair(int p[2])
{
    close(p[0]);
    close(p[1]);
}

} // namespace

void spawn_set_log(void (*sink)(int level, const char *text)) { log_sink = sink; }

int spawn_pipes(const char *const argv[], char *const envp[], int *to_child, int *from_child, char *error)
{
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0) {
        set_error(error, errno);
        return 0;
    }
    if (pipe2(b, O_CLOEXEC) != 0) {
        set_error(error, errno);
        close_pair(a);
        return 0;
    }
    spawn_req req;
    req.argv = argv;
    req.envp = envp;
    req.fds.in = a[0];
    req.fds.out = b[1];
    int err = 0, status = -1;
    pid_t pid = spawn_begin(req, &status, &err);
    close(a[0]);
    close(b[1]);
    if (pid < 0) {
        set_error(error, err);
        close(a[1]);
        close(b[0]);
        return 0;
    }
    unstarted.push_back({pid, status, argv[0]});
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
        slog(0, "spawn_write() failure - %d (%s)", err, strerror(err));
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
        slog(2, "lib_sp_bread: error on read");
        return -1;
    }
    if (n <= 0) return 0;
    int i = (int)strlen(buffer);
    if (i + n >= max) {
        slog(1, "Error too many chars available %lu, max %d, throwing some away.\n", (unsigned long)n, max);
        if (i > max / 2) {
            i = max / 2;
            buffer[i] = 0;
        }
        n = max - i - 1;
    }
    int got = spawn_read(fd, buffer + i, n);
    if (got < 0) {
        buffer[i] = 0;
        slog(2, "lib_sp_bread: error on read");
        return -1;
    }
    buffer[i + got] = 0;
    if (got < n) slog(0, "Error only read %d of %lu available\n", got, (unsigned long)n);
    if (got > 0 && buffer[i + got - 1] == '\n') {
        slog(0, "lib_sp_bread() returning true.\n");
        return 1;
    }
    return 0;
}

// Waits until fd has data, for at most the seconds left; false when the
// time ran out or the writer has gone (end of file).
static bool wait_data(int fd, int64_t deadline_ms)
{
    for (;;) {
        int64_t left = deadline_ms - spawn_msecs();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, (int)(left > 1000 ? 1000 : left));
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) {
            slog(1, "Waiting for data from spawned process waited %d secs\n",
                     (int)((spawn_msecs() - (deadline_ms - spawn_line_wait * 1000LL)) / 1000));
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
    int64_t deadline = spawn_msecs() + spawn_line_wait * 1000LL;
    int i = 0;
    while (i < size - 1) {
        int r = spawn_read(fd, buffer + i, 1);
        if (r < 0) {
            buffer[0] = 0;
            slog(2, "lib_sp_read: error on read\n");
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
    unreaped.push_back({pid, spawn_msecs() + 1000});
}

// Reads the status pipes of the starts of spawn_pipes without waiting: a
// start that failed is logged (its child has ended, its output is at end of
// file and its owner handles it as an ended child); each pipe is closed
// once its start is known.
static void check_starts()
{
    for (size_t i = 0; i < unstarted.size();) {
        int err = 0;
        int r = spawn_started(&unstarted[i].status, &err);
        if (r == 0) {
            i++;
            continue;
        }
        if (r < 0)
            slog(2, "spawn_pipes: process %d (%s) could not start: %s", (int)unstarted[i].pid,
                 unstarted[i].prog.c_str(), strerror(err));
        unstarted.erase(unstarted.begin() + (long)i);
    }
}

void spawn_reap()
{
    check_starts();
    int64_t now = spawn_msecs();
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

int spawn_unstarted() { return (int)unstarted.size(); }
