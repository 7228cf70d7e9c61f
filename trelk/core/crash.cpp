// SMTP server crash handler: turns a fatal signal into logged crash lines,
// a stack-trace section and a dump of the last log lines into the main log,
// stops the children and aborts, leaving the pid file for the watchdog.
// Also the per-pass check of the log ring's index. Installed at start-up.
// The handler may have interrupted malloc, free or a local-time conversion,
// so its own steps build file names in static buffers, close no stream
// (closing frees) and write the log lines without stdio or the time-zone
// lock (msg_signal_safe).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvanev.h"
#include "ov_conf/ov_conf.h"
#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "monitor.h"
#include "orvane.h"
#include "stats.h"

enum { MOD_CRASH = 7, RESERVES = 4 };

static int reserve_fd[RESERVES] = {-1, -1, -1, -1};
static char reserve_name[RESERVES][4200];
static int done = 0;

// Creates a fixed-name file inside work_path without following links.
static int work_open(const char *name, int flags, char *path_out, size_t outsz)
{
    snprintf(path_out, outsz, "%s%s", ovc_get(M_WORK), name);
    return open(path_out, flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void sig_init()
{
    char nm[32];
    for (int i = 0; i < RESERVES; i++) {
        snprintf(nm, sizeof nm, "sigfile%d.raw", i + 1);
        reserve_fd[i] = work_open(nm, O_TRUNC, reserve_name[i], sizeof reserve_name[i]);
    }
    if (!ovc_true(M_SIGNAL_CORE)) {
        for (int s : {SIGTERM, SIGFPE, SIGABRT, SIGILL, SIGSEGV, SIGTRAP, SIGBUS, SIGQUIT})
            signal(s, sig_dump);
    }
    for (int s : {SIGVTALRM, SIGPROF, SIGPIPE, SIGHUP}) signal(s, SIG_IGN);
}

void sig_dump(int bob) { sig_dumpx(bob, ORVANE_VERSION); }

// Flushes the server's own streams without their locks: the interrupted
// code may hold one (a flush of every stream would wait for it for ever).
static void flush_streams()
{
    for (FILE *f : {stdout, logfile, logdump})
        if (f) fflush_unlocked(f);
}

// Logs the stack-trace section, one line per logged entry.
static void log_backtrace()
{
    XMSG(4, MOD_CRASH, "%s", "");
    XMSG(4, MOD_CRASH, "STACK TRACE BEGINS");
    XMSG(4, MOD_CRASH, "%s", "");
    static char bt[9999];
    bt[0] = 0;
    make_backtrace(bt, sizeof bt);
    for (char *l = bt; *l;) {
        char *e = strchr(l, '\n');
        if (e) *e = 0;
        XMSG(4, MOD_CRASH, "%s\n", l);
        if (!e) break;
        l = e + 1;
    }
    XMSG(4, MOD_CRASH, "%s", "");
    XMSG(4, MOD_CRASH, "STACK TRACE ENDS");
    XMSG(4, MOD_CRASH, "%s", "");
}

// Writes dir + name + digit k + ".log" into out (outsz bytes), truncated.
static void dump_name(char *out, size_t outsz, const char *dir, const char *name, int k)
{
    snprintf(out, outsz, "%s%s%d.log", dir, name, k);
}

// Keeps the protocol-data dumps of the crash under the "crash" names. The
// dump file was flushed, and is not closed: closing frees its buffer.
static void keep_dumps()
{
    logdump = nullptr;
    static char crash[4200], dump[4200];
    const char *dir = msg_logdir();
    for (int k = 3; k >= 1; k--) {
        dump_name(crash, sizeof crash, dir, "trelkdumpcrash", k);
        dump_name(dump, sizeof dump, dir, "trelkdump", k);
        unlink(crash);
        rename(dump, crash);
    }
}

// Writes the ring of recent lines to the main log with unbuffered writes.
static void panic_logdump()
{
    int fd = -1;
    if (logfile && !flushlog) {
        fd = fileno(logfile);
    } else {
        fd = open(msg_logname(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    }
    if (fd < 0) return;
    auto put = [fd](const char *s) { (void)!write(fd, s, strlen(s)); };
    put("***** Panic logdump *****\n");
    for (int i = 1; i < PANIC_SLOTS; i++) {
        const char *slot = panicbf[(panicloc + i) % PANIC_SLOTS];
        if (!slot[0]) continue;
        put(slot);
        put("\n");
    }
    put("***** Panic logdump done *****\n");
    close(fd);
    logfile = nullptr; // its descriptor is closed
}

void sig_dumpx(int bob, const char *ver)
{
    (void)ver;
    if (done || schizo) return;
    done = 1;
    for (int i = 0; i < RESERVES; i++) {
        if (reserve_fd[i] < 0) continue;
        close(reserve_fd[i]);
        unlink(reserve_name[i]);
        reserve_fd[i] = -1;
    }
    for (int s : {SIGTERM, SIGFPE, SIGABRT, SIGILL, SIGSEGV, SIGPIPE, SIGHUP, SIGTRAP, SIGBUS,
                  SIGQUIT})
        signal(s, SIG_DFL);
    flush_streams();
    msg_signal_safe();
    XMSG(4, MOD_CRASH, "*** FATAL *** crashed and burned at %lld :( signal=%d",
         (long long)lib_timesec(), bob);
    log_backtrace();
    ras_hangup();
    if (crash_children_hook) crash_children_hook();
    keep_dumps();
    panic_logdump();
    abort();
}

// Appends the bad ring index and the neighbouring logger state to badthing.log.
static void badthing_dump(int bad, const unsigned char *b)
{
    char path[4200];
    int fd = work_open("badthing.log", O_APPEND, path, sizeof path);
    if (fd < 0) return;
    std::string s = "The Very Bad Thing looks like this:\n";
    s += "panicloc=" + std::to_string(bad) + "\n";
    char hx[8];
    for (int i = 0; i < 32; i++) {
        snprintf(hx, sizeof hx, "%02X ", b[i]);
        s += hx;
        if (i % 8 == 7) s += "\n";
    }
    s += "\n";
    (void)!write(fd, s.data(), s.size());
    close(fd);
}

void panic_check()
{
    if (panicloc >= 0 && panicloc < PANIC_SLOTS) return;
    int bad = panicloc;
    panicloc = 0;
    unsigned char b[32]; // last six subscribers, subscriber count, recursion flag
    memcpy(b, monitors + MON_MAX - 6, 24);
    memcpy(b + 24, &monct, 4);
    memcpy(b + 28, &recursionblock, 4);
    XMSG(4, MOD_CRASH, "*** FATAL *** A Very Bad Thing has happened");
    badthing_dump(bad, b);
    XMSG(4, MOD_CRASH, "The Very Bad Thing looks like this:");
    XMSG(4, MOD_CRASH, "panicloc=%d", bad);
    for (int i = 0; i < 32; i += 8)
        XMSG(4, MOD_CRASH, "%02X %02X %02X %02X %02X %02X %02X %02X", b[i], b[i + 1], b[i + 2],
             b[i + 3], b[i + 4], b[i + 5], b[i + 6], b[i + 7]);
    realexit = 0; // not orderly: the exit handler aborts and the pid file stays
    exit(1);
}
