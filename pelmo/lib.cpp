// POP-side utility library: strings, growable texts, the CPU timer, file
// helpers, free space, the RFC 822 date, reply translation and the line
// handlers for the shared modules. Used by
// the POP3 server, the slave process, the POP manager client and the setup
// program. Logs through the POP-side logging interface that each program
// links.
#include "lib.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "inip.h"
#include "lang.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "popenv.h"

// ---------------------------------------------------------------- strings

// The lower-case table, built by the compiler.
struct CharMap {
    // The array sits in a struct because a function cannot return a bare array.
    unsigned char t[256];
};
static constexpr CharMap charmap_make()
{
    CharMap m{};
    // Only A to Z are changed, whatever the locale; bytes from 0x80 up map to themselves.
    for (int i = 0; i < 256; i++) m.t[i] = (unsigned char)((i >= 'A' && i <= 'Z') ? i - 'A' + 'a' : i);
    return m;
}
static constexpr CharMap charmap_table = charmap_make();
const unsigned char (&charmap)[256] = charmap_table.t;

// Compares without regard to ASCII case, with a result signed like strcmp's: "abc" against "ABD"
// gives -1. If s2 ends first, its zero differs from the letter in s1, so the loop cannot run past
// either end.
int strcmpnc(const char *s1, const char *s2)
{
    const unsigned char *a = (const unsigned char *)s1, *b = (const unsigned char *)s2;
    while (*a && charmap[*a] == charmap[*b]) a++, b++;
    return (int)charmap[*a] - (int)charmap[*b];
}

char *pop::mystrlwr(char *s) { return strlwr(s); }

// Cuts at the first CR or LF, even in mid-text, and returns the new end, so the result minus bf is
// the length.
char *strip_crlf(char *bf)
{
    char *p = bf;
    while (*p && *p != '\r' && *p != '\n') p++;
    *p = 0;
    return p;
}

// Removes every occurrence of c from bf; returns the new end.
static char *strip_char(char *bf, char c)
{
    // The write position never passes the read position, so the text can be packed in place.
    char *w = bf;
    for (char *r = bf; *r; r++)
        if (*r != c) *w++ = *r;
    *w = 0;
    return w;
}

namespace pop {
char *strip_spaces(char *bf) { return strip_char(bf, ' '); }
} // namespace pop
char *strip_(char *bf) { return strip_char(bf, '_'); }

// Checks characters, not form: "1.5", "*" and the empty string pass, while a sign as in "-5"
// fails.
int xisnumber(const char *s)
{
    for (; *s; s++)
        if (!((*s >= '0' && *s <= '9') || *s == '.' || *s == ',' || *s == '*')) return 0;
    return 1;
}

// Tests whether a begins with b, looking at no more than 99 characters of b. An empty b matches
// everything.
int lib_match(const char *a, const char *b)
{
    size_t n = strnlen(b, 99);
    return strncmp(a, b, n) == 0;
}

static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts the word out of the caller's buffer, which must be writable. For "my box" in double quotes
// followed by a blank and 3, the word is my box without the quotes, and rest keeps the blank
// before the 3. An unclosed quote runs to the end of the text, and with no word left the result is
// an empty string, not null.
char *get_nextword(char *bfp, char **rest)
{
    char *p = bfp;
    while (is_ws(*p)) p++;
    char *word = p;
    char stop = 0;
    if (*p == '"') {
        word = ++p;
        stop = '"';
    }
    while (*p && (stop ? *p != stop : !is_ws(*p))) p++;
    // At the end of the text nothing is written and rest stays on the final zero, so the call can
    // be repeated.
    if (*p) *p++ = 0;
    if (rest) *rest = p;
    return word;
}

// Returns up to 511 characters in a static buffer that the next call overwrites. The caller's
// pointer moves to where copying stopped, which is on the line end, not behind it.
char *get_rest(char **bfp)
{
    static char bf[512];
    char *p = *bfp;
    while (*p == ' ' || *p == '\t') p++;
    int n = 0;
    while (p[n] && p[n] != '\r' && p[n] != '\n' && n < 511) n++;
    memcpy(bf, p, (size_t)n);
    bf[n] = 0;
    *bfp = p + n;
    return bf;
}

int token_split(char *s, char **p, const char *sep, int tmax)
{
    int n = 0;
    char *q = s;
    for (;;) {
        while (*q && strchr(sep, *q)) q++;
        if (!*q) break;
        // Five entries of the table are held back, so tmax 10 yields at most 5 tokens and tmax 5
        // or less yields none. The null entry written after the loop therefore fits.
        if (n >= tmax - 5) {
            log_info("Too many tokens on line\n");
            break;
        }
        p[n++] = q;
        while (*q && !strchr(sep, *q)) q++;
        if (*q) *q++ = 0;
    }
    if (tmax > 0) p[n] = nullptr;
    return n;
}

// Appends s, creating the text on first use, so *p must be null or point to a text made here. The
// returned pointer is good only until the next append, because realloc may move the buffer; for
// the same reason s must not point into it.
const char *scat(SS **p, const char *s)
{
    if (!*p || (*p)->sig != SS_LIVE) {
        SS *r = (SS *)calloc(1, sizeof(SS));
        if (!r) return "";
        r->sig = SS_LIVE;
        *p = r;
    }
    SS *r = *p;
    int add = (int)strlen(s);
    if (r->l + add + 1 >= r->sz) {
        // Growing by twice the added length leaves room for later appends: "hello" on a new text
        // gives 10 bytes. For a single character that gives only 2, which fails the test below, so
        // 3 are taken.
        int nsz = r->sz + 2 * add;
        if (r->l + add + 1 >= nsz) nsz = r->l + add + 2;
        char *nb = (char *)realloc(r->bf, (size_t)nsz);
        // When memory runs out the old text stays valid and is returned without s.
        if (!nb) return r->bf ? r->bf : "";
        r->bf = nb;
        r->sz = nsz;
    }
    memcpy(r->bf + r->l, s, (size_t)add + 1);
    r->l += add;
    return r->bf;
}

const char *sbf(const SS *p) { return (p && p->sig == SS_LIVE && p->bf) ? p->bf : ""; }
int slen(const SS *p) { return (p && p->sig == SS_LIVE) ? p->l : 0; }

void sfree(SS **p)
{
    // The caller's pointer ends up null, so a second sfree does nothing and scat can start a new
    // text.
    if (!*p) return;
    free((*p)->bf);
    (*p)->sig = 0;
    free(*p);
    *p = nullptr;
}

int ssnprintf(char *buffer, int count, const char *format, ...)
{
    if (count <= 0) return 0;
    if (count == 1) {
        buffer[0] = 0;
        return 0;
    }
    va_list ap;
    va_start(ap, format);
    // One byte less than count is offered, so a buffer of 10 holds at most 8 characters. The
    // result is the length the full text would have had and may exceed the buffer.
    int r = vsnprintf(buffer, (size_t)count - 1, format, ap);
    va_end(ap);
    buffer[count - 1] = 0;
    return r;
}

int imin(int a, int b) { return a < b ? a : b; }

// ---------------------------------------------------------------- time

int64_t lib_msecs_cpu() { return (int64_t)clock() * 100 / 6; }

namespace pop {
const char *rcvd_date()
{
    static char bf[1000];
    char zone[100];
    time_t now = time(nullptr);
    struct tm t;
    if (!localtime_r(&now, &t)) {
        log_error("Warning localtime returned NULL\n");
        return "NULL time returned!";
    }
    const char *tz = ini_get(M_TIMEZONE);
    // A configured zone is only printed, at most 99 characters of it; the clock time shown stays
    // local time.
    if (*tz) {
        ncpy(zone, tz, 99);
    } else {
        long off = t.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        // The sign is taken off first so that both divisions work on a positive number: -12600
        // seconds gives -0330.
        if (off < 0) off = -off;
        snprintf(zone, sizeof zone, "%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
    }
    snprintf(bf, sizeof bf, "%s, %02d %s %d %02d:%02d:%02d %s", sys_day_names[t.tm_wday], t.tm_mday,
             sys_month_names[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, zone);
    return bf;
}
} // namespace pop

// ---------------------------------------------------------------- files

FILE *myfopen(const char *name, const char *mode)
{
    popenv().pf_start(19);
    std::string m = mode;
    m += 'e'; // O_CLOEXEC: child processes never inherit the stream
    FILE *f = fopen(name, m.c_str());
    popenv().pf_end(19);
    return f;
}

int close_on_exec(int fd)
{
    // The existing descriptor flags are read first so that setting one keeps the others.
    int fl = fcntl(fd, F_GETFD);
    if (fl < 0 || fcntl(fd, F_SETFD, fl | FD_CLOEXEC) < 0) {
        log_error("Error doing close on exit fcntl");
        return -1;
    }
    return 0;
}

void myfclosep(FILE **stream)
{
    // Closing a stream twice ends the program here, since the pointer is set to null after the
    // first close.
    if (!stream || !*stream) {
        log_error("attempted to close null file handle");
        abort();
    }
    fclose(*stream);
    *stream = nullptr;
}

int file_exists(const char *s)
{
    // The test is whether the name opens for reading, so an unreadable file counts as absent and a
    // readable directory as present. O_NONBLOCK keeps a named pipe without a writer from blocking
    // the call.
    int fd = open(s, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

// Creates one directory with exactly the given mode. The process's
// file-creation mask is left alone (so later files keep their protection);
// the mode is set explicitly after creation instead.
int ux_mymkdir(const char *dirname, int mode)
{
    if (mkdir(dirname, (mode_t)mode & 07777) != 0) return -1;
    if (chmod(dirname, (mode_t)mode & 07777) != 0) return -1;
    return 0;
}

namespace pop {
int64_t lib_freespace(const char *s)
{
    struct statvfs sv;
    if (statvfs(s, &sv) != 0) return -1;
    // The block counts are in units of f_frsize; f_bsize serves only when that is zero.
    uint64_t bsize = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    uint64_t blocks = sv.f_bavail;
    // The product is checked before multiplying, and a size too large to compute is reported as
    // 100000000 KB. Normally 1000000 free blocks of 4096 bytes give 4000000 KB.
    if (bsize && blocks > UINT64_MAX / bsize) return 100000000;
    uint64_t kb = bsize * blocks / 1024;
    if (kb > (uint64_t)INT64_MAX) return 100000000;
    return (int64_t)kb;
}
} // namespace pop

// Finds out how many files can be open at once by really opening that many in the work directory.
// It tries at least 256 and at most 4000, and returns the number reached.
int lib_test_files(int askedfor)
{
    log_debug("lib_test_files: Asked for = %d\n", askedfor);
    int target = askedfor < 256 ? 256 : askedfor;
    if (target > 4000) {
        log_error("%s setting of %d requires more than 4000 file handles - limiting to 4000\n",
                  ovc_name(C_MAX_SESSIONS), atoi(ini_get(C_MAX_SESSIONS)));
        target = 4000;
    }
    std::vector<int> fds;
    std::vector<std::string> names;
    for (int i = 0; i < target; i++) {
        std::string name = pop::file_work(("xtest" + std::to_string(i) + ".tmp").c_str());
        // A name left by an earlier run is removed, never opened through.
        int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = open(name.c_str(), flags, 0600);
        if (fd < 0 && errno == EEXIST && unlink(name.c_str()) == 0) fd = open(name.c_str(), flags, 0600);
        if (fd < 0) break;
        fds.push_back(fd);
        names.push_back(name);
    }
    // The files are closed only now, because they must all be open together for the count to show
    // the limit.
    for (size_t i = 0; i < fds.size(); i++) {
        close(fds[i]);
        unlink(names[i].c_str());
    }
    return (int)fds.size();
}

// Ten permission letters in the form of ls -l for a plain mode.
static void mode_letters(mode_t m, char *out)
{
    const char *rwx = "rwx";
    out[0] = '-';
    // The bit moves from owner read down to others execute, so 0640 gives "-rw-r-----". The
    // caller's buffer needs 11 bytes.
    for (int i = 0; i < 9; i++) out[1 + i] = (m & (0400 >> i)) ? rwx[i % 3] : '-';
    out[10] = 0;
}

int stat_to_log(const char *filename)
{
    struct stat st;
    int r = stat(filename, &st);
    if (r != 0) return r;
    char perm[11], tb[64];
    mode_letters(st.st_mode, perm);
    log_debug("file stats for '%s':", filename);
    log_debug("  uid:          %d", (int)st.st_uid);
    log_debug("  gid:          %d", (int)st.st_gid);
    log_debug("  permissions:  %s", perm);
    log_debug("  last access:  %s", ctime_r(&st.st_atime, tb) ? tb : "");
    log_debug("  last mod:     %s", ctime_r(&st.st_mtime, tb) ? tb : "");
    log_debug("  last change:  %s", ctime_r(&st.st_ctime, tb) ? tb : "");
    return 0;
}

// ---------------------------------------------------------------- translation

const char *my_lang_get(const char *phrase)
{
    // The next call overwrites this buffer, so a result must be used or copied before another
    // phrase is translated.
    static char bf[512];
    if (!phrase) return "";
    static const char *prefixes[] = {"-DEAD ", "-ERR ", "+OK "};
    // The status word stays in English because clients act on it. Only the text behind it is
    // looked up, so language files list phrases without "+OK " or "-ERR ".
    size_t keep = 0;
    for (const char *pre : prefixes)
        if (strncmp(phrase, pre, strlen(pre)) == 0) {
            keep = strlen(pre);
            break;
        }
    // The language is selected on each call because the setting can differ between the domains of
    // successive sessions.
    lang_read(ini_get(C_PELMO_LANG));
    std::string head(phrase, keep);
    ncpy(bf, head.c_str(), 511);
    ncat(bf, lang_get(phrase + keep), 511);
    return bf;
}

// ---------------------------------------------------------------- log handlers

void pop_lang_log(int level, const char *line)
{
    if (level == LANG_LOG_ERROR) log_error("%s", line);
    else if (level == LANG_LOG_INFO) log_info("%s", line);
    else log_debug("%s", line);
}

void pop_lock_log(const char *line) { log_error("%s", line); }
