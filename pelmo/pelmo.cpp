// Start-up of the POP3 server pelmo (pelmo_main, called by the program's
// main): command line, start-up order, signals, the mail group lookup, the
// pid file, the reload after a hang-up and the orderly shutdown. The loop
// itself is the connection engine's (tcp.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth.h"
#include "disabled.h"
#include "dnscache.h"
#include "dotlock.h"
#include "inip.h"
#include "lang.h"
#include "lib.h"
#include "log.h"
#include "mailid/mailid.h"
#include "ov_conf/ov_conf.h"
#include "extauth.h"
#include "slavepool.h"
#include "spawn.h"
#include "pop_pending.h"
#include "popenv.h"
#include "server.h"
#include "session.h"

// The configuration path in use: pelmo_main fills it with the default name, -i may replace it, and
// pelmo_reload reads the same path again. Copies stop at 127 characters.
char pelmoini[128];
// Set only by -port. While it is empty, lport falls back to the configured port, so a value given
// on the command line survives a reload.
char port[20];
int64_t start_time = 0;
int64_t shutdown_time = 0;
// Stays -1 until pelmo_ini resolves check_gid.
int mail_gid = -1;
volatile int hup_pending = 0;
// A const object at namespace scope is private to its file by default; the extern lets other files
// link to it.
extern const char pelmo_version[] = "1.0.0";

namespace {

const char *const VERSION = pelmo_version;
const char *const BUILD_DATE = __DATE__;

// Marks that the fatal handler is running, so a second fatal signal raised by its own clean-up
// aborts at once instead of recursing.
volatile sig_atomic_t in_sig_exit = 0;
int exiting = 0;

void sig_hup(int) { hup_pending = 1; }

void sig_exit(int sig);

// Runs at start-up and again on each reload. It replaces the SIGFPE ignore that pelmo_main sets
// early on. SIGTERM shares the fatal path and so ends in abort, not in pelmo_shutdown. With
// SIGPIPE ignored, writing to a connection the peer has closed returns an error instead of killing
// the server.
void sig_init()
{
    signal(SIGHUP, sig_hup);
    for (int s : {SIGTERM, SIGTRAP, SIGBUS, SIGQUIT, SIGSEGV, SIGFPE}) signal(s, sig_exit);
    signal(SIGPIPE, SIG_IGN);
}

// A fatal signal: log it with a backtrace, release the dot locks, abort.
void sig_exit(int sig)
{
    if (in_sig_exit) abort();
    in_sig_exit = 1;
    set_log_flush(1);
    log_error("pelmo: Signal %d exiting", sig);
    // Static, so the 20 KB are not taken from a stack that may be nearly used up; strtok then cuts
    // the text into lines in place.
    static char bt[20480];
    make_backtrace(bt, sizeof bt - 1);
    log_error("producing backtrace for diagnostics:");
    for (char *line = strtok(bt, "\n"); line; line = strtok(nullptr, "\n")) log_error("    %s", line);
    dotlock_exit();
    achan_exit_all();
    schan_exit_all();
    flush_log();
    // The default action is restored first, so that abort ends the process without entering any
    // SIGABRT handler.
    signal(SIGABRT, SIG_DFL);
    abort();
}

// Raises the soft limit on open files to the hard one: with 1024 soft and 4096 hard, the process
// may then hold 4096. It runs before the network start-up because each connection needs a
// descriptor.
void init_limits()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    if (rl.rlim_cur == RLIM_INFINITY) {
        log_info("Good, no FILE OPEN limit on this machine\n");
        return;
    }
    log_info("Current file open limit is %d\n", (int)rl.rlim_cur);
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) filemsg("Set rlimit failed\n");
    log_info("Current RLIMIT_NOFILE is now set to %d\n", (int)rl.rlim_max);
}

// Resolves check_gid as a group, else as a user's primary group.
int pelmo_ini()
{
    const char *g = ovc_get(M_CHECK_GID);
    // An empty check_gid is no error: mail_gid keeps its value. pelmo_main ignores the result, so
    // an unknown name does not stop the start either.
    if (!g || !*g) return 0;
    if (struct group *gr = getgrnam(g)) {
        mail_gid = (int)gr->gr_gid;
        return 1;
    }
    log_info("Group {%s} not defined looking for user {%s}", g, g);
    if (struct passwd *pw = vgetpwnam(g)) {
        mail_gid = (int)pw->pw_gid;
        return 1;
    }
    log_info("pelmo_ini: {%s} is not in pwd file as a group or a user\n", g);
    return 0;
}

void log_fork()
{
    printf("PELMO %s forking...\n", VERSION);
    printf(" Log file:\t%s%cpelmo.log\n", ovc_get(M_LOGPATH), '/');
    printf(" Port:\t\t%s\n", ovc_get(C_POP_PORT));
    const char *b = ovc_get(M_BIND_IN);
    if (b && *b) printf(" Binding to:\t%s\n", b);
    // Flushed before the detach; text still buffered at a fork would be copied into the child and
    // could be printed twice.
    fflush(stdout);
}

// The arguments are not used. The guard matters because exit runs exit handlers and static
// destructors: a call made from one of those returns instead of entering exit again.
void pelmo_exit(const char *, const char *, int)
{
    if (exiting) return;
    exiting = 1;
    exit(1);
}

// Parses the fixed-position options; -1 when the program should exit 0.
int options(int argc, char **argv, int *foreground)
{
    // Each option is tried once, in this order. "-i a.conf -port 1110 -foreground" moves i from 1
    // to 3 to 5 and takes all three. "-port 1110 -i a.conf" takes the port, then finds -i where
    // only -foreground is still accepted, and silently ignores it.
    int i = 1;
    if (argc > i && strcmp(argv[i], "-foreground") == 0) *foreground = 1, i++;
    if (argc > i && strcmp(argv[i], "-version") == 0) {
        printf("PELMO %s.  Build date %s.\n", VERSION, BUILD_DATE);
        return -1;
    }
    if (argc > i + 1 && strcmp(argv[i], "-i") == 0) ncpy(pelmoini, argv[i + 1], 127), i += 2;
    if (argc > i + 1 && strcmp(argv[i], "-port") == 0) ncpy(port, argv[i + 1], 19), i += 2;
    if (argc > i && strcmp(argv[i], "-foreground") == 0) *foreground = 1;
    return 0;
}

// Moves an old /etc/pelmo.conf to the configured name; 0 on a conflict.
int migrate_old_config()
{
    const char *old = "/etc/pelmo.conf";
    if (access(old, F_OK) != 0) return 1;
    // This runs before the options are parsed, so pelmoini is still the default name here,
    // whatever -i says. ENOENT from the rename counts as nothing left to move, and start-up goes
    // on.
    if (access(pelmoini, F_OK) == 0) printf("Error: Found both %s and %s\n", old, pelmoini);
    else if (rename(old, pelmoini) == 0 || errno == ENOENT) return 1;
    else printf("Rename %s to %s failed\n", old, pelmoini);
    printf("       The settings from pelmo.conf must be added to %s\n", mailid_get(0));
    printf("       then delete pelmo.conf and restart pelmo\n");
    return 0;
}

void remove_slave_log()
{
    char path[128];
    // Copied because get_log_filename returns a static buffer that its next call overwrites. The
    // argument -1 selects vassel.log; numbered logs stay.
    ncpy(path, get_log_filename(-1), 127);
    if (unlink(path) == 0) log_info("Removed %s", path);
    else log_info("Failed to remove %s - %s", path, strerror(errno));
}

} // namespace

int lport() { return atoi(*port ? port : ovc_get(C_POP_PORT)); }

// Builds the name in a static buffer, valid until the next call: -1 gives vassel.log, 3 gives
// vassel3.log. Without a directory of their own these logs go to the general log directory.
const char *get_log_filename(int n)
{
    static char bf[128];
    const char *dir = ovc_get(C_VASSEL_LOG_PATH);
    if (!dir || !*dir) dir = ovc_get(M_LOGPATH);
    if (n == -1) snprintf(bf, sizeof bf, "%s%cvassel.log", dir, '/');
    else snprintf(bf, sizeof bf, "%s%cvassel%d.log", dir, '/', n);
    return bf;
}

// Returns the process id, or 0 when the file can't be opened or the line is written short; pid
// 1234 must write 5 bytes, newline included. Call it after the detach, so that the id is the one
// of the process that stays.
int pop::write_pidf()
{
    std::string path = pop::file_sentrel("pelmo.pid");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_error("write_pidf: Cant open pid file %s", path.c_str());
        return 0;
    }
    // The umask 077 set in pelmo_main cuts the 0644 given to open down to 0600; fchmod is not
    // subject to the umask and makes the file readable to others.
    fchmod(fd, 0644);
    std::string line = std::to_string(getpid()) + "\n";
    ssize_t w = write(fd, line.data(), line.size());
    fsync(fd);
    close(fd);
    return w == (ssize_t)line.size() ? (int)getpid() : 0;
}

int pop::remove_pidf()
{
    std::string path = pop::file_sentrel("pelmo.pid");
    if (unlink(path.c_str()) == 0) return 1;
    filemsg("remove_pidf: Cant remove pid file %s", path.c_str());
    return 0;
}

int pelmo_reload()
{
    // Cleared before the work starts, so a hang-up that arrives during the reload sets it again
    // and is not lost.
    hup_pending = 0;
    log_error("pelmo: Signal %d SIGHUP", SIGHUP);
    ini_readp(pelmoini);
    bull_init();
    regular_init();
    sig_init();
    return 1;
}

// The channels are closed before the user file is saved, and the log is closed last because the
// steps before it still write to it. The call ends the process through pelmo_exit.
void pelmo_shutdown()
{
    log_info("PELMO closing down active chans = %d", tcp_active_chans());
    dotlock_exit();
    achan_exit_all();
    log_info("Closing down Slave Chans\n");
    schan_exit_all();
    rdns_exit_all();
    log_info("Closing stats file\n");
    close_stats();
    log_info("Save userfile\n");
    save_userf();
    log_info("Remove PIDF\n");
    pop::remove_pidf();
    log_info("Close Logfile....\n");
    close_log();
    pelmo_exit("Manager requested shutdown", "manager", 0);
}

namespace {
// The service table takes a function, so its users get the count as it is at the time of each
// call.
int server_users() { return nusers; }
} // namespace

// Collects the server's functions and its session table for code that reaches them through
// pop_env. pelmo_main calls it first, before the configuration is read. The sessions pointer and
// nsessions belong together: the second must stay the length of the first.
void pelmo_install_services()
{
    pop_env env;
    env.log = pelmo_log_sink();
    env.init_vdm = init_vdm;
    env.vpath_add = vpath_add;
    env.add_vdomain = add_vdomain;
    env.tcp_init_poptimeout = tcp_init_poptimeout;
    env.schan_init = schan_init;
    env.achan_init = achan_init;
    env.acache_init = acache_init;
    env.pf_start = pop::pf_start;
    env.pf_end = pop::pf_end;
    env.tcp_state = tcp_state;
    env.tcp_ip_name = tcp_ip_name;
    env.tcp_write = tcp_write;
    env.tcp_write_noerrors = tcp_write_noerrors;
    env.nusers = server_users;
    env.sessions = pchan;
    env.nsessions = POP_MAXCHAN;
    popenv_install(env);
}

int pelmo_main(int argc, char **argv)
{
    pelmo_install_services();
    ncpy(pelmoini, mailid_config(), 127);
    signal(SIGFPE, SIG_IGN);
    signal(SIGVTALRM, SIG_IGN);
    signal(SIGPROF, SIG_IGN);
    lang_set_log(pop_lang_log);
    dotlock_set_log(pop_lock_log);
    spawn_set_log(pop_spawn_log);
    lang_init();
    if (!migrate_old_config()) return 1;
    int foreground = 0;
    if (options(argc, argv, &foreground) < 0) return 0;
    umask(077);
    // The configuration has to be read before log_fork, the log names and the pid file steps,
    // which follow from here on; a failed read ends the start while the terminal is still
    // attached.
    if (ini_readp(pelmoini) != 0) return 1;
    if (foreground) {
        log_info("Running pelmo in foreground");
    } else {
        log_fork();
        if (lib_detach() != 0) log_error("pelmo: detach failed");
    }
    remove_slave_log();
    unlink(pop::file_sentrel("pelmo.exit"));
    pop::write_pidf();
    bull_init();
    bull_find();
    if (!inilog()) log_error("ERROR - failed to initialise logfiles - inilog() returned FALSE");
    log_error("PELMO %s Starting (%s%s, build date %s)", VERSION, "BSDI", "", BUILD_DATE);
    start_time = lib_timesec();
    shutdown_time = 0;
    sig_init();
    init_limits();
    log_debug("Loading TCP");
    pop::tcp_startup();
    pelmo_ini();
    single_disable(nullptr);
    regular_init();
    pop::pf_init();
    tcp_init(-1);
    session_init();
    dotlock_setid(ovc_get(M_LOCK_ID));
    myflock_set_fcntl(ovc_true(M_LOCK_FCNTL));
    log_info("Locking style is (%s)\n", myflock_style());
    if (!users_init()) {
        log_error("failed to initialise users.idx file, so exiting PELMO.");
        return 1;
    }
    srand((unsigned)time(nullptr));
    online();
    if (!achan_first()) {
        log_info("Remove PIDF\n");
        pop::remove_pidf();
        log_info("Close Logfile....\n");
        close_log();
        pelmo_exit("Startup Failed", "manager", 0);
    }
    // atoi gives 0 for an empty or non-numeric setting, so no slaves are started then.
    if (atoi(ovc_get(C_SLV_NUM)) > 0) schan_first();
    tcp_set_maxchans();
    log_info("setting umask to 077");
    umask(077);
    // Serves until the engine's loop returns. A shutdown through pelmo_shutdown exits by itself,
    // so the lines below clean up only after such a return.
    pop::tcp_wait();
    pop::remove_pidf();
    close_log();
    pelmo_exit("Startup Failed", "manager", 0);
    return 1;
}
