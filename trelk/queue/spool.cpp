// Raw intake of the SMTP server: queues RFC 822 files whose envelope comes
// from their header (sender from Return-Path or From, recipients from To,
// Bcc or X-Rcpt-To) or from a caller that names the one recipient. Serves
// the housekeeping (files that outside programs drop into the spool
// directories, released by a date in the name or a ready marker, and
// "*.eml" files at once), the manager's "readraw" command and the message
// filters, which hand their reports over as a file with one recipient.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "ov_conf/ovc_keyenum.h"
#include "domains.h"
#include "fwd.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "mfilter.h"
#include "monitor.h"
#include "pending.h"
#include "queue.h"
#include "stats.h"
#include "xmsg.h"

namespace {

enum { SPOOL_MODNUM = 41, FIELD_MAX = 65536 };

// What became of one raw file.
enum RawResult {
    RAW_UNREADABLE, // the file could not be opened
    RAW_NOWORK,     // the work file could not be written
    RAW_NORCPT,     // the header named no recipient
    RAW_NULLDOM,    // every recipient is at the domain "null"
    RAW_FILEERR,    // the queue writer failed
    RAW_QUEUED
};

std::string bracketed(std::string a)
{
    if (a.empty() || a[0] != '<') a = "<" + a;
    if (a.back() != '>') a += ">";
    return a;
}

bool same_addr(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The address of one list element: the text in angle brackets, else the
// bare word holding '@' (comments and quoted names left out); "" for none.
std::string element_addr(const std::string &e)
{
    size_t lt = e.find('<');
    if (lt != std::string::npos) {
        size_t gt = e.find_first_of(">\r\n", lt);
        std::string a = e.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
        while (!a.empty() && isspace((unsigned char)a.back())) a.pop_back();
        return a.empty() ? "" : "<" + a + ">";
    }
    std::string word;
    for (size_t i = 0; i <= e.size(); i++) {
        char ch = i < e.size() ? e[i] : ' ';
        if (isspace((unsigned char)ch)) {
            if (word.find('@') != std::string::npos && word.find_first_of(":;\"") == std::string::npos)
                return "<" + word + ">";
            word.clear();
        } else {
            word += ch;
        }
    }
    return "";
}

// The addresses of a field value, split at commas outside quotes,
// comments and angle brackets.
std::vector<std::string> field_addrs(const std::string &v)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, angle = false;
    int comment = 0;
    auto flush = [&]() {
        std::string a = element_addr(cur);
        if (!a.empty()) out.push_back(a);
        cur.clear();
    };
    for (size_t i = 0; i < v.size(); i++) {
        char ch = v[i];
        if (quoted) {
            if (ch == '\\' && i + 1 < v.size()) ch = v[++i];
            else if (ch == '"') quoted = false;
            continue; // display names are no addresses
        }
        if (comment) {
            if (ch == '(') comment++;
            else if (ch == ')') comment--;
            continue;
        }
        if (ch == '"' && !angle) quoted = true;
        else if (ch == '(' && !angle) comment = 1;
        else if (ch == ',' && !angle) flush();
        else {
            if (ch == '<') angle = true;
            if (ch == '>') angle = false;
            cur += ch;
        }
    }
    flush();
    return out;
}

void free_list(fwddata *&list)
{
    while (list) {
        fwddata *n = list->next;
        delete list;
        list = n;
    }
}

// The envelope gathered from the header.
struct Envelope {
    std::string sender, msgid;
    bool retpath = false, gotto = false;
    std::string excluded;
    fwddata *rcpts = nullptr;
    int count = 0;
    Envelope() = default;
    Envelope(const Envelope &) = delete;
    Envelope &operator=(const Envelope &) = delete;
    ~Envelope() { free_list(rcpts); }
};

void add_rcpt(Envelope &env, const std::string &addr)
{
    fwddata *r = new fwddata{};
    r->path = addr;
    r->uinfo = "None";
    r->next = env.rcpts;
    env.rcpts = r;
    env.count++;
}

// The field name of a header line when it is name (case-insensitive, at
// the start of the line); its value in value.
bool field_is(const std::string &field, const char *name, std::string &value)
{
    size_t n = strlen(name);
    if (field.size() < n || strncasecmp(field.c_str(), name, n) != 0) return false;
    value = field.substr(n);
    return true;
}

std::string trimmed(std::string s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Takes the envelope parts of one unfolded header field.
void examine(Envelope &env, const std::string &field, bool xsendto)
{
    std::string v;
    if (field_is(field, "Return-Path:", v)) {
        if (env.retpath) return;
        std::vector<std::string> a = field_addrs(v);
        std::string t = trimmed(v);
        if (a.empty() && t == "<>") a.push_back("<>");
        if (a.empty()) return;
        env.sender = a[0];
        env.retpath = true;
    } else if (field_is(field, "From:", v)) {
        if (env.retpath) return;
        std::vector<std::string> a = field_addrs(v);
        if (!a.empty()) env.sender = a[0];
    } else if (field_is(field, "Message-ID:", v)) {
        if (env.msgid.empty()) env.msgid = trimmed(v);
    } else if (xsendto) {
        return;
    } else if (field_is(field, "To:", v) || field_is(field, "Bcc:", v)) {
        if (!env.gotto) {
            free_list(env.rcpts);
            env.count = 0;
            env.gotto = true;
        }
        for (const std::string &a : field_addrs(v))
            if (!same_addr(a, env.excluded)) add_rcpt(env, a);
    } else if (field_is(field, "X-Rcpt-To:", v)) {
        if (env.gotto || !env.excluded.empty()) return;
        for (const std::string &a : field_addrs(v)) {
            add_rcpt(env, a);
            env.excluded = a;
        }
    }
}

bool is_bcc(const std::string &line) { return strncasecmp(line.c_str(), "Bcc:", 4) == 0; }

// Reads the next piece of a line (with its end when it has one, at most
// QUE_LINEMAX characters) from f; false at the end of the file.
bool read_piece(FILE *f, std::string &piece)
{
    piece.clear();
    int ch;
    while (piece.size() < QUE_LINEMAX && (ch = getc(f)) != EOF) {
        piece += (char)ch;
        if (ch == '\n') break;
    }
    return !piece.empty();
}

// Copies the file to the work file, leaving out the header's Bcc fields,
// and gathers the envelope.
bool copy_raw(FILE *in, FILE *out, Envelope &env, bool xsendto)
{
    std::string piece, field;
    bool header = true, skipping = false, midline = false;
    while (read_piece(in, piece)) {
        bool starts = !midline;
        midline = piece.back() != '\n';
        if (header && !starts) {
            // The rest of a long line belongs to the line it continues.
            if (field.size() < FIELD_MAX) field += piece.substr(0, piece.find_first_of("\r\n"));
            if (skipping) continue;
        } else if (header) {
            bool cont = piece[0] == ' ' || piece[0] == '\t';
            if (!cont) {
                if (!field.empty()) examine(env, field, xsendto);
                field.clear();
            }
            if (piece[0] == '\r' || piece[0] == '\n') {
                header = false;
            } else if (cont) {
                if (field.size() < FIELD_MAX) field += trimmed(piece).insert(0, " ");
                if (skipping) continue;
            } else {
                field = piece.substr(0, piece.find_first_of("\r\n"));
                skipping = is_bcc(piece);
                if (skipping) continue;
            }
        }
        if (fwrite(piece.data(), 1, piece.size(), out) != piece.size()) return false;
    }
    if (header && !field.empty()) examine(env, field, xsendto);
    return !ferror(in);
}

const char *plural(const Envelope &env) { return env.count > 1 ? "(and others)" : ""; }

// What becomes of one raw file, told once it is over.
typedef void (*raw_done_fn)(void *arg, RawResult r);

// A raw file handed to the queue writer: what the log lines of its result
// name, and whom to tell.
struct RawJob {
    std::string where, sender, first, others;
    raw_done_fn done;
    void *arg;
};

// The queue writer is done with a raw file (n as que_add returns it).
void raw_queued(void *arg, int n)
{
    RawJob *j = (RawJob *)arg;
    RawResult r = RAW_QUEUED;
    if (n == -2) {
        XMSG(4, SPOOL_MODNUM, "** no valid recipients in %s", j->where.c_str());
        r = RAW_NULLDOM;
    } else if (n == -1) {
        XMSG(4, SPOOL_MODNUM, "** unable to insert message from %s to %s %s", j->sender.c_str(), j->first.c_str(),
             j->others.c_str());
        r = RAW_FILEERR;
    } else {
        XMSG(4, SPOOL_MODNUM, "** inserted message from %s to %s %s", j->sender.c_str(), j->first.c_str(),
             j->others.c_str());
        totgen += n;
        totque += n;
    }
    raw_done_fn done = j->done;
    void *done_arg = j->arg;
    delete j;
    done(done_arg, r);
}

// Opens a raw file for reading: a regular file, links not followed.
FILE *open_raw(const std::string &full)
{
    int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    FILE *in = fdopen(fd, "rb");
    if (!in) close(fd);
    return in;
}

// Copies the raw file in (closed here) into the work file, gathering the
// envelope; false when the work file could not be written (then removed).
bool write_work(FILE *in, const std::string &work, const std::string &full, Envelope &env, bool given)
{
    FILE *out = fopenmonitor(__FILE__, __LINE__, work.c_str(), "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    bool copied = copy_raw(in, out, env, given);
    fclose(in);
    // The queue writer syncs the copies it makes of the work file.
    bool closed = lib_fclose_checked(out) == 1;
    if (copied && closed) return true;
    XMSG(4, SPOOL_MODNUM, "*** Error *** Unable to write the work file %s for %s: %s", work.c_str(), full.c_str(),
         filemsg());
    dupremove(work.c_str(), __FILE__, __LINE__);
    return false;
}

// Hands the work file with the envelope to the queue writer and removes it.
void queue_work(const std::string &work, const std::string &full, const Envelope &env, raw_done_fn done, void *arg)
{
    // A message without a sender in its header is sent with the null sender.
    std::string sender = env.sender.empty() ? "<>" : env.sender;
    RawJob *j = new RawJob{full, sender, env.rcpts->path, plural(env), done, arg};
    que_add_async(work.c_str(), lib_domainname(), sender.c_str(), env.rcpts, 0, nullptr,
                  env.msgid.empty() ? nullptr : env.msgid.c_str(), raw_queued, j);
    // The queue files hold their own copy by now.
    dupremove(work.c_str(), __FILE__, __LINE__);
}

// Reads one raw file and queues it; done(arg, result) once it is over, at
// once when it fails before queueing. 1 when a recipient was found.
int read_raw(const char *path, const char *filename, const char *xsendto, raw_done_fn done, void *arg)
{
    std::string full = std::string(path ? path : "") + (filename ? filename : "");
    bool given = xsendto && *xsendto;
    FILE *in = open_raw(full);
    if (!in) {
        done(arg, RAW_UNREADABLE);
        return 0;
    }
    Envelope env;
    if (given) {
        env.excluded = bracketed(xsendto);
        add_rcpt(env, env.excluded);
    }
    const std::string work = file_tmp(NOTICE_CHAN);
    if (!write_work(in, work, full, env, given)) {
        done(arg, RAW_NOWORK);
        return 0;
    }
    if (!env.rcpts) {
        dupremove(work.c_str(), __FILE__, __LINE__);
        done(arg, RAW_NORCPT);
        return 0;
    }
    queue_work(work, full, env, done, arg);
    return 1;
}

// Intakes started together (one scan, one manager command): their count,
// and what follows once the last of them is over.
struct Group {
    int out = 1; // intakes under way, plus one while they are being started
    int count = 0;
    void (*end)(void *arg, int count) = nullptr;
    void *arg = nullptr;
};

// One intake of g is over (or all are started); the last one ends g.
void group_release(Group *g)
{
    if (--g->out > 0) return;
    void (*end)(void *, int) = g->end;
    void *arg = g->arg;
    int count = g->count;
    delete g;
    if (end) end(arg, count);
}

void group_item_over(void *arg, RawResult) { group_release((Group *)arg); }

// ---- Spool directories ---------------------------------------------------

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && strcasecmp(s.c_str() + s.size() - tail.size(), tail.c_str()) == 0;
}

// Regular files of dir whose names end in suffix (any name for ""),
// sorted; hidden names and files set aside are no candidates.
std::vector<std::string> candidates(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.empty() || n[0] == '.' || ends_with(n, ".bad")) continue;
        if (n.size() <= suffix.size() || !ends_with(n, suffix)) continue;
        names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool regular_file(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string with_slash(std::string d)
{
    if (!d.empty() && d.back() != '/') d += '/';
    return d;
}

// Renames from to to unless to exists (then false with EEXIST): a file
// waiting under a name is never replaced by another.
bool rename_noreplace(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a second link, then the first goes.
    if (link(from.c_str(), to.c_str()) != 0) return false;
    dupremove(from.c_str(), __FILE__, __LINE__);
    return true;
}

// The first of prefix+name, prefix+"1_"+name, ... that is not taken.
std::string unused_name(const std::string &prefix, const std::string &name)
{
    std::string to = prefix + name;
    struct stat st {};
    for (int i = 1; lstat(to.c_str(), &st) == 0 && i < 1000; i++) to = prefix + std::to_string(i) + "_" + name;
    return to;
}

// Where a taken file waits while it is read and queued: in the work
// directory, or in its own directory under a hidden name when the two are
// on different file systems. A claim still there (of an earlier run or in
// flight) is never replaced.
std::string claim(const std::string &dir, const std::string &name)
{
    std::string from = dir + name;
    std::string to = unused_name(smtp::file_work("spool_"), name);
    if (rename_noreplace(from, to)) return to;
    if (errno != EXDEV) return "";
    to = unused_name(dir + ".claim.", name);
    return rename_noreplace(from, to) ? to : "";
}

// Acts on the result of a claimed spool file; 1 when it was queued.
int settle(const std::string &dir, const std::string &name, const std::string &held, RawResult r)
{
    std::string back = dir + name;
    switch (r) {
    case RAW_QUEUED:
    case RAW_NULLDOM:
        dupremove(held.c_str(), __FILE__, __LINE__);
        return r == RAW_QUEUED ? 1 : 0;
    case RAW_NORCPT: {
        std::string aside = back + ".bad";
        if (rename_noreplace(held, aside))
            XMSG(4, SPOOL_MODNUM, "*** Warning *** No recipients in spool file %s, kept as %s", back.c_str(),
                 aside.c_str());
        else
            XMSG(4, SPOOL_MODNUM, "*** Error *** No recipients in spool file %s, left as %s: %s", back.c_str(),
                 held.c_str(), filemsg());
        return 0;
    }
    default:
        // Kept for the next scan under its own name; a file dropped there
        // meanwhile is not replaced, this one then stays claimed.
        if (!rename_noreplace(held, back))
            XMSG(4, SPOOL_MODNUM, "*** Error *** Spool file %s could not be put back from %s: %s", back.c_str(),
                 held.c_str(), filemsg());
        return 0;
    }
}

// A claimed spool file on its way into the queue: where it came from,
// where it waits, and its ready marker ("" for none), which goes once the
// file is gone from its place.
struct Take {
    std::string dir, name, held, marker;
    Group *g;
};

// The message of a claimed file is queued, or failed: the claim is settled.
void taken(void *arg, RawResult r)
{
    Take *t = (Take *)arg;
    t->g->count += settle(t->dir, t->name, t->held, r);
    if (!t->marker.empty() && !regular_file(t->dir + t->name)) dupremove(t->marker.c_str(), __FILE__, __LINE__);
    group_release(t->g);
    delete t;
}

// Reads one spool file through a claim for g; the claim is held until its
// message is durable, and a scan meanwhile does not see the file.
void take(const std::string &dir, const std::string &name, const std::string &marker, Group *g)
{
    if (!regular_file(dir + name)) return;
    std::string held = claim(dir, name);
    if (held.empty()) {
        XMSG(4, SPOOL_MODNUM, "*** Error *** Unable to take spool file %s%s: %s", dir.c_str(), name.c_str(),
             filemsg());
        return;
    }
    g->out++;
    read_raw("", held.c_str(), nullptr, taken, new Take{dir, name, held, marker, g});
}

// A spool directory that others may write to is not read.
bool dir_safe(const std::string &dir)
{
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_mode & S_IWOTH) {
        XMSG(4, SPOOL_MODNUM, "*** Warning *** Spool directory %s is writable by others, not read", dir.c_str());
        return false;
    }
    return true;
}

// The 1-based index of a three-letter name in list, 0 when none.
int name_index(const char *s, const char *const *list, int n)
{
    for (int i = 0; i < n; i++)
        if (strncasecmp(s, list[i], 3) == 0) return i + 1;
    return 0;
}

bool digits(const std::string &s, size_t at, size_t n, int &v)
{
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; i++) {
        if (!isdigit((unsigned char)s[i])) return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

// Local time as the numbers the template gives.
bool due(int year, int month, int day, int hour)
{
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    long have = (((long)(t.tm_year + 1900) * 100 + t.tm_mon + 1) * 100 + t.tm_mday) * 100 + t.tm_hour;
    long want = (((long)year * 100 + month) * 100 + day) * 100 + hour;
    return want <= have;
}

// The file name of a ready marker's message.
std::string marked_name(const std::string &marker, const std::string &suffix)
{
    size_t at = marker.size() - 4; // candidates end in ".rdy"
    return marker.substr(0, at) + suffix;
}

} // namespace

int que_spooltpl(const char *name, const char *tpl, int *year, int *month, int *day, int *hour)
{
    static const char *const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    static const char *const days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    std::string base = name ? name : "";
    size_t dot = base.rfind('.');
    if (dot == std::string::npos) return 0;
    base.erase(dot);
    std::string t = lib_lower(tpl ? tpl : "");
    bool tail = !t.empty() && t[0] == '*';
    if (tail) t.erase(0, 1);
    if (base.size() < t.size()) return 0;
    std::string s = tail ? base.substr(base.size() - t.size()) : base.substr(0, t.size());
    int y = -1, mo = -1, d = -1, h = -1;
    size_t i = 0, at = 0;
    while (i < t.size()) {
        char ch = t[i];
        size_t run = t.find_first_not_of(ch, i);
        run = (run == std::string::npos ? t.size() : run) - i;
        int v = 0;
        if (ch == 'y' && (run == 2 || run == 4) && digits(s, at, run, v)) y = run == 2 ? 2000 + v : v;
        else if (ch == 'm' && run == 2 && digits(s, at, 2, v)) mo = v;
        else if (ch == 'm' && run == 3 && (v = name_index(s.c_str() + at, months, 12)) > 0) mo = v;
        else if (ch == 'd' && run == 2 && digits(s, at, 2, v)) d = v;
        else if (ch == 'd' && run == 3 && (v = name_index(s.c_str() + at, days, 7)) > 0) d = v;
        else if (ch == 'h' && run == 2 && digits(s, at, 2, v)) h = v;
        else break;
        i += run;
        at += run;
    }
    if (y < 0 || mo < 0 || d < 0 || h < 0) return 0;
    *year = y, *month = mo, *day = d, *hour = h;
    return 1;
}

namespace {

// The real path of d with a trailing '/', "" when it does not resolve.
std::string real_dir(const char *d)
{
    char bf[PATH_MAX];
    if (!d || !*d || !realpath(d, bf)) return "";
    return with_slash(bf);
}

// 1 when the resolved path real lies under the work or a spool directory.
bool under_allowed(const std::string &real)
{
    std::string work = real_dir(smtp::file_work(""));
    if (!work.empty() && real.compare(0, work.size(), work) == 0) return true;
    for (int i = 0; i < ovc_n(M_SPOOLDIR); i++) {
        std::string s = real_dir(ovc_getn(M_SPOOLDIR, i));
        if (!s.empty() && real.compare(0, s.size(), s) == 0) return true;
    }
    return false;
}

// The manager may read only files under the work and spool directories.
bool readable_dir(const std::string &dir)
{
    std::string real = real_dir(dir.c_str());
    return !real.empty() && under_allowed(real);
}

// Takes in the due files of one spool directory for g.
void scan_dir(const char *dir0, Group *g)
{
    std::string dir = with_slash(dir0 ? dir0 : "");
    if (dir.empty() || !dir_safe(dir)) return;
    const char *tv = ovc_getn(M_SPOOLTPL, 0);
    std::string tpl = tv && *tv ? tv : "YYYYMMDDHH";
    const char *sv = ovc_getn(M_SPOOLSUFF, 0);
    std::string suffix = sv ? sv : ".msg";
    if (strcasecmp(suffix.c_str(), "$BLANK") == 0) suffix.clear();
    bool ready = ovc_true(M_SPOOLREADY);
    for (const std::string &c : candidates(dir, ready ? ".rdy" : suffix)) {
        std::string name = ready ? marked_name(c, suffix) : c;
        int y, mo, d, h;
        if (que_spooltpl(name.c_str(), tpl.c_str(), &y, &mo, &d, &h) && !due(y, mo, d, h)) continue;
        if (ready && !regular_file(dir + name)) continue;
        take(dir, name, ready ? dir + c : "", g);
    }
    for (const std::string &c : candidates(dir, ".eml")) take(dir, c, "", g);
}

void log_read_in(void *, int total)
{
    if (total > 0) XMSG(4, SPOOL_MODNUM, "** Read in %d files from the spool", total);
}

void nothing_more(void *, RawResult) {}

// Reads every file matching pattern into g; the number with a recipient.
int scan_in(const char *pattern, Group *g)
{
    if (!pattern || !*pattern) return 0;
    std::string p = pattern;
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "./" : p.substr(0, slash + 1);
    std::string wild = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!readable_dir(dir)) {
        XMSG(4, SPOOL_MODNUM, "*** Warning *** readraw refused for %s: not under the work or spool directories",
             dir.c_str());
        return 0;
    }
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && match_wild(wild.c_str(), e->d_name) && regular_file(dir + e->d_name))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    int count = 0;
    for (const std::string &n : names) {
        g->out++;
        count += read_raw(dir.c_str(), n.c_str(), nullptr, group_item_over, g);
    }
    return count;
}

} // namespace

int que_scanspooldir(const char *dir)
{
    Group *g = new Group;
    scan_dir(dir, g);
    int count = g->count;
    group_release(g);
    return count;
}

int que_scanspool()
{
    que_spooltime = time(nullptr);
    int n = ovc_n(M_SPOOLDIR);
    Group *g = new Group;
    g->end = log_read_in;
    for (int i = 0; i < n; i++) {
        const char *d = ovc_getn(M_SPOOLDIR, i);
        if (d && *d) scan_dir(d, g);
    }
    group_release(g);
    return n;
}

int que_readraw(const char *path, const char *filename, const char *xsendto)
{
    return read_raw(path, filename, xsendto, nothing_more, nullptr);
}

int trelk_send_file(const char *fname, const char *to) { return que_readraw("", fname, to); }

int que_manager_file(const char *path)
{
    if (!path || !*path) return 0;
    char bf[PATH_MAX];
    if (realpath(path, bf)) return under_allowed(bf) ? 1 : 0;
    if (errno != ENOENT) return 0;
    // A file that does not exist yet: where it would be.
    std::string p = path;
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "./" : p.substr(0, slash + 1);
    std::string real = real_dir(dir.c_str());
    return !real.empty() && under_allowed(real + p.substr(slash == std::string::npos ? 0 : slash + 1)) ? 1 : 0;
}

int que_scanin(const char *pattern, int raw)
{
    (void)raw;
    Group *g = new Group;
    int count = scan_in(pattern, g);
    group_release(g);
    return count;
}

void que_scanin_async(const char *pattern, int raw, void (*done)(void *arg, int n), void *arg)
{
    (void)raw;
    Group *g = new Group;
    g->count = scan_in(pattern, g);
    g->end = done;
    g->arg = arg;
    group_release(g);
}
