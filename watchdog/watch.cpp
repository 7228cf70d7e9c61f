// Watchdog start-up decisions and the watch loop: a control file's service
// is probed and taken over or started; every pass checks the services
// whose interval ran out and begins the restart of the dead ones within
// their limits (restart.cpp carries them on), then serves the manager port.
// Nothing in the loop waits: the alert mail goes out from a child. Only the
// start-up, before the manager port opens, waits for a first start. Also
// the service starts through the shell, the liveness test and the signal
// handling.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "watchdog/sentrel.h"
#include "spawn_start.h"

int doexit = 0;

namespace {

enum { SPAWN_WAIT_MS = 30000, FIRST_START_WAIT = 4 };

volatile sig_atomic_t got_exit = 0;
volatile sig_atomic_t got_hup = 0;

// Termination and quit: acted on by sig_check within a second.
void sig_exit(int sig) { got_exit = sig; }
// Hang-up: logged by sig_check; nothing is read again.
void sig_hup(int) { got_hup = 1; }

// Crash signals: the pid file goes, then the default action (a core or a
// death by the signal, never exit status 0).
void on_crash(int sig)
{
    pid_unlink_signal();
    signal(sig, SIG_DFL);
    raise(sig);
}

void set_handler(int sig, void (*fn)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

long mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// The start-up probe of an exec text: every probe it calls for, run in
// order, the last one deciding.
int start_probe(const std::string &exec, const std::string &pidf)
{
    int res = 0;
    for (const wd_probe &p : probe_plan(exec)) res = checkfor(p.expected, p.port, p.service, pidf.c_str());
    return res;
}

// A service is dead: counted, its log copied, given up or its restart
// begun (restart.cpp carries it on).
void minion_died(mlist *m, int first, bool manual)
{
    if (!manual) {
        m->cdie++;
        log("** Process %s died for the %d%s time", m->dfile.c_str(), m->cdie, death_suffix(m->cdie));
        minion_copylog(m->lfile.c_str(), m->cdie);
        if (m->cdie >= m->rest) {
            minion_alert(m, 1);
            log("** Process %s has died too many times (%d)", m->dfile.c_str(), m->cdie);
            unlink(m->pidf.c_str());
            m->mespawn = -1;
            m->cdie = 0;
            m->ignore = 1;
            return;
        }
    }
    restart_begin(m, first, false);
}

// One check of one entry (steps 3 to 9 of a pass).
void minion_check(mlist *m, long now)
{
    m->last = now;
    int first = minion_getpid(m->pidf.c_str());
    qlog("** got %d from %s", first, m->pidf.c_str());
    if (first >= -8 && first <= -1) {
        if (!m->ignore)
            log("** pidfile %s missing: giving up watching %s for now", m->pidf.c_str(), m->dfile.c_str());
        m->mespawn = -1;
        m->cdie = 0;
        m->ignore = 1;
        return;
    }
    m->mespawn = minion_getpid(m->pidf.c_str());
    int was_ignored = m->ignore;
    m->ignore = 0;
    bool dead = (m->mespawn >= -10 && m->mespawn <= 1) || !minion_isalive(m->mespawn);
    if (!dead) {
        if (was_ignored) log("** %s is back from the dead", m->dfile.c_str());
        return;
    }
    bool manual = m->mespawn == 1;
    if (manual) {
        log("** Found what appears to be a manual restart for %s", m->dfile.c_str());
        unlink(marker_path(m->pidf, ".go").c_str());
    }
    minion_died(m, first, manual);
}

} // namespace

void sentrel::sig_init()
{
    set_handler(SIGHUP, sig_hup, 0);
    set_handler(SIGTERM, sig_exit, 0);
    set_handler(SIGQUIT, sig_exit, 0);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGTRAP}) set_handler(s, on_crash, SA_RESETHAND);
    signal(SIGPIPE, SIG_IGN);
}

void sig_check()
{
    if (got_hup) {
        got_hup = 0;
        log("Got HUP signal");
    }
    if (got_exit) {
        log("Got exit signal %d", (int)got_exit);
        wd_exit(0);
    }
}

void wait_seconds(double seconds)
{
    long end = mono_ms() + (long)(seconds * 1000);
    for (;;) {
        sig_check();
        long left = end - mono_ms();
        if (left <= 0) return;
        struct timespec ts = {0, std::min(left, 100L) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

void wd_exit(int status)
{
    pid_unlink();
    fflush(nullptr);
    exit(status);
}

int service_port(const std::string &pidf)
{
    int port = 0;
    if (pidf.find("trelk") != std::string::npos) port = 25;
    if (pidf.find("pelmo") != std::string::npos) port = 110;
    if (pidf.find("corvel") != std::string::npos) port = 7111;
    return port;
}

std::vector<wd_probe> probe_plan(const std::string &exec)
{
    std::string low = exec;
    for (char &c : low) c = (char)tolower((unsigned char)c);
    auto has = [&](const char *s) { return low.find(s) != std::string::npos; };
    std::vector<wd_probe> plan;
    if (has("trelk") || has("ov_")) plan.push_back({"TRELK", 25, "trelk"});
    if (has("corvel") || has("cv")) plan.push_back({"hash", 7111, "corvel"});
    if (has("pelmo") || has("pm")) plan.push_back({"PELMO", 110, "pelmo"});
    if (has("imvane")) plan.push_back({"* OK", 143, "imvane"});
    if (has("imapdsvc")) plan.push_back({"* OK", 143, "imapdsvc"});
    return plan;
}

const char *death_suffix(int n)
{
    switch (n % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
    }
}

// Runs command through the shell in a child with 0-2 on /dev/null, every
// other descriptor closed and default signal handling; -1 when it cannot
// start. The start's outcome comes on *status (spawn_begin's status pipe).
int shell_start(const char *command, int *status)
{
    const char *const argv[] = {"/bin/sh", "-c", command, nullptr};
    spawn_req req;
    req.argv = argv;
    return spawn_begin(req, status, nullptr);
}

int minion_isalive(int pid)
{
    if (pid <= 1) return 0;
    errno = 0;
    if (getpriority(PRIO_PROCESS, (id_t)pid) == -1 && errno == ESRCH) return 0;
    return 1;
}

int minion_spawn(const char *command)
{
    // start-up only: the manager port is not open yet
    int status = -1;
    pid_t pid = shell_start(command, &status);
    if (pid < 0) {
        perror("popen");
        return -1;
    }
    long end = mono_ms() + SPAWN_WAIT_MS;
    int code = -1;
    for (;;) {
        int err = 0;
        int r = spawn_reaped(pid, &status, &code, &err); // a shell that could not start: code -1
        if (r == 1) break;
        if (r < 0) return -1;
        if (mono_ms() >= end) {
            log("*** Error *** %s still running after %d seconds: counted as a failed start", command,
                SPAWN_WAIT_MS / 1000);
            if (status >= 0) close(status);
            reap_later(pid);
            return -1;
        }
        wait_seconds(0.02);
    }
    if (code != 0) return -1; // killed, stopped past the wait, or a failed start script
    log("** Created process %s:%d", command, -2);
    return -2;
}

void minion_alert(mlist *m, int final)
{
    if (m->sysad.empty()) return;
    std::string date = rcvd_date();
    log("** Mailing alert");
    int err = 0;
    pid_t pid = spawn_fork(spawn_fds(), &err); // 0-2 on /dev/null
    if (pid == 0) {
        snmail(m->sysad.c_str(), date.c_str(), m->dfile.c_str(), final);
        fflush(nullptr);
        _exit(0);
    }
    if (pid < 0) {
        log("*** Error *** Couldn't start the alert mail to %s: %s", m->sysad.c_str(), strerror(err));
        return;
    }
    reap_later(pid);
}

int crunchfile(const char *name, int nostart)
{
    std::string path = file_sentrel(name);
    watfile w;
    if (!watfile_read(path.c_str(), w)) return 0;
    if (!w.has_exec) {
        log("*** Error *** no executable specified in %s", name);
        return 0;
    }
    if (!w.has_sysadmin) log("*** Warning *** no-one to contact if %s dies", w.exec.c_str());
    if (!w.has_logfile) log("*** Warning *** no logfile specified for %s", w.exec.c_str());
    if (!w.has_pidf) {
        w.pidf = guess_pidf(w.exec);
        log("*** Warning *** guessing pidfile to be:%s", w.pidf.c_str());
    }
    if (w.disable)
        log("*** Warning *** re-start disabled: Sentrel will not (re-)start %s", w.exec.c_str());
    std::replace(w.logfile.begin(), w.logfile.end(), '\\', '/');
    std::replace(w.pidf.begin(), w.pidf.end(), '\\', '/');

    log("** Added %s to watch-list (%s)", w.exec.c_str(), w.pidf.c_str());
    log("** Checking for services that are already running...");
    int res = nostart ? 1 : start_probe(w.exec, w.pidf);
    log("** Done checking");
    int ignore = 0;
    if (res == 1 || w.disable) {
        if (w.disable && res == 0) log("*** not starting %s as DISABLED", w.exec.c_str());
        res = minion_getpid(w.pidf.c_str());
        if (res >= -8 && res <= 0) {
            ignore = 1;
            res = 1;
        }
    } else {
        log("** manually starting up %s", w.exec.c_str());
        unlink(w.pidf.c_str());
        res = minion_spawn(w.exec.c_str());
        if (res == -2) {
            wait_seconds(FIRST_START_WAIT);
            res = minion_getpid(w.pidf.c_str());
        }
    }
    minion_add(w.time, w.rest, w.exec.c_str(), w.logfile.c_str(), w.sysadmin.c_str(), w.pidf.c_str(), res,
               name, w.disable, ignore);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) minion1->wmtime = (long)st.st_mtime;
    return res;
}

void minion_reload(mlist *m)
{
    std::string path = file_sentrel(m->watf.c_str());
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    // Recent files are read again; so is any file changed since the last
    // read, since a pass can outlast the window and miss an edit.
    if ((long)st.st_mtime < lib_gmtime() - m->time - 10 && (long)st.st_mtime == m->wmtime) return;
    m->wmtime = (long)st.st_mtime;
    log("** Reloading %s", m->watf.c_str());
    watfile w;
    w.time = m->time;
    w.rest = m->rest;
    w.sysadmin = m->sysad;
    w.logfile = m->lfile;
    if (!watfile_read(path.c_str(), w)) return;
    int old = m->disable;
    m->time = w.time;
    m->rest = w.rest;
    m->disable = w.disable;
    m->sysad = w.sysadmin;
    m->lfile = w.logfile;
    if (m->disable != old)
        log(m->disable ? "*** Disable status changed: re-start DISABLED"
                       : "*** Disable status changed: re-start ENABLED");
}

void minion_watch()
{
    log("** Entering watch loop");
    for (;;) {
        fflush(nullptr);
        restart_advance();
        for (mlist *m = minion1; m; m = m->next) {
            sig_check();
            long now = lib_gmtime();
            if (m->step || now < m->last + m->time) continue; // a restart in progress is checked after it
            minion_reload(m);
            if (m->disable) continue;
            minion_check(m, now);
        }
        ovsvr_sleep(10);
        if (exit_check()) {
            doexit = 1;
            return;
        }
    }
}

void minion_scrub()
{
    while (mlist *m = minion1) {
        minion1 = m->next;
        if (m->mespawn >= 0) minion_kill(m->mespawn, m->pidf.c_str());
        unlink(m->pidf.c_str());
        delete m;
    }
}
