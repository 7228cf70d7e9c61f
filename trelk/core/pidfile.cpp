// SMTP server pid file: the watchdog learns from "trelk.pid" in the
// watchdog directory that the server is alive. Start-up clears a stale
// file (and refuses to start when it names a live process), the detached
// server writes it, and every orderly stop removes it; a crash leaves it.
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ov_conf/ov_conf.h"
#include "trelk/core/lib.h"
#include "monitor.h"
#include "orvane.h"

enum { MOD_PID = 7 };

// Directory of the pid file: sentrel_path, else trelk_path.
static std::string pid_dir()
{
    const char *v = ovc_get(M_SNPATH);
    if (!v || !*v) v = ovc_get(M_PATH);
    return v ? v : "";
}

const char *sentrel_pidname()
{
    static std::string name;
    name = pid_dir() + (hideself ? "smtp.pid" : "trelk.pid");
    return name.c_str();
}

const char *sentrel_exitname()
{
    static std::string name;
    name = pid_dir() + (hideself ? "smtp.exit" : "trelk.exit");
    return name.c_str();
}

// Process id named by the pid file, or 0.
static long pid_in_file(const char *name)
{
    FILE *f = fopen(name, "r");
    if (!f) return 0;
    long pid = 0;
    if (fscanf(f, "%ld", &pid) != 1) pid = 0;
    fclose(f);
    return pid;
}

// True when pid is another process that exists.
static bool pid_alive(long pid)
{
    if (pid <= 0 || pid == (long)getpid()) return false;
    return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

int sentrel_removepid()
{
    const char *name = sentrel_pidname();
    long pid = pid_in_file(name);
    if (pid_alive(pid)) {
        XMSG(4, MOD_PID, "*** FATAL *** Pid file %s names running process %ld", name, pid);
        return 0;
    }
    if (dupremove(name, "pidfile", __LINE__) == 0) {
        XMSG(4, MOD_PID, "*** Removed old pid file %s", name);
    } else if (errno == ENOENT) {
        XMSG(4, MOD_PID, "*** No old pid file to remove");
    } else {
        XMSG(4, MOD_PID, "*** Failed to remove pid file %s: %s", name, filemsg());
    }
    return 1;
}

void sentrel_pacify()
{
    std::string name = sentrel_pidname();
    FILE *f = fopenmonitor_mode("pidfile", __LINE__, name.c_str(), "w", PERM_PUBLIC);
    if (!f) {
        const char *err = filemsg();
        printf("*** FATAL *** Cannot create watch file:%s\n", err);
        XMSG(4, MOD_PID, "*** FATAL *** Cannot create watch file:%s\n", err);
        realexit = 1; // a fatal stop: the watchdog must not take it for a clean one
        exit(1);
    }
    fprintf(f, "%d\n", (int)getpid());
    fclosemonitor("pidfile", __LINE__, f);
    XMSG(4, MOD_PID, "** writing pidfile %d", (int)getpid());
    dupremove(sentrel_exitname(), "pidfile", __LINE__);
}

void sentrel_unpacify()
{
    if (schizo) return;
    const char *name = sentrel_pidname();
    XMSG(4, MOD_PID, "** Removing %s", name);
    dupremove(name, "pidfile", __LINE__);
}
