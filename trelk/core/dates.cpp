// Date and time texts of the SMTP server: log stamps, the day code of the
// daily files, mbox "From " dates, dated file names and RFC 822 dates for
// headers and notices; the millisecond and second clocks. Used by the
// logger, the daily log, delivery and the queue.
#include <signal.h>
#include <sys/time.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ov_conf/ov_conf.h"
#include "trelk/core/lib.h"
#include "xmsg.h"

enum { MOD_DATES = 9 };

static char date_bf[100];  // shared by log_date, dlog_date and from_date
static char rcvd_bf[1000]; // rcvd_date
static int warn_busy = 0;  // keeps the warning from recursing through the logger

// Logs a date warning once per nesting (the log line itself needs a date).
static void date_warn(const char *text)
{
    if (warn_busy) return;
    warn_busy = 1;
    XMSG(4, MOD_DATES, "%s", text);
    warn_busy = 0;
}

static long last_gmtoff = 0;                   // UTC offset of the last local time
static volatile sig_atomic_t own_calendar = 0; // dates_signal_safe

void dates_signal_safe(bool on) { own_calendar = on; }

// Broken-down time of t at UTC offset off, by calendar arithmetic alone.
static void tm_at_offset(time_t t, long off, struct tm *tm)
{
    using namespace std::chrono;
    sys_seconds at{seconds{(long long)t + off}};
    sys_days day = floor<days>(at);
    year_month_day ymd{day};
    hh_mm_ss<seconds> hms{at - day};
    *tm = {};
    tm->tm_year = (int)ymd.year() - 1900;
    tm->tm_mon = (int)(unsigned)ymd.month() - 1;
    tm->tm_mday = (int)(unsigned)ymd.day();
    tm->tm_hour = (int)hms.hours().count();
    tm->tm_min = (int)hms.minutes().count();
    tm->tm_sec = (int)hms.seconds().count();
    tm->tm_wday = (int)weekday{day}.c_encoding();
    tm->tm_gmtoff = off;
}

// Local broken-down time of now; false when it cannot be had. In signal-safe
// mode the offset is the last one seen: the C library's conversion takes a
// lock that the interrupted code may hold.
static bool local_now(struct tm *tm, int *ms)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    if (ms) *ms = (int)(tv.tv_usec / 1000);
    if (own_calendar) {
        tm_at_offset(t, last_gmtoff, tm);
        return true;
    }
    if (!localtime_r(&t, tm)) return false;
    last_gmtoff = tm->tm_gmtoff;
    return true;
}

int lib_millitime()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int)(tv.tv_usec / 1000);
}

const char *log_date()
{
    struct tm tm;
    int ms = 0;
    if (!local_now(&tm, &ms)) {
        snprintf(date_bf, sizeof date_bf, "Oops! gmtime failed :(");
        date_warn("*** Warning *** gmtime returned NULL\n");
        return date_bf;
    }
    if (ovc_true(M_LOGMILLI))
        snprintf(date_bf, sizeof date_bf, "%02d/%02d %02d:%02d:%02d.%03d", tm.tm_mday,
                 tm.tm_mon + 1, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    else
        snprintf(date_bf, sizeof date_bf, "%02d/%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
    return date_bf;
}

const char *dlog_date()
{
    struct tm tm;
    if (!local_now(&tm, nullptr)) {
        snprintf(date_bf, sizeof date_bf, "0000");
        date_warn("*** Warning *** gmtime returned NULL\n");
        return date_bf;
    }
    snprintf(date_bf, sizeof date_bf, "%02d%02d", tm.tm_mday, tm.tm_mon + 1);
    return date_bf;
}

const char *from_date()
{
    struct tm tm;
    if (!local_now(&tm, nullptr)) {
        date_warn("*** Warning *** gmtime returned NULL\n");
        snprintf(date_bf, sizeof date_bf, "Thu Jan  1 00:00:00 1970\n");
        return date_bf;
    }
    snprintf(date_bf, sizeof date_bf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", sys_day_names[tm.tm_wday],
             sys_month_names[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             1900 + tm.tm_year);
    return date_bf;
}

char *lib_datestring(char *bf)
{
    struct tm tm;
    if (!local_now(&tm, nullptr)) {
        strcpy(bf, "YYYYMMMDD");
        return bf;
    }
    snprintf(bf, 16, "%04d%s%02d", 1900 + tm.tm_year, sys_month_names[tm.tm_mon], tm.tm_mday);
    return bf;
}

const char *smtp::rcvd_date()
{
    struct tm tm;
    if (!local_now(&tm, nullptr)) {
        date_warn("*** Warning *** localtime returned NULL\n");
        return "NULL time returned!";
    }
    char zone[100];
    const char *tz = ovc_get(M_TIMEZONE);
    if (tz && *tz) {
        ncpy(zone, tz, sizeof zone - 1);
    } else {
        long off = tm.tm_gmtoff; // seconds east of UTC, daylight saving included
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        snprintf(zone, sizeof zone, "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
    }
    snprintf(rcvd_bf, sizeof rcvd_bf, "%s, %02d %s %d %02d:%02d:%02d %s", sys_day_names[tm.tm_wday],
             tm.tm_mday, sys_month_names[tm.tm_mon], 1900 + tm.tm_year, tm.tm_hour, tm.tm_min,
             tm.tm_sec, zone);
    return rcvd_bf;
}
