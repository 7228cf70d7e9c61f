// Process-level pieces of the list server: the shutdown flag, the signal
// handlers (which only set flags; the loop logs and acts on them), the pid
// file and the exit marker in the watchdog directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>

#include "corvel.h"
#include "l_lib.h"

int endofworld = 0;
int nodetach = 0;
std::string real_conf;
volatile sig_atomic_t sig_exit_seen = 0;
volatile sig_atomic_t sig_hup_seen = 0;

const std::string &orvane_conf() { return real_conf; }

void set_shutdown() { endofworld = 1; }

// Termination signals set the flag; a fault raised by the process itself
// (SIGBUS, SIGSEGV, a kernel-sent SIGFPE or SIGTRAP) cannot be resumed and
// aborts, leaving the pid file for the watchdog.
static void sig_exit(int sig, siginfo_t *info, void *)
{
    bool fault = sig == SIGBUS || sig == SIGSEGV ||
                 ((sig == SIGFPE || sig == SIGTRAP) && info && info->si_code > 0);
    if (fault) {
        signal(SIGABRT, SIG_DFL);
        abort();
    }
    sig_exit_seen = sig;
}

static void sig_hup(int) { sig_hup_seen = 1; }

void corvel::sig_init()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = sig_hup;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_sigaction = sig_exit;
    sa.sa_flags = SA_SIGINFO;
    for (int s : {SIGTERM, SIGTRAP, SIGBUS, SIGQUIT, SIGSEGV, SIGFPE}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void sig_poll()
{
    if (sig_hup_seen) {
        sig_hup_seen = 0;
        emsg("Got HUP signal");
    }
    if (sig_exit_seen) {
        int s = sig_exit_seen;
        sig_exit_seen = 0;
        emsg("Got exit signal %d", s);
        set_shutdown();
    }
}

std::string corvel::file_sentrel(const std::string &name)
{
    // Without a watchdog directory the files live in corvel_path, never in "/".
    std::string dir = ini_get(I_SENTREL_PATH);
    if (dir.empty()) dir = ini_get(I_CORVEL_PATH);
    return dir + "/" + name;
}

int write_pidf()
{
    std::string path = file_sentrel("corvel.pid");
    std::string text = std::to_string(getpid()) + "\n";
    if (!file_replace(path, file_sentrel("corvel.pid.new"), text)) {
        emsg("write_pidf: Cant open pid file %.200s", path.c_str());
        return 0;
    }
    return 1;
}

int remove_pidf()
{
    std::string path = file_sentrel("corvel.pid");
    if (unlink(path.c_str()) != 0) {
        emsg("remove_pidf: Cant remove pid file %.200s", path.c_str());
        return 0;
    }
    return 1;
}

bool check_exit_marker()
{
    std::string path = file_sentrel("corvel.exit");
    if (access(path.c_str(), F_OK) != 0) return false;
    set_shutdown();
    imsg("Found corvel.exit, shutting down");
    return true;
}
