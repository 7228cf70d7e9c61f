// Watchdog log "sentrel.log" in the log directory (log_path, else
// work_path), rotated to "sentrel.old" once this process has written more
// than 512 KB to it; each line is also printed on standard output and, from
// log (not qlog), echoed to the manager connections that subscribed. Also
// the two dates of the watchdog: the log date and the mail date. The file's
// opening, the whole-line write and the rotation are the logger core's
// (logcore.h).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "sysutil.h"
#include "logcore.h"
#include "watchdog/sentrel.h"

long loglen = 0;

enum { LOG_ROTATE = 524288, LOG_TEXT = 999 };

std::string sentrel_log()
{
    std::string dir = !wd.log_path.empty() ? wd.log_path : wd.work_path;
    if (dir.empty()) return ""; // paths not read yet: standard output only
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir + "sentrel";
}

void log_reset() { loglen = 0; }

const char *sentrel::log_date()
{
    static char bf[64];
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) return "gmtime failed:";
    snprintf(bf, sizeof bf, "%02d/%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return bf;
}

const char *rcvd_date()
{
    static char bf[128];
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) return "NULL time returned!";
    int n = snprintf(bf, sizeof bf, "%s, %02d %s %d %02d:%02d:%02d ", sys_day_names[tm.tm_wday], tm.tm_mday,
                     sys_month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (!wd.timezone.empty()) {
        snprintf(bf + n, sizeof bf - n, "%.40s", wd.timezone.c_str());
    } else {
        long off = tm.tm_gmtoff / 60;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        snprintf(bf + n, sizeof bf - n, "%c%02ld%02ld", sign, off / 60, off % 60);
    }
    return bf;
}

namespace {

// Steps 2 to 5 of a log line: the file, the echo, the size count.
void log_write(const char *text, bool echo)
{
    std::string base = sentrel_log();
    if (base.empty()) return;
    logc_file f;
    f.name = base + ".log";
    f.mode = 0600;
    if (!logc_open(f)) return;
    std::string line = std::string(log_date()) + " " + text;
    if (echo) ovsvr_tcplog(line.c_str());
    line += '\n';
    logc_write(f, line);
    logc_close(f);
    loglen += (long)line.size();
    if (loglen > LOG_ROTATE) {
        loglen = 0;
        logc_shift([&](int k) { return base + (k ? ".old" : ".log"); }, 1);
    }
}

void vlog(bool echo, const char *fmt, va_list ap)
{
    char bf[LOG_TEXT + 1];
    vsnprintf(bf, sizeof bf, fmt, ap);
    printf("%s\n", bf);
    log_write(bf, echo);
}

} // namespace

void sentrel::log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(true, fmt, ap);
    va_end(ap);
}

void qlog(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(false, fmt, ap);
    va_end(ap);
}
