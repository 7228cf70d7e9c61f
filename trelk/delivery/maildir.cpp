// Maildir delivery of the SMTP server: one message per file, written into
// the maildir's tmp/ under a unique name, fsync'd and renamed into new/.
// Creates the maildir layout when it is missing, applies the quota and the
// maximum message size of the user's information file and leaves an
// over-quota or too-big notice in new/ instead of the message. A refused or
// failed delivery leaves nothing in tmp/. From the event loop the same
// delivery runs in steps: the loop makes the checks, creates the file and
// puts the message's header together under the header rules (they read the
// configuration and log); a thread of the sync helper copies the body into
// the file and fsyncs it; back in the loop the outcome is logged and the
// file renamed into new/, and new/ itself is synced through the directory
// group commit (files renamed into one new/ at about the same time share
// its sync); the delivery is done once that is on disk too. The blocking
// delivery runs the same steps one after the other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ov_conf/ov_conf.h"
#include "lang.h"
#include "chan.h"
#include "deliver.h"
#include "domains.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "monitor.h"
#include "syncer.h"
#include "verbs.h"
#include "xmsg.h"

enum { MAILDIR_CHUNK = 3998, MAILDIR_MODE = 0750 };

// Creates one maildir directory when missing; only a directory made here
// is given to the user. True when it was made here.
static bool maildir_mkdir(const std::string &dir, int uid, int gid)
{
    if (mkdir(dir.c_str(), MAILDIR_MODE) != 0) return false; // exists, or the open of tmp/ will say why
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;
    openmonitor(__FILE__, __LINE__, fd);
    if (fchown(fd, (uid_t)uid, (gid_t)gid) != 0)
        XMSG(4, DELIVER_MODNUM, "*** Warning *** Can't set owner for drop file %s:%s\n", dir.c_str(), strerror(errno));
    closemonitor(__FILE__, __LINE__, fd);
    return true;
}

// Limits of one maildir delivery, 32-bit and compared unsigned.
struct maildir_quota {
    uint32_t limit = 0xffffffffu;
    int64_t used = -1;
    int seen = 0;
};

// The quota steps: the key, the information file, the record.
static maildir_quota maildir_limits(const char *mailpath, int aquota)
{
    maildir_quota q;
    const char *uq = ovc_get(M_USER_QUOTA);
    if (uq && *uq) q.limit = (uint32_t)(atoll(uq) * 1024);
    if (ovc_true(M_USER_QUOTA) || q.limit != 0) {
        int64_t lim = (int32_t)q.limit;
        dlv_readinfo(std::string(mailpath) + "_inf", q.used, lim, &q.seen);
        q.limit = (uint32_t)lim;
    }
    if (aquota > 0) q.limit = (uint32_t)aquota;
    if (q.limit == 0) q.limit = 0xffffffffu;
    return q;
}

// A file created in tmp/ that still has to be filled, made durable and
// moved into new/, and the result the delivery gives once it is there.
// While a helper thread fills it, only that thread touches it.
struct maildir_file {
    dlv_out o; // the file; its buffer holds the header or the notice put together in the loop
    std::string T, N, newdir;
    std::vector<std::string> made; // directories that got a new maildir directory, synced with new/
    int syncs = 0;                 // directory syncs still to come back (the loop's form)
    int uid = 0, gid = 0;
    int result = DLV_OK;
    maildir_done_fn done = nullptr;
    void *arg = nullptr;
    FILE *in = nullptr;     // the work file after its header (opened and closed in the loop); null for a notice
    std::string itm;        // its name, for the log
    int64_t insize = 0;     // its size
    bool want_size = false; // log_dropsize: the file's size is taken once it is written
    int copied = COPY_OK;   // the body's copy
    bool flushed = false;   // every byte written
    long long size = 0;     // the file's size once written (want_size)
};

// Outcome of maildir_write besides the DLV_ results: a file to commit.
enum { MAILDIR_COMMIT = -1 };

// The file's sync is over (err its result): owned, closed and moved into
// new/. 1 once it is there; 0 with tmp/ cleared when it is not.
static int maildir_move(maildir_file &f, int err)
{
    int ok = err == 0;
    if (!ok) XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to file %s", f.T.c_str());
    if (ok) umowner_fd(f.o.fd, f.N.c_str(), f.uid, f.gid);
    if (closemonitor(__FILE__, __LINE__, f.o.fd) != 0 && ok) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to file %s", f.T.c_str());
        ok = 0;
    }
    f.o.fd = -1;
    if (ok && rename(f.T.c_str(), f.N.c_str()) != 0) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot move %s to %s: %s", f.T.c_str(), f.N.c_str(), strerror(errno));
        ok = 0;
    }
    if (!ok) unlink(f.T.c_str());
    return ok;
}

// The result when the commit failed: a notice that could not be stored
// still gives the quota or size result, a message a temporary failure.
static int maildir_failed(const maildir_file &f) { return f.result == DLV_OK ? DLV_TEMP : f.result; }

static void maildir_dir_warning(const std::string &dir, int err)
{
    XMSG(4, DELIVER_MODNUM, "*** Warning *** Cannot sync directory %s: %s", dir.c_str(), strerror(err));
}

// The directory syncs of a delivery in the blocking form: new/ and the
// directories that got a new maildir directory.
static void maildir_sync_dirs(const maildir_file &f)
{
    if (!lib_syncdir(f.newdir.c_str())) maildir_dir_warning(f.newdir, errno);
    for (const std::string &d : f.made)
        if (!lib_syncdir(d.c_str())) maildir_dir_warning(d, errno);
}

// One directory of a delivery from the loop is on disk (or could not be
// synced, which the lone delivery only warns about too).
struct maildir_dirwait {
    maildir_file *f;
    std::string dir;
};

// The last step from the loop: new/ and the directories that got a new
// maildir directory are on disk; the result once the last one is back.
static void maildir_dir_synced(void *arg, int err)
{
    maildir_dirwait *w = (maildir_dirwait *)arg;
    maildir_file *f = w->f;
    if (err != 0) maildir_dir_warning(w->dir, err);
    delete w;
    if (--f->syncs > 0) return;
    maildir_done_fn done = f->done;
    void *a = f->arg;
    int r = f->result;
    delete f;
    done(a, r);
}

// The body of the work file after its header, as dlv_copy copies it past
// the header: SMTP dot-stuffing undone and "From " lines quoted, in pieces
// of at most MAILDIR_CHUNK bytes of a line. Touches only in and o (runs on
// a helper thread); a COPY_ result.
static int maildir_body(FILE *in, dlv_out &o)
{
    lib_pieces r;
    r.f = in;
    r.max = MAILDIR_CHUNK;
    const char *p;
    size_t n;
    bool bol = true;
    while (lib_nextpiece(r, p, n)) {
        bool starts = bol;
        bol = p[n - 1] == '\n';
        size_t from = starts && p[0] == '.' ? 1 : 0;
        if (starts) {
            size_t q = from;
            while (q < n && p[q] == '>') q++;
            if (n - q >= 5 && memcmp(p + q, "From ", 5) == 0 && !dlv_put(o, ">", 1)) return COPY_WRITE;
        }
        if (!dlv_put(o, p + from, n - from)) return COPY_WRITE;
    }
    return r.error ? COPY_READ : COPY_OK;
}

// The helper thread's part: the body copied after what the loop put
// together, every byte written and the file fsync'd. Touches only f's file
// and work file; 0 once the file is durable, else the errno (EIO for a
// failed copy or write, whose kind f records).
static int maildir_fill(void *warg)
{
    maildir_file *f = (maildir_file *)warg;
    f->o.hold = false;
    if (f->in) f->copied = maildir_body(f->in, f->o);
    if (f->copied != COPY_OK) return EIO;
    f->flushed = dlv_flush(f->o) == 1;
    if (f->want_size) {
        struct stat st;
        f->size = fstat(f->o.fd, &st) == 0 ? (long long)st.st_size : 0;
    }
    if (!f->flushed) return EIO;
    return syncer_fsync(f->o.fd, false);
}

// Back in the loop after the fill (err its result): the outcome logged as
// the copy and the write went, the work file closed, the file moved into
// new/. 1 once it is there; 0 with tmp/ cleared when it is not.
static int maildir_filled(maildir_file &f, int err)
{
    if (f.copied == COPY_WRITE) XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to file %s", f.T.c_str());
    if (f.copied == COPY_READ) XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot read from file %s", f.itm.c_str());
    if (f.in) fclosemonitor(__FILE__, __LINE__, f.in);
    f.in = nullptr;
    if (f.copied != COPY_OK) {
        closemonitor(__FILE__, __LINE__, f.o.fd);
        f.o.fd = -1;
        unlink(f.T.c_str());
        return 0;
    }
    if (f.want_size)
        XMSG(4, DELIVER_MODNUM, "** Dropfile %s was %d bytes when closed, after having %d bytes written to it",
             f.T.c_str(), (int)f.size, (int)f.insize);
    if (!f.flushed) XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to file %s", f.T.c_str());
    return maildir_move(f, err);
}

// The file is filled and on disk (or not): moved into new/, whose sync is
// handed on.
static void maildir_fill_over(void *arg, int err)
{
    maildir_file *f = (maildir_file *)arg;
    if (!maildir_filled(*f, err)) {
        maildir_done_fn done = f->done;
        void *a = f->arg;
        int r = maildir_failed(*f);
        delete f;
        done(a, r);
        return;
    }
    // Shared with the other files renamed into new/ meanwhile.
    std::vector<std::string> dirs = f->made;
    dirs.push_back(f->newdir);
    f->syncs = (int)dirs.size();
    for (const std::string &d : dirs) syncer_dirsync(d, maildir_dir_synced, new maildir_dirwait{f, d});
}

// Reads the work file's header up to and with its empty line (the whole
// file when it has none), whole lines at a time.
static std::string maildir_header(FILE *in)
{
    std::string h;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) > 0) {
        h.append(line, (size_t)n);
        if (n == 1 && line[0] == '\n') break;
    }
    free(line);
    return h;
}

// Puts the header together under the header rules into o's buffer (the
// body follows on the helper thread); a COPY_ result. The rules read the
// configuration and log, so this part stays in the loop.
static int maildir_put_header(FILE *in, dlv_out &o, const char *revpath, const char *rcpt)
{
    std::string h = maildir_header(in);
    o.hold = true;
    if (ferror(in)) return COPY_READ;
    if (h.empty()) return COPY_OK;
    FILE *hf = fmemopen(&h[0], h.size(), "r");
    if (!hf) return COPY_READ;
    dlv_copyopts co{0, revpath, rcpt, MAILDIR_CHUNK};
    int cr = dlv_copy(hf, o, nullptr, nullptr, co);
    fclose(hf);
    return cr;
}

// Writes the over-quota or too-big notice into the open tmp/ file.
static void maildir_notice(dlv_out &o, int toobig, const char *revpath, const char *rcpt, uint32_t limit,
                           int amaxmsg)
{
    lang_set(dlv_rcptdomain(rcpt).c_str());
    const char *rp = revpath ? revpath : "";
    std::string t = dlv_notice_head(rcpt, lang_get(toobig ? "Maximum message size exceeded" : "Quota exceeded"));
    if (toobig)
        t += dlv_format_sd(lang_get("%s attempted to send a message to you, but the message exceeded your\n"
                                    "requested maximum message size of %d kbytes.\n"),
                           rp, amaxmsg / 1024);
    else
        t += dlv_format_sd(lang_get("%s attempted to send a message to you, but you had exceeded your mail\n"
                                    "quota of %d kbytes.\n"),
                           rp, (int)(limit / 1024));
    t += "\n";
    dlv_puts(o, t.c_str());
}

// Everything of a delivery before the commit: the layout, the checks, the
// message or the notice written into tmp/. A DLV_ result when the delivery
// is over; MAILDIR_COMMIT with f holding the written file otherwise.
static int maildir_write(const char *mailpath, const char *itm_file, const char *revpath, int uid, int gid,
                         const char *rcpt, int aquota, int amaxmsg, maildir_file &f)
{
    std::string D = mailpath;
    std::string base = D;
    if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
    std::string top = D;
    while (top.size() > 1 && (top.back() == '/' || top.back() == '\\')) top.pop_back();
    size_t up = top.find_last_of("/\\");
    std::string parent = up == std::string::npos ? "." : up == 0 ? "/" : top.substr(0, up);
    // A directory made here is only durable once the one holding it is
    // synced: so are the levels above the maildir that the check makes.
    if (up != std::string::npos && up > 0) lib_checkdir(parent.c_str(), MAILDIR_MODE, &f.made);
    if (maildir_mkdir(top, uid, gid)) f.made.push_back(parent);
    std::string tmpdir = base + "tmp", curdir = base + "cur", newdir = base + "new";
    bool t = maildir_mkdir(tmpdir, uid, gid);
    bool c = maildir_mkdir(curdir, uid, gid);
    bool n = maildir_mkdir(newdir, uid, gid);
    if (t || c || n) f.made.push_back(top);
    std::string U = lib_maildirname(tmpdir.c_str());
    std::string T = tmpdir + "/" + U, N = newdir + "/" + U;
    maildir_quota q = maildir_limits(mailpath, aquota);
    if (!cmd_checkfreespace(T.c_str())) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Not enough room to write to %s", T.c_str());
        return DLV_TEMP;
    }
    int fd = open(T.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot open dropfile %s for writing:%s", T.c_str(), strerror(errno));
        return DLV_TEMP;
    }
    f.T = T;
    f.N = N;
    f.newdir = newdir;
    f.uid = uid;
    f.gid = gid;
    dlv_out &o = f.o;
    o.fd = openmonitor(__FILE__, __LINE__, fd);
    if (ovc_true(M_LOGDROPSIZE)) XMSG(4, DELIVER_MODNUM, "** Dropfile %s was %d bytes when opened", T.c_str(), 0);
    FILE *in = fopenmonitor(__FILE__, __LINE__, itm_file, "r");
    if (!in) {
        XMSG(3, DELIVER_MODNUM, "*** Error *** Cannot open file %s for reading:%s", itm_file, strerror(errno));
        closemonitor(__FILE__, __LINE__, o.fd);
        unlink(T.c_str());
        return DLV_TEMP;
    }
    int64_t size = file_length(in);
    if (q.seen) {
        uint64_t usage = q.used >= 0 ? (uint64_t)q.used : 0;
        int over = usage + (uint64_t)size > q.limit;
        int toobig = amaxmsg != 0 && (uint64_t)size > (uint32_t)amaxmsg;
        if (over || toobig) {
            XMSG(4, DELIVER_MODNUM,
                 toobig ? "*** Warning *** user with dropfile %s exceeded request max message size"
                        : "*** Warning *** user with dropfile %s exceeded quota",
                 T.c_str());
            fclosemonitor(__FILE__, __LINE__, in);
            if (usage <= q.limit) {
                o.hold = true;
                maildir_notice(o, toobig, revpath, rcpt, q.limit, amaxmsg);
                f.result = toobig ? DLV_MAXMSG : DLV_QUOTA;
                return MAILDIR_COMMIT;
            }
            closemonitor(__FILE__, __LINE__, o.fd);
            o.fd = -1;
            unlink(T.c_str());
            return toobig ? DLV_MAXMSG : DLV_QUOTA;
        }
    }
    int cr = maildir_put_header(in, o, revpath, rcpt);
    if (cr == COPY_READ) XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot read from file %s", itm_file);
    if (cr != COPY_OK) {
        fclosemonitor(__FILE__, __LINE__, in);
        closemonitor(__FILE__, __LINE__, o.fd);
        unlink(T.c_str());
        return DLV_TEMP;
    }
    f.in = in;
    f.itm = itm_file;
    f.insize = size;
    f.want_size = ovc_true(M_LOGDROPSIZE);
    return MAILDIR_COMMIT;
}

int cmd_deliver_maildir(const char *mailpath, const char *to, const char *itm_file, const char *revpath,
                        const char *actual_dest, int uid, int gid, const char *rcpt, int aquota, int amaxmsg)
{
    (void)to;
    (void)actual_dest;
    maildir_file f;
    int r = maildir_write(mailpath, itm_file, revpath, uid, gid, rcpt, aquota, amaxmsg, f);
    if (r != MAILDIR_COMMIT) return r;
    if (!maildir_filled(f, maildir_fill(&f))) return maildir_failed(f);
    maildir_sync_dirs(f);
    return f.result;
}

void cmd_deliver_maildir_async(const char *mailpath, const char *itm_file, const char *revpath, int uid, int gid,
                               const char *rcpt, int aquota, int amaxmsg, maildir_done_fn done, void *arg)
{
    maildir_file *f = new maildir_file;
    f->done = done;
    f->arg = arg;
    int r = maildir_write(mailpath, itm_file, revpath, uid, gid, rcpt, aquota, amaxmsg, *f);
    if (r != MAILDIR_COMMIT) {
        delete f;
        done(arg, r);
        return;
    }
    syncer_run(maildir_fill, f, maildir_fill_over, f);
}
