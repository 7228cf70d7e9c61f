// SMTP server descriptor monitor and channel error history. Every file,
// socket and pipe of the server is opened and closed through the monitor
// with the caller's module and line, so double opens and stray closes are
// reported where they happen; the history counts the day's channel error
// texts for the statistics file and the manager.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trelk/core/lib.h"
#include "monitor.h"
#include "orvane.h"

enum { MOD_MON = 7, FD_FILE = 1, FD_SOCKET = 2, FD_PIPE = 3 };

// What the monitor knows of one descriptor.
struct fdrecord {
    bool used = false; // a record exists
    int open = 0;
    int64_t time = 0;
    int type = 0;
    std::string file;
    int line = 0;
};
static std::vector<fdrecord> fdrecords;

static const char *const type_names[4] = {"unknown", "file", "socket", "pipe"};

static int fd_bound = FD_RECORDS; // descriptors recorded: 0..fd_bound-1

void fd_init() { fdrecords.assign(FD_RECORDS, fdrecord()); }

void fd_setbound(int n) { fd_bound = n > FD_RECORDS ? n : FD_RECORDS; }

// Record of fd, creating the table on first use and growing it for the
// descriptors above FD_RECORDS that the bound admits.
static fdrecord &rec(int fd)
{
    if (fdrecords.empty()) fd_init();
    if ((size_t)fd >= fdrecords.size()) fdrecords.resize((size_t)fd + 1024);
    return fdrecords[fd];
}

// Checks a new descriptor of a kind; true when the caller may use and record it.
static bool open_check(const char *file, int line, int fd, int type, bool *record)
{
    const char *kind = type_names[type];
    *record = false;
    if (fd < 0) {
        XMSG(4, MOD_MON, "***FDWARNING*** fd %d (%s opened by %s:%d) is invalid", fd, kind, file, line);
        return true;
    }
    if (fd >= fd_bound) {
        XMSG(4, MOD_MON, "***FDWARNING*** fd %d (%s opened by %s:%d) is unusually big", fd, kind, file, line);
        return true;
    }
    fdrecord &r = rec(fd);
    if (r.used && r.open) {
        XMSG(4, MOD_MON, "***FDERROR*** fd %d (%s wanted by %s:%d) is already open (%s for %s:%d)",
             fd, kind, file, line, type_names[r.type], r.file.c_str(), r.line);
        return false;
    }
    *record = true;
    return true;
}

// Marks fd open by the caller.
static void mark_open(const char *file, int line, int fd, int type)
{
    fdrecord &r = rec(fd);
    r.used = true;
    r.open = 1;
    r.type = type;
    r.time = lib_timesec();
    r.file = file;
    r.line = line;
}

// Checks a close; returns false when the descriptor must not be closed.
static bool close_check(const char *file, int line, int fd, int type)
{
    const char *kind = type_names[type];
    if (fd < 0) {
        XMSG(4, MOD_MON, "***FDWARNING*** fd %d (%s closed by %s:%d) is invalid", fd, kind, file, line);
        return type == FD_FILE;
    }
    if (fd >= fd_bound) {
        XMSG(4, MOD_MON, "***FDWARNING*** fd %d (%s closed by %s:%d) is unusually big", fd, kind, file, line);
        return true;
    }
    fdrecord &r = rec(fd);
    if (!r.used) {
        XMSG(4, MOD_MON, "***FDWARNING*** fd %d (%s closed by %s:%d) has not been recorded as open",
             fd, kind, file, line);
    } else if (!r.open) {
        XMSG(4, MOD_MON, "***FDERROR*** fd %d (%s closed by %s:%d) was recorded as an already closed %s by %s:%d",
             fd, kind, file, line, type_names[r.type], r.file.c_str(), r.line);
    } else if (r.type != type) {
        XMSG(4, MOD_MON, "***FDERROR*** fd %d (%s opened by %s:%d) was closed as a %s by %s:%d", fd,
             type_names[r.type], r.file.c_str(), r.line, kind, file, line);
    }
    r.used = true;
    r.open = 0;
    r.file = file;
    r.line = line;
    if (!r.type) r.type = type;
    return true;
}

// open(2) flags of an fopen mode; writing modes never follow a link.
static int open_flags(const char *mode)
{
    bool plus = strchr(mode, '+') != nullptr;
    int fl = O_CLOEXEC;
    switch (mode[0]) {
    case 'w': fl |= O_CREAT | O_TRUNC | O_NOFOLLOW | (plus ? O_RDWR : O_WRONLY); break;
    case 'a': fl |= O_CREAT | O_APPEND | O_NOFOLLOW | (plus ? O_RDWR : O_WRONLY); break;
    default: fl |= plus ? (O_RDWR | O_NOFOLLOW) : O_RDONLY; break;
    }
    if (mode[0] != 'r' && strchr(mode, 'x')) fl |= O_EXCL;
    return fl;
}

FILE *fopen_nofollow(const char *fname, const char *mode, int perm)
{
    if (!fname || !mode) return nullptr;
    int fd = open(fname, open_flags(mode), (mode_t)perm);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, mode);
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

FILE *fopenmonitor(const char *file, int line, const char *fname, const char *mode)
{
    return fopenmonitor_mode(file, line, fname, mode, PERM_WORK);
}

FILE *fopenmonitor_mode(const char *file, int line, const char *fname, const char *mode, int perm)
{
    FILE *f = fopen_nofollow(fname, mode, perm);
    if (!f) return nullptr;
    int fd = fileno(f);
    bool record;
    if (!open_check(file, line, fd, FD_FILE, &record)) {
        fclose(f);
        return nullptr;
    }
    if (record) mark_open(file, line, fd, FD_FILE);
    return f;
}

int fclosemonitor(const char *file, int line, FILE *f)
{
    if (!f) return 0;
    close_check(file, line, fileno(f), FD_FILE);
    return fclose(f);
}

// Records a socket or pipe descriptor.
static int raw_open(const char *file, int line, int fd, int type)
{
    bool record;
    if (open_check(file, line, fd, type, &record) && record) mark_open(file, line, fd, type);
    return fd;
}

// Closes a socket or pipe descriptor.
static int raw_close(const char *file, int line, int fd, int type)
{
    if (!close_check(file, line, fd, type)) return 0;
    return close(fd);
}

int socketopenmonitor(const char *file, int line, int sock) { return raw_open(file, line, sock, FD_SOCKET); }
int socketclosemonitor(const char *file, int line, int sock) { return raw_close(file, line, sock, FD_SOCKET); }
int openmonitor(const char *file, int line, int fd) { return raw_open(file, line, fd, FD_PIPE); }
int closemonitor(const char *file, int line, int fd) { return raw_close(file, line, fd, FD_PIPE); }

void show_files(int c)
{
    static const char dashes[] = "-------------------------------------------------";
    XMSG(-c, MOD_MON, "%s", dashes);
    int n = 0;
    int64_t now = lib_timesec();
    for (size_t fd = 0; fd < fdrecords.size(); fd++) {
        const fdrecord &r = fdrecords[fd];
        if (!r.used || !r.open) continue;
        XMSG(-c, MOD_MON, "file %d opened by %s:%d %d seconds ago", (int)fd, r.file.c_str(), r.line,
             (int)(now - r.time));
        n++;
    }
    XMSG(-c, MOD_MON, "%s", dashes);
    if (n) XMSG(-c, MOD_MON, "%d files currently open", n);
    else XMSG(-c, MOD_MON, "None");
    XMSG(-c, MOD_MON, "%s", dashes);
}

// Channel error history.
static std::string fails[FAIL_MAX];
static int failct[FAIL_MAX];

void fail_init()
{
    for (int i = 0; i < FAIL_MAX; i++) {
        fails[i].clear();
        failct[i] = 0;
    }
}

void fail_add(const char *s)
{
    for (int i = 0; i < FAIL_MAX; i++) {
        if (failct[i] == 0) {
            fails[i] = s;
            failct[i] = 1;
            return;
        }
        if (fails[i] == s) {
            failct[i]++;
            return;
        }
    }
    XMSG(4, MOD_MON, "*** Error *** Too many error types (programmer's fault!)");
}

void lib_printfails(FILE *stats, int frag)
{
    if (failct[0] == 0) return;
    fprintf(stats, "\nTCP channel history\n");
    for (int i = 0; i < FAIL_MAX && failct[i]; i++) fprintf(stats, "%03d %s\n", failct[i], fails[i].c_str());
    if (frag) fail_init();
}

void lib_showfails(int c)
{
    static const char dashes[] = "-------------------------------------------------";
    if (failct[0] == 0) return;
    tcp_printf(c, "\r\nTCP channel history\r\n%s\r\n", dashes);
    for (int i = 0; i < FAIL_MAX && failct[i]; i++) tcp_printf(c, "%03d %s\r\n", failct[i], fails[i].c_str());
    tcp_printf(c, "%s\r\n", dashes);
}
