// The slave process's POP-side log sink (log.h, popenv.h): the same line
// format and levels as the POP3 server's logger, but its own files
// (vassel.log, vassel_msg.log and, with separate_logs, the per-level
// files), each line appended by its own open, write and close because
// several slaves share the files, rotation by size before each request,
// and nothing ever on standard output, which carries the slave's replies.
// Opening, whole-line writes, the generations and the level filter are the
// logger core's (logcore.h).
#include "slave.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "logcore.h"
#include "ov_conf/ov_conf.h"
#include "popenv.h"
#include "sysutil.h"

namespace {

enum { VLOG_FILES = 5, VLOG_LINE = 509, CHAN_MAX = 1024 };
const char *const part[VLOG_FILES] = {"", "_msg", "_debug", "_info", "_error"};

int level = LOG_INFO;
int flush_flag = 0;
int channel = 0;
long limit[VLOG_FILES] = {3000000, 3000000, 3000000, 3000000, 3000000};
char subscribed[CHAN_MAX];
int top_subscribed = 0;

int files_in_use() { return ovc_true(C_SEPARATE_LOGS) ? 5 : 2; }

// Appends the date and line to file i; the bytes of line, 0 when lost.
int write_file(int i, const char *line)
{
    if (i < 0 || i >= files_in_use()) return 0;
    char name[128];
    log_make_filename(name, i, -1);
    logc_file f;
    f.name = name;
    time_t now = time(nullptr);
    char ct[32];
    ctime_r(&now, ct);
    std::string out(ct + 8, 12);
    out += line;
    bool ok = logc_write(f, out);
    if (ok && flush_flag) fdatasync(f.fd);
    logc_close(f);
    return ok ? (int)strlen(line) : 0;
}

// The level's limit for the filter: errors always show, info and debug
// only at their levels.
int limit_of(int lvl) { return lvl == LOG_INFO || lvl == LOG_DEBUG ? lvl : LOG_ERROR; }

// One error, info or debug line: "[channel] word text\n", at most 509
// characters before the line feed; nothing formatted below the level.
int level_line(int lvl, const char *word, const char *fmt, va_list ap)
{
    if (!logc_wanted(lvl, limit_of(level))) return 0;
    char head[64], bf[VLOG_LINE + 2];
    snprintf(head, sizeof head, "[%d] %s ", channel, word);
    logc_vline(bf, VLOG_LINE, lvl, limit_of(level), head, fmt, ap);
    if (ovc_true(C_SEPARATE_LOGS)) write_file(lvl == LOG_ERROR ? 4 : lvl == LOG_INFO ? 3 : 2, bf);
    return write_file(0, bf);
}

// Writes one message of a kind of popenv.h, when the level lets it through.
void slave_write(int kind, const char *fmt, va_list ap)
{
    if (kind == LOG_INFO) {
        if (level == LOG_INFO || level == LOG_DEBUG) level_line(LOG_INFO, "Info:", fmt, ap);
    } else if (kind == LOG_DEBUG) {
        if (level == LOG_DEBUG) level_line(LOG_DEBUG, "Debug:", fmt, ap);
    } else {
        level_line(LOG_ERROR, "Error:", fmt, ap);
    }
}

} // namespace

int log(int category, const char *fmt, ...)
{
    if (category < 0 || category >= files_in_use()) return 0;
    char bf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(bf, 511, fmt, ap);
    va_end(ap);
    size_t len = strlen(bf);
    bf[len] = '\n';
    bf[len + 1] = 0;
    return write_file(category, bf);
}

namespace {

void slave_set_level(int l)
{
    if (level >= 0) level = l;
}
int slave_level() { return level; }
int slave_level_id(const char *s)
{
    static const char *const names[] = {"error", "info", "debug", "quiet", "normal", "verbose"};
    for (int i = 0; i < 6; i++)
        if (s && strcmp(s, names[i]) == 0) return i % 3;
    return -1;
}
const char *slave_level_name(int l)
{
    static const char *const names[] = {"error", "info", "debug"};
    if (level < 0 || l < 0 || l > 2) return "";
    return names[l];
}
void slave_set_flush(int x) { flush_flag = x; }
int slave_get_flush() { return flush_flag; }

const pop_log_sink slave_sink = {slave_write,    slave_level,     slave_set_level, slave_level_name,
                                 slave_level_id, slave_set_flush, slave_get_flush};

} // namespace

const pop_log_sink *slave_log_sink() { return &slave_sink; }

int log_data(int kind)
{
    char v[20];
    ncpy(v, ovc_get(M_LOGDATA), 19);
    for (char *p = v; *p; p++) *p = (char)tolower((unsigned char)*p);
    bool t = strstr(v, "true"), s = strstr(v, "some");
    if (kind == 1) return t || s;
    if (kind == 2) return s;
    if (kind == 3) return t;
    return 0;
}

int logging(int c) { return c >= 0 && c < CHAN_MAX ? subscribed[c] : 0; }
int logging_on(int c)
{
    if (c < 0 || c >= CHAN_MAX) return 0;
    subscribed[c] = 1;
    if (c + 1 > top_subscribed) top_subscribed = c + 1;
    return 1;
}
int logging_off(int c)
{
    if (c < 0 || c >= CHAN_MAX) return 0;
    subscribed[c] = 0;
    if (c + 1 == top_subscribed) top_subscribed--;
    return 1;
}
int setchan(int c) { return channel = c; }
int log_channel_status(int) { return 0; }
int close_log() { return 1; }
int flush_log() { return 1; }
int check_logfile() { return 0; }

int log_make_filename(char *bf, int i, int n)
{
    const char *dir = ovc_get(C_VASSEL_LOG_PATH);
    if (!dir || !*dir) dir = ovc_get(M_LOGPATH);
    if (!dir || !*dir) dir = ovc_get(M_WORK);
    if (i < 0 || i >= VLOG_FILES) i = 0;
    if (n == -1) snprintf(bf, 128, "%s%cvassel%s.log", dir, '/', part[i]);
    else snprintf(bf, 128, "%s%cvassel%s%d.log", dir, '/', part[i], n);
    return 1;
}

int inilog()
{
    long lim = atol(ovc_get(C_MAX_LOG_SIZE));
    if (lim <= 0) lim = 3000000;
    for (int i = 0; i < files_in_use(); i++) {
        limit[i] = lim;
        char name[128];
        log_make_filename(name, i, -1);
        logc_file f;
        f.name = name;
        if (!logc_open(f)) return 0;
        logc_close(f);
    }
    return 1;
}

// Shifts the copies of file i (4 dropped) and starts it afresh; 0 when the
// new file cannot be created.
int log_sep_rotate(int i)
{
    if (i < 0 || i >= files_in_use()) return 0;
    logc_shift(
        [i](int n) {
            char bf[128];
            log_make_filename(bf, i, n ? n : -1);
            return std::string(bf);
        },
        4);
    char from[128];
    log_make_filename(from, i, -1);
    int fd = open(from, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

int log_sep_append_rotate()
{
    for (int i = 0; i < files_in_use(); i++) {
        char name[128];
        log_make_filename(name, i, -1);
        struct stat st;
        if (lstat(name, &st) != 0 || st.st_size < limit[i]) continue;
        if (!log_sep_rotate(i)) return 0;
        log_info("Vassel %s (%s, build date %s) - start of fresh log after rotation", VASSEL_VERSION, VASSEL_OS,
                 VASSEL_BUILD_DATE);
    }
    return 1;
}
