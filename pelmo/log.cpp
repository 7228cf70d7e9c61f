// The POP3 server's logger: three levels, a main log file plus optional
// per-category files under log_path, size-based rotation keeping four old
// generations, live copies of every line to the manager channels that
// subscribed, and the channel-status entries. Files, whole-line writes,
// rotation and the level filter are the logger core's (logcore.h).
// Library pelmo_log; the POP3 server (and the tests of the POP-side
// library) install it as their log sink (pelmo_log_sink) and reach
// channels and sessions through popenv.h.
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "logcore.h"
#include "ov_conf/ov_conf.h"
#include "pmtypes.h"
#include "popenv.h"

namespace {

enum { STAMP_LEN = 12, LINE_MAX_LEN = 509, NAME_MAX_LEN = 127, LOG_MODE = 0640,
       START_LIMIT = 1000000, DEFAULT_LIMIT = 3000000 };

const char *suffix[SEP_NUM] = {"", "_msg", "_channel", "_debug", "_info", "_error"};
const char *level_names[3] = {"error", "info", "debug"};
const char *level_alt[3] = {"quiet", "normal", "verbose"};

// One category's file; its size counts the stamped lines written, and it
// rotates once that reaches max_size (START_LIMIT until inilog).
struct log_cat {
    logc_file f;
    log_cat()
    {
        f.mode = LOG_MODE;
        f.max_size = START_LIMIT;
    }
    bool open() const { return f.fd >= 0; }
};

log_cat cats[SEP_NUM];
int ncats = 3;        // categories in use: 3, or 6 with separate_logs
int level = LOG_ERROR;
int cur_chan = 0;
int flush_flag = 0;
bool subs[POP_MAXCHAN];
int max_sub = -1;
bool in_live = false; // guards against logging from inside a live copy

// The 12-character stamp: day of month, time and a blank.
void stamp(char out[STAMP_LEN + 1])
{
    time_t now = time(nullptr);
    char tb[64];
    if (ctime_r(&now, tb)) memcpy(out, tb + 8, STAMP_LEN);
    else memset(out, ' ', STAMP_LEN);
    out[STAMP_LEN] = 0;
}

// Name of the current file (gen 0) or of generation gen of category cat;
// false when it does not fit in NAME_MAX_LEN characters.
bool cat_name(int cat, int gen, std::string &out)
{
    char bf[NAME_MAX_LEN + 2];
    const char *dir = ini_get(M_LOGPATH);
    int n = gen ? snprintf(bf, sizeof bf, "%s/pelmo%s%d.log", dir, suffix[cat], gen)
                : snprintf(bf, sizeof bf, "%s/pelmo%s.log", dir, suffix[cat]);
    if (n < 0 || n > NAME_MAX_LEN) return false;
    out = bf;
    return true;
}

// Creates the current file of a category anew, empty, with mode LOG_MODE.
bool open_current(int cat)
{
    log_cat &c = cats[cat];
    logc_close(c.f);
    if (!cat_name(cat, 0, c.f.name)) return false;
    return logc_open(c.f, true);
}

// Shifts the generations of a category and starts an empty current file.
bool rotate(int cat)
{
    log_cat &c = cats[cat];
    if (!cat_name(cat, 0, c.f.name)) {
        logc_close(c.f);
        return false;
    }
    auto name = [cat](int g) {
        std::string n;
        return cat_name(cat, g, n) ? n : std::string();
    };
    return logc_rotate(c.f, name, 4);
}

// Writes one finished line to a category; 1 written, 0 dropped.
int log_sep(int cat, const char *line)
{
    if (cat < 0 || cat >= ncats) return 0;
    if (!cats[cat].open()) {
        // Before the log files are open (start-up, configuration errors)
        // lines go to standard error, so a refused start says why.
        fputs(line, stderr);
        return 0;
    }
    log_cat &c = cats[cat];
    fputs(line, stdout);
    std::string out(STAMP_LEN, ' ');
    stamp(out.data());
    out += line;
    if (!logc_write(c.f, out)) {
        fputs("Error printing to log file\n", stdout);
        return 0;
    }
    if (c.f.size >= c.f.max_size) rotate(cat);
    return 1;
}

// Sends a line to every subscribed manager channel, errors suppressed.
void live_copy(const char *line)
{
    if (in_live || max_sub < 0) return;
    in_live = true;
    char st[STAMP_LEN + 1];
    stamp(st);
    std::string out = std::string("log ") + st + line;
    const pop_env &env = popenv();
    env.tcp_write_noerrors(1);
    for (int c = 0; c <= max_sub && c < POP_MAXCHAN; c++)
        if (subs[c]) env.tcp_write(c, out.data(), (int)out.size());
    env.tcp_write_noerrors(0);
    in_live = false;
}

// Formats a text into bf (at least LINE_MAX_LEN + 2 bytes) after a head of
// hl characters, cut at LINE_MAX_LEN, with a newline at the end.
// Logs one message of detail lvl with its level word to its category, the
// live subscribers and the main log; nothing is formatted when the level
// leaves it out.
// Errors always show; an unknown level (-1) keeps errors alone, a level
// past debug shows info.
int limit_of(int lvl) { return lvl < LOG_ERROR ? LOG_ERROR : lvl > LOG_DEBUG ? LOG_INFO : lvl; }

void log_msg(int lvl, const char *word, int cat, const char *fmt, va_list ap)
{
    if (!logc_wanted(lvl, limit_of(level))) return;
    char head[64], bf[LINE_MAX_LEN + 2];
    snprintf(head, sizeof head, "[%d] %s ", cur_chan, word);
    logc_vline(bf, LINE_MAX_LEN, lvl, limit_of(level), head, fmt, ap);
    if (ncats == SEP_NUM) log_sep(cat, bf);
    live_copy(bf);
    log_sep(SEP_DEFAULT, bf);
}

// Writes one message of a kind of popenv.h, when the level lets it through.
void full_write(int kind, const char *fmt, va_list ap)
{
    if (kind == LOG_INFO) log_msg(LOG_INFO, "Info:", SEP_INFO, fmt, ap);
    else if (kind == LOG_DEBUG) log_msg(LOG_DEBUG, "Debug:", SEP_DEBUG, fmt, ap);
    else log_msg(LOG_ERROR, "Error:", SEP_ERROR, fmt, ap);
}

} // namespace

int log(int level_cat, const char *fmt, ...)
{
    if (level_cat < 0 || level_cat >= SEP_NUM) return 0;
    char bf[LINE_MAX_LEN + 2];
    va_list ap;
    va_start(ap, fmt);
    logc_vline(bf, LINE_MAX_LEN, 0, 0, "", fmt, ap);
    va_end(ap);
    return log_sep(level_cat, bf);
}

int log_channel_status(int c)
{
    if (c < 0 || c >= POP_MAXCHAN) return 0;
    const pop3chan *pc = popenv_session(c);
    if (!pc) return 0;
    const pop3chan &p = *pc;
    time_t now = time(nullptr);
    char tb[64];
    if (!ctime_r(&now, tb)) strcpy(tb, "\n");
    const char *ip = popenv().tcp_ip_name(c);
    char bf[1024];
    snprintf(bf, sizeof bf, "%s [%d] %16s %20.79s %d %d %d %d %d %d %d %d %d %d %d\n\n", tb, c,
             ip ? ip : "", p.user, popenv().tcp_state(c), p.state, p.bytes_sent, p.slavechan, p.state,
             p.incmd, p.inmid, p.upto, p.authchan, p.isapop, p.intop);
    return log_sep(SEP_CHANNEL, bf);
}

int inilog()
{
    ncats = ovc_true(C_SEPARATE_LOGS) ? SEP_NUM : 3;
    long limit = strtol(ini_get(C_MAX_LOG_SIZE), nullptr, 10);
    if (limit <= 0) limit = DEFAULT_LIMIT;
    int ok = 1;
    for (int i = 0; i < SEP_NUM; i++) {
        cats[i].f.max_size = limit;
        if (i >= ncats) {
            logc_close(cats[i].f);
        } else if (!rotate(i)) {
            ok = 0;
        }
    }
    return ok;
}

int close_log()
{
    for (auto &c : cats) logc_close(c.f);
    return 1;
}

// Every line is on disk once written: nothing waits in a buffer.
int flush_log() { return 1; }

int check_logfile()
{
    int any = 0;
    for (int i = 0; i < ncats; i++) {
        std::string name;
        struct stat st;
        if (!cats[i].open() || !cat_name(i, 0, name) || stat(name.c_str(), &st) == 0) continue;
        open_current(i);
        any = 1;
    }
    return any;
}

namespace {

void full_set_flush(int x) { flush_flag = x; }
int full_get_flush() { return flush_flag; }

int full_level() { return level; }

void full_set_level(int l)
{
    if (level >= 0) level = l;
}

const char *full_level_name(int i)
{
    if (level < 0 || i < 0 || i > 2) return "";
    return level_names[i];
}

int full_level_id(const char *s)
{
    if (!s) return -1;
    for (int i = 0; i < 3; i++)
        if (strcmp(s, level_names[i]) == 0 || strcmp(s, level_alt[i]) == 0) return i;
    return -1;
}

const pop_log_sink full_sink = {full_write,    full_level,    full_set_level, full_level_name,
                                full_level_id, full_set_flush, full_get_flush};

} // namespace

const pop_log_sink *pelmo_log_sink() { return &full_sink; }

int log_data(int x)
{
    char v[20];
    snprintf(v, sizeof v, "%s", ini_get(M_LOGDATA));
    for (char *p = v; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
    bool t = strstr(v, "true") != nullptr, s = strstr(v, "some") != nullptr;
    switch (x) {
    case D_TRUE: return t || s;
    case D_SOME: return s;
    case D_TRUE_ONLY: return t;
    default: return 0;
    }
}

int logging(int c) { return (c >= 0 && c < POP_MAXCHAN) ? subs[c] : 0; }

int logging_on(int c)
{
    if (c < 0 || c >= POP_MAXCHAN) return 0;
    subs[c] = true;
    if (c > max_sub) max_sub = c;
    return 1;
}

int logging_off(int c)
{
    if (c < 0 || c >= POP_MAXCHAN) return 0;
    subs[c] = false;
    if (c == max_sub) max_sub--;
    return 1;
}

int log_fds(int *fds, int max)
{
    int n = 0;
    for (int i = 0; i < ncats && n < max; i++)
        if (cats[i].open()) fds[n++] = cats[i].f.fd;
    return n;
}

void log_child()
{
    max_sub = -1;
    for (log_cat &c : cats) c.f.max_size = INT64_MAX;
}

int setchan(int c)
{
    cur_chan = c;
    return c;
}
