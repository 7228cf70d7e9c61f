// Logger core of the suite: opening, whole-line writes, rotation by size
// and by day and the level filter under every program's own logger.
#include "logcore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool logc_open(logc_file &f, bool fresh)
{
    if (f.fd >= 0) return true;
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_TRUNC : 0);
    f.fd = open(f.name.c_str(), flags, f.mode);
    if (f.fd < 0) return false;
    if (fresh) fchmod(f.fd, (mode_t)f.mode); // whatever the umask
    struct stat st;
    // Counting starts from the length already on disk, so a reopened log still reaches its limit;
    // lines other processes append later are not counted here.
    f.size = fstat(f.fd, &st) == 0 ? (int64_t)st.st_size : 0;
    f.day = logc_day(time(nullptr));
    return true;
}

void logc_close(logc_file &f)
{
    if (f.fd >= 0) close(f.fd);
    f.fd = -1;
}

bool logc_put(int fd, const char *line, size_t n)
{
    if (fd < 0) return false;
    ssize_t w;
    do {
        // A write interrupted before any byte went out is repeated whole; a short write is not
        // continued, since the rest would need a second call and could land after another
        // process's line.
        w = write(fd, line, n);
    } while (w < 0 && errno == EINTR);
    return w == (ssize_t)n;
}

bool logc_write(logc_file &f, const char *line, size_t n)
{
    if (!logc_open(f)) return false;
    bool ok = logc_put(f.fd, line, n);
    if (ok) f.size += (int64_t)n;
    return ok;
}

bool logc_write(logc_file &f, const std::string &line) { return logc_write(f, line.data(), line.size()); }

bool logc_append(const char *path, const char *line, size_t n, int mode)
{
    logc_file f;
    f.name = path ? path : "";
    f.mode = mode;
    bool ok = logc_write(f, line, n);
    logc_close(f);
    return ok;
}

bool logc_size_due(const logc_file &f, size_t n)
{
    // Exactly reaching the limit is allowed: with max_size 100 and size 90, 10 more bytes fit and
    // 11 are due.
    return f.max_size > 0 && f.size + (int64_t)n > f.max_size;
}

int logc_day(time_t t)
{
    struct tm tm;
    if (!localtime_r(&t, &tm)) return 0;
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// Asked again at every line, so a change of time zone counts as well.
bool logc_day_due(const logc_file &f, time_t now) { return logc_day(now) != f.day; }

void logc_shift(const logc_namer &name, int top, const logc_failure &fail)
{
    if (top < 1) return;
    unlink(name(top).c_str());
    // Going from the oldest down frees each target name before it is needed; counting up would
    // overwrite generations not yet moved.
    for (int k = top - 1; k >= 0; k--) {
        std::string from = name(k), to = name(k + 1);
        struct stat st;
        if (lstat(from.c_str(), &st) != 0 && errno == ENOENT) continue;
        if (rename(from.c_str(), to.c_str()) != 0 && fail) fail(from, to, errno);
    }
}

bool logc_rotate(logc_file &f, const logc_namer &name, int top)
{
    // Must come first: logc_open returns at once while fd is set, and lines would keep going into
    // the renamed file.
    logc_close(f);
    logc_shift(name, top);
    return logc_open(f, true);
}

int logc_vline(char *buf, int maxlen, int detail, int limit, const char *head, const char *fmt,
               va_list ap)
{
    if (!logc_wanted(detail, limit)) return -1;
    if (maxlen < 0) maxlen = 0;
    int hl = head ? (int)strnlen(head, (size_t)maxlen) : 0;
    memcpy(buf, head ? head : "", (size_t)hl);
    buf[hl] = 0;
    // With maxlen 10 and a head of 4, the limit is 7 bytes: 6 characters and the terminator.
    vsnprintf(buf + hl, (size_t)(maxlen + 1 - hl), fmt, ap);
    // Measured afresh because vsnprintf returns the uncut length.
    size_t l = strlen(buf);
    if (l == 0 || buf[l - 1] != '\n') buf[l++] = '\n', buf[l] = 0;
    return (int)l;
}
