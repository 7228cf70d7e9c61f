// The list server's log: one main file "corvel.log" or one file per list,
// in log_path (else work_path, else corvel_path), opened for each line so a
// moved file is re-created, rotated through four generations by size.
// Files, whole-line writes, generations and the level filter are the
// logger core's (logcore.h).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include "l_lib.h"
#include "l_svr.h"
#include "list.h"
#include "logcore.h"
#include "orvanev.h"

static const char *const level_str[] = {"debug", "info", "warn", "error"};
static int cur_level = L_INFO;
static std::string listname;

void log_set(const char *name)
{
    std::string n = name ? name : "";
    if (n == "debug") cur_level = L_DEBUG;
    else if (n == "warn") cur_level = L_WARN;
    else cur_level = L_INFO;
}

const char *log_getlvl() { return level_str[cur_level]; }
int log_level() { return cur_level; }

void log_setlist(const std::string &name) { listname = name.substr(0, 999); }

std::string log_name(int n)
{
    std::string dir = ini_get(I_LOG_PATH);
    if (dir.empty()) dir = ini_get(I_WORK_PATH);
    if (dir.empty()) dir = ini_get(I_CORVEL_PATH);
    if (dir.empty()) return "";
    std::string base = listname.empty() ? std::string("corvel") : strlwr(listname);
    if (n == 0) return dir + "/" + base + ".log";
    return dir + "/" + base + std::to_string(n) + ".log";
}

void log_rotate()
{
    if (log_name(0).empty()) return;
    logc_shift(log_name, 4);
}

long log_rotate_size()
{
    long v = atol(ini_get(I_ROTATE).c_str());
    return v < 60000 ? 60000 : v;
}

std::string log_time_text(long t)
{
    time_t tt = t;
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%e %H:%M:%S ", &tmv);
    return buf;
}

// The level filter: a line passes at the set level and the ones above it.
static bool log_passes(int level)
{
    int lvl = level == L_DATA ? L_DEBUG : level;
    return logc_wanted(L_ERROR - lvl, L_ERROR - cur_level);
}

void do_log(int level, const char *text)
{
    int lvl = level == L_DATA ? L_DEBUG : level;
    if (!log_passes(level)) return;
    if (level != L_DATA) svr_log(text);
    std::string name = log_name(0);
    if (name.empty()) return;
    std::string now = log_time_text(time(nullptr));
    std::string body = text;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    for (char &c : body)
        if (c == '\n' || c == '\r') c = ' ';  // one entry is one line
    std::string line = now + " " + level_str[lvl] + ": " + body + "\n";
    logc_file f;
    f.name = name;
    f.mode = 0600;
    f.max_size = log_rotate_size();
    if (!logc_open(f)) return;
    long tot = long(f.size);
    if (tot > 0 && logc_size_due(f, line.size())) {
        logc_close(f);
        log_rotate();
        if (!logc_open(f)) return;
        char head[200];
        snprintf(head, sizeof head, "%s Corvel log rotated (%ldkbytes) %s\n", now.c_str(),
                 tot / 1000, ORVANE_VERSION);
        logc_write(f, head, strlen(head));
    }
    logc_write(f, line);
    logc_close(f);
}

// Formats a line only when its level passes.
static void vlog(int level, const char *fmt, va_list ap)
{
    if (!log_passes(level)) return;
    char buf[15999];
    vsnprintf(buf, sizeof buf, fmt, ap);
    do_log(level, buf);
}

void dmsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(L_DEBUG, fmt, ap);
    va_end(ap);
}

void imsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(L_INFO, fmt, ap);
    va_end(ap);
}

void emsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(L_ERROR, fmt, ap);
    va_end(ap);
}

void data_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(L_DATA, fmt, ap);
    va_end(ap);
}
