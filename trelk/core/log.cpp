// SMTP server logger: formats the log lines of the server (xmsg) that
// anything shows (a line below the log level is neither formatted nor
// written unless copy rules are configured), writes the main log with size
// rotation, echoes to standard output, serves the live log of subscribed
// administration channels, copies lines matching the copy rules into side
// files and keeps the ring of recent lines for the crash dump (a line left
// out enters it as its format text). Each line reaches a file in one write
// and rotated logs are shifted by the logger core (logcore.h). Used by
// every SMTP-side module.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logcore.h"
#include "orvanev.h"
#include "ov_conf/ov_conf.h"
#include "daylog.h"
#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "monitor.h"
#include "orvane.h"

enum { MOD_LOG = 7, REDIR_MODS = 50, FEEDBACK_MAX = 40958 };

int msglvl = 1;
int lm_file = -1;
int lm_line = 0;

int monitors[MON_MAX];
int monct = 0;
int recursionblock = -1;
char panicbf[PANIC_SLOTS][PANIC_SLOT];
int panicloc = 0;
int mfs = 1024;

static int rotate = 0;
static volatile sig_atomic_t raw_writes = 0; // msg_signal_safe

// One call site's cached copy-rule decision.
struct redir_node {
    int line;
    int bits;                       // dated copy files (macro bits)
    std::vector<std::string> files; // plain copy files
};
static std::vector<redir_node> redirlines[REDIR_MODS][10];

// One dated copy file.
struct redir_macro {
    int bit;
    std::string pattern; // as configured, holds "$DATE"
    std::string current; // expanded for the current day
};
static std::vector<redir_macro> redir_macrofiles;

const char *msg_logdir()
{
    const char *v = ovc_get(M_LOGPATH);
    if (!v || !*v) v = ovc_get(M_WORK);
    return v ? v : "";
}

// In a static buffer, not a string: the crash handler asks for it too.
const char *msg_logname()
{
    static char name[4200];
    snprintf(name, sizeof name, "%s%s", msg_logdir(), hideself ? "smtp.log" : "trelk.log");
    return name;
}

// Size of the main log as last measured plus what was written since, so
// that a line does not cost a stat; measured again when the stream changes,
// every LOGSIZE_RECHECK lines and before the size starts a rotation.
enum { LOGSIZE_RECHECK = 256 };
static const FILE *logsize_of = nullptr;
static int64_t logsize = 0;
static int logsize_lines = 0;

static void logsize_add(int n)
{
    if (n > 0) logsize += n;
}

static int64_t logsize_measure()
{
    logsize_of = logfile;
    logsize_lines = 0;
    logsize = file_length(logfile);
    return logsize;
}

// Size of the main log in bytes, without a system call on most lines.
static int64_t logsize_now()
{
    if (logsize_of != logfile || ++logsize_lines >= LOGSIZE_RECHECK) return logsize_measure();
    if (mfs > 0 && logsize / 1024 > mfs) return logsize_measure();
    return logsize;
}

int msg_openlog()
{
    if (!logfile) logfile = fopenmonitor_mode("log", __LINE__, msg_logname(), "a", PERM_LOG);
    return logfile != nullptr;
}

void msg_closelog()
{
    if (logfile) fclosemonitor("log", __LINE__, logfile);
    logfile = nullptr;
    logsize_of = nullptr;
}

void msg_init()
{
    const char *v = ovc_get(M_MAXLOGLEN);
    mfs = (v && *v) ? atoi(v) : 1024;
    for (auto &m : redirlines)
        for (auto &l : m) l.clear();
    redir_macrofiles.clear();
    rotate = 0;
    monct = 0;
    recursionblock = -1;
    dlog_reset();
    memset(panicbf, 0, sizeof panicbf);
    panicloc = 0;
    if (archive_check_hook) archive_check_hook();
}

int set_rotate()
{
    int was = rotate;
    rotate = 1;
    return was;
}

// Reports a failed rename of a rotation into feedback.
static void switch_failed(const std::string &from, const std::string &to, int err, char *feedback)
{
    if (!feedback) return;
    char line[3000];
    snprintf(line, sizeof line, "** Error renaming %s to %s: %s\n", from.c_str(), to.c_str(),
             strerror(err));
    if (strlen(feedback) + strlen(line) <= FEEDBACK_MAX) strcat(feedback, line);
}

void lib_switchlogs(const char *base, char *feedback)
{
    std::string b = base ? base : "", stem = b, ext;
    size_t dot = b.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = b.substr(0, dot);
        ext = b.substr(dot);
    }
    int n = atoi(ovc_get(M_MAXLOGS)) - 1;
    if (n <= 1) n = 2;
    // A log that is not there (fewer runs so far than numbers kept) is passed over.
    auto numbered = [&](int k) { return k ? stem + std::to_string(k) + ext : b; };
    logc_shift(numbered, n + 1, [feedback](const std::string &from, const std::string &to, int err) {
        switch_failed(from, to, err, feedback);
    });
}

void lib_addmonitor(int channel)
{
    if (lib_ismonitor(channel)) return;
    if (monct >= MON_MAX) {
        XMSG(4, MOD_LOG, "*** Warning *** sendlog table full, channel %d not added", channel);
        return;
    }
    monitors[monct++] = channel;
}

void lib_removemon(int c)
{
    for (int i = 0; i < monct; i++) {
        if (monitors[i] != c) continue;
        memmove(monitors + i, monitors + i + 1, sizeof(int) * (monct - i - 1));
        monct--;
        return;
    }
}

int lib_ismonitor(int channel)
{
    for (int i = 0; i < monct; i++)
        if (monitors[i] == channel) return 1;
    return 0;
}

void lib_monitors(int c)
{
    if (monct == 0) tcp_printf(c, "No sendlog channels open\r\n");
    for (int i = 0; i < monct; i++)
        tcp_printf(c, "Channel %02d receiving sendlog updates\r\n", monitors[i]);
}

// Current name of a dated copy-file pattern.
static std::string macro_expand(const std::string &pattern)
{
    std::string s = pattern.find('/') == std::string::npos ? msg_logdir() + pattern : pattern;
    size_t at = s.find("$DATE");
    if (at != std::string::npos) s.replace(at, 5, dlog_date());
    return s;
}

int redir_macrofilenum(const char *macro)
{
    if (!strstr(macro, "$DATE")) return 0;
    int top = 0;
    for (auto &m : redir_macrofiles) {
        if (strcasecmp(m.pattern.c_str(), macro) == 0) return m.bit;
        if (m.bit > top) top = m.bit;
    }
    int bit = top ? top * 2 : 1;
    if (bit >= 65536) {
        XMSG(4, MOD_LOG, "*** Too many macro-based log_copylines entries");
        return 0;
    }
    redir_macrofiles.push_back({bit, macro, macro_expand(macro)});
    return bit;
}

void redir_macroupdate()
{
    for (auto &m : redir_macrofiles) m.current = macro_expand(m.pattern);
}

// Decides the copy files of a new call site from the log_copylines rules.
static void redir_decide(redir_node &node, const char *orig, std::vector<std::string> &notes)
{
    for (int i = 0;; i++) {
        const char *v = ovc_getn(M_LOGREDIR, i);
        if (!v) break;
        std::string rule = v, fname, str;
        size_t sp = rule.find(' ');
        fname = rule.substr(0, sp);
        str = sp == std::string::npos ? "" : rule.substr(sp + 1);
        if (fname == "FLUSH") {
            sp = str.find(' ');
            fname = str.substr(0, sp);
            str = sp == std::string::npos ? "" : str.substr(sp + 1);
        }
        if (str.empty() || fname.empty() || !strstr(orig, str.c_str())) continue;
        if (fname.find("$DATE") != std::string::npos) {
            node.bits |= redir_macrofilenum(fname.c_str());
        } else {
            node.files.push_back(fname.find('/') == std::string::npos ? msg_logdir() + fname
                                                                      : fname);
        }
        notes.push_back(str + '\n' + fname);
    }
}

// Finds or creates the node of a call site; returns null without rules.
static redir_node *redir_site(int srcfile, int srcline, const char *orig)
{
    std::vector<redir_node> &l = redirlines[srcfile][(unsigned)srcline % 10];
    size_t i = 0;
    for (; i < l.size() && l[i].line < srcline; i++) {}
    if (i < l.size() && l[i].line == srcline) return &l[i];
    l.insert(l.begin() + i, redir_node{srcline, 0, {}});
    redir_node node{srcline, 0, {}};
    std::vector<std::string> notes;
    redir_decide(node, orig, notes);
    for (auto &x : l) // stored before the notices, so their own lines find a node
        if (x.line == srcline) x = node;
    for (auto &n : notes) {
        size_t nl = n.find('\n');
        XMSG(4, MOD_LOG, "** Copying %s loglines out to %s", n.substr(0, nl).c_str(),
             n.substr(nl + 1).c_str());
    }
    for (auto &x : l)
        if (x.line == srcline) return &x;
    return nullptr;
}

// "stamp text" and a line feed.
static std::string stamped(const char *stamp, const char *text)
{
    std::string line = stamp;
    line += ' ';
    line += text;
    line += '\n';
    return line;
}

// Appends "stamp text" to a copy file; returns its size in kilobytes or -1.
static int64_t copy_append(const std::string &name, const char *stamp, const char *text)
{
    logc_file f;
    f.name = name;
    f.mode = PERM_LOG;
    if (!logc_open(f)) return -1;
    logc_write(f, stamped(stamp, text));
    int64_t kb = f.size / 1024;
    logc_close(f);
    return kb;
}

// Writes a whole line to the main log in one write; its byte count, or -1.
static int main_put(const char *line, size_t n)
{
    if (!logfile || fflush(logfile) != 0) return -1; // nothing of stdio's may follow it
    return logc_put(fileno(logfile), line, n) ? (int)n : -1;
}

// Text of a line to the main log (printf format).
static void main_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void main_printf(const char *format, ...)
{
    char line[LOG_FMTBUF + 200];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (n >= (int)sizeof line) n = (int)sizeof line - 1;
    main_put(line, (size_t)n);
}

// Copies a line to the files of its call site's copy rules.
static void redir_checkline(int srcfile, int srcline, const char *orig, const char *final_text,
                            const char *stamp)
{
    const char *first = ovc_getn(M_LOGREDIR, 0);
    if (!first || !*first) return;
    if (srcfile < 0 || srcfile >= REDIR_MODS) return;
    redir_node *node = redir_site(srcfile, srcline, orig);
    if (!node) return;
    int bits = node->bits;
    std::vector<std::string> files = node->files; // nested lines may move the node
    for (auto &m : redir_macrofiles)
        if (bits & m.bit) copy_append(m.current, stamp, final_text);
    for (auto &f : files) {
        int64_t kb = copy_append(f, stamp, final_text);
        if (mfs > 0 && kb > mfs) lib_switchlogs(f.c_str(), nullptr);
    }
}

// Formats into bf (LOG_FMTBUF bytes), cuts over-long text; returns the length.
static void format_line(char *bf, const char *format, va_list ap)
{
    int n = vsnprintf(bf, LOG_FMTBUF, format, ap);
    if (n < 0) n = LOG_FMTBUF;
    if (n > 4000) XMSG(4, MOD_LOG, "*** Error *** vsprintf past end of buffer");
    if (n > LOG_MAXLINE) strcpy(bf + LOG_MAXLINE, "[long line]\r\n");
}

// Drops one of two final line feeds and blanks every CR and LF.
static void clean_line(char *bf)
{
    size_t l = strlen(bf);
    if (l >= 2 && bf[l - 1] == '\n' && bf[l - 2] == '\n') bf[--l] = 0;
    for (char *q = bf; *q; q++)
        if (*q == '\n' || *q == '\r') *q = ' ';
}

// Sends the live-log line to every subscriber, dropping closing channels.
static void serve_monitors(const char *live)
{
    recursionblock = 0;
    for (int i = 0; i < monct;) {
        int c = monitors[i];
        if (tcp_isclosing_hook && tcp_isclosing_hook(c)) {
            lib_removemon(c);
            continue;
        }
        if (tcp_write_hook) tcp_write_hook(c, live, (int)strlen(live), 0);
        i++;
    }
    recursionblock = -1;
}

// Rotates the main log when it is too big or a rotation was requested.
static void check_rotate(const char *stamp)
{
    int64_t kb = logsize_now() / 1024;
    if (!((mfs > 0 && kb > mfs) || rotate)) return;
    rotate = 0;
    printf("Logfile exceeded size of %dk...swapping...\n", mfs);
    main_printf("Rotated logfiles at %s\n", stamp);
    msg_closelog();
    lib_switchlogs(msg_logname(), nullptr);
    logfile = fopenmonitor_mode("log", __LINE__, msg_logname(), "w", PERM_LOG);
    if (!logfile) return;
    if (hideself)
        main_printf("*** SMTP server v %s logfile commenced on %s (unix build %s)\n", ORVANE_VERSION,
                    smtp::rcvd_date(), __DATE__);
    else
        main_printf("*** TRELK v %s logfile commenced on %s (unix build %s)\n", ORVANE_VERSION,
                    smtp::rcvd_date(), __DATE__);
    main_printf("%s", debose ? "** loglevel debug\n" : verbose ? "** loglevel info\n" : "** loglevel error\n");
}

void msg_signal_safe()
{
    raw_writes = 1;
    dates_signal_safe(true);
}

// The crash handler's form of write_main: plain writes to stdout and the
// main log (opened by name when it is not open), nothing else.
static void write_main_raw(int lvl, const char *stamp, const char *text)
{
    char line[LOG_FMTBUF + 100];
    int n = snprintf(line, sizeof line, "%s %s\n", stamp, text);
    if (n < 0) return;
    if (n >= (int)sizeof line) n = (int)sizeof line - 1;
    if (noprintf == 0 || lvl == 3 || lvl == 5) (void)!write(STDOUT_FILENO, line, (size_t)n);
    bool open_log = logfile && !flushlog;
    int fd = open_log ? fileno(logfile)
                      : open(msg_logname(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return;
    logc_put(fd, line, (size_t)n);
    if (!open_log) close(fd);
}

// Writes a passing line to stdout, the main log and the subscribers.
static void write_main(int lvl, const char *stamp, const char *text)
{
    if (raw_writes) {
        write_main_raw(lvl, stamp, text);
        return;
    }
    if (flushlog) msg_openlog();
    if (noprintf == 0 || lvl == 3 || lvl == 5) {
        printf("%s %s\n", stamp, text);
        fflush(stdout);
    }
    char live[400];
    snprintf(live, sizeof live, "log %s %.300s\r\n", stamp, text);
    std::string line = stamped(stamp, text);
    int wrote = logfile ? main_put(line.data(), line.size()) : 0;
    if (logfile && wrote < 0) {
        msg_closelog();
        if (msg_openlog()) main_put(line.data(), line.size());
    } else {
        logsize_add(wrote);
    }
    if (recursionblock == -1 && lvl != 1) serve_monitors(live);
    if (logfile) check_rotate(stamp);
    if (flushlog) msg_closelog();
}

// The ring slot of a line: its text cut to PANIC_SLOT - 1 characters.
static void ring_put(const char *text)
{
    if (panicloc < 0 || panicloc >= PANIC_SLOTS) return;
    ncpy(panicbf[panicloc], text, PANIC_SLOT - 1);
    panicloc = (panicloc + 1) % PANIC_SLOTS;
}

// Handles one formatted line at the call-site values given.
static void log_line(int lvl, int mod, int line, const char *format, char *bf)
{
    clean_line(bf);
    if (lvl < 1) {
        strcat(bf, "\r\n");
        tcp_write_s(-lvl, bf);
        return;
    }
    char stamp[64];
    ncpy(stamp, log_date(), sizeof stamp - 1);
    if (!raw_writes) redir_checkline(mod, line, format, bf, stamp); // copies allocate
    if (lvl == 5) dlog_write(stamp, bf);
    if (lvl >= 3 || (lvl == 1 && verbose) || (lvl == 2 && debose)) write_main(lvl, stamp, bf);
    ring_put(bf);
}

// A level the main log leaves out is still formatted for the copy rules,
// which match call sites of every level.
int xmsg_wanted(int lvl)
{
    if (lvl < 1 || lvl >= 3 || (lvl == 1 ? verbose : debose)) return 1;
    const char *rule = ovc_getn(M_LOGREDIR, 0);
    return rule && *rule;
}

void xmsg_skipped(const char *format) { ring_put(format ? format : ""); }

void xmsg(const char *format, ...)
{
    int lvl = msglvl, mod = lm_file, line = lm_line; // nested lines change them
    if (!xmsg_wanted(lvl)) {
        xmsg_skipped(format);
        return;
    }
    char bf[LOG_FMTBUF + 4];
    va_list ap;
    va_start(ap, format);
    format_line(bf, format, ap);
    va_end(ap);
    log_line(lvl, mod, line, format, bf);
}

void msgwrap(const char *format, ...)
{
    if (!verbose) { // level 1 without copy rules: nothing would show it
        xmsg_skipped(format);
        return;
    }
    char bf[LOG_FMTBUF + 4];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(bf, LOG_FMTBUF, format, ap);
    va_end(ap);
    if (n < 0) n = LOG_FMTBUF;
    if (n > 4000) XMSG(4, MOD_LOG, "*** Error *** vsprintf past end of buffer");
    if (n >= LOG_FMTBUF - 1) strcpy(bf + 1998, "\r\n");
    size_t l = strlen(bf);
    if (l >= 2 && bf[l - 1] == '\n' && bf[l - 2] == '\n') bf[l - 1] = 0;
    XMSG(1, -1, "%s", bf);
}
