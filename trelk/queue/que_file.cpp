// Queue files: the set of queue-file numbers in use, the file names of a
// pair in the flat or hashed layout, the writer que_add that turns an
// accepted message into one or more pairs (message file and index file),
// the index reader of the outbound side, removal and dead letters. Every
// queue file is flushed and closed with checks, and the message counts as
// queued only once it is durable. The index text also travels with the
// message file as its extended attribute (que_idx_attr), so that the
// message file's one fsync makes message and envelope durable: the index
// is then written under a temporary name and renamed into place unsynced,
// and start-up maintenance rebuilds an index a crash left missing or cut
// from the attribute. Where the file system cannot hold the attribute,
// the index is fsync'd before its rename. The file work of a message
// queued from the event loop (creating its files, the copy, the indexes
// and their renames) runs as one task on the sync helper's threads; the
// loop takes the numbers, spares and texts before and logs what happened
// after, in the order the blocking writer logs it.
#include "queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvanev.h"
#include "ov_conf/ov_conf.h"
#include "fwd.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "monitor.h"
#include "orvane.h"
#include "stats.h"
#include "syncer.h"

int lastque = 0;

namespace {

std::bitset<QUE_MAXNUM + 1> qfile_bitmap; // bit n: number n in use
std::bitset<QUE_MAXNUM + 1> qfile_taken;  // bit n: a message being queued writes number n
int qfile_count = 0;

enum { QUE_IOBUF = 32768, PF_QUEADD = 19, PF_QUEREMOVE = 20 };

const char *const NULL_DOMAIN = "null>";
const char *const BITBUCKET_REPLY = "250 Message successfully delivered to bit-bucket";

// A queue file being written: its stream with a 32768-byte buffer, opened
// without the descriptor monitor (helper threads open it). The destructor
// only closes a stream the writer abandoned.
struct qout {
    std::string name;
    std::vector<char> buf;
    FILE *f = nullptr;
    qout() = default;
    qout(const qout &) = delete;
    qout &operator=(const qout &) = delete;
    ~qout()
    {
        if (f) fclose(f);
    }
};

// A spare file handed to the writer by the loop: its number, its name and
// whether the writer renamed it (or tried to).
struct spare_use {
    int k = -1;
    std::string name;
    bool used = false;
};

// One pair of the message being queued.
struct qpair {
    int num = 0;
    qout itm;
    qout idx; // written under file_qtmp(num)
    bool renamed = false;
    bool attached = false; // the index text is the message file's attribute
    int attach_err = 0;    // why it is not
    // Made by the loop before the file work: names, spares, recipient lines.
    std::string itm_at, tmp_at, place; // message file, temporary and final index
    std::string attr;                  // que_idx_attr(num)
    spare_use itm_spare, idx_spare;
    std::string fwd_text;
    std::vector<std::string> fwd_paths; // for the log, in order
};

// Emptied queue files of removed pairs, kept under spare names
// ("w_q%d.spare" in the work directory) and renamed into place for new
// ones, so that queueing a message creates and deletes no inode (the
// costliest part of a file system's work here, worst right after many
// deletions). A spare is renamed away before it is emptied, so a pair
// goes at once as with an unlink; a start removes the spares left over.
enum { SPARES_MAX = 256, SPARE_NUMS = 1 << 20 };
std::vector<int> spares; // numbers of the spare files there are
int spare_top = 0;       // numbers handed out so far

std::string spare_name(int k)
{
    std::string w = ovc_get(M_WORK);
    return w + "w_q" + std::to_string(k) + ".spare";
}

// Takes a spare for one file of a new pair (none when there is none left).
spare_use spare_take()
{
    spare_use u;
    if (spares.empty()) return u;
    u.k = spares.back();
    spares.pop_back();
    u.name = spare_name(u.k);
    return u;
}

// Gives back a spare the writer did not come to.
void spare_return(const spare_use &u)
{
    if (u.k >= 0 && !u.used) spares.push_back(u.k);
}

int spares_emptying = 0; // spares whose emptying runs on the sync helper

// A spare's emptying is over: it is kept, or (not emptied) removed.
void spare_emptied(void *arg, int err)
{
    int k = (int)(intptr_t)arg;
    spares_emptying--;
    if (err == 0) spares.push_back(k);
    else unlink(spare_name(k).c_str());
}

// A spare being emptied: its descriptor, its spare number and the index
// attribute a message file carries (empty for an index file).
struct SpareEmpty {
    int fd;
    int k;
    std::string attr;
};

// Removes the spare's index attribute, frees its blocks and closes it (on
// a helper thread); 0 or the errno of the emptying.
int spare_empty(void *warg)
{
    SpareEmpty *e = (SpareEmpty *)warg;
    if (!e->attr.empty()) fremovexattr(e->fd, e->attr.c_str());
    int err = ftruncate(e->fd, 0) == 0 ? 0 : errno;
    close(e->fd);
    return err;
}

void spare_empty_done(void *arg, int err)
{
    SpareEmpty *e = (SpareEmpty *)arg;
    int k = e->k;
    delete e;
    spare_emptied((void *)(intptr_t)k, err);
}

// Removes a queue file by setting it aside, emptied (and a message file
// attr_num without its index attribute), as a spare; false (errno set)
// when it could not be renamed (the caller then unlinks it).
bool spare_put(const char *name, int attr_num)
{
    if (spares.size() + (size_t)spares_emptying >= SPARES_MAX) {
        errno = ENOSPC;
        return false;
    }
    int k = spare_top;
    spare_top = (spare_top + 1) % SPARE_NUMS; // far more numbers than spares kept
    std::string to = spare_name(k);
    if (rename(name, to.c_str()) != 0) return false;
    int fd = open(to.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlink(to.c_str());
        return true;
    }
    // Freeing the blocks runs off the loop; the spare is taken once it is back.
    spares_emptying++;
    SpareEmpty *e = new SpareEmpty{fd, k, attr_num > 0 ? que_idx_attr(attr_num) : std::string()};
    syncer_run(spare_empty, e, spare_empty_done, e);
    return true;
}

// Opens name for writing into w, putting the spare sp in its place first
// (the open then finds it; without one it creates the file); 0 on failure
// (errno set).
int qout_open(qout &w, const std::string &name, spare_use &sp)
{
    w.name = name;
    if (sp.k >= 0) {
        sp.used = true;
        rename(sp.name.c_str(), name.c_str());
    }
    w.f = fopen_nofollow(name.c_str(), "w", PERM_WORK);
    if (!w.f) return 0;
    if (w.buf.empty()) w.buf.assign(QUE_IOBUF, 0);
    setvbuf(w.f, w.buf.data(), _IOFBF, w.buf.size());
    return 1;
}

// Flushes, syncs and closes w; 1 only when every step succeeded.
int qout_close(qout &w)
{
    if (!w.f) return 0;
    bool ok = fflush(w.f) == 0 && !ferror(w.f);
    if (ok && fsync(fileno(w.f)) != 0) ok = false;
    if (fclose(w.f) != 0) ok = false;
    w.f = nullptr;
    return ok ? 1 : 0;
}

// Flushes w without syncing it; 1 on success.
int qout_flush(qout &w)
{
    return w.f && fflush(w.f) == 0 && !ferror(w.f) ? 1 : 0;
}

// Closes w after its sync; 1 when the close succeeded.
int qout_end(qout &w)
{
    if (!w.f) return 0;
    int r = fclose(w.f);
    w.f = nullptr;
    return r == 0 ? 1 : 0;
}

// Writes text to w; 1 when the stream took all of it.
int qout_put(qout &w, const char *text, size_t len)
{
    return w.f && fwrite(text, 1, len, w.f) == len ? 1 : 0;
}

// The directory part of a file name ("." when it has none).
std::string dir_of(const std::string &name)
{
    size_t p = name.rfind('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? "/" : name.substr(0, p);
}

// Removes every file of the pairs of a failed message; no number is in the set.
void drop_pairs(std::vector<qpair> &pairs)
{
    for (qpair &p : pairs) {
        if (p.itm.f) fclose(p.itm.f);
        if (p.idx.f) fclose(p.idx.f);
        p.itm.f = p.idx.f = nullptr;
        if (!p.itm.name.empty()) unlink(p.itm.name.c_str());
        if (!p.idx.name.empty()) unlink(p.idx.name.c_str());
        if (p.renamed) unlink(p.place.c_str());
        if (p.num > 0) qfile_taken.reset(p.num);
    }
}

// 1 when the path's domain (the text after its first '@') is exactly "null".
int is_null_path(const std::string &path)
{
    size_t at = path.find('@');
    return at != std::string::npos && path.compare(at + 1, std::string::npos, NULL_DOMAIN) == 0;
}

// 1 when some recipient is not at the domain "null" (a path with an '@'
// followed by anything else).
int has_real_recipient(const fwddata *fwds)
{
    for (const fwddata *f = fwds; f; f = f->next) {
        size_t at = f->path.find('@');
        if (at != std::string::npos && !is_null_path(f->path)) return 1;
    }
    return 0;
}

// qfile_split, clamped to 5 .. 10000.
int split_size()
{
    int s = atoi(ovc_get(M_QSPLIT));
    if (s > 10000) s = 10000;
    if (s < 5) s = 5;
    return s;
}

// 1 when the piece is a header line naming the Message-ID field.
int is_msgid_line(const char *piece)
{
    return strncasecmp(piece, "Message-ID: ", 12) == 0;
}

// Copies the work file into every message file, adding a Message-ID line
// with newid at the end of a header without one (id_used then set). 1 on
// success, 0 on a read or write error.
int copy_message(FILE *in, std::vector<qpair> &pairs, const std::string &newid, bool &id_used)
{
    lib_pieces r;
    r.f = in;
    r.max = QUE_LINEMAX;
    bool header = true;
    const char *piece;
    size_t len;
    while (lib_nextpiece(r, piece, len)) {
        if (header && len >= 12 && is_msgid_line(piece)) header = false;
        if (header && len == 1 && piece[0] == '\n') {
            header = false;
            id_used = true;
            std::string line = "Message-ID: <" + newid + ">\n\n";
            for (qpair &p : pairs)
                if (!qout_put(p.itm, line.data(), line.size())) return 0;
            continue;
        }
        for (qpair &p : pairs)
            if (!qout_put(p.itm, piece, len)) return 0;
    }
    return r.error ? 0 : 1;
}

// Appends formatted text to out.
void str_printf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void str_printf(std::string &out, const char *format, ...)
{
    char bf[QUE_LINEMAX + 1];
    va_list ap;
    va_start(ap, format);
    int r = vsnprintf(bf, sizeof bf, format, ap);
    va_end(ap);
    if (r < 0) return;
    if ((size_t)r < sizeof bf) {
        out.append(bf, (size_t)r);
        return;
    }
    std::vector<char> big((size_t)r + 1);
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    out.append(big.data(), (size_t)r);
}

// The header lines of one index.
void idx_header(std::string &out, int itmsize, const char *msgid, const char *domain, int now, const char *revpath,
                int flags, const char *envid)
{
    str_printf(out, hideself ? "comment: SMTP v%s que entry\n" : "comment: TRELK v%s que entry\n", ORVANE_VERSION);
    str_printf(out, "format: 1.0\narchive: 0\nitmsize: %d\nmsgid: %s\n", itmsize, msgid);
    str_printf(out, "domain: %s\nlastdate: %d\n", domain ? domain : "", now);
    str_printf(out, "lasttime: %s\narrived: %d\n", log_date(), now);
    str_printf(out, "revpath: %s\nflags: %d\n", revpath ? revpath : "<>", flags);
    str_printf(out, "envid: %s\n", envid && *envid ? envid : "?");
}

// One recipient line; a recipient at the domain "null" is recorded (here
// and in the caller's record) as delivered.
void idx_fwd_line(std::string &out, fwddata *f, int now)
{
    if (is_null_path(f->path)) {
        f->rty = 1;
        f->time = now;
        f->uinfo = BITBUCKET_REPLY;
    }
    str_printf(out, "fwd: %s %d %d %s %d %s\n", f->path.c_str(), f->rty, f->time,
               f->orcpt.empty() ? "?" : f->orcpt.c_str(), f->flags, f->uinfo.empty() ? "(null)" : f->uinfo.c_str());
}

// Logs the failed write of pair p and removes every pair; result -1.
int fail_write(std::vector<qpair> &pairs, const qpair &p)
{
    XMSG(4, QUEUE_MODNUM, "*** Error *** Cannot write to que entry %s", p.itm.name.c_str());
    drop_pairs(pairs);
    return -1;
}

// Takes a free number for every pair; 1 on success, else the error is
// logged and no number is taken.
int take_numbers(std::vector<qpair> &pairs)
{
    for (size_t i = 0; i < pairs.size(); i++) {
        int num = que_next_free(0);
        for (size_t j = 0; j < i && num <= QUE_MAXNUM; j++)
            if (pairs[j].num == num) num = QUE_MAXNUM + 1; // wrapped onto a number of this message
        if (num > QUE_MAXNUM) {
            XMSG(4, QUEUE_MODNUM, "*** Error *** No free qfile number, all %d in use", QUE_MAXNUM);
            drop_pairs(pairs);
            return 0;
        }
        pairs[i].num = num;
        qfile_taken.set(num);
    }
    return 1;
}

// Hands the index text of pair p to its message file as an attribute, so
// that the message file's one sync makes the envelope durable too; false
// (errno set) where the file system cannot hold it. Then the pair goes the
// old way, and a stale attribute of the number (a reused file) is removed.
bool attach_index(qpair &p, const std::string &text)
{
    int fd = fileno(p.itm.f);
    if (fsetxattr(fd, p.attr.c_str(), text.data(), text.size(), 0) == 0) return true;
    int err = errno;
    fremovexattr(fd, p.attr.c_str());
    errno = err;
    return false;
}

// Notes once per start that the queue's file system has no user attributes.
void note_no_attrs(int err)
{
    static bool noted = false;
    if ((err != ENOTSUP && err != EOPNOTSUPP) || noted) return;
    noted = true;
    XMSG(4, QUEUE_MODNUM, "*** Warning *** No extended attributes in the queue directory (%s): index files are synced on their own",
         strerror(err));
}

// Renames the synced index files into place; -1 on failure (pairs removed).
int rename_indexes(std::vector<qpair> &pairs)
{
    for (qpair &p : pairs) {
        if (rename(p.idx.name.c_str(), p.place.c_str()) != 0) return fail_write(pairs, p);
        p.renamed = true;
    }
    return 0;
}

// The directories of the pairs' indexes, each once.
std::vector<std::string> index_dirs(const std::vector<qpair> &pairs)
{
    std::vector<std::string> dirs;
    for (const qpair &p : pairs) {
        std::string d = dir_of(p.place);
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    }
    return dirs;
}

// File name of n in the current layout with the given suffix.
const char *qname(char *bf, int n, const char *suffix)
{
    const char *work = ovc_get(M_WORK);
    if (ovc_true(M_HASHQ))
        snprintf(bf, QUE_NAMEMAX, "%s%02d%cq_%d.%s", work, n % 100, '/', n, suffix);
    else
        snprintf(bf, QUE_NAMEMAX, "%sq_%d.%s", work, n, suffix);
    return bf;
}

// Logs a failed deletion of the idx or itm file of n (kind "idx"/"itm").
void log_unlink_error(int n, const char *kind, int err)
{
    if (err == ENOENT)
        XMSG(1, QUEUE_MODNUM, "*** Warning *** Cannot find %s file %d to delete", kind, n);
    else if (err == EACCES || err == EPERM)
        XMSG(1, QUEUE_MODNUM, "*** Warning *** Do not have permission to delete %s file %d", kind, n);
    else
        XMSG(1, QUEUE_MODNUM, "*** Warning *** Couldn't delete %s file %d: %s", kind, n, strerror(err));
}

// Parses the value of a "fwd:" line into a new record; null when a part is missing.
fwddata *parse_fwd(const char *v)
{
    const char *gt = strchr(v, '>');
    if (!gt || gt[1] != ' ') return nullptr;
    std::string path(v, gt + 1);
    const char *p = gt + 2;
    std::string tok[4];
    for (std::string &t : tok) {
        const char *b = strchr(p, ' ');
        if (!b) return nullptr;
        t.assign(p, b);
        p = b + 1;
    }
    fwddata *f = new fwddata{};
    f->path = path;
    f->rty = atoi(tok[0].c_str());
    f->time = atoi(tok[1].c_str());
    if (tok[2] != "?") f->orcpt = tok[2];
    f->flags = atoi(tok[3].c_str());
    f->uinfo.assign(p, strnlen(p, QUE_REPLYMAX));
    return f;
}

} // namespace

// ---- The number set ----

int que_query(int n)
{
    if (n < 1 || n > QUE_MAXNUM) return 0;
    return qfile_bitmap.test(n) ? 1 : 0;
}

void que_remember(int n)
{
    if (n < 1 || n > QUE_MAXNUM) return;
    if (qfile_bitmap.test(n)) {
        XMSG(4, QUEUE_MODNUM, "*** Warning *** Storing existing qfile number %d", n);
        return;
    }
    qfile_bitmap.set(n);
    qfile_count++;
}

void que_forget(int n)
{
    if (!que_query(n)) {
        XMSG(4, QUEUE_MODNUM, "*** Warning *** Erasing non-existing qfile number %d", n);
        return;
    }
    qfile_bitmap.reset(n);
    qfile_count--;
}

int que_filecount()
{
    return qfile_count;
}

void que_clearset()
{
    qfile_bitmap.reset();
    qfile_count = 0;
    lastque = 0;
}

// Next number after lastque that is free, passing over skip free ones;
// QUE_MAXNUM + 1 when every number is in use.
int que_next_free(int skip)
{
    int n = lastque;
    for (int tries = 0; tries < QUE_MAXNUM; tries++) {
        n = n >= QUE_MAXNUM ? 1 : n + 1;
        if (que_query(n) || qfile_taken.test(n)) continue;
        if (skip-- > 0) continue;
        lastque = n;
        return n;
    }
    return QUE_MAXNUM + 1;
}

// ---- File names ----

const char *file_qitm(int n)
{
    static char bf[QUE_NAMEMAX];
    return qname(bf, n, "itm");
}

const char *file_qidx(int n)
{
    static char bf[QUE_NAMEMAX];
    return qname(bf, n, "idx");
}

const char *file_qtmp(int n)
{
    static char bf[QUE_NAMEMAX];
    snprintf(bf, sizeof bf, "%sm_q%d.idx", ovc_get(M_WORK), n);
    return bf;
}

// ---- The writer ----

int que_add(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int copy, int flags,
            const char *envid, const char *msgid)
{
    smtp::pf_start(PF_QUEADD);
    int r = que_add_real(tmpfile, domain, revpath, fwds, copy, flags, envid, msgid);
    smtp::pf_end(PF_QUEADD);
    return r;
}

namespace {

// How far the file work of a message came.
enum {
    W_OPEN_ITM,  // a message file could not be created
    W_WRITE_ITM, // the copy into the message files failed
    W_OPEN_IDX,  // an index could not be created
    W_WRITE_IDX, // an index could not be written
    W_PLACE,     // an index could not be closed or renamed into place
    W_WRITTEN,   // written and flushed; the indexes wait under their temporary names
    W_PLACED,    // written, each index its message file's attribute and in place
};

// A message being queued: its pairs, and what the file work needs and
// leaves behind.
struct QueWrite {
    std::vector<qpair> pairs;
    int retry = 0;
    FILE *in = nullptr; // the work file, opened by the loop
    std::vector<char> inbuf;
    std::string newid;       // the id for a header without one
    bool id_used = false;    // the copy added it
    std::string head, head_unknown; // the index header with that id, and without
    int stage = W_OPEN_ITM;
    size_t at = 0; // the pair it stopped at
    int err = 0;   // the errno it stopped with
    QueWrite() = default;
    QueWrite(const QueWrite &) = delete;
    QueWrite &operator=(const QueWrite &) = delete;
    ~QueWrite()
    {
        if (in) fclose(in);
    }
};

// The recipient lines of every pair, s to a pair.
void fwd_texts(std::vector<qpair> &pairs, fwddata *fwds, int s, int now)
{
    fwddata *f = fwds;
    for (qpair &p : pairs)
        for (int k = 0; k < s && f; k++, f = f->next) {
            p.fwd_paths.push_back(f->path);
            idx_fwd_line(p.fwd_text, f, now);
        }
}

// The loop's part before the file work: opens the work file, takes the
// numbers and spares, makes the names, the message id and the index texts;
// 0, -1 on failure (logged, nothing taken) or -2 when every recipient is
// at the domain "null".
int que_prepare(QueWrite &w, const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int flags,
                const char *envid, const char *msgid)
{
    w.retry = que_retry_secs(); // for the immediate load of the new pairs
    int n = 0;
    for (const fwddata *f = fwds; f; f = f->next) n++;
    int s = split_size();
    int npairs = n / s + (n % s ? 1 : 0);
    if (npairs < 1) npairs = 1;
    if (!has_real_recipient(fwds)) {
        XMSG(1, QUEUE_MODNUM, "** All recipients to domain 'null'. Bit-bucketed message");
        return -2;
    }
    w.in = tmpfile ? fopen_nofollow(tmpfile, "r", PERM_WORK) : nullptr;
    if (!w.in) {
        XMSG(4, QUEUE_MODNUM, "*** Error *** Error opening tmpfile %s: %s", tmpfile ? tmpfile : "(null)", filemsg());
        return -1;
    }
    w.inbuf.assign(QUE_IOBUF, 0);
    setvbuf(w.in, w.inbuf.data(), _IOFBF, w.inbuf.size());
    int itmsize = (int)file_length(w.in);
    if (npairs > 1)
        XMSG(1, QUEUE_MODNUM, "** Splitting message with %d recipients into %d parts with %d each", n, npairs, s);
    w.pairs = std::vector<qpair>(npairs);
    if (!take_numbers(w.pairs)) return -1;
    for (qpair &p : w.pairs) {
        p.itm_at = file_qitm(p.num);
        p.tmp_at = file_qtmp(p.num);
        p.place = file_qidx(p.num);
        p.attr = que_idx_attr(p.num);
        p.itm_spare = spare_take();
        p.idx_spare = spare_take();
        // The buffers come from the loop's heap, which also frees them:
        // freed by the loop into a helper thread's heap, they would make
        // it hand the pages back to the system each time.
        p.itm.buf.assign(QUE_IOBUF, 0);
        p.idx.buf.assign(QUE_IOBUF, 0);
    }
    char id[MSGID_BUF];
    get_msgid(id);
    w.newid = id;
    int now = (int)lib_timesec();
    idx_header(w.head, itmsize, msgid && *msgid ? msgid : id, domain, now, revpath, flags, envid);
    idx_header(w.head_unknown, itmsize, msgid && *msgid ? msgid : "(unknown)", domain, now, revpath, flags, envid);
    fwd_texts(w.pairs, fwds, s, now);
    return 0;
}

// Notes where the file work stopped; false.
bool stopped(QueWrite &w, int stage, size_t at)
{
    w.err = errno;
    w.stage = stage;
    w.at = at;
    return false;
}

// The file work proper (see que_files); false where it stopped.
bool write_files(QueWrite &w)
{
    std::vector<qpair> &pairs = w.pairs;
    for (size_t i = 0; i < pairs.size(); i++)
        if (!qout_open(pairs[i].itm, pairs[i].itm_at, pairs[i].itm_spare)) return stopped(w, W_OPEN_ITM, i);
    int copied = copy_message(w.in, pairs, w.newid, w.id_used);
    fclose(w.in);
    w.in = nullptr;
    if (!copied) return stopped(w, W_WRITE_ITM, 0);
    for (size_t i = 0; i < pairs.size(); i++)
        if (!qout_flush(pairs[i].itm)) return stopped(w, W_WRITE_ITM, i);
    for (size_t i = 0; i < pairs.size(); i++)
        if (!qout_open(pairs[i].idx, pairs[i].tmp_at, pairs[i].idx_spare)) return stopped(w, W_OPEN_IDX, i);
    bool all = true;
    for (size_t i = 0; i < pairs.size(); i++) {
        qpair &p = pairs[i];
        std::string text = (w.id_used ? w.head : w.head_unknown) + p.fwd_text;
        if (!qout_put(p.idx, text.data(), text.size()) || !qout_flush(p.idx)) return stopped(w, W_WRITE_IDX, i);
        p.attached = attach_index(p, text);
        if (!p.attached) {
            p.attach_err = errno;
            all = false;
        }
    }
    w.stage = W_WRITTEN;
    if (!all) return true;
    // One sync of each message file will make its pair durable: the
    // indexes go into place unsynced.
    for (size_t i = 0; i < pairs.size(); i++)
        if (!qout_end(pairs[i].idx)) return stopped(w, W_PLACE, i);
    for (size_t i = 0; i < pairs.size(); i++) {
        if (rename(pairs[i].idx.name.c_str(), pairs[i].place.c_str()) != 0) return stopped(w, W_PLACE, i);
        pairs[i].renamed = true;
    }
    w.stage = W_PLACED;
    return true;
}

// The file work of a message, run on a helper thread (or by the blocking
// writer itself): creates the message files, copies the work file into
// them, writes the indexes under their temporary names, each also as its
// message file's attribute, and when every pair holds it renames them into
// place. Touches only w; que_written logs what happened. Always 0.
int que_files(void *warg)
{
    write_files(*(QueWrite *)warg);
    return 0;
}

// Logs the forwarding lines of pair p.
void log_forwards(const qpair &p)
{
    for (const std::string &path : p.fwd_paths)
        XMSG(1, QUEUE_MODNUM, "** Forwarding to %s in qfile %d", path.c_str(), p.num);
}

// The loop's part after the file work: gives back the spares it did not
// use and logs what happened, in the order the work went; 0, or -1 where
// it failed (pairs removed).
int que_written(QueWrite &w)
{
    std::vector<qpair> &pairs = w.pairs;
    for (qpair &p : pairs) {
        spare_return(p.itm_spare);
        spare_return(p.idx_spare);
    }
    errno = w.err;
    if (w.stage == W_OPEN_ITM) {
        std::string name = pairs[w.at].itm.name, err = filemsg();
        pairs[w.at].itm.name.clear(); // nothing of ours to remove under that name
        drop_pairs(pairs);
        XMSG(4, QUEUE_MODNUM, "*** Error *** Error opening q file %s: %s", name.c_str(), err.c_str());
        return -1;
    }
    if (w.stage == W_WRITE_ITM) return fail_write(pairs, pairs[w.at]);
    stats_add(5, 0, (int)pairs.size());
    if (w.stage == W_OPEN_IDX) {
        pairs[w.at].idx.name.clear();
        XMSG(4, QUEUE_MODNUM, "*** Error *** Error creating %s", pairs[w.at].place.c_str());
        drop_pairs(pairs);
        return -1;
    }
    for (size_t i = 0; i < pairs.size(); i++) {
        log_forwards(pairs[i]);
        if (w.stage == W_WRITE_IDX && w.at == i) return fail_write(pairs, pairs[i]);
        if (!pairs[i].attached) note_no_attrs(pairs[i].attach_err);
    }
    if (w.stage == W_PLACE) return fail_write(pairs, pairs[w.at]);
    return 0;
}

// The pairs are on disk: their numbers are in use even when an index
// cannot be read back now, so that no later message reuses them. The
// number of pairs.
int que_commit(QueWrite &w)
{
    for (qpair &p : w.pairs) {
        if (que_readin(p.num, w.retry + 300, nullptr) > 0) que_fresh = 1;
        que_remember(p.num);
        qfile_taken.reset(p.num);
    }
    return (int)w.pairs.size();
}

// Closes the files of every pair still open (after their syncs); -1 on
// failure (pairs removed).
int close_pairs(QueWrite &w)
{
    for (qpair &p : w.pairs)
        if ((p.itm.f && !qout_end(p.itm)) || (p.idx.f && !qout_end(p.idx))) return fail_write(w.pairs, p);
    return 0;
}

// A message queued from the event loop.
struct QueJob {
    QueWrite w;
    int out = 0;       // syncs handed out (plus one while handing them out)
    int err = 0;       // the first failed sync
    size_t failed = 0; // the pair it belonged to
    que_done_fn done = nullptr;
    void *arg = nullptr;
};

// One sync of a job and the pair it is for.
struct QueSync {
    QueJob *j;
    size_t pair;
};

void job_last_synced(void *arg, int err);

// Counts one finished sync of a job; true when it was the last one.
bool job_count(QueSync *q, int err)
{
    QueJob *j = q->j;
    if (err != 0 && j->err == 0) {
        j->err = err;
        j->failed = q->pair;
    }
    delete q;
    return --j->out == 0;
}

// Reports a job's result and frees it.
void job_end(QueJob *j, int n)
{
    que_done_fn done = j->done;
    void *arg = j->arg;
    delete j;
    done(arg, n);
}

// Hands one descriptor of pair k to the sync helper.
void job_submit(QueJob *j, int fd, size_t k, syncer_done_fn fn)
{
    j->out++;
    syncer_submit(fd, false, fn, new QueSync{j, k});
}

// Asks for the syncs of the directories the indexes went into; the
// message is queued once they (and the syncs handed out before) are over.
// One directory sync covers the renames and creations of every message
// made before it starts.
void job_sync_dirs(QueJob *j)
{
    for (const std::string &d : index_dirs(j->w.pairs)) {
        j->out++;
        syncer_dirsync(d, job_last_synced, new QueSync{j, 0});
    }
    job_last_synced(new QueSync{j, 0}, 0);
}

// Without attributes: the message files and indexes are on disk, the
// indexes go into place and their directories are synced.
void job_files_synced(void *arg, int err)
{
    QueSync *q = (QueSync *)arg;
    QueJob *j = q->j;
    if (!job_count(q, err)) return;
    if (j->err != 0) {
        errno = j->err;
        job_end(j, fail_write(j->w.pairs, j->w.pairs[j->failed]));
        return;
    }
    if (close_pairs(j->w) != 0 || rename_indexes(j->w.pairs) != 0) {
        job_end(j, -1);
        return;
    }
    j->out = 1;
    job_sync_dirs(j);
}

// The last syncs are over (the directories, and with attributes the
// message files beside them): the message is queued.
void job_last_synced(void *arg, int err)
{
    QueSync *q = (QueSync *)arg;
    QueJob *j = q->j;
    if (!job_count(q, err)) return;
    if (j->err != 0) {
        errno = j->err;
        job_end(j, fail_write(j->w.pairs, j->w.pairs[j->failed]));
        return;
    }
    if (close_pairs(j->w) != 0) {
        job_end(j, -1);
        return;
    }
    int n = que_commit(j->w);
    job_end(j, n);
}

// The file work of a job is over: its failure is logged and reported;
// else the syncs are handed out, with attributes the message files' beside
// their directories', without them the message files' and indexes'.
void job_written(void *arg, int)
{
    QueJob *j = (QueJob *)arg;
    if (que_written(j->w) != 0) {
        job_end(j, -1);
        return;
    }
    std::vector<qpair> &pairs = j->w.pairs;
    j->out = 1;
    if (j->w.stage == W_PLACED) {
        for (size_t k = 0; k < pairs.size(); k++) job_submit(j, fileno(pairs[k].itm.f), k, job_last_synced);
        job_sync_dirs(j);
        return;
    }
    for (size_t k = 0; k < pairs.size(); k++) {
        job_submit(j, fileno(pairs[k].itm.f), k, job_files_synced);
        job_submit(j, fileno(pairs[k].idx.f), k, job_files_synced);
    }
    job_files_synced(new QueSync{j, 0}, 0);
}

} // namespace

std::string que_idx_attr(int n)
{
    return "user.orvane.idx." + std::to_string(n);
}

int que_attr_index(const char *itm, int n, std::string &text)
{
    int fd = open(itm, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string name = que_idx_attr(n);
    ssize_t len = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (len > 0) {
        text.assign((size_t)len, 0);
        len = fgetxattr(fd, name.c_str(), text.data(), text.size());
    }
    close(fd);
    if (len <= 0) return 0;
    text.resize((size_t)len);
    return 1;
}

int que_add_real(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int copy, int flags,
                 const char *envid, const char *msgid)
{
    (void)copy;
    QueWrite w;
    int r = que_prepare(w, tmpfile, domain, revpath, fwds, flags, envid, msgid);
    if (r != 0) return r;
    que_files(&w);
    if (que_written(w) != 0) return -1;
    if (w.stage == W_PLACED) {
        for (qpair &p : w.pairs)
            if (!qout_close(p.itm)) return fail_write(w.pairs, p);
    } else {
        for (qpair &p : w.pairs)
            if (!qout_close(p.itm) || !qout_close(p.idx)) return fail_write(w.pairs, p);
        if (rename_indexes(w.pairs) != 0) return -1;
    }
    for (const std::string &d : index_dirs(w.pairs))
        if (!lib_syncdir(d.c_str())) return fail_write(w.pairs, w.pairs[0]);
    return que_commit(w);
}

void que_add_async(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int flags,
                   const char *envid, const char *msgid, que_done_fn done, void *arg)
{
    QueJob *j = new QueJob;
    j->done = done;
    j->arg = arg;
    int r = que_prepare(j->w, tmpfile, domain, revpath, fwds, flags, envid, msgid);
    if (r != 0) {
        job_end(j, r);
        return;
    }
    syncer_run(que_files, &j->w, job_written, j);
}

// ---- The reader ----

int que_read_idx(const char *fname, int *lastdate, int *arrived, std::string *revpath, fwddata **paths, int *flags,
                 std::string *envid, int *archive, int *out, std::string *msgid)
{
    FILE *f = fopenmonitor(__FILE__, __LINE__, fname, "r");
    if (!f) {
        XMSG(4, QUEUE_MODNUM, "*** Warning *** Can't read qfile (%s):%s", fname ? fname : "(null)", filemsg());
        return 0;
    }
    bool got_fwd = false, got_last = false, got_arr = false, got_rev = false, got_flags = false, got_env = false;
    bool got_id = false;
    int fwdflags = 0, msgflags = 0;
    char line[QUE_LINEMAX + 1];
    while (fgets(line, sizeof line, f)) {
        char *lf = strchr(line, '\n');
        if (lf) *lf = 0;
        char *b = strchr(line, ' ');
        if (!b) continue;
        *b = 0;
        const char *key = line, *v = b + 1;
        if (!strcmp(key, "fwd:")) {
            fwddata *r = parse_fwd(v);
            if (!r) continue;
            if (r->flags != 0) fwdflags = 0x400;
            r->next = *paths;
            *paths = r;
            got_fwd = true;
        } else if (!strcmp(key, "archive:")) {
            if (atoi(v) == 1) *archive = 1;
        } else if (!strcmp(key, "itmsize:")) {
            if (atoi(v) > 0) *out = atoi(v);
        } else if (!strcmp(key, "msgid:")) {
            if (!got_id && msgid) *msgid = v;
            got_id = true;
        } else if (!strcmp(key, "lastdate:")) {
            *lastdate = atoi(v);
            got_last = true;
        } else if (!strcmp(key, "arrived:")) {
            *arrived = atoi(v);
            got_arr = true;
        } else if (!strcmp(key, "revpath:")) {
            *revpath = v;
            got_rev = true;
        } else if (!strcmp(key, "flags:")) {
            msgflags = atoi(v);
            got_flags = true;
        } else if (!strcmp(key, "envid:")) {
            if (strcmp(v, "?") != 0) *envid = v;
            else envid->clear();
            got_env = true;
        }
    }
    fclosemonitor(__FILE__, __LINE__, f);
    *flags = msgflags | fwdflags;
    return got_fwd && got_last && got_arr && got_rev && got_flags && got_env ? 1 : 0;
}

// ---- Removal and dead letters ----

void que_remove(int n)
{
    smtp::pf_start(PF_QUEREMOVE);
    que_remove_real(n);
    smtp::pf_end(PF_QUEREMOVE);
}

void que_remove_real(int n)
{
    XMSG(2, QUEUE_MODNUM, "** Removing q%d", n);
    que_reread(n, 0);
    que_forget(n);
    stats_add(5, 1, 1);
    // The message file goes first: cut short after it, the index is left
    // without its message, never a message file whose attribute start-up
    // would turn back into a queued message.
    if (!spare_put(file_qitm(n), n) && unlink(file_qitm(n)) != 0) log_unlink_error(n, "itm", errno);
    if (!spare_put(file_qidx(n), 0) && unlink(file_qidx(n)) != 0) log_unlink_error(n, "idx", errno);
}

// Renames one file of a dead pair; false (logged as an error) on failure.
static bool dead_rename(int n, const std::string &from, const std::string &to)
{
    if (unlink(to.c_str()) != 0 && errno != ENOENT)
        XMSG(4, QUEUE_MODNUM, "*** Error *** Cannot remove old dead letter %s of q%d: %s", to.c_str(), n, filemsg());
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno == ENOENT) return true; // nothing of that name to keep
    XMSG(4, QUEUE_MODNUM, "*** Error *** Cannot rename %s to %s: %s", from.c_str(), to.c_str(), filemsg());
    return false;
}

void que_dead(int n)
{
    XMSG(2, QUEUE_MODNUM, "*** Warning *** Renaming q%d's faulty message files", n);
    std::string idx = file_qidx(n), itm = file_qitm(n);
    // The index goes first: while it stays, the pair stays whole.
    bool ok = dead_rename(n, idx, idx + ".ded") && dead_rename(n, itm, itm + ".ded");
    // A file left under its queue name keeps its number taken, so that no
    // new message is written over it.
    if (ok) que_forget(n);
    else XMSG(4, QUEUE_MODNUM, "*** Error *** q%d left in place, its number stays in use", n);
}

void que_freefwd(fwddata *rec)
{
    delete rec;
}
