// SMTP server daily summary log: writes level-5 lines into the day's
// "ovDDMM.log", splits a day's file past one megabyte, and on a change of
// day writes the ended day's statistics, refreshes the dated copy files,
// runs the archive check and purges the files that left the keep window.
// The file, its whole-line writes, the day check and the split are the
// logger core's (logcore.h). Used by the logger.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "logcore.h"
#include "ov_conf/ov_conf.h"
#include "daylog.h"
#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "monitor.h"
#include "orvane.h"
#include "stats.h"

enum { DLOG_SPLIT = 1048576 };

static std::string clfile; // summary log in use; empty before the first line
static logc_file dlf;       // its file; the size taken at the open, then counted

// Summary log name of the current day.
static std::string dlog_name()
{
    std::string dir = msg_logdir();
    return dir + "ov" + dlog_date() + ".log";
}

const char *dlog_current() { return clfile.c_str(); }

void dlog_reset() { clfile.clear(); }

void dlog_open()
{
    if (dlf.fd >= 0) return;
    dlf.name = dlog_name();
    dlf.mode = PERM_LOG;
    logc_open(dlf);
}

void dlog_close() { logc_close(dlf); }

// Day and month (DDMM) of a summary log name: the four digits after "ov".
static std::string name_date(const std::string &name)
{
    size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    size_t ov = base.find("ov");
    if (ov == std::string::npos || base.size() < ov + 6) return "0000";
    return base.substr(ov + 2, 4);
}

// Handles a change of day (or the first line of the process).
static void day_change(const std::string &name)
{
    if (!clfile.empty()) write_stats(name_date(clfile).c_str(), 1);
    clfile = name;
    redir_macroupdate();
    if (archive_check_hook) archive_check_hook();
    dlog_close();
    lib_purgelogs();
}

// Moves a full day's file aside: -2 to -3, -1 to -2, current to -1.
static void dlog_split()
{
    dlog_close();
    std::string dir = msg_logdir(), date = name_date(clfile);
    auto part = [&](int k) { return k ? dir + "ov" + date + "-" + std::to_string(k) + ".log" : clfile; };
    logc_shift(part, 3);
}

void dlog_write(const char *stamp, const char *text)
{
    // The name is the day's: worked out again on a new day, a first line,
    // or while the file is closed.
    if (clfile.empty() || dlf.fd < 0 || logc_day_due(dlf, time(nullptr))) {
        std::string name = dlog_name();
        if (name != clfile) day_change(name);
    }
    dlog_open();
    if (dlf.fd < 0) return;
    std::string line = std::string(stamp) + " " + text + "\n";
    logc_write(dlf, line);
    if (dlf.size > DLOG_SPLIT) dlog_split();
    else if (flushlog) dlog_close();
}

void lib_purgelogs()
{
    std::string dir = msg_logdir();
    int window = atoi(ovc_get(M_LOGDAYS)) + 1;
    if (window > 365) window = 365;
    time_t t = time(nullptr) - (time_t)window * 86400;
    struct tm tm;
    if (!localtime_r(&t, &tm)) return;
    char nm[64];
    for (const char *ext : {"log", "sta", "dmp"}) {
        snprintf(nm, sizeof nm, "ov%02d%02d.%s", tm.tm_mday, tm.tm_mon + 1, ext);
        dupremove((dir + nm).c_str(), "daylog", __LINE__);
    }
}
