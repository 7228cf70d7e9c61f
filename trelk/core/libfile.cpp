// File helpers of the SMTP server: file status, logged removal, appending
// one file to another, descriptor counting, free space, unique maildir
// names, directory creation with the start-up directory check, and the
// directory iterator of the queue scans. Used by delivery, queue, sessions
// and start-up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "trelk/core/lib.h"
#include "monitor.h"
#include "orvane.h"

// Wraps POSIX file and directory calls so that failures come back as return values; the syncing
// and stream-closing helpers keep errno across their clean-up so the cause can still be logged.
// Start-up directory checks run through check_one into the recursive lib_checkdir, and a failed
// check lowers the combined result without stopping the others. The directory iterator keeps its
// state in file-level variables, so one scan can run at a time: dir_start records path and
// pattern, dir_next hands out names. lib_nextpiece keeps its state in the caller's lib_pieces
// instead.
enum { MOD_LIB = 7, DIR_MAX = 9990 };

// When set, replaces sys_hostname as the source of the host part in lib_maildirname.
const char *(*lib_hostname_hook)() = nullptr;

// Reads the current errno, so call it before anything else can change that value.
const char *filemsg() { return strerror(errno); }

// A null stream or failed fstat yields 2048, not an error value; the logger's size check would
// then count 2 KB.
int64_t file_length(FILE *f)
{
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) return 2048;
    return (int64_t)st.st_size;
}

int64_t file_mod(FILE *f)
{
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) return -1;
    return (int64_t)st.st_mtime;
}

// Syncing the directory itself makes newly created or renamed entries durable, which an fsync of
// the file alone does not promise.
int lib_syncdir(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    openmonitor(__FILE__, __LINE__, fd);
    int r = fsync(fd);
    int err = errno;
    closemonitor(__FILE__, __LINE__, fd);
    // Closing may overwrite errno, so the fsync result is restored for the caller.
    errno = err;
    return r == 0 ? 1 : 0;
}

// Tests by opening for reading: a file that exists but cannot be read counts as absent.
int lib_file_exists(const char *s)
{
    if (!s || !*s) return 0;
    FILE *f = fopen(s, "r");
    if (!f) return 0;
    fclose(f);
    return 1;
}

// Flushes, with sync also fsyncs, and closes a written stream.
static int fclose_checked(FILE *f, bool sync)
{
    if (!f) return 0;
    // The order matters: fflush hands stdio's buffer to the kernel before fsync, which could not
    // see it otherwise.
    bool ok = fflush(f) == 0 && !ferror(f) && (!sync || fsync(fileno(f)) == 0);
    int err = errno;
    if (fclosemonitor("lib", __LINE__, f) != 0) {
        // The first failure wins: the close error is reported just when flushing and syncing had
        // succeeded.
        if (ok) err = errno;
        ok = false;
    }
    errno = err;
    return ok ? 1 : 0;
}

int lib_fclose_synced(FILE *f) { return fclose_checked(f, true); }

int lib_fclose_checked(FILE *f) { return fclose_checked(f, false); }

// Appends delim (if not null) and then all of src to dst. On failure, bytes already appended stay
// in dst; src is kept in either case.
int lib_concat(const char *src, const char *dst, const char *delim)
{
    if (!src || !*src || !dst || !*dst) return 0;
    FILE *in = fopenmonitor("lib", __LINE__, src, "r");
    if (!in) {
        XMSG(4, MOD_LIB, "*** Error *** Cannot read %s to copy it to %s: %s", src, dst, filemsg());
        return 0;
    }
    FILE *out = fopenmonitor("lib", __LINE__, dst, "a");
    if (!out) {
        XMSG(4, MOD_LIB, "*** Error *** Cannot open %s to append %s: %s", dst, src, filemsg());
        fclosemonitor("lib", __LINE__, in);
        return 0;
    }
    bool ok = !delim || fputs(delim, out) >= 0;
    char bf[10201];
    size_t n;
    while (ok && (n = fread(bf, 1, sizeof bf - 1, in)) > 0) ok = fwrite(bf, 1, n, out) == n;
    // fread returns 0 both at end of file and on a read error, so ferror has to tell them apart.
    ok = ok && !ferror(in);
    int err = errno;
    fclosemonitor("lib", __LINE__, in);
    errno = err;
    if (!lib_fclose_synced(out)) ok = false; // the target may hold mail
    if (!ok) XMSG(4, MOD_LIB, "*** Error *** Cannot append %s to %s: %s", src, dst, filemsg());
    return ok ? 1 : 0;
}

// Name of a fixed-name scratch file inside work_path.
static std::string work_file(const char *name)
{
    // Joins without adding a separator, so work_path has to end in a slash.
    return std::string(ovc_get(M_WORK)) + name;
}

// Measures the free descriptors by holding up to 200 scratch files open at once. Any open failure
// ends the count, not just a full descriptor table. The longer message needs 31 bytes in bb,
// including the terminator.
void lib_countfiles(char *bb)
{
    std::vector<int> fds;
    char nm[32];
    for (int i = 0; i < 200; i++) {
        snprintf(nm, sizeof nm, "test%d.tmp", i);
        int fd = open(work_file(nm).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    for (size_t i = 0; i < fds.size(); i++) {
        close(fds[i]);
        snprintf(nm, sizeof nm, "test%d.tmp", (int)i);
        dupremove(work_file(nm).c_str(), "lib", __LINE__);
    }
    if (fds.size() == 200) sprintf(bb, "lots of file handles available");
    else sprintf(bb, "%d file handles available", (int)fds.size());
}

int64_t smtp::lib_freespace(const char *s)
{
    struct statvfs sv;
    if (statvfs(s, &sv) != 0) return -1;
    int64_t bsize = (int64_t)(sv.f_frsize ? sv.f_frsize : sv.f_bsize);
    // The result is in kilobytes: 4096-byte fragments with 1000 free give 8 * 1000 / 2 = 4000.
    return (bsize / 512) * (int64_t)sv.f_bfree / 2;
}

// Returns a static buffer that the next call overwrites. The name is checked against dir but no
// file is created.
const char *lib_maildirname(const char *dir)
{
    static int64_t prev = -1;
    static int seq = 0;
    static char name[512];
    int64_t t = lib_timesec();
    char suffix[24] = "";
    // Tells apart names made in the same second: process 42 gets "1000.42.host" and then
    // "1000.42.1.host". The counter is not reset when the second changes.
    if (t == prev) snprintf(suffix, sizeof suffix, ".%d", ++seq);
    prev = t;
    char host[256] = "localhost";
    if (lib_hostname_hook) ncpy(host, lib_hostname_hook(), 255);
    else if (std::string h = sys_hostname(); !h.empty()) ncpy(host, h.c_str(), 255);
    std::string d = dir ? dir : "";
    if (!d.empty() && d.back() != '/') d += '/';
    struct stat st;
    for (;;) {
        snprintf(name, sizeof name, "%lld.%d%s.%s", (long long)t, (int)getpid(), suffix, host);
        if (stat((d + name).c_str(), &st) != 0) break;
        // The name is taken, so an earlier second is tried; prev keeps the real clock value for
        // the next call.
        t--;
    }
    return name;
}

// Creates just the parts that are followed by a separator: "/a/b/c" makes "/a" and "/a/b", while
// "/a/b/c/" makes "c" too. Results of mkdir are ignored, since existing parts are normal.
void lib_mkpath(const char *s)
{
    std::string p = s ? s : "";
    for (size_t i = 2; i < p.size(); i++)
        if (p[i] == '/' || p[i] == '\\') mkdir(p.substr(0, i).c_str(), 0775);
}

// Creates missing parents first by calling itself on the path before the last slash. An empty
// path, or "/" alone once its slash is stripped, returns 0.
int lib_checkdir(const char *d, int mode, std::vector<std::string> *made)
{
    std::string p = d ? d : "";
    if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    if (p.empty()) return 0;
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && access(p.c_str(), W_OK) == 0) return 1;
        printf("*** Error *** Directory %s exists, cannot write to it\n", p.c_str());
        return 0;
    }
    size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (!lib_checkdir(p.substr(0, slash).c_str(), mode, made)) return 0;
        printf("** Creating directory %s\n", p.c_str());
    } else {
        printf("** Creating end directory %s (%s)\n", p.c_str(), d);
    }
    if (mkdir(p.c_str(), mode) != 0) return 0;
    // Records the parent that received the new entry, outermost first: creating "/a/b/c" below an
    // existing "/a" adds "/a" and then "/a/b".
    if (made) made->push_back(slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash));
    return 1;
}

// Checks one directory, logging err (filled with shown) when it fails.
static int check_one(const char *dir, int mode, const char *err, const char *shown)
{
    // An unset directory setting is no failure.
    if (!dir || !*dir) return 1;
    if (lib_checkdir(dir, mode)) return 1;
    // err serves as the format string, so it must hold exactly one %s, for shown.
    XMSG(4, MOD_LIB, err, shown);
    return 0;
}

// Field n (0-based) of a blank-separated value.
static std::string field(const char *v, int n)
{
    std::string s = v ? v : "";
    size_t pos = 0;
    for (int i = 0;; i++) {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) pos++;
        size_t e = pos;
        while (e < s.size() && s[e] != ' ' && s[e] != '\t') e++;
        // Runs of blanks count as one separator: field 2 of "x  y /m" is "/m". A field past the
        // end comes back empty, which check_one accepts.
        if (i == n) return s.substr(pos, e - pos);
        if (e >= s.size()) return "";
        pos = e;
    }
}

// Directories named by the repeated keys alt_drop_path and vdomain.
static int check_multi()
{
    int ok = 1;
    for (int i = 0;; i++) {
        const char *v = ovc_getn(M_ALTDROP, i);
        if (!v) break;
        // An empty alt_drop entry is skipped, whereas an empty vdomain entry ends the loop below.
        if (!*v) continue;
        std::string f = field(v, 2);
        ok &= check_one(f.c_str(), 0775, "*** Error *** Cannot access alt_drop directory %s", v);
    }
    if (ovc_getn(M_VDOMAIN, 0) && *ovc_getn(M_VDOMAIN, 0))
        XMSG(1, MOD_LIB, "** Creating vdomain directories");
    for (int i = 0;; i++) {
        const char *v = ovc_getn(M_VDOMAIN, i);
        if (!v || !*v) break;
        std::string f = field(v, 3);
        if (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
        ok &= check_one(f.c_str(), 0700, "*** Error *** Cannot access vdomain directory %s",
                        f.c_str());
    }
    return ok;
}

int lib_checkdirs()
{
    XMSG(1, MOD_LIB, "** Creating necessary directories");
    // Combined with &= so that every directory is tried and each failure logged, even after the
    // first.
    int ok = 1;
    const char *v = ovc_get(M_PATH);
    ok &= check_one(v, 0750, "*** Error *** Cannot access path directory %s", v);
    v = ovc_get(M_DROPDIR);
    // A path holding "~" at its start or "$user$" differs per user, so there is no single
    // directory to check here.
    if (v && v[0] != '~' && !strstr(v, "$user$"))
        ok &= check_one(v, 0775, "*** Error *** Cannot access drop_path directory %s", v);
    const char *work = ovc_get(M_WORK);
    ok &= check_one(work, 0750, "*** Error *** Cannot access work_path directory %s", work);
    v = ovc_get(M_ARCINDIR);
    ok &= check_one(v, 0750, "*** Error *** Cannot access archive_dir directory %s", v);
    v = ovc_get(M_ARCOUTDIR);
    ok &= check_one(v, 0750, "*** Error *** Cannot access archive_dir directory %s", v);
    if (ovc_true(M_HASHQ) && work && *work) {
        XMSG(1, MOD_LIB, "** Creating qfile hashing directories");
        char d[4200];
        for (int i = 0; i < 100; i++) {
            // With work_path "/w/" this gives "/w/00/" to "/w/99/".
            snprintf(d, sizeof d, "%s%02d/", work, i);
            ok &= check_one(d, 0750, "*** Error *** Cannot access hashed qfile directory %s", d);
        }
    }
    v = ovc_get(M_SNPATH);
    ok &= check_one(v, 0750, "*** Error *** Cannot access sentrel_path directory %s", v);
    ok &= check_multi();
    v = ovc_get(M_LOGPATH);
    ok &= check_one(v, 0750, "*** Error *** Cannot access log_path directory %s", v);
    XMSG(1, MOD_LIB, "** Finished creating necessary directories");
    return ok;
}

void close_on_exec_raw(int fd)
{
    if (fd == -1) return;
    int fl = fcntl(fd, F_GETFD);
    // Adds the flag to those already read, so other descriptor flags survive.
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

// file and line name the caller's position for the log. A null name counts as success.
int dupremove(const char *f, const char *file, int line)
{
    if (!f) return 0;
    int r = unlink(f);
    if (r != 0) return r; // errno kept for the caller
    XMSG(2, MOD_LIB, "** Removed file %s, from %s:%d", f, file, line);
    return 0;
}

// Directory iterator state: one snapshot of matching names.
static std::vector<std::string> dir_snap;
static size_t dir_pos = 0;
static std::string dir_path, dir_wild;
// A one-shot flag: the next dir_start consumes it.
static bool dir_now = false;     // take the snapshot in dir_start (after init)
static bool dir_refilled = false; // the current pass already took a new snapshot

// Takes a new snapshot of the recorded directory and pattern.
static void dir_snapshot()
{
    dir_snap.clear();
    dir_pos = 0;
    DIR *d = opendir(dir_path.c_str());
    if (!d) return;
    bool warned = false;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (!match_wild(dir_wild.c_str(), e->d_name)) continue;
        if (dir_snap.size() >= DIR_MAX) {
            if (!warned) XMSG(4, MOD_LIB, "*** Warning *** too many que files, could be serious");
            warned = true;
            // Names beyond DIR_MAX are left for a later snapshot; the warning appears once per
            // snapshot.
            continue;
        }
        dir_snap.push_back(e->d_name);
    }
    closedir(d);
}

void dir_start_init() { dir_now = true; }

// Without a preceding dir_start_init, names left over from the last snapshot are handed out first,
// and the new path and pattern take effect at the next refill.
void dir_start(const char *path, const char *wild)
{
    dir_path = path ? path : "";
    dir_wild = wild ? wild : "*";
    dir_refilled = false;
    if (dir_now) {
        dir_now = false;
        dir_snapshot();
    }
}

// The pointer refers into dir_snap and is valid until the next snapshot. When names run out, the
// directory is read once more before null is returned, so a file still present can come up again
// within one pass.
const char *dir_next()
{
    if (dir_pos < dir_snap.size()) return dir_snap[dir_pos++].c_str();
    if (!dir_refilled) {
        dir_refilled = true;
        dir_snapshot();
        if (dir_pos < dir_snap.size()) return dir_snap[dir_pos++].c_str();
    }
    // Cleared at the end of a pass, so a call after null reads the directory again.
    dir_refilled = false;
    return nullptr;
}

// Nothing to release: dir_snapshot closes its directory handle before returning.
void dir_close() {}

enum { PIECE_BLOCK = 65536 };

// Yields pieces that end after a line feed or at max bytes. With max 10, a 25-byte line comes as
// 10, 10 and 5 bytes. The piece points into r.buf or r.carry, so it is valid until the next call.
bool lib_nextpiece(lib_pieces &r, const char *&p, size_t &n)
{
    // A limit of 0 becomes 1, since a piece must take at least one byte to make progress.
    size_t max = r.max ? r.max : 1;
    r.carry.clear();
    for (;;) {
        if (r.pos == r.buf.size()) {
            r.buf.resize(PIECE_BLOCK);
            size_t got = r.f ? fread(&r.buf[0], 1, PIECE_BLOCK, r.f) : 0;
            r.buf.resize(got);
            r.pos = 0;
            if (got == 0) {
                if (r.f && ferror(r.f)) r.error = true;
                p = r.carry.data();
                n = r.carry.size();
                // A last line without line feed is still delivered; after a read error the partial
                // piece is refused and r.error is set.
                return n > 0 && !r.error;
            }
        }
        const char *at = r.buf.data() + r.pos;
        // Bytes already carried count against the limit: max 10 with 4 carried leaves 6 to take.
        size_t want = max - r.carry.size(), avail = std::min(r.buf.size() - r.pos, want);
        const char *nl = (const char *)memchr(at, '\n', avail);
        size_t take = nl ? (size_t)(nl - at) + 1 : avail;
        r.pos += take;
        if (r.carry.empty() && (nl || take == want)) { // whole within the block
            p = at;
            n = take;
            return true;
        }
        // The piece crosses a block border, and refilling buf would overwrite its first part, so
        // that part is copied: "ab" at the end of one block and "c\n" in the next become "abc\n".
        r.carry.append(at, take);
        if (nl || r.carry.size() == max) {
            p = r.carry.data();
            n = r.carry.size();
            return true;
        }
    }
}
