// Local delivery of the SMTP server: decoding a record's user information,
// the attempt loop of cmd_deliver, the mbox and file writer with its locks,
// quota and size rules and the over-quota notice, the header rules and line
// treatment shared with the maildir writer, drop ownership and the
// over-quota cache. Every write to a drop is checked and the drop is
// fsync'd before a delivery counts as done; a failed write cuts the drop
// back to its length before the delivery, and an append journal in the work
// directory lets the next start cut back an append that a crash cut short.
#include "deliver.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "dotlock.h"
#include "lang.h"
#include "chan.h"
#include "datalist.h"
#include "domains.h"
#include "fwd.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "monitor.h"
#include "robot.h"
#include "stats.h"
#include "syncer.h"
#include "verbs.h"
#include "wildrep.h"
#include "xmsg.h"
#include "sysutil.h"

enum {
    PF_DROP = 2,          // profiler section "drop"
    DROP_BUFSIZE = 32768, // write buffer of drops and archive copies
    MBOX_CHUNK = 4094,    // bytes of a work-file line read at a time
    OPEN_TRIES = 5,       // opens of a drop that was replaced meanwhile
    ATTEMPTS = 3,         // attempts of the mbox and file writer
    QHIT_BUCKETS = 256,
    QHIT_AGE = 3600,
    UINFO_MAX = 511,
    JOURNAL_SLOT = 8192,      // bytes of one record's slot in the append journal
    JOURNAL_SLOTS_MAX = 4096 // slots read back at start-up
};
static const int64_t DROP_MAX_DEFAULT = 1073741824;

void (*dlv_opened_hook)(const char *path) = nullptr;

// ---------------------------------------------------------------------------
// Checked buffered output.

int dlv_flush(dlv_out &o)
{
    if (o.err) return 0;
    if (!o.buf.empty() && !sys_write_all(o.fd, o.buf.data(), o.buf.size())) o.err = errno ? errno : EIO;
    o.buf.clear();
    return o.err ? 0 : 1;
}

int dlv_put(dlv_out &o, const char *s, size_t n)
{
    if (o.err) return 0;
    o.buf.append(s, n);
    if (!o.hold && o.buf.size() >= DROP_BUFSIZE) return dlv_flush(o);
    return 1;
}

int dlv_puts(dlv_out &o, const char *s) { return dlv_put(o, s, strlen(s)); }

// ---------------------------------------------------------------------------
// Small helpers.

// Value of a key, never null.
static std::string conf(int key)
{
    const char *v = ovc_get(key);
    return v ? v : "";
}

// The text without one enclosing pair of angle brackets.
static std::string unbracket(const char *s)
{
    std::string t = s ? s : "";
    if (!t.empty() && t[0] == '<') {
        t.erase(0, 1);
        if (!t.empty() && t.back() == '>') t.pop_back();
    }
    return t;
}

std::string dlv_rcptdomain(const char *rcpt)
{
    const char *at = rcpt ? strchr(rcpt, '@') : nullptr;
    if (!at) return lib_domainname() ? lib_domainname() : "";
    std::string d = at + 1;
    size_t gt = d.find('>');
    if (gt != std::string::npos) d.erase(gt);
    return d;
}

std::string dlv_postmaster(const char *rcpt)
{
    std::string dom = lib_domainname() ? lib_domainname() : "";
    if (rcpt && strchr(rcpt, '@')) {
        std::string r = dlv_rcptdomain(rcpt);
        if (lib_isme(r.c_str()) > 0) dom = r;
    }
    return "POSTMASTER@" + dom;
}

std::string dlv_notice_head(const char *rcpt, const char *subject)
{
    char id[MSGID_BUF];
    get_msgid(id);
    std::string t = "From: " + dlv_postmaster(rcpt) + "\n";
    t += std::string("To: ") + (rcpt ? rcpt : "") + "\n";
    t += std::string("Date: ") + smtp::rcvd_date() + "\n";
    t += std::string("Message-ID: <") + id + ">\n";
    t += "X-AutoResponder: mailer-daemon\n";
    t += std::string("Subject: ") + subject + "\n";
    return t + "\n";
}

// 1 when fmt holds exactly the conversions of want ('s', 'd') in order.
static int format_fits(const char *fmt, const char *want)
{
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') continue;
        if (p[1] == '%') {
            p++;
            continue;
        }
        if (!*want || p[1] != *want) return 0;
        want++;
        p++;
    }
    return *want == 0;
}

std::string dlv_format_s(const char *fmt, const char *s)
{
    if (!format_fits(fmt, "s")) return fmt;
    std::vector<char> b(strlen(fmt) + strlen(s) + 1);
    snprintf(b.data(), b.size(), fmt, s);
    return b.data();
}

std::string dlv_format_sd(const char *fmt, const char *s, int d)
{
    if (!format_fits(fmt, "sd")) return fmt;
    std::vector<char> b(strlen(fmt) + strlen(s) + 24);
    snprintf(b.data(), b.size(), fmt, s, d);
    return b.data();
}

std::string dlv_format_d(const char *fmt, int d)
{
    if (!format_fits(fmt, "d")) return fmt;
    std::vector<char> b(strlen(fmt) + 24);
    snprintf(b.data(), b.size(), fmt, d);
    return b.data();
}

void dlv_readinfo(const std::string &infofile, int64_t &used, int64_t &quota, int *seen)
{
    FILE *f = fopenmonitor(__FILE__, __LINE__, infofile.c_str(), "r");
    if (!f) return;
    char line[128];
    bool bol = true;
    while (fgets(line, sizeof line, f)) {
        bool starts = bol;
        size_t l = strlen(line);
        bol = l > 0 && line[l - 1] == '\n';
        if (!starts) continue; // the rest of a longer line
        char *blank = strchr(line, ' ');
        if (!blank) continue;
        *blank = 0;
        if (strcmp(line, "used") == 0) used = atoll(blank + 1);
        else if (strcmp(line, "quota") == 0) {
            quota = atoll(blank + 1);
            if (seen) *seen = 1;
        }
    }
    fclosemonitor(__FILE__, __LINE__, f);
}

// ---------------------------------------------------------------------------
// Header rules and line copy.

// 1 when the added header line of this name is suppressed.
static int header_suppressed(const char *name)
{
    int off = 0;
    const char *v;
    for (int i = 0; (v = ovc_getn(M_STRIPHEADER, i)) != nullptr; i++)
        if (*v && match_wild_s(v, name)) off = 1;
    if (!off) return 0;
    for (int i = 0; (v = ovc_getn(M_STRIPHEADERX, i)) != nullptr; i++)
        if (*v && match_wild_s(v, name)) return 0;
    return 1;
}

// Domain substitution of a "Received: from" line; 1 when it was rewritten.
static int received_subst(std::string &line, const char *rcpt)
{
    const char *prim = lib_domainname();
    if (!rcpt || !strchr(rcpt, '@') || !prim || !*prim || !ovc_true(M_VDOMSUBST)) return 0;
    if (line.find(prim) == std::string::npos || line.size() > WILDREP_TEXTMAX) return 0;
    std::string r = dlv_rcptdomain(rcpt);
    if (r == prim) return 0;
    std::string pat = std::string("* ") + prim + " *";
    std::string tpl = "%1 " + r + " %2";
    if (pat.size() > WILDREP_TEXTMAX || tpl.size() > WILDREP_TEXTMAX) return 0;
    std::vector<char> out(WILDREP_RESULTMAX + 1);
    if (!wildrep(line.c_str(), pat.c_str(), tpl.c_str(), out.data())) return 0;
    XMSG(1, DELIVER_MODNUM, "** Turned: %s into %s", line.c_str(), out.data());
    line = out.data();
    return 1;
}

// Writes the same bytes to the drop and, while it works, the archive copy.
static int put_both(dlv_out &out, dlv_out *arch, int *archfail, const char *s, size_t n)
{
    if (arch && !*archfail && !dlv_put(*arch, s, n)) *archfail = 1;
    return dlv_put(out, s, n);
}

// The added lines that the message lacks, written before the header's end.
static int add_missing(dlv_out &out, dlv_out *arch, int *archfail, const dlv_copyopts &o, int has_id,
                       int has_rp, int has_date, int has_rcpt)
{
    std::string add;
    if (!has_id && !header_suppressed("Message-ID")) {
        char id[MSGID_BUF];
        get_msgid(id);
        add += std::string("Message-ID: <") + id + ">\n";
    }
    if (o.mbox && !has_rp && !header_suppressed("Return-Path"))
        add += std::string("Return-Path: ") + (o.revpath ? o.revpath : "") + "\n";
    if (!has_date && !header_suppressed("Date")) add += std::string("Date: ") + smtp::rcvd_date() + "\n";
    if (!has_rcpt && o.rcpt && *o.rcpt && !header_suppressed("X-Rcpt-To"))
        add += std::string("X-Rcpt-To: ") + o.rcpt + "\n";
    return put_both(out, arch, archfail, add.data(), add.size());
}

int dlv_copy(FILE *in, dlv_out &out, dlv_out *arch, int *archfail, const dlv_copyopts &o)
{
    lib_pieces r; // the work file in blocks, one line (or o.chunk bytes of it) at a time
    r.f = in;
    r.max = o.chunk;
    std::string s; // a header line, which the rules below may change
    const char *p;
    size_t n;
    bool header = true, bol = true, skip = false;
    int has_id = 0, has_rp = 0, has_date = 0, has_rcpt = 0;
    while (lib_nextpiece(r, p, n)) {
        bool starts = bol;
        bol = p[n - 1] == '\n';
        if (skip) { // the cut-off rest of a long Date line
            skip = !bol;
            continue;
        }
        if (header && starts) {
            s.assign(p, n);
            if (s == "\n") {
                header = false;
                if (!add_missing(out, arch, archfail, o, has_id, has_rp, has_date, has_rcpt)) return COPY_WRITE;
            } else if (strncasecmp(s.c_str(), "Message-ID:", 11) == 0) {
                has_id = 1;
            } else if (strncasecmp(s.c_str(), "Return-Path:", 12) == 0) {
                has_rp = 1;
            } else if (o.mbox ? strncmp(s.c_str(), "X-Rcpt-To:", 10) == 0
                              : strncasecmp(s.c_str(), "X-Rcpt-To:", 10) == 0) {
                has_rcpt = 1;
            } else if (strncmp(s.c_str(), "Date:", 5) == 0) {
                has_date = 1;
                size_t text = s.size() - (bol ? 1 : 0);
                if (text > 64) {
                    XMSG(4, DELIVER_MODNUM,
                         o.mbox ? "** Trimming suspiciously long Date: header" : "** Trimming suspiciously long Date header");
                    s.erase(64);
                    s += "\n";
                    skip = !bol;
                    bol = true;
                }
            } else if (strncmp(s.c_str(), "Received: from", 14) == 0) {
                received_subst(s, o.rcpt);
            }
            p = s.data();
            n = s.size();
        }
        size_t from = 0;
        if (starts && p[0] == '.') from = 1; // SMTP dot-stuffing
        if (starts) {
            size_t q = from;
            while (q < n && p[q] == '>') q++;
            if (n - q >= 5 && memcmp(p + q, "From ", 5) == 0 && !put_both(out, arch, archfail, ">", 1))
                return COPY_WRITE;
        }
        if (!put_both(out, arch, archfail, p + from, n - from)) return COPY_WRITE;
    }
    if (r.error) return COPY_READ;
    return COPY_OK;
}

// ---------------------------------------------------------------------------
// Ownership.

// Owner group and mode of a delivered file.
static void owner_of(int gid, gid_t &g, mode_t &mode)
{
    std::string cg = conf(M_CHECK_GID);
    struct group *gr = cg.empty() ? nullptr : getgrnam(cg.c_str());
    if (gr) {
        g = gr->gr_gid;
        mode = 0660;
    } else {
        g = (gid_t)gid;
        mode = 0600;
    }
}

int umowner_fd(int fd, const char *mdrop, int uid, int gid)
{
    XMSG(1, DELIVER_MODNUM, "** umowner %s %d %d", mdrop, uid, gid);
    gid_t g;
    mode_t mode;
    owner_of(gid, g, mode);
    // A drop that already has them is left alone: setting them again costs
    // two inode updates per delivery after the drop's sync.
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777) == mode && st.st_uid == (uid_t)uid && st.st_gid == g) return 1;
    if (fchmod(fd, mode) != 0 || fchown(fd, (uid_t)uid, g) != 0) {
        XMSG(4, DELIVER_MODNUM, "*** Warning *** Can't set owner for drop file %s:%s\n", mdrop, strerror(errno));
        return 0;
    }
    return 1;
}

int umowner(const char *mdrop, int uid, int gid)
{
    int fd = open(mdrop, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        XMSG(4, DELIVER_MODNUM, "*** Warning *** Can't set owner for drop file %s:%s\n", mdrop, strerror(errno));
        return 0;
    }
    openmonitor(__FILE__, __LINE__, fd);
    int r = umowner_fd(fd, mdrop, uid, gid);
    closemonitor(__FILE__, __LINE__, fd);
    return r;
}

// ---------------------------------------------------------------------------
// Identity of a file target.

// The process's identity while a file target is opened as its user.
struct ident_switch {
    bool on = false;
    uid_t euid = 0;
    gid_t egid = 0;
    std::vector<gid_t> groups;
    ~ident_switch();
};

// Gives the effective identity back: user, group, then the saved groups.
static void ident_restore(ident_switch &s)
{
    if (!s.on) return;
    s.on = false;
    if (seteuid(s.euid) != 0 || setegid(s.egid) != 0)
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot restore identity %d/%d", (int)s.euid, (int)s.egid);
    gid_t zero = 0;
    if (s.groups.empty() ? setgroups(1, &zero) : setgroups(s.groups.size(), s.groups.data()))
        XMSG(1, DELIVER_MODNUM, "** Couldn't setgroups for current process %d", (int)getpid());
}

ident_switch::~ident_switch() { ident_restore(*this); }

// Takes uid/gid as the effective identity; 0 (nothing changed) when the
// user or group could not be taken.
static int ident_take(ident_switch &s, int uid, int gid)
{
    int n = getgroups(0, nullptr);
    s.groups.assign(n > 0 ? n : 0, 0);
    if (n > 0) n = getgroups(n, s.groups.data());
    if (n <= 0) {
        s.groups.clear();
        XMSG(1, DELIVER_MODNUM, "** No groups for current process %d", (int)getpid());
    }
    gid_t g = (gid_t)gid;
    if (setgroups(1, &g) != 0) XMSG(1, DELIVER_MODNUM, "** Couldn't setgroups for current process %d", (int)getpid());
    s.euid = geteuid();
    s.egid = getegid();
    s.on = true;
    if (setegid(g) != 0 || seteuid((uid_t)uid) != 0) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot take identity %d/%d: %s", uid, gid, strerror(errno));
        ident_restore(s);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// The mbox and file writer.

// What one writer call holds; released in reverse order on every exit.
struct mbox_call {
    std::string path;
    bool dotlocked = false;
    int fd = -1;
    bool flocked = false;
    FILE *in = nullptr;
    int64_t notice_limit = -1; // the quota an over-quota notice names (PREP_NOTICE)
    ~mbox_call();
};

mbox_call::~mbox_call()
{
    if (in) fclosemonitor(__FILE__, __LINE__, in);
    if (fd >= 0) closemonitor(__FILE__, __LINE__, fd);
    if (dotlocked) dotlock_free(path.c_str());
}

// Directory part of a path (through its last "/" or "\"), or empty.
static std::string dir_of(const std::string &p)
{
    size_t s = p.find_last_of("/\\");
    return s == std::string::npos ? "" : p.substr(0, s);
}

namespace {
int dir_sync(const std::string &dir); // syncs a directory; 0 or the errno
}

// Flags of a drop opened for appending.
static const int DROP_OPEN_FLAGS = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Opens the drop for appending without following a link; creates it (and
// its directories) when missing, unless not may_create (then fd < 0 with
// ENOENT). fd < 0 with errno on failure.
static int open_drop(const std::string &path, bool &created, bool may_create = true)
{
    const int fl = DROP_OPEN_FLAGS;
    created = false;
    for (int i = 0; i < OPEN_TRIES; i++) {
        int fd = open(path.c_str(), fl);
        if (fd >= 0 || errno != ENOENT || !may_create) return fd;
        XMSG(1, DELIVER_MODNUM, "** Creating directory for %s\n", path.c_str());
        lib_mkpath(path.c_str());
        fd = open(path.c_str(), fl | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EAGAIN;
    return -1;
}

// Quota limit and the info file's used value of one mbox delivery.
struct quota_state {
    int64_t limit = -1;
    int64_t used = -1;
    bool on = false;
};

// Steps of the quota setting: the key, the record, the info file and the
// noquota_from exemption.
static quota_state mbox_quota(const char *mailpath, const char *revpath, int aquota)
{
    quota_state q;
    const char *uq = ovc_get(M_USER_QUOTA);
    if (uq && *uq) q.limit = atoll(uq) * 1024;
    if (aquota > 0) q.limit = aquota;
    if (q.limit > 0) q.on = true;
    if (q.limit == 0) q.limit = -1;
    if (ovc_true(M_USER_QUOTA) || q.limit > 0) {
        int seen = 0;
        int64_t lim = q.limit;
        dlv_readinfo(std::string(mailpath) + "_inf", q.used, lim, &seen);
        if (seen) {
            q.limit = lim;
            q.on = true;
        }
    }
    std::string sender = unbracket(revpath);
    const char *v;
    for (int i = 0; (v = ovc_getn(M_FROMNOQUOTA, i)) != nullptr; i++) {
        bool hit = sender.empty() ? strcasecmp(v, "blank") == 0 : lib_matchaddr(v, sender.c_str()) == 1;
        if (hit) {
            q.on = false;
            break;
        }
    }
    return q;
}

// Cuts the drop back to its former length after a failed write; 1 on success.
static int drop_cutback(int fd, const std::string &path, int64_t len)
{
    if (ftruncate(fd, (off_t)len) != 0 || fsync(fd) != 0) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot cut dropfile %s back to %lld bytes: %s", path.c_str(),
             (long long)len, strerror(errno));
        return 0;
    }
    XMSG(4, DELIVER_MODNUM, "** Dropfile %s cut back to %lld bytes", path.c_str(), (long long)len);
    return 1;
}

// ---------------------------------------------------------------------------
// Append journal: while an append to a drop is under way, the work
// directory's journal ("dropcut.jnl") holds the drop's name, device, inode
// and length before the append (and, for a batch of several messages
// appended under one record, their number: recovery cuts back that many
// messages and leaves mail after them alone), one record per append in flight, each in
// its own slot of JOURNAL_SLOT bytes (a file of one record at its start,
// as single appends left it, is slot 0). A record is on disk before the
// first byte is appended and zeroed once the append is on disk or cut
// back, so a crash in between leaves it for the next start, which cuts the
// drop back to that length (dlv_journal_recover). The file stays between
// deliveries, empty when nothing is pending: it is emptied when its last
// record goes. Writing and clearing a record cost one data sync of the
// journal each, shared by the appends that finish together, and only its
// creation a sync of the work directory.

static std::string journal_path() { return conf(M_WORK) + "dropcut.jnl"; }

// fsyncs the work directory so that the journal's creation survives; 1 on success.
static int sync_workdir()
{
    std::string d = conf(M_WORK);
    return lib_syncdir(d.empty() ? "." : d.c_str());
}

static int journal_fdesc = -1;          // the open journal, kept between deliveries
static std::string journal_open;        // its name
static std::vector<size_t> journal_use; // record length by slot, 0 when free
static int journal_records = 0;         // slots in use
static int journal_syncs = 0;           // syncs of the open journal handed to the helper
static int journal_kept = 0;            // slots of records start-up could not apply yet

static void journal_close()
{
    if (journal_fdesc >= 0) closemonitor(__FILE__, __LINE__, journal_fdesc);
    journal_fdesc = -1;
    journal_open.clear();
    journal_use.clear(); // the slots were those of the file closed
    journal_records = journal_kept = 0;
}

// The open journal, created (and its directory synced) when missing; -1 on
// failure, or when it is missing and create is false (errno ENOENT). While
// records are in flight the open journal stays the one they are in.
static int journal_fd(bool create)
{
    std::string name = journal_path();
    struct stat st;
    if (journal_fdesc >= 0 && (journal_records > 0 || journal_syncs > 0)) return journal_fdesc;
    if (journal_fdesc >= 0 && name == journal_open && fstat(journal_fdesc, &st) == 0 && st.st_nlink > 0)
        return journal_fdesc;
    journal_close();
    int fd = open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    bool made = false;
    if (fd < 0 && errno == ENOENT && create) {
        fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        made = fd >= 0;
    }
    if (fd < 0) return -1;
    openmonitor(__FILE__, __LINE__, fd);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (made && !sync_workdir())) {
        int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        closemonitor(__FILE__, __LINE__, fd);
        errno = err;
        return -1;
    }
    journal_fdesc = fd;
    journal_open = name;
    return fd;
}

// The text of one record; a batch of several messages adds their number
// (a record without it stands for one).
static std::string journal_text(const std::string &path, int fd, int64_t len, int msgs)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) return "";
    std::string t = std::to_string((long long)len) + " " + std::to_string((unsigned long long)st.st_dev) + " " +
                    std::to_string((unsigned long long)st.st_ino);
    if (msgs > 1) t += " " + std::to_string(msgs);
    return t + "\n" + path + "\n";
}

// Writes the record of an append of msgs messages to the open drop into a
// free slot, not yet synced; the slot, or -1 on failure (logged).
static int journal_put(const std::string &path, int fd, int64_t len, int msgs = 1)
{
    std::string rec = journal_text(path, fd, len, msgs);
    int jfd = rec.empty() || rec.size() >= JOURNAL_SLOT ? -1 : journal_fd(true);
    size_t slot = 0;
    while (slot < journal_use.size() && journal_use[slot] != 0) slot++;
    bool ok = jfd >= 0 && pwrite(jfd, rec.data(), rec.size(), (off_t)(slot * JOURNAL_SLOT)) == (ssize_t)rec.size();
    if (!ok) {
        if (rec.size() >= JOURNAL_SLOT) errno = ENAMETOOLONG;
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write append journal %s: %s", journal_path().c_str(),
             strerror(errno));
        return -1;
    }
    if (slot == journal_use.size()) journal_use.push_back(0);
    journal_use[slot] = rec.size();
    journal_records++;
    return (int)slot;
}

// Zeroes the record of a slot (the last one empties the file), not yet
// synced; 1 on success (logged otherwise). The slot is free either way.
static int journal_clear(int slot)
{
    if (slot < 0 || (size_t)slot >= journal_use.size() || journal_use[slot] == 0) return 1;
    size_t len = journal_use[slot];
    journal_use[slot] = 0;
    journal_records--;
    int jfd = journal_fdesc;
    bool ok;
    if (journal_records == 0 && journal_kept == 0) {
        journal_use.clear();
        ok = jfd >= 0 && ftruncate(jfd, 0) == 0;
    } else {
        std::string zero(len, '\0');
        ok = jfd >= 0 && pwrite(jfd, zero.data(), len, (off_t)((size_t)slot * JOURNAL_SLOT)) == (ssize_t)len;
    }
    if (!ok)
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot remove append journal %s: %s", journal_path().c_str(),
             strerror(errno));
    return ok ? 1 : 0;
}

// Data sync of the open journal; 1 on success.
static int journal_sync()
{
    if (journal_fdesc < 0) return 1;
    if (fdatasync(journal_fdesc) == 0) return 1;
    XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write append journal %s: %s", journal_path().c_str(),
         strerror(errno));
    return 0;
}

// Records the length of the open drop before an append; the slot once on
// disk, -1 on failure.
static int journal_begin(const std::string &path, int fd, int64_t len)
{
    int slot = journal_put(path, fd, len);
    if (slot >= 0 && !journal_sync()) {
        journal_clear(slot);
        return -1;
    }
    return slot;
}

// Clears the record of a slot for good; 1 once on disk.
static int journal_end(int slot)
{
    if (!journal_clear(slot)) return 0;
    if (journal_fdesc < 0 || fdatasync(journal_fdesc) == 0) return 1;
    XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot remove append journal %s: %s", journal_path().c_str(),
         strerror(errno));
    return 0;
}

// One journal record.
struct journal_rec {
    long long len = -1;
    unsigned long long dev = 0, ino = 0;
    std::string path;
    long long msgs = 1; // messages the append may have written
    size_t slot = 0;
    size_t textlen = 0; // bytes of the record in its slot
};

// Parses the text of one record; false when it is cut short or malformed.
static bool journal_parse(const std::string &t, journal_rec &r)
{
    size_t nl = t.find('\n');
    if (nl == std::string::npos || t.empty() || t.back() != '\n' || nl + 2 >= t.size()) return false;
    int n = sscanf(t.c_str(), "%lld %llu %llu %lld", &r.len, &r.dev, &r.ino, &r.msgs);
    if (n < 3 || r.len < 0) return false;
    if (n == 3) r.msgs = 1;
    if (r.msgs < 1) return false;
    r.path = t.substr(nl + 1, t.size() - nl - 2);
    return r.path.find('\n') == std::string::npos;
}

// Reads the records of the journal; unreadable is set for a slot that
// holds something other than a whole record. False when it cannot be read.
static bool journal_read(const std::string &name, std::vector<journal_rec> &recs, bool &unreadable)
{
    FILE *f = fopenmonitor(__FILE__, __LINE__, name.c_str(), "r");
    if (!f) return false;
    std::vector<char> bf(JOURNAL_SLOT);
    unreadable = false;
    for (size_t slot = 0; slot < JOURNAL_SLOTS_MAX; slot++) {
        size_t n = fread(bf.data(), 1, bf.size(), f);
        if (n == 0) break;
        size_t used = 0;
        while (used < n && bf[used] != 0) used++;
        bool blank = used == 0;
        for (size_t i = used; i < n && blank; i++) blank = bf[i] == 0;
        if (blank) continue;
        journal_rec r;
        r.slot = slot;
        r.textlen = used;
        if (journal_parse(std::string(bf.data(), used), r)) recs.push_back(r);
        else unreadable = true;
    }
    fclosemonitor(__FILE__, __LINE__, f);
    return true;
}

// 1 when more than ours separator lines ("\nFrom ") start after offset
// from of the drop: mail appended after the cut-short append (whose own
// later messages account for ours of them).
static int later_message(int fd, int64_t from, long long ours)
{
    const std::string sep = "\nFrom ";
    std::vector<char> bf(65536);
    std::string carry; // the last bytes of the previous block, too few to hold a whole separator
    long long seen = 0;
    for (off_t at = (off_t)from;;) {
        ssize_t n = pread(fd, bf.data(), bf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? 1 : 0; // unreadable: not known to be alone
        carry.append(bf.data(), (size_t)n);
        for (size_t p = carry.find(sep); p != std::string::npos; p = carry.find(sep, p + 1))
            if (++seen > ours) return 1;
        carry.erase(0, carry.size() >= sep.size() ? carry.size() - (sep.size() - 1) : 0);
        at += n;
    }
}

// 1 when drops are also locked whole (use_flock, and no lock_id).
static bool use_flock() { return ovc_true(M_USE_FLOCK) && conf(M_LOCK_ID).empty(); }

// Takes the drop's locks as a delivery does; 1 when held.
static int journal_lock(int fd, const std::string &path, bool &flocked)
{
    flocked = false;
    if (!dotlock_get(path.c_str(), 1, 0, 100)) return 0;
    if (!use_flock()) return 1;
    for (int n = 0; n < ATTEMPTS; n++) {
        if (n) sleep(1);
        if (myflock(fd, LOCK_EX | LOCK_NB) == 0) {
            flocked = true;
            return 1;
        }
    }
    dotlock_free_nowrite(path.c_str());
    return 0;
}

// Cuts the journal's drop back under its locks; 0 when the journal has to
// stay (the drop could not be locked or cut), 1 when it is done with.
static int journal_apply(const journal_rec &r)
{
    int fd = open(r.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        XMSG(4, DELIVER_MODNUM, "*** Warning *** Dropfile %s of the append journal: %s", r.path.c_str(),
             strerror(errno));
        return 1;
    }
    openmonitor(__FILE__, __LINE__, fd);
    bool flocked;
    if (!journal_lock(fd, r.path, flocked)) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot lock dropfile %s to cut it back", r.path.c_str());
        closemonitor(__FILE__, __LINE__, fd);
        return 0;
    }
    int done = 1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (unsigned long long)st.st_dev != r.dev ||
        (unsigned long long)st.st_ino != r.ino)
        XMSG(4, DELIVER_MODNUM, "*** Warning *** Dropfile %s was replaced after an append cut short; left alone",
             r.path.c_str());
    else if (st.st_size <= (off_t)r.len)
        ; // nothing of the append reached the drop
    else if (later_message(fd, r.len + 1, r.msgs - 1))
        XMSG(4, DELIVER_MODNUM, "*** Error *** Dropfile %s: mail follows an append cut short at %lld bytes; left alone",
             r.path.c_str(), r.len);
    else
        done = drop_cutback(fd, r.path, r.len);
    if (flocked) myflock(fd, LOCK_UN);
    closemonitor(__FILE__, __LINE__, fd);
    dotlock_free_nowrite(r.path.c_str());
    return done;
}

// Zeroes the slots of the records done with (empties the journal when none
// stays) and keeps the others' slots in use; 1 once on disk.
static int journal_settle(const std::vector<journal_rec> &done, const std::vector<journal_rec> &kept)
{
    int jfd = journal_fd(false);
    if (jfd < 0) return errno == ENOENT ? 1 : 0;
    bool ok = true;
    if (kept.empty()) {
        ok = ftruncate(jfd, 0) == 0;
    } else {
        std::string zero(JOURNAL_SLOT, '\0');
        for (const journal_rec &r : done)
            ok = pwrite(jfd, zero.data(), zero.size(), (off_t)(r.slot * JOURNAL_SLOT)) == (ssize_t)zero.size() && ok;
        for (const journal_rec &r : kept) {
            if (journal_use.size() <= r.slot) journal_use.resize(r.slot + 1, 0);
            journal_use[r.slot] = r.textlen;
            journal_kept++;
        }
    }
    ok = ok && fdatasync(jfd) == 0;
    if (!ok)
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot remove append journal %s: %s", journal_path().c_str(),
             strerror(errno));
    return ok ? 1 : 0;
}

void dlv_journal_recover()
{
    std::string name = journal_path();
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) && st.st_size == 0) return; // nothing was pending
    std::vector<journal_rec> recs, done, kept;
    bool unreadable = true;
    if (!S_ISREG(st.st_mode) || !journal_read(name, recs, unreadable)) unreadable = true;
    if (unreadable) XMSG(4, DELIVER_MODNUM, "*** Warning *** Unreadable append journal %s removed", name.c_str());
    // The longest first: of two appends to one drop the later is cut first.
    std::sort(recs.begin(), recs.end(), [](const journal_rec &a, const journal_rec &b) { return a.len > b.len; });
    for (const journal_rec &r : recs) (journal_apply(r) ? done : kept).push_back(r);
    journal_settle(done, kept);
}

// Writes the buffered rest and makes it durable; 1 on success.
static int out_commit(dlv_out &o)
{
    if (!dlv_flush(o)) return 0;
    if (fsync(o.fd) != 0) {
        o.err = errno;
        return 0;
    }
    return 1;
}

// The text of the over-quota notice.
static std::string mbox_notice_text(const char *revpath, const char *rcpt, int64_t limit)
{
    std::string t = dlv_notice_head(rcpt, lang_get("Quota exceeded"));
    t += dlv_format_s(lang_get("%s attempted to send a message to you, but you had exceeded your quota\n"),
                      revpath ? revpath : "");
    t += dlv_format_d(lang_get("quota of %d kbytes.\n"), (int)((limit + 1023) / 1024));
    return t + "\n";
}

// The over-quota notice appended to the drop.
static void mbox_notice(mbox_call &m, int64_t dropsize, const std::string &sender, const char *revpath,
                        const char *rcpt, int64_t limit)
{
    dlv_out o;
    o.fd = m.fd;
    if (dropsize > 0) dlv_puts(o, "\n");
    dlv_puts(o, ("From " + sender + "  " + from_date()).c_str());
    std::string t = mbox_notice_text(revpath, rcpt, limit);
    int slot = journal_begin(m.path, m.fd, dropsize);
    if (slot < 0) return;
    dlv_puts(o, t.c_str());
    if (!out_commit(o) || !journal_end(slot)) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to file %s", m.path.c_str());
        if (drop_cutback(m.fd, m.path, dropsize)) journal_end(slot);
    }
}

// Opens the incoming archive copy; -1 when there is none.
static int archive_open(const std::string &sender)
{
    std::string dir = conf(M_ARCINDIR);
    if (dir.empty()) return -1;
    if (dir.back() != '/') dir += '/';
    char ds[16];
    std::string name = dir + lib_datestring(ds) + ".in";
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot open incoming mail archive %s: %s", name.c_str(), strerror(errno));
        return -1;
    }
    openmonitor(__FILE__, __LINE__, fd);
    struct stat st;
    std::string head = (fstat(fd, &st) == 0 && st.st_size > 0) ? "\n" : "";
    head += "From " + sender + "  " + from_date();
    if (!sys_write_all(fd, head.data(), head.size()))
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to file %s", name.c_str());
    return fd;
}

// Takes the drop just opened (fd) into m and locks and checks it: 0 when
// m.fd is the locked drop file, 1 on failure, -1 when the path names
// another file by now (open it again).
static int mbox_checks(mbox_call &m, int fd, struct stat &st)
{
    bool checkreg = ovc_true(M_CHECKREG);
    m.fd = openmonitor(__FILE__, __LINE__, fd);
    if (dlv_opened_hook) dlv_opened_hook(m.path.c_str());
    if (use_flock()) {
        if (myflock(m.fd, LOCK_EX | LOCK_NB) != 0) {
            XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot flock dropfile %s", m.path.c_str());
            return 1;
        }
        m.flocked = true;
    }
    struct stat ls;
    if (fstat(m.fd, &st) != 0 || lstat(m.path.c_str(), &ls) != 0 || st.st_dev != ls.st_dev ||
        st.st_ino != ls.st_ino) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** File discrepancy. inodes don't match");
        closemonitor(__FILE__, __LINE__, m.fd); // also drops the whole-file lock
        m.fd = -1;
        m.flocked = false;
        return -1;
    }
    if (checkreg && !S_ISREG(st.st_mode)) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Destination %s is not a regular file", m.path.c_str());
        return 1;
    }
    if (checkreg && st.st_nlink != 1) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Destination %s has hard links", m.path.c_str());
        return 1;
    }
    int fl = fcntl(m.fd, F_GETFL);
    if (fl >= 0) fcntl(m.fd, F_SETFL, fl & ~O_NONBLOCK);
    return 0;
}

// Opens, locks and checks the drop; 0 when m.fd is the locked drop file.
// With defer_create a missing drop is not created here: 2.
static int mbox_open(mbox_call &m, int isdrop, ident_switch &id, int uid, int gid, bool &created,
                     struct stat &st, bool defer_create = false)
{
    bool checkreg = ovc_true(M_CHECKREG);
    for (int tries = 0; tries < OPEN_TRIES; tries++) {
        if (!isdrop && tries > 0 && !ident_take(id, uid, gid)) return 1;
        int fd = open_drop(m.path, created, !defer_create);
        int err = errno;
        ident_restore(id);
        if (fd < 0 && err == ENOENT && defer_create) return 2;
        if (fd < 0) {
            if ((err == ELOOP || err == ENXIO) && checkreg) // a link, or a FIFO nobody reads
                XMSG(4, DELIVER_MODNUM, "*** Error *** Destination %s is not a regular file", m.path.c_str());
            else
                XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot open the dropfile %s for writing:%s", m.path.c_str(),
                     strerror(err));
            return 1;
        }
        int k = mbox_checks(m, fd, st);
        if (k >= 0) return k;
    }
    return 1;
}

// The open drop is no longer the file its path names: another program
// (the list server taking the drop over, a POP server rewriting it) renamed
// it away after it was opened; what was written to it now would be lost.
static bool drop_moved(const mbox_call &m)
{
    struct stat st, ls;
    if (fstat(m.fd, &st) == 0 && lstat(m.path.c_str(), &ls) == 0 && st.st_dev == ls.st_dev &&
        st.st_ino == ls.st_ino)
        return false;
    XMSG(4, DELIVER_MODNUM, "*** Error *** File discrepancy. inodes don't match");
    return true;
}

// Writes the separator and the message into the drop (and the archive
// copy), not synced; a COPY_ result (a failed step logged). With held, the
// drop's bytes are only put together there, for a helper thread to write.
static int mbox_put(mbox_call &m, int64_t dropsize, const std::string &sender, const char *itm_file,
                    const char *revpath, const char *rcpt, int doarchive, bool journalled,
                    std::string *held = nullptr)
{
    dlv_out arch;
    int archfail = 0;
    if (doarchive) arch.fd = archive_open(sender);
    dlv_out o;
    o.fd = m.fd;
    o.hold = held != nullptr;
    if (!journalled) o.err = EIO;
    if (dropsize > 0) dlv_puts(o, "\n");
    dlv_puts(o, ("From " + sender + "  " + from_date()).c_str());
    dlv_copyopts co{1, revpath, rcpt, MBOX_CHUNK};
    int cr = o.err ? COPY_WRITE : dlv_copy(m.in, o, arch.fd >= 0 ? &arch : nullptr, &archfail, co);
    if (cr == COPY_OK && held) held->swap(o.buf);
    else if (cr == COPY_OK && !dlv_flush(o)) cr = COPY_WRITE;
    if (cr == COPY_WRITE) XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to file %s", m.path.c_str());
    if (cr == COPY_READ) XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot read from file %s", itm_file);
    fclosemonitor(__FILE__, __LINE__, m.in);
    m.in = nullptr;
    if (arch.fd >= 0) {
        if (!archfail && !dlv_flush(arch)) archfail = 1;
        if (archfail)
            XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to incoming mail archive for %s", m.path.c_str());
        closemonitor(__FILE__, __LINE__, arch.fd);
    }
    return cr;
}

// Appends the separator and the message (and the archive copy) with the
// journal around it; on any failure the drop is cut back to dropsize. A
// COPY_ result.
static int mbox_append(mbox_call &m, int64_t dropsize, const std::string &sender, const char *itm_file,
                       const char *revpath, const char *rcpt, int doarchive)
{
    int slot = journal_begin(m.path, m.fd, dropsize);
    if (slot >= 0 && drop_moved(m)) { // nothing written: tried again
        journal_end(slot);
        return COPY_WRITE;
    }
    int cr = mbox_put(m, dropsize, sender, itm_file, revpath, rcpt, doarchive, slot >= 0);
    if (cr == COPY_OK && (fsync(m.fd) != 0 || !journal_end(slot))) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to file %s", m.path.c_str());
        cr = COPY_WRITE;
    }
    if (cr != COPY_OK && drop_cutback(m.fd, m.path, dropsize)) journal_end(slot);
    return cr;
}

// Releases the whole-file lock and closes the drop; the close's result.
static int mbox_close(mbox_call &m)
{
    if (m.flocked && myflock(m.fd, LOCK_UN) != 0)
        XMSG(4, DELIVER_MODNUM, "*** Warning *** Cannot unlock dropfile %s", m.path.c_str());
    m.flocked = false;
    int cl = closemonitor(__FILE__, __LINE__, m.fd);
    int err = errno;
    m.fd = -1;
    XMSG(4, DELIVER_MODNUM, cl == 0 ? "** fclose() succeeded on dropfile %s" : "** fclose() failed on dropfile %s",
         m.path.c_str());
    errno = err;
    return cl;
}

// What one mbox or file delivery works with.
struct mbox_args {
    std::string path, itm, revpath, dest, rcpt;
    int uid = 0, gid = 0, isdrop = 1, quota = 0, archive = 0;
    bool maildir = false; // a maildir delivery (run_maildir), not an mbox or file one
    int maxmsg = 0;       // maildirs only
};

// Outcomes of mbox_prepare besides the DLV_ results.
enum {
    PREP_GO = -1,   // the drop is locked, open and journalled: append
    PREP_BUSY = -2, // another process holds the drop's dot lock
    PREP_OURS = -3, // a delivery of this process holds the drop
    PREP_NOTICE = -4, // over quota, the drop locked and open: append the notice (event loop)
    PREP_CREATE = -5  // a user's drop is missing, its dot lock held: create it (event loop)
};

// The drops a delivery of this process holds (its dot lock is this
// process's, so it would not keep a second delivery of ours out).
static std::vector<std::string> drops_held;

static bool drop_held(const std::string &path)
{
    return std::find(drops_held.begin(), drops_held.end(), path) != drops_held.end();
}

// Takes the drop's dot lock: waiting (wait) as a lone delivery does, or one
// try for the event loop. PREP_GO held; else a DLV_ result, PREP_BUSY or PREP_OURS.
static int mbox_lock(mbox_call &m, bool wait)
{
    if (drop_held(m.path)) {
        if (!wait) return PREP_OURS;
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot lock dropfile %s", m.path.c_str());
        return DLV_TEMP;
    }
    errno = 0;
    if (wait ? dotlock_get(m.path.c_str(), 1, 0, 100) : dotlock_get_try(m.path.c_str(), 100)) {
        m.dotlocked = true;
        return PREP_GO;
    }
    struct stat dst;
    std::string dir = dir_of(m.path);
    if (errno == ENOENT && (wait || (!dir.empty() && stat(dir.c_str(), &dst) != 0))) {
        lib_checkdir(dir.c_str(), 0700);
        return DLV_TEMP;
    }
    if (!wait) return PREP_BUSY;
    XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot lock dropfile %s", m.path.c_str());
    return DLV_TEMP;
}

static int mbox_admit(mbox_call &m, const mbox_args &a, const quota_state &q, int64_t dropsize, bool wait);

// Everything before the append: identity, quota, room, locks, open and
// checks, size and quota rules. PREP_GO with the drop locked and open and
// m.in the work file; else a DLV_ result or a wait for the lock. From the
// loop (not wait) a missing drop of a user gives PREP_CREATE, with the
// quota state in *qkeep for mbox_admit once it is made.
static int mbox_prepare(mbox_call &m, const mbox_args &a, bool wait, int64_t &dropsize, bool &created,
                        quota_state *qkeep = nullptr)
{
    ident_switch id;
    if (!a.isdrop && !ident_take(id, a.uid, a.gid)) return DLV_TEMP;
    const char *mailpath = a.path.c_str();
    quota_state q = mbox_quota(mailpath, a.revpath.c_str(), a.quota);
    m.path = a.path;
    if (!cmd_checkfreespace(mailpath)) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Not enough room to write to %s", mailpath);
        return DLV_TEMP;
    }
    int lk = mbox_lock(m, wait);
    if (lk != PREP_GO) return lk;
    created = false;
    struct stat st;
    int op = mbox_open(m, a.isdrop, id, a.uid, a.gid, created, st, !wait && a.isdrop && qkeep);
    if (op == 2) {
        *qkeep = q;
        return PREP_CREATE;
    }
    if (op != 0) return DLV_TEMP;
    dropsize = (int64_t)st.st_size;
    return mbox_admit(m, a, q, dropsize, wait);
}

// The rules of a message to the open drop of dropsize bytes: the drop's
// size limit, the work file opened (m.in), the quota. PREP_GO, PREP_NOTICE
// (wait false) or a DLV_ result (a notice already written when wait).
static int mbox_admit(mbox_call &m, const mbox_args &a, const quota_state &q, int64_t dropsize, bool wait)
{
    const char *mailpath = a.path.c_str();
    std::string dm = conf(M_DROPMAX);
    int64_t dmax = dm.empty() ? DROP_MAX_DEFAULT : atoll(dm.c_str()) * 1024;
    if (dropsize > dmax) {
        XMSG(4, DELIVER_MODNUM, "*** Warning *** dropfile %s (for %s) is too big (%dk)", mailpath, a.dest.c_str(),
             (int)(dropsize / 1024));
        return DLV_DROPBIG;
    }
    m.in = fopenmonitor(__FILE__, __LINE__, a.itm.c_str(), "r");
    if (!m.in) {
        XMSG(3, DELIVER_MODNUM, "*** Error *** Cannot open file %s for reading:%s", a.itm.c_str(), strerror(errno));
        return DLV_TEMP;
    }
    lang_set(dlv_rcptdomain(a.rcpt.c_str()).c_str());
    if (q.on && q.limit >= 0) {
        int64_t size = file_length(m.in);
        int64_t current = q.used > 0 ? dropsize + q.used : dropsize;
        if (current + size > q.limit) {
            XMSG(4, DELIVER_MODNUM,
                 "*** Warning *** user with dropfile %s exceeded quota (incoming %d + current %d > max %d)", mailpath,
                 (int)size, (int)current, (int)q.limit);
            if (ovc_true(M_CACHEQUOTA)) cmd_cache_quotahit(mailpath);
            if (q.limit >= current && !wait) {
                m.notice_limit = q.limit;
                return PREP_NOTICE;
            }
            if (q.limit >= current)
                mbox_notice(m, dropsize, unbracket(a.revpath.c_str()), a.revpath.c_str(), a.rcpt.c_str(), q.limit);
            return DLV_QUOTA;
        }
    }
    return PREP_GO;
}

// The end of an append: the owner set, the drop unlocked and closed.
static void mbox_finish(mbox_call &m, const mbox_args &a, bool created, int cr)
{
    if (a.isdrop || created) umowner_fd(m.fd, a.path.c_str(), a.uid, a.gid);
    if (mbox_close(m) != 0 && cr == COPY_OK)
        // The message was synced into the drop before: it is delivered, and
        // a retry would append it a second time.
        XMSG(4, DELIVER_MODNUM, "*** Error *** Close of dropfile %s failed after the message was synced: %s",
             a.path.c_str(), strerror(errno));
}

// The writer's arguments; absent texts become empty.
static void fill_mbox_args(mbox_args &a, const std::string &path, const char *itm, const char *revpath,
                           const char *dest, const char *rcpt, int uid, int gid, int isdrop, int quota,
                           int archive)
{
    a.path = path;
    a.itm = itm;
    a.revpath = revpath ? revpath : "";
    a.dest = dest ? dest : "";
    a.rcpt = rcpt ? rcpt : "";
    a.uid = uid;
    a.gid = gid;
    a.isdrop = isdrop;
    a.quota = quota;
    a.archive = archive;
}

int cmd_deliver_mailx(const char *mailpath, const char *to, const char *itm_file, const char *revpath,
                      const char *actual_dest, int uid, int gid, int isdrop, const char *rcpt, int aquota,
                      int amaxmsg, int doarchive)
{
    (void)to;
    (void)amaxmsg;
    mbox_args a;
    fill_mbox_args(a, mailpath, itm_file, revpath, actual_dest, rcpt, uid, gid, isdrop, aquota, doarchive);
    mbox_call m;
    int64_t dropsize = 0;
    bool created = false;
    int r = mbox_prepare(m, a, true, dropsize, created);
    if (r != PREP_GO) return r;
    int cr = mbox_append(m, dropsize, unbracket(revpath), itm_file, revpath, rcpt, doarchive);
    mbox_finish(m, a, created, cr);
    // A drop made here has its name synced too before the message counts.
    if (cr == COPY_OK && created && dir_sync(dir_of(m.path)) != 0) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot sync the directory of %s", m.path.c_str());
        return DLV_TEMP;
    }
    return cr == COPY_OK ? DLV_OK : DLV_TEMP;
}

int cmd_deliver_mail(const char *mailpath, const char *to, const char *itm_file, const char *revpath,
                     const char *actual_dest, int uid, int gid, int isdrop, const char *rcpt, int aquota,
                     int amaxmsg, int doarchive)
{
    smtp::pf_start(PF_DROP);
    int r = cmd_deliver_mailx(mailpath, to, itm_file, revpath, actual_dest, uid, gid, isdrop, rcpt, aquota,
                              amaxmsg, doarchive);
    smtp::pf_end(PF_DROP);
    return r;
}

// ---------------------------------------------------------------------------
// Records.

// Splits "uid/gid" (a lone uid stands for both).
static void ids_decode(const std::string &ids, int &uid, int &gid)
{
    uid = atoi(ids.c_str());
    size_t sl = ids.find('/');
    gid = sl == std::string::npos ? uid : atoi(ids.c_str() + sl + 1);
}

int user_decode(const char *uinfo, std::string &to, std::string &drop, std::string &fwdfile, int &uid, int &gid)
{
    to.clear();
    drop.clear();
    fwdfile.clear();
    uid = gid = 0;
    std::string u = uinfo ? uinfo : "";
    size_t a = u.find('*');
    size_t b = a == std::string::npos ? a : u.find('*', a + 1);
    size_t c = b == std::string::npos ? b : u.find('*', b + 1);
    if (c == std::string::npos || u.find('*', c + 1) != std::string::npos) {
        XMSG(3, DELIVER_MODNUM, "*** Error in user_decode *** invalid uinfo\n-----\n%s\n-----", u.c_str());
        return 0;
    }
    to = u.substr(0, a);
    drop = u.substr(a + 1, b - a - 1);
    fwdfile = u.substr(b + 1, c - b - 1);
    ids_decode(u.substr(c + 1), uid, gid);
    return 1;
}

// Runs the mbox and file writer up to three times while it gives 1.
static int attempt_loop(int c, const std::string &path, const char *to, const char *itm, const char *revpath,
                        const char *dest, int uid, int gid, int isdrop, const char *rcpt, int quota, int maxmsg,
                        int archive)
{
    int r = cmd_deliver_mail(path.c_str(), to, itm, revpath, dest, uid, gid, isdrop, rcpt, quota, maxmsg, archive);
    for (int n = 1; r == DLV_TEMP && n < ATTEMPTS; n++) {
        sleep(1);
        XMSG(1, DELIVER_MODNUM, " in=%02d: Delivery attempt %d to %s", c, n, path.c_str());
        r = cmd_deliver_mail(path.c_str(), to, itm, revpath, dest, uid, gid, isdrop, rcpt, quota, maxmsg, archive);
        if (r == DLV_OK)
            XMSG(1, DELIVER_MODNUM, " in=%02d: Delivery attempt %d to %s succeeded", c, n, path.c_str());
    }
    return r;
}

// Set by a delivery from the event loop: the mbox, file or maildir delivery a
// record comes to is described here instead of run (DLV_PENDING).
static mbox_args *pending_args = nullptr;
// DLV_ROBOT: a robot's start is under way; its job tells the completion.
enum { DLV_PENDING = -1, DLV_ROBOT = -2 };
// The completion of the delivery described while pending_args is set.
static dlv_done_fn pending_done = nullptr;

// A robot delivery from the event loop, done once the robot's start is known.
struct robot_job {
    int c;
    fwddata *rec;
    dlv_done_fn done;
};
static int robot_jobs = 0;

static void result_text(fwddata *rec, bool special, int r);

static void robot_job_started(void *arg, int ok)
{
    robot_job *j = (robot_job *)arg;
    int r = ok ? DLV_OK : DLV_TEMP; // a robot that could not start is no delivery
    result_text(j->rec, true, r);
    int c = j->c;
    fwddata *rec = j->rec;
    dlv_done_fn done = j->done;
    delete j;
    robot_jobs--;
    done(c, rec, r);
}

// Starts a robot delivery without waiting for the robot's exec when the
// event loop asks (pending_done set), else waiting for it.
static int deliver_robot(int c, fwddata *rec, const char *robot, int uid, int gid, const char *revpath,
                         const char *addr)
{
    const char *rcpt = rec->rcpt.c_str();
    if (!pending_args || !pending_done) return cmd_deliver_robot(c, robot, uid, gid, revpath, rcpt, addr);
    robot_job *j = new robot_job{c, rec, pending_done};
    int r = cmd_deliver_robot(c, robot, uid, gid, revpath, rcpt, addr, robot_job_started, j);
    if (r != 0) {
        delete j;
        return r;
    }
    robot_jobs++;
    return DLV_ROBOT;
}

// Runs the mbox and file writer, or describes it for the event loop.
static int run_mbox(int c, const std::string &path, const char *to, const char *itm, const char *revpath,
                    const char *dest, int uid, int gid, int isdrop, const char *rcpt, int quota, int maxmsg,
                    int archive)
{
    if (!pending_args) return attempt_loop(c, path, to, itm, revpath, dest, uid, gid, isdrop, rcpt, quota, maxmsg, archive);
    fill_mbox_args(*pending_args, path, itm, revpath, dest, rcpt, uid, gid, isdrop, quota, archive);
    return DLV_PENDING;
}

// Runs the maildir writer, or describes it for the event loop.
static int run_maildir(const std::string &path, const char *to, const char *itm, const char *revpath,
                       const char *dest, int uid, int gid, const char *rcpt, int quota, int maxmsg)
{
    if (!pending_args) return cmd_deliver_maildir(path.c_str(), to, itm, revpath, dest, uid, gid, rcpt, quota, maxmsg);
    mbox_args &a = *pending_args;
    fill_mbox_args(a, path, itm, revpath, dest, rcpt, uid, gid, 1, quota, 0);
    a.maildir = true;
    a.maxmsg = maxmsg;
    return DLV_PENDING;
}

// Delivers a local record (user information "user*drop*fwd*uid/gid").
static int deliver_local(int c, fwddata *rec, const char *revpath)
{
    std::string user, drop, fwdfile;
    int uid, gid;
    if (!user_decode(rec->uinfo.c_str(), user, drop, fwdfile, uid, gid)) return DLV_TEMP;
    XMSG(1, DELIVER_MODNUM, " in=%02d: drop file (%s)", c, drop.c_str());
    std::string mailpath = drop.find('/') != std::string::npos ? drop : conf(M_DROPDIR) + drop;
    const char *prim = lib_domainname();
    std::string dest = user.find('@') != std::string::npos ? user : user + "@" + (prim ? prim : "");
    if (ovc_true(M_LOWERUSER) || ovc_true(M_LOWERDROP)) {
        size_t s = mailpath.find_last_of("/\\");
        for (size_t i = s == std::string::npos ? 0 : s + 1; i < mailpath.size(); i++)
            mailpath[i] = (char)tolower((unsigned char)mailpath[i]);
    }
    const char *itm = file_tmp(c);
    if (ovc_true(M_MAILDIR))
        return run_maildir(mailpath, user.c_str(), itm, revpath, dest.c_str(), uid, gid, rec->rcpt.c_str(),
                           rec->quota, rec->maxmsg);
    return run_mbox(c, mailpath, user.c_str(), itm, revpath, dest.c_str(), uid, gid, 1, rec->rcpt.c_str(), rec->quota,
                    rec->maxmsg, rec->archive);
}

// Delivers a special record ("xspecial address uid/gid target").
static int deliver_special(int c, fwddata *rec, const char *revpath)
{
    XMSG(1, DELIVER_MODNUM, " in=%02d: found special delivery", c);
    const std::string &u = rec->uinfo;
    size_t w1 = u.find(' ');
    size_t w2 = w1 == std::string::npos ? w1 : u.find(' ', w1 + 1);
    size_t w3 = w2 == std::string::npos ? w2 : u.find(' ', w2 + 1);
    if (w3 == std::string::npos) {
        XMSG(3, DELIVER_MODNUM, "*** Error in user_decode *** invalid uinfo\n-----\n%s\n-----", u.c_str());
        return DLV_TEMP;
    }
    std::string addr = u.substr(w1 + 1, w2 - w1 - 1);
    if (!addr.empty() && addr[0] == '<') addr.erase(0, 1);
    if (!addr.empty() && addr.back() == '>') addr.pop_back();
    int uid, gid;
    ids_decode(u.substr(w2 + 1, w3 - w2 - 1), uid, gid);
    std::string target = u.substr(w3 + 1);
    if (!target.empty() && target[0] == '|')
        return deliver_robot(c, rec, target.c_str() + 1, uid, gid, revpath, addr.c_str());
    size_t bar = target.rfind('|');
    if (bar != std::string::npos && bar > 0) target.erase(bar);
    if (target.empty() || target[0] != '/') {
        // A relative path would be written wherever the server runs.
        XMSG(4, DELIVER_MODNUM, " in=%02d: *** Error *** file target (%s) is not an absolute path, not written", c,
             target.c_str());
        return DLV_TEMP;
    }
    return run_mbox(c, target, "", file_tmp(c), revpath, "", uid, gid, 0, rec->rcpt.c_str(), 0, 0, 0);
}

// The failure text of a result in the record.
static void result_text(fwddata *rec, bool special, int r)
{
    switch (r) {
    case DLV_TEMP:
        rec->uinfo = special ? "450 Error while writing to dropfile" : "500 Error while writing to dropfile";
        break;
    case DLV_DROPBIG: rec->uinfo = "500 Recipient exceeded dropfile size quota"; break;
    case DLV_QUOTA: rec->uinfo = "500 Recipient exceeded email quota"; break;
    case DLV_MAXMSG: rec->uinfo = "500 Message exceeded recipient's max message size"; break;
    default: break;
    }
}

// Runs the delivery of a record (described only, while pending_args is set).
static int deliver_record(int c, fwddata *rec, bool special)
{
    if (!rec->uinfo.empty()) XMSG(1, DELIVER_MODNUM, " in=%02d: cmd_deliver uinfo=(%s)", c, rec->uinfo.c_str());
    Chan *ch = (c >= 0 && c < CHAN_MAX) ? chans[c] : nullptr;
    const char *revpath = ch ? ch->revpath.c_str() : "";
    return special ? deliver_special(c, rec, revpath) : deliver_local(c, rec, revpath);
}

int cmd_deliver(int c, fwddata *rec)
{
    if (!rec) return DLV_TEMP;
    bool special = rec->uinfo.compare(0, 8, "xspecial") == 0;
    int r = deliver_record(c, rec, special);
    result_text(rec, special, r);
    return r;
}

// ---------------------------------------------------------------------------
// Deliveries from the event loop. An mbox or file delivery runs in steps
// that never wait: the drop's locks are tried once (a drop another process
// holds is tried again a moment later, one a delivery of ours holds once
// that one is done), the journal record is written and handed to the sync
// helper; once it is on disk the message is appended and the drop handed
// over (a lone message's bytes are put together by the loop and written
// and synced on one of the helper's threads); once that is on disk the record is cleared and handed over; once
// that is on disk the drop is unlocked and the delivery is done (an
// over-quota notice takes the message's place in these steps). The
// delivery that takes a drop's lock takes with it the deliveries waiting
// for that lock: their messages follow its own under the same lock and
// record, the one sync of the drop and the one clear serve all of them,
// and each is done only once those are on disk. Failed
// attempts are tried again a second later, up to three attempts, as a lone
// delivery does. A maildir delivery is written at once and its file and
// directory synced by the helper (maildir.cpp). Every other kind of
// delivery runs at once.

namespace {

enum { LOCK_WAIT_MS = 20000, LOCK_RETRY_MS = 200, ATTEMPT_PAUSE_MS = 1000, BATCH_MAX = 64 };
// Work files up to this size are appended by a helper thread from memory
// (bounding the memory of the appends in flight); larger ones by the loop.
const int64_t HELD_MAX = 1 << 20;

struct mbox_job {
    int c = -1;
    fwddata *rec = nullptr;
    bool special = false;
    dlv_done_fn done = nullptr;
    mbox_args a;
    int attempt = 1;
    int64_t lock_since = 0; // when this attempt began to wait for the lock (ms)
    int64_t retry_at = 0;   // when a waiting job tries again (ms)
    bool waiting = false;
    bool announced = false; // the attempt's log line was written
    std::unique_ptr<mbox_call> m;
    int64_t dropsize = 0;
    bool created = false;
    quota_state q; // of a drop being created, for its rules once it is made
    int slot = -1;
    int cr = COPY_OK;
    bool notice = false; // the over-quota notice is appended instead of the message
    int moved = 0;       // opens of this attempt whose drop was renamed away
    bool paused = false; // waiting out the pause after a failed attempt
    // Of the delivery holding the drop: the deliveries that wait for it and
    // are appended under its lock and record (after its own message, in
    // order), sharing its drop sync and its record's clear. A member's
    // dropsize is where its message begins.
    std::vector<mbox_job *> batch;
    // Of a drop this job made: the syncs of its directories while they run
    // (the record is written and synced meanwhile; the append waits for
    // them), and the first error of those over.
    struct dir_wait *dirs = nullptr;
    int dir_err = 0;
    bool dirs_gated = false; // the record is back and waits for dirs
    int gated_err = 0;       // the record's result it waits with
};

// The directory syncs of a new drop, counted down as they come back; j is
// cleared when the job ends first.
struct dir_wait {
    mbox_job *j;
    size_t left;
    int err;
};

std::vector<mbox_job *> waiting_jobs;
int jobs_live = 0;

void job_try(mbox_job *j);

// A journal sync handed to the helper: the journal stays open until it is back.
struct journal_wait {
    syncer_done_fn fn;
    void *arg;
};

void journal_synced(void *arg, int err)
{
    journal_wait *w = (journal_wait *)arg;
    journal_syncs--;
    syncer_done_fn fn = w->fn;
    void *a = w->arg;
    delete w;
    fn(a, err);
}

void journal_submit(syncer_done_fn fn, void *arg)
{
    journal_syncs++;
    syncer_submit(journal_fdesc, true, journal_synced, new journal_wait{fn, arg});
}

// The delivery is over: the record's text set, the caller told.
void job_done(mbox_job *j, int r)
{
    result_text(j->rec, j->special, r);
    int c = j->c;
    fwddata *rec = j->rec;
    dlv_done_fn done = j->done;
    if (j->dirs) j->dirs->j = nullptr;
    delete j;
    jobs_live--;
    done(c, rec, r);
}

// Puts a job aside until the given time (or until a delivery of ours that
// takes its drop's lock takes it into its batch).
void job_wait(mbox_job *j, int64_t at)
{
    j->retry_at = at;
    j->waiting = true;
    j->paused = false;
    waiting_jobs.push_back(j);
}

// Takes into j's batch the deliveries waiting for its drop's lock (not
// those pausing after a failed attempt) that can share its open descriptor
// (a user's drop of the same owner).
void batch_gather(mbox_job *j)
{
    if (!j->a.isdrop) return;
    for (size_t i = 0; i < waiting_jobs.size() && j->batch.size() + 1 < BATCH_MAX;) {
        mbox_job *w = waiting_jobs[i];
        if (!w->paused && w->a.path == j->a.path && w->a.isdrop && w->a.uid == j->a.uid && w->a.gid == j->a.gid) {
            waiting_jobs.erase(waiting_jobs.begin() + (long)i);
            w->waiting = false;
            j->batch.push_back(w);
        } else {
            i++;
        }
    }
}

// A member that was not written waits again for the drop.
void batch_return(mbox_job *f) { job_wait(f, lib_msecs() + LOCK_WAIT_MS); }

void batch_return_all(mbox_job *j)
{
    std::vector<mbox_job *> b;
    b.swap(j->batch);
    for (mbox_job *f : b) batch_return(f);
}

// Wakes the jobs waiting for a drop of ours.
void drop_release(const std::string &path)
{
    auto it = std::find(drops_held.begin(), drops_held.end(), path);
    if (it != drops_held.end()) drops_held.erase(it);
    for (mbox_job *w : waiting_jobs)
        if (w->a.path == path) w->retry_at = 0;
}

// The result of one attempt: done, or tried again a second later.
void job_attempt_over(mbox_job *j, int r)
{
    j->m.reset();
    if (r == DLV_OK && j->attempt > 1)
        XMSG(1, DELIVER_MODNUM, " in=%02d: Delivery attempt %d to %s succeeded", j->c, j->attempt - 1,
             j->a.path.c_str());
    if (r != DLV_TEMP || j->attempt >= ATTEMPTS) {
        job_done(j, r);
        return;
    }
    j->attempt++;
    j->moved = 0;
    j->lock_since = 0;
    j->announced = false;
    job_wait(j, lib_msecs() + ATTEMPT_PAUSE_MS);
    j->paused = true;
}

// Cuts the drop back to its former length after a failed write without
// waiting in the loop: truncated at once, its sync through the helper, then
// next(j, ok) with ok as drop_cutback gives it.
struct cutback_wait {
    mbox_job *j;
    void (*next)(mbox_job *, bool);
};

void cutback_log(const mbox_job *j, int err)
{
    if (err != 0)
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot cut dropfile %s back to %lld bytes: %s", j->a.path.c_str(),
             (long long)j->dropsize, strerror(err));
    else
        XMSG(4, DELIVER_MODNUM, "** Dropfile %s cut back to %lld bytes", j->a.path.c_str(), (long long)j->dropsize);
}

void cutback_synced(void *arg, int err)
{
    cutback_wait *w = (cutback_wait *)arg;
    mbox_job *j = w->j;
    void (*next)(mbox_job *, bool) = w->next;
    delete w;
    cutback_log(j, err);
    next(j, err == 0);
}

void cutback_async(mbox_job *j, void (*next)(mbox_job *, bool))
{
    if (ftruncate(j->m->fd, (off_t)j->dropsize) != 0) {
        cutback_log(j, errno);
        next(j, false);
        return;
    }
    syncer_submit(j->m->fd, false, cutback_synced, new cutback_wait{j, next});
}

// The drop is unlocked and the attempt over.
void job_unlock(mbox_job *j)
{
    if (!j->notice) mbox_finish(*j->m, j->a, j->created, j->cr);
    j->m->dotlocked = false;
    dotlock_free(j->a.path.c_str());
    drop_release(j->a.path);
    // The batch stands or falls with the drop's sync and the record's clear.
    std::vector<mbox_job *> b;
    b.swap(j->batch);
    for (mbox_job *f : b) job_attempt_over(f, j->cr == COPY_OK && f->cr == COPY_OK ? DLV_OK : DLV_TEMP);
    // A notice, stored or not, leaves the quota result.
    job_attempt_over(j, j->notice ? DLV_QUOTA : j->cr == COPY_OK ? DLV_OK : DLV_TEMP);
}

// The journal's second try at its clear is on disk (or not).
void job_reclear_synced(void *arg, int err)
{
    if (err != 0)
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot remove append journal %s: %s", journal_path().c_str(),
             strerror(err));
    job_unlock((mbox_job *)arg);
}

// A delivered append whose record could not be cleared has been cut back:
// the journal is synced once more so that a later start does not cut the
// drop again.
void job_cut_after_clear(mbox_job *j, bool ok)
{
    if (!ok || journal_fdesc < 0) {
        job_unlock(j);
        return;
    }
    journal_submit(job_reclear_synced, j);
}

// The record's clear is on disk (or not): the drop is unlocked, the attempt over.
void job_cleared(void *arg, int err)
{
    mbox_job *j = (mbox_job *)arg;
    if (err != 0) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot remove append journal %s: %s", journal_path().c_str(),
             strerror(err));
        if (j->cr == COPY_OK) {
            j->cr = COPY_WRITE;
            XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to file %s", j->a.path.c_str());
            // Without its record cleared the append would be cut back at the next start.
            cutback_async(j, job_cut_after_clear);
            return;
        }
    }
    job_unlock(j);
}

// The record of a finished (or cut back) append is cleared.
void job_clear_record(mbox_job *j)
{
    journal_clear(j->slot);
    j->slot = -1;
    if (journal_fdesc < 0) {
        job_cleared(j, 0);
        return;
    }
    journal_submit(job_cleared, j);
}

// A failed append has been cut back (or could not be).
void job_cut_after_write(mbox_job *j, bool ok)
{
    if (!ok) {
        // The record stays for the next start, which cuts the drop back.
        j->slot = -1;
        job_cleared(j, 0);
        return;
    }
    job_clear_record(j);
}

// The append is on disk (or failed): the record is cleared.
void job_appended(void *arg, int err)
{
    mbox_job *j = (mbox_job *)arg;
    if (err != 0) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to file %s", j->a.path.c_str());
        j->cr = COPY_WRITE;
    }
    if (j->cr != COPY_OK) {
        cutback_async(j, job_cut_after_write);
        return;
    }
    job_clear_record(j);
}

// Appends the over-quota notice; a COPY_ result.
int notice_put(mbox_job *j)
{
    lang_set(dlv_rcptdomain(j->a.rcpt.c_str()).c_str());
    dlv_out o;
    o.fd = j->m->fd;
    if (j->dropsize > 0) dlv_puts(o, "\n");
    dlv_puts(o, ("From " + unbracket(j->a.revpath.c_str()) + "  " + from_date()).c_str());
    dlv_puts(o, mbox_notice_text(j->a.revpath.c_str(), j->a.rcpt.c_str(), j->m->notice_limit).c_str());
    if (dlv_flush(o)) return COPY_OK;
    XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write to file %s", j->a.path.c_str());
    return COPY_WRITE;
}

// The rules of member f's message to j's open drop of cur bytes (as it
// would meet them alone); PREP_GO with its work file as j's input.
int batch_admit(mbox_job *j, mbox_job *f, int64_t cur)
{
    if (f->attempt > 1 && !f->announced) {
        XMSG(1, DELIVER_MODNUM, " in=%02d: Delivery attempt %d to %s", f->c, f->attempt - 1, f->a.path.c_str());
        f->announced = true;
    }
    const char *path = f->a.path.c_str();
    quota_state q = mbox_quota(path, f->a.revpath.c_str(), f->a.quota);
    if (!cmd_checkfreespace(path)) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Not enough room to write to %s", path);
        return DLV_TEMP;
    }
    mbox_call fm;
    fm.path = f->a.path;
    int r = mbox_admit(fm, f->a, q, cur, false);
    if (r == PREP_GO) std::swap(j->m->in, fm.in);
    return r;
}

// Appends the messages of j's batch after j's own, each where the drop
// ends. A member that cannot go in now waits again (one over quota writes
// its notice alone later), one refused for good is done; a failed write is
// cut back to where its message began and ends the batch (the rest wait
// again). Where that cut fails the whole batch counts as failed (j->cr).
void batch_append(mbox_job *j)
{
    std::vector<mbox_job *> rest;
    rest.swap(j->batch);
    size_t i = 0;
    for (; i < rest.size(); i++) {
        mbox_job *f = rest[i];
        struct stat st;
        if (fstat(j->m->fd, &st) != 0) break;
        int r = batch_admit(j, f, (int64_t)st.st_size);
        if (r == PREP_NOTICE) {
            batch_return(f);
            continue;
        }
        if (r != PREP_GO) {
            job_attempt_over(f, r);
            continue;
        }
        f->dropsize = (int64_t)st.st_size;
        f->cr = mbox_put(*j->m, f->dropsize, unbracket(f->a.revpath.c_str()), f->a.itm.c_str(), f->a.revpath.c_str(),
                         f->a.rcpt.c_str(), f->a.archive, true);
        j->batch.push_back(f);
        if (f->cr == COPY_OK) continue;
        int cut = ftruncate(j->m->fd, (off_t)f->dropsize) == 0 ? 0 : errno;
        cutback_log(f, cut);
        if (cut != 0) j->cr = COPY_WRITE;
        i++;
        break;
    }
    for (; i < rest.size(); i++) batch_return(rest[i]);
}

// The drop was renamed away while its record was being synced, before
// anything was written: the record cleared, the drop let go and opened
// again at once (a few times; then the attempt counts as failed).
void job_reopen(mbox_job *j)
{
    batch_return_all(j);
    journal_clear(j->slot);
    j->slot = -1;
    j->cr = COPY_WRITE;
    mbox_close(*j->m);
    j->m->dotlocked = false;
    dotlock_free(j->a.path.c_str());
    drop_release(j->a.path);
    j->m.reset();
    if (++j->moved >= OPEN_TRIES) {
        job_attempt_over(j, DLV_TEMP);
        return;
    }
    j->lock_since = 0;
    job_try(j);
}

// The directory entries of the drop this job made could not be synced: the
// drop, still empty, is removed again (its name might not survive a crash)
// and the attempt is over, as when the drop could not be made.
void job_dir_failed(mbox_job *j)
{
    int err = j->dir_err;
    j->dir_err = 0;
    batch_return_all(j);
    if (j->slot >= 0) journal_clear(j->slot);
    j->slot = -1;
    struct stat st;
    if (fstat(j->m->fd, &st) == 0 && st.st_size == 0) unlink(j->a.path.c_str());
    XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot open the dropfile %s for writing:%s", j->a.path.c_str(),
         strerror(err));
    drop_release(j->a.path);
    job_attempt_over(j, DLV_TEMP);
}

// The record is on disk (or not): the message (or the notice) is appended,
// once the directory entries of a drop this job made are on disk too.
void job_journalled(void *arg, int err)
{
    mbox_job *j = (mbox_job *)arg;
    if (j->dirs) {
        j->dirs_gated = true;
        j->gated_err = err;
        return;
    }
    if (j->dir_err != 0) {
        job_dir_failed(j);
        return;
    }
    if (err != 0) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write append journal %s: %s", journal_path().c_str(),
             strerror(err));
        journal_clear(j->slot);
        j->slot = -1;
    }
    if (err == 0 && drop_moved(*j->m)) {
        job_reopen(j);
        return;
    }
    if (err == 0 && !j->notice && j->batch.empty() && !j->a.archive && file_length(j->m->in) <= HELD_MAX) {
        // A lone message: put together here, written and synced by a helper thread.
        std::string held;
        j->cr = mbox_put(*j->m, j->dropsize, unbracket(j->a.revpath.c_str()), j->a.itm.c_str(),
                         j->a.revpath.c_str(), j->a.rcpt.c_str(), 0, true, &held);
        if (j->cr == COPY_OK) {
            syncer_write(j->m->fd, std::move(held), job_appended, j);
            return;
        }
        job_appended(j, 0);
        return;
    }
    if (j->notice) j->cr = err == 0 ? notice_put(j) : COPY_WRITE;
    else
        j->cr = mbox_put(*j->m, j->dropsize, unbracket(j->a.revpath.c_str()), j->a.itm.c_str(),
                         j->a.revpath.c_str(), j->a.rcpt.c_str(), j->a.archive, err == 0);
    if (j->cr == COPY_OK) batch_append(j);
    if (j->cr != COPY_OK) {
        batch_return_all(j);
        job_appended(j, 0);
        return;
    }
    syncer_submit(j->m->fd, false, job_appended, j);
}

// A journal made by the loop (missing since start-up, or a new work
// directory after a reload) counts once its directory is on disk: the jobs
// that need it wait for that sync.
std::vector<mbox_job *> journal_dir_waiters;
int journal_dirfd = -1; // the work directory while its sync is in flight

void job_journal(mbox_job *j);

void journal_dir_synced(void *, int err)
{
    closemonitor(__FILE__, __LINE__, journal_dirfd);
    journal_dirfd = -1;
    if (err != 0) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write append journal %s: %s", journal_path().c_str(),
             strerror(err));
        journal_close();
    }
    std::vector<mbox_job *> w;
    w.swap(journal_dir_waiters);
    for (mbox_job *x : w) {
        if (err != 0) job_journalled(x, EIO);
        else job_journal(x);
    }
}

// Creates the missing journal and hands its directory's sync to the helper;
// false (errno set) when it could not be made.
bool journal_create_async()
{
    std::string name = journal_path(), dir = conf(M_WORK);
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    openmonitor(__FILE__, __LINE__, fd);
    journal_close();
    journal_fdesc = fd;
    journal_open = name;
    journal_dirfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (journal_dirfd < 0) {
        int err = errno;
        journal_close();
        errno = err;
        return false;
    }
    openmonitor(__FILE__, __LINE__, journal_dirfd);
    syncer_submit(journal_dirfd, false, journal_dir_synced, nullptr);
    return true;
}

// The journal step of a job: its record written and handed to the helper,
// once the journal itself is on disk.
void job_journal(mbox_job *j)
{
    if (journal_dirfd >= 0) {
        journal_dir_waiters.push_back(j);
        return;
    }
    if (journal_records == 0 && journal_syncs == 0 && journal_fd(false) < 0 && errno == ENOENT) {
        if (journal_create_async()) {
            // Without a running helper the sync is over already.
            if (journal_dirfd >= 0) journal_dir_waiters.push_back(j);
            else job_journal(j);
            return;
        }
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot write append journal %s: %s", journal_path().c_str(),
             strerror(errno));
        job_journalled(j, EIO);
        return;
    }
    j->slot = journal_put(j->a.path, j->m->fd, j->dropsize, 1 + (int)j->batch.size());
    if (j->slot < 0) {
        job_journalled(j, EIO);
        return;
    }
    journal_submit(job_journalled, j);
}

void job_prepared(mbox_job *j, int r);

// A missing drop made by a helper thread: created empty with its owner
// and mode. The thread touches only this and the file system. Back in the
// loop, the drop's directory and the parent of every directory made for it
// are synced through the directory group commit, so that drops made in one
// directory at about the same time share its sync. The drop is taken and
// its record written and synced while those syncs run; nothing is written
// to it before every one of them is over (job_journalled).
struct drop_make {
    mbox_job *j = nullptr;
    std::string path;
    uid_t uid = 0;
    gid_t g = 0;
    mode_t mode = 0;
    int fd = -1;
    bool owned = false;
    std::vector<std::string> dirs; // to sync: the drop's directory, then parents of made ones
};

// Syncs a directory (empty: the current one); 0 or the errno.
int dir_sync(const std::string &dir)
{
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = syncer_fsync(fd, false);
    close(fd);
    return err;
}

// Helper threads making drops in one directory take turns (by a hash of
// the directory): the file system lets one create at a time into a
// directory anyway, and threads waiting for its lock in the kernel spin.
std::mutex drop_dir_locks[16];

// The helper thread's part; 0 with d->fd the new drop and d->dirs the
// directories whose entries it added, else the errno (EEXIST: another
// program made it meanwhile).
int drop_make_run(void *warg)
{
    drop_make *d = (drop_make *)warg;
    std::lock_guard<std::mutex> turn(drop_dir_locks[std::hash<std::string>{}(dir_of(d->path)) % 16]);
    const int fl = DROP_OPEN_FLAGS | O_CREAT | O_EXCL;
    d->dirs = {dir_of(d->path)};
    int fd = open(d->path.c_str(), fl, 0600);
    if (fd < 0 && errno == ENOENT) {
        for (size_t i = 2; i < d->path.size(); i++)
            if ((d->path[i] == '/' || d->path[i] == '\\') && mkdir(d->path.substr(0, i).c_str(), 0775) == 0)
                d->dirs.push_back(dir_of(d->path.substr(0, i)));
        fd = open(d->path.c_str(), fl, 0600);
    }
    if (fd < 0) return errno;
    d->owned = fchmod(fd, d->mode) == 0 && fchown(fd, d->uid, d->g) == 0;
    d->fd = fd;
    return 0;
}

// The new drop is made (err 0), or not: checked and taken as one opened
// in the loop, or the attempt over.
void drop_ready(drop_make *d, int err)
{
    mbox_job *j = d->j;
    int fd = d->fd;
    bool owned = d->owned;
    delete d;
    drop_release(j->a.path);
    if (err != 0 && fd >= 0) close(fd); // made but its result was lost at a stop
    if (err == EEXIST) { // made by another program meanwhile: opened as it is
        j->m.reset();
        job_try(j);
        return;
    }
    if (err != 0) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot open the dropfile %s for writing:%s", j->a.path.c_str(),
             strerror(err));
        job_attempt_over(j, DLV_TEMP);
        return;
    }
    if (!owned) XMSG(4, DELIVER_MODNUM, "*** Warning *** Can't set owner for drop file %s", j->a.path.c_str());
    j->created = true;
    struct stat st;
    int k = mbox_checks(*j->m, fd, st);
    if (k < 0) { // replaced meanwhile: opened again
        j->m.reset();
        job_try(j);
        return;
    }
    j->dropsize = (int64_t)st.st_size;
    job_prepared(j, k != 0 ? DLV_TEMP : mbox_admit(*j->m, j->a, j->q, j->dropsize, false));
}

// One directory sync of a new drop is over; after the last, a record that
// waits for them goes on.
void drop_dir_synced(void *arg, int err)
{
    dir_wait *w = (dir_wait *)arg;
    if (err != 0 && w->err == 0) w->err = err;
    if (--w->left > 0) return;
    mbox_job *j = w->j;
    int e = w->err;
    delete w;
    if (!j) return; // the attempt ended before anything was written
    j->dirs = nullptr;
    if (e != 0) j->dir_err = e;
    if (!j->dirs_gated) return;
    j->dirs_gated = false;
    job_journalled(j, j->gated_err);
}

// The new drop is back from the helper: its directories' syncs asked for,
// and the drop taken meanwhile.
void drop_made(void *arg, int err)
{
    drop_make *d = (drop_make *)arg;
    if (err != 0) {
        drop_ready(d, err);
        return;
    }
    // One count more than requests, dropped after the loop: a sync answered
    // at once (no helper, a directory that cannot be opened) cannot end the
    // wait while the requests are still being made. A drop made again in
    // the same attempt (the first one gone meanwhile) adds to the wait.
    mbox_job *j = d->j;
    if (!j->dirs) j->dirs = new dir_wait{j, 0, 0};
    dir_wait *w = j->dirs;
    w->left += d->dirs.size() + 1;
    for (const std::string &dir : d->dirs) syncer_dirsync(dir.empty() ? "." : dir, drop_dir_synced, w);
    drop_dir_synced(w, 0);
    drop_ready(d, 0);
}

// Hands the creation of a missing drop to the helper; the drop counts as
// held by this delivery meanwhile (its dot lock is).
void drop_create(mbox_job *j)
{
    drops_held.push_back(j->a.path);
    XMSG(1, DELIVER_MODNUM, "** Creating directory for %s\n", j->a.path.c_str());
    drop_make *d = new drop_make;
    d->j = j;
    d->path = j->a.path;
    d->uid = (uid_t)j->a.uid;
    owner_of(j->a.gid, d->g, d->mode);
    syncer_run(drop_make_run, d, drop_made, d);
}

// One try of an attempt: its locks and checks, then the journal record.
void job_try(mbox_job *j)
{
    int64_t now = lib_msecs();
    if (drop_held(j->a.path)) { // woken when that delivery is done
        j->lock_since = 0;
        job_wait(j, now + LOCK_WAIT_MS);
        return;
    }
    if (j->attempt > 1 && !j->announced) {
        XMSG(1, DELIVER_MODNUM, " in=%02d: Delivery attempt %d to %s", j->c, j->attempt - 1, j->a.path.c_str());
        j->announced = true;
    }
    if (j->lock_since == 0) j->lock_since = now;
    j->m.reset(new mbox_call);
    job_prepared(j, mbox_prepare(*j->m, j->a, false, j->dropsize, j->created, &j->q));
}

// What follows the checks of a try (mbox_prepare's result r): a wait for
// the lock, the drop's creation, the attempt's end, or the journal record.
void job_prepared(mbox_job *j, int r)
{
    int64_t now = lib_msecs();
    if (r == PREP_OURS || (r == PREP_BUSY && now - j->lock_since < LOCK_WAIT_MS)) {
        j->m.reset();
        job_wait(j, r == PREP_OURS ? now + LOCK_WAIT_MS : now + LOCK_RETRY_MS);
        return;
    }
    if (r == PREP_BUSY) {
        XMSG(4, DELIVER_MODNUM, "*** Error *** Cannot lock dropfile %s", j->a.path.c_str());
        r = DLV_TEMP;
    }
    if (r == PREP_CREATE) {
        drop_create(j);
        return;
    }
    if (r != PREP_GO && r != PREP_NOTICE) {
        job_attempt_over(j, r);
        return;
    }
    j->notice = r == PREP_NOTICE;
    drops_held.push_back(j->a.path);
    j->cr = COPY_OK;
    if (!j->notice) batch_gather(j);
    job_journal(j);
}

// A maildir delivery from the loop is over.
void maildir_job_done(void *arg, int r) { job_done((mbox_job *)arg, r); }

} // namespace

void cmd_deliver_async(int c, fwddata *rec, dlv_done_fn done)
{
    if (!rec) {
        done(c, rec, DLV_TEMP);
        return;
    }
    bool special = rec->uinfo.compare(0, 8, "xspecial") == 0;
    mbox_args a;
    pending_args = &a;
    pending_done = done;
    int r = deliver_record(c, rec, special);
    pending_args = nullptr;
    pending_done = nullptr;
    if (r == DLV_ROBOT) return; // done once the robot's start is known
    if (r != DLV_PENDING) {
        result_text(rec, special, r);
        done(c, rec, r);
        return;
    }
    mbox_job *j = new mbox_job;
    jobs_live++;
    j->c = c;
    j->rec = rec;
    j->special = special;
    j->done = done;
    j->a = a;
    if (a.maildir) {
        cmd_deliver_maildir_async(a.path.c_str(), a.itm.c_str(), a.revpath.c_str(), a.uid, a.gid, a.rcpt.c_str(),
                                  a.quota, a.maxmsg, maildir_job_done, j);
        return;
    }
    job_try(j);
}

void dlv_async_tick()
{
    if (waiting_jobs.empty()) return;
    int64_t now = lib_msecs();
    // One at a time: the first due delivery to a drop takes the others
    // still waiting for it into its batch.
    for (size_t budget = waiting_jobs.size(); budget > 0; budget--) {
        auto it = std::find_if(waiting_jobs.begin(), waiting_jobs.end(),
                               [now](const mbox_job *w) { return w->retry_at <= now; });
        if (it == waiting_jobs.end()) break;
        mbox_job *j = *it;
        waiting_jobs.erase(it);
        j->waiting = false;
        job_try(j);
    }
}

int dlv_async_count() { return jobs_live + robot_jobs; }

// ---------------------------------------------------------------------------
// Over-quota cache.

static datalist *qhit_cache[QHIT_BUCKETS];
static int64_t last_quotaflush = 0;

// cmd_init step of this module: start-up and every reload empty the cache;
// at start-up an append cut short by a crash is cut back.
void deliver_init_step(int reload)
{
    cmd_cache_quotahit(nullptr);
    if (!reload) dlv_journal_recover();
    // Made now, while waiting is allowed, so that deliveries from the loop
    // find it in place.
    if (!reload && journal_fd(true) < 0 && errno != ENOENT)
        XMSG(4, DELIVER_MODNUM, "*** Warning *** Cannot create append journal %s: %s", journal_path().c_str(),
             strerror(errno));
}

// Bucket of a drop path: the sum of its bytes modulo 256.
static int qhit_bucket(const char *s)
{
    unsigned sum = 0;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) sum += *p;
    return (int)(sum % QHIT_BUCKETS);
}

// Frees one node.
static void qhit_free(datalist *d)
{
    free(d->string1);
    free(d->string2);
    delete d;
}

// Removes the entries hit before the given time (all with cutoff above now).
static void qhit_remove_before(int64_t cutoff)
{
    for (int b = 0; b < QHIT_BUCKETS; b++) {
        datalist **pp = &qhit_cache[b];
        while (*pp) {
            datalist *d = *pp;
            if ((int64_t)d->num1 < cutoff) {
                *pp = d->next;
                qhit_free(d);
            } else {
                pp = &d->next;
            }
        }
    }
}

void cmd_cache_quotaflush_at(int64_t now)
{
    qhit_remove_before(now - (QHIT_AGE - 1));
    last_quotaflush = now;
}

void cmd_cache_quotaflush() { cmd_cache_quotaflush_at(lib_timesec()); }

void cmd_cache_quotahit_at(const char *dropfile, int64_t now)
{
    if (now - last_quotaflush > QHIT_AGE) cmd_cache_quotaflush_at(now);
    if (!dropfile) {
        for (int b = 0; b < QHIT_BUCKETS; b++) {
            while (qhit_cache[b]) {
                datalist *d = qhit_cache[b];
                qhit_cache[b] = d->next;
                qhit_free(d);
            }
        }
        return;
    }
    int b = qhit_bucket(dropfile);
    for (datalist *d = qhit_cache[b]; d; d = d->next) {
        if (strcmp(d->string1, dropfile) == 0) {
            d->num1 = (int)now;
            return;
        }
    }
    datalist *n = new datalist{(int)now, 0, strdup(dropfile), nullptr, qhit_cache[b]};
    qhit_cache[b] = n;
}

void cmd_cache_quotahit(const char *dropfile) { cmd_cache_quotahit_at(dropfile, lib_timesec()); }

int cmd_cache_quotacheck(const char *dropfile)
{
    if (!dropfile) return 0;
    for (datalist *d = qhit_cache[qhit_bucket(dropfile)]; d; d = d->next)
        if (strcmp(d->string1, dropfile) == 0) return 1;
    return 0;
}

int cmd_cache_quotacount()
{
    int n = 0;
    for (int b = 0; b < QHIT_BUCKETS; b++)
        for (datalist *d = qhit_cache[b]; d; d = d->next) n++;
    return n;
}
