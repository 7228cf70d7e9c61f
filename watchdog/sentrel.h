// Watchdog sentrel: the modules' shared state and entry points. The
// watchdog starts the suite's servers from their control files ("*.wat"),
// watches them through pid files and port probes, restarts them within
// limits with an alert mail, and serves a manager port for a web
// administration client. Single-threaded and never waiting in its loop:
// one watch pass, then the manager port for about ten seconds, while the
// restarts in progress advance step by step (restart.cpp) and the alert
// mails go out from children. Its names that other programs' libraries also
// define (the log and its date, the watch files' paths, signals, the
// directory listing, the manager port's start and wait, the word splitter)
// live in namespace sentrel; the directive at the end lets its modules name
// them unqualified.
#pragma once

#include <string>
#include <vector>

#include "sysutil.h" // lib_gmtime

// ---- settings (wconf.cpp) ----
struct wd_settings {
    std::string home;        // watchdog directory, ends in "/"
    std::string corvel_path; // list server directory
    std::string log_path;
    std::string work_path;
    int snport = 7110;       // manager port
    int nolisten = 0;        // 1: no manager port
    std::string managers;    // blank-separated wildcard patterns of peers
    std::string timezone;    // sn_timezone; empty: the local offset
};
extern wd_settings wd;

// Reads the settings from path; 1 when the file was read (0 when it cannot
// be opened).
int gethome_from(const char *path);
int gethome();

// ---- log and dates (wlog.cpp) ----
namespace sentrel {
void log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
} // namespace sentrel
void qlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
namespace sentrel {
const char *log_date();
} // namespace sentrel
const char *rcvd_date();
std::string sentrel_log(); // log directory followed by "sentrel"
void log_reset();          // loglen back to 0
extern long loglen;
// Called with every echoed log line (the manager port's subscribers).
void ovsvr_tcplog(const char *line);

// ---- signals (watch.cpp) ----
namespace sentrel {
void sig_init();
} // namespace sentrel
// Acts on a pending termination or hang-up signal (never returns on the first).
void sig_check();
// Waits about seconds, acting on signals every tenth of a second (start-up
// only, before the manager port opens).
void wait_seconds(double seconds);
// Leaves the process: removes "sentrel.pid" (the lock holder's file) first.
[[noreturn]] void wd_exit(int status);

// ---- control files, pid files and markers (wfiles.cpp) ----
struct mlist {
    int mespawn = -1;
    int time = 60;
    long last = 0;
    int rest = 5;
    int cdie = 0;
    int ignore = 0;
    int disable = 0;
    std::string dfile; // exec command line
    std::string lfile; // log file
    std::string sysad; // alert address
    std::string pidf;  // pid file
    std::string watf;  // control file name in the watchdog directory
    long wmtime = 0;   // its modification time when last read
    // A restart in progress (restart.cpp): its step (0: none), the check's
    // pid read (9999: no alert), whether the manager asked for it, the
    // step's child (probe or start script), its pipe, what the pipe gave
    // and the step's deadline (monotonic ms).
    int step = 0;
    int first = 0;
    bool by_manager = false;
    int job = -1;
    int jobfd = -1;
    std::string got;
    long due = 0;
    mlist *next = nullptr;
};
extern mlist *minion1;

// The settings of one control file as read.
struct watfile {
    std::string exec, logfile, sysadmin, pidf;
    int time = 60, rest = 5, disable = 0;
    int has_exec = 0, has_sysadmin = 0, has_logfile = 0, has_pidf = 0;
};
// Applies one control-file line (newline and trailing CR already removed).
void watfile_line(watfile &w, const char *line);
// Reads a control file by full path; 0 when it cannot be opened or is refused
// (logged), 1 otherwise. Numbers are capped and defaults applied.
int watfile_read(const char *path, watfile &w);
// The pid file guessed from an exec text (cut at the first "." plus ".pid").
std::string guess_pidf(const std::string &exec);

namespace sentrel {
const char *file_sentrel(const char *name);
} // namespace sentrel
const char *file_corvel(const char *name);
// A pid file's path with everything from ".pid" on replaced by ext; "" when
// it holds no ".pid".
std::string marker_path(const std::string &pidf, const char *ext);

int minion_add(int time, int rest, const char *exec, const char *logfile, const char *sysadmin,
               const char *pidf, int pid, const char *watf, int disable, int ignore);
int minion_getpid(const char *pidf);
int minion_kill(int pid, const char *pidf); // 1 written, 0 not
void minion_copylog(const char *logfile, int n);
std::string deadlog_name(const char *logfile, int n);
int putpid();
int exit_check();
// Takes the single-instance lock on "sentrel.pid": 1 held, 0 another holds it,
// -1 the file cannot be opened.
int pid_lock();
void pid_unlink();
void pid_unlink_signal(); // async-signal-safe form for the crash handlers

// The names of dir matching pattern, sorted; dir_next gives them one by one.
namespace sentrel {
int dir_start(const char *dir, const char *pattern);
const char *dir_next();
void dir_close();
} // namespace sentrel

enum probe_kind { PROBE_TEXT, PROBE_NOSOCKET, PROBE_NOREPLY, PROBE_TIMEOUT };

// ---- start-up and watch loop (watch.cpp) ----
int crunchfile(const char *name, int nostart);
// Runs a start script and waits for its end (start-up only, before the
// manager port opens): -2 when it ended well, else -1.
int minion_spawn(const char *command);
// Starts command through the shell without waiting (spawn_begin); its pid
// and status pipe, or -1.
int shell_start(const char *command, int *status);
int minion_isalive(int pid);
void minion_watch();
void minion_alert(mlist *m, int final);
void minion_reload(mlist *m);
void minion_scrub();
const char *death_suffix(int n); // "st", "nd", "rd" or "th"
// The port a service's pid file path says it listens on; 0 for none.
int service_port(const std::string &pidf);
struct wd_probe {
    const char *expected;
    int port;
    const char *service;
};
// The start-up probes an exec text calls for, in the order they run.
std::vector<wd_probe> probe_plan(const std::string &exec);
extern int doexit;

// ---- restarts in progress (restart.cpp) ----
// Begins the restart of m: its port probe (in a child), then the start
// script, then the pid file read RESTART_WAIT later; never finishes at once.
void restart_begin(mlist *m, int first, bool by_manager);
// Advances every restart and reaps the finished children; the milliseconds
// until it needs to run again.
long restart_advance();
// A child to reap once it ends, without waiting for it.
void reap_later(int pid);
// Whether the probe's outcome lets the restart go on (else logged, -1).
int probe_verdict(const mlist *m, int port, probe_kind k, const std::string &answer);

// ---- probes and alert mail (probe.cpp) ----
// Probes a port of this host; the answer text in answer.
probe_kind testport(int port, const char *text, std::string &answer);
// The first whole line of what arrived, trailing control characters cut.
std::string probe_line(const std::string &got);
// Whether a probe's answer line shows the service that greets with expected.
int probe_match(const char *expected, const std::string &line);
int checkfor(const char *expected, int port, const char *service, const char *file);
// The alert's SMTP conversation and its error lines (the caller logged
// "** Mailing alert"); run in a child of the watch loop.
void snmail(const char *address, const char *date, const char *exec, int final);
// The alert's text line on the service, dot-stuffed.
std::string alert_line(const char *exec, const char *date);
extern int alert_port; // 25

// ---- manager port (ovsvr.cpp) ----
namespace sentrel {
int ovsvr_init(int port, int nolisten);
} // namespace sentrel
namespace sentrel {
// Serves the manager port and advances the restarts for about seconds.
void ovsvr_sleep(int seconds);
} // namespace sentrel
void ovsvr_close();
namespace sentrel {
int token_split(const char *line, std::vector<std::string> &words, int limit);
} // namespace sentrel
// The file a manager request may send, replace or date; "" for other names.
std::string ovsvr_file(const std::string &name);
// An upload line as it goes into the file: 1 data (text set), 0 end, -1 bad.
int upload_line(const std::string &line, std::string &text);
// The watch entry whose pid file's base name is name (others logged).
mlist *find_entry(const char *name);
int minion_findpid(const char *name, int remove, mlist **found);
// Begins a manager's start of the entry named name; the entry, or nullptr.
mlist *minion_spawnpid(const char *name);
// A restart of m finished with pid file result r: the manager connections
// waiting for it get their answer.
void ovsvr_started(mlist *m, int r);

using namespace sentrel;
