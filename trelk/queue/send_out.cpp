// Outcomes of outbound delivery: reads a queue file into an outbound channel
// at the start of a delivery, applies the result of each attempt to the
// recipients the channel served (retries that ran out turn into failures),
// writes the daily-log records, reports permanent failures, relays and
// delays to the sender in a delivery status notification, rewrites the
// queue index or removes the queue file (a rewrite that cannot be written
// is kept and written again later, its file held out of the queue
// meanwhile; a rewrite is synced by the sync helper, the file held until
// it is on disk; when a notification is due, the removal or rewrite waits,
// the file held, until the notification is queued and on disk), and keeps
// the histogram of the attempts successful deliveries needed. Called by
// the channel states of send.cpp/send_conv.cpp; the histogram is written
// by the statistics file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "fwd.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "monitor.h"
#include "orvane.h"
#include "pending.h"
#include "queue.h"
#include "send.h"
#include "stats.h"
#include "syncer.h"

int rtysent[SEND_RTY];

namespace {

enum { NOTIFY_ANY = NOTIFY_NEVER | NOTIFY_SUCCESS | NOTIFY_FAILURE | NOTIFY_DELAY };
enum { G_NONE = 0, G_FAILED, G_RELAYED, G_DELAYED, G_COUNT };

// Attempts of each recipient record when its slot read the index, in list
// order: a record whose count moved since was attempted by this delivery.
std::vector<int> read_rty[SEND_SLOTS];

// Results of one pass over a channel's recipients.
struct Tally {
    int found = 0, sent = 0, failed = 0, retry = 0, thru = 0;
};

// A status notification being built in the work file.
struct Dsn {
    std::string file;  // work file
    std::string msgid; // id of the notification
    std::string rcpt;  // the sender it goes to
    FILE *f = nullptr;
    bool ok = true;    // every write so far succeeded
};

int now_secs()
{
    return (int)lib_timesec();
}

// Slot number of a channel record, -1 when it is not in the table.
int slot_of(const Out *o)
{
    for (int i = 0; i < SEND_SLOTS; i++)
        if (&outs[i] == o) return i;
    return -1;
}

void free_list(fwddata *f)
{
    while (f) {
        fwddata *next = f->next;
        que_freefwd(f);
        f = next;
    }
}

// A text with its line ends turned into blanks (one line of a file).
std::string one_line(const std::string &s)
{
    std::string r = s;
    for (char &c : r)
        if (c == '\r' || c == '\n') c = ' ';
    return r;
}

// The reverse path without a source route, in angle brackets.
std::string plain_revpath(const std::string &rev)
{
    std::string p = rev;
    if (p.rfind("<@", 0) == 0) {
        size_t colon = p.find(':');
        if (colon != std::string::npos) p = "<" + p.substr(colon + 1);
    }
    if (p.empty() || p[0] != '<') p = "<" + p;
    if (p.back() != '>') p += ">";
    return p;
}

// The address connected to when it is an IP number, else "0.0.0.0".
const char *peer_ip(const Out *o)
{
    const std::string &ip = o->dstip;
    if (ip.empty() || ip[0] == '[' || !lib_isip(ip.c_str())) return "0.0.0.0";
    return ip.c_str();
}

// ---- Applying an outcome ----

// Gives a served recipient the outcome of this attempt.
void apply(fwddata *f, int state, const char *reason)
{
    f->state = state;
    f->uinfo = reason ? reason : "";
    f->time = now_secs();
    f->rty++;
}

// The one-line daily-log record of a recipient ("failed" or "sent").
void log_oneline(const char *what, const Out *o, const fwddata *f)
{
    std::string from = plain_revpath(o->revpath);
    std::string date = log_date();
    XMSG(5, SEND_MODNUM, "%-9sdate %s from %s to %s rcpt %s size %09d msgid %s ipnum %s", what, date.c_str(),
         from.c_str(), f->path.c_str(), f->rcpt.empty() ? "<unknown>" : f->rcpt.c_str(), o->size,
         o->msgid.empty() ? "(unknown)" : o->msgid.c_str(), peer_ip(o));
}

// Daily-log record of a recipient given up: the one-line form or the text.
void log_failed(int n, const Out *o, const fwddata *f, const char *why)
{
    std::string from = plain_revpath(o->revpath);
    if (ovc_true(M_ONELINESTAT)) {
        log_oneline("failed", o, f);
    } else if (!why) {
        XMSG(5, SEND_MODNUM, "out=%02d: Could not deliver message from %s to %s (no more retries)", n, from.c_str(),
             f->path.c_str());
    } else {
        XMSG(5, SEND_MODNUM, "out=%02d: Could not deliver message from %s to %s (%s)", n, from.c_str(),
             f->path.c_str(), *why ? why : "(failed)");
    }
}

// Daily-log record of a recipient delivered.
void log_sent(int n, const Out *o, const fwddata *f)
{
    if (ovc_true(M_ONELINESTAT)) {
        log_oneline("sent", o, f);
    } else {
        XMSG(5, SEND_MODNUM, "out=%02d: Sent message from %s to %s", n, plain_revpath(o->revpath).c_str(),
             f->path.c_str());
    }
}

// Counts and logs one recipient after the outcome; a retry that reached
// the attempt limit becomes a failure here.
void classify(int n, const Out *o, fwddata *f, int limit, Tally &t)
{
    if (f->state == F_RETRY) {
        if (f->rty < limit) {
            t.retry++;
            return;
        }
        f->state = F_FAILED;
        t.failed++;
        log_failed(n, o, f, nullptr);
    } else if (f->state == F_FAILED) {
        t.failed++;
        log_failed(n, o, f, f->uinfo.c_str());
    } else if (f->cur == 0) {
        t.thru++;
    } else if (f->state == F_SENT) {
        t.sent++;
        log_sent(n, o, f);
        if (f->rty >= 0 && f->rty < SEND_RTY) rtysent[f->rty]++;
    }
}

// 1 for a recipient that the delivery on slot attempted (its outcome is new).
bool attempted(int slot, const fwddata *f, int pos)
{
    if (f->cur == 1) return true;
    if (slot < 0 || pos >= (int)read_rty[slot].size()) return false;
    return f->rty != read_rty[slot][pos];
}

// ---- The notification ----

// The group a recipient is reported in (G_NONE: not reported now).
int group_of(const Out *o, int slot, const fwddata *f, int pos, int dodelay, int warn)
{
    if (f->flags & NOTIFY_NEVER) return G_NONE;
    if (f->state == F_FAILED && ((f->flags & NOTIFY_FAILURE) || !(f->flags & NOTIFY_ANY))) return G_FAILED;
    if (f->state == F_SENT && (f->flags & NOTIFY_SUCCESS) && !o->gotdsn && f->cur == 1) return G_RELAYED;
    if (f->state == F_RETRY && dodelay && (f->flags & NOTIFY_DELAY) && f->rty == warn && attempted(slot, f, pos))
        return G_DELAYED;
    return G_NONE;
}

// Groups of all recipients in list order.
std::vector<int> groups_of(const Out *o, int dodelay, int warn, int count[G_COUNT])
{
    std::vector<int> g;
    for (int i = 0; i < G_COUNT; i++) count[i] = 0;
    int pos = 0, slot = slot_of(o);
    for (const fwddata *f = o->fwdfirst; f; f = f->next, pos++) {
        g.push_back(group_of(o, slot, f, pos, dodelay, warn));
        count[g.back()]++;
    }
    return g;
}

void put(Dsn &d, const char *text, size_t len)
{
    if (d.f && fwrite(text, 1, len, d.f) != len) d.ok = false;
}

void out(Dsn &d, const char *format, ...) __attribute__((format(printf, 2, 3)));
void out(Dsn &d, const char *format, ...)
{
    if (!d.f) return;
    va_list ap;
    va_start(ap, format);
    if (vfprintf(d.f, format, ap) < 0) d.ok = false;
    va_end(ap);
}

// Domain part (after the first '@') of a path without '<', cut at '>' and '/'.
std::string domain_of(const std::string &path)
{
    std::string p = path[0] == '<' ? path.substr(1) : path;
    p = p.substr(0, p.find_first_of(">/"));
    size_t at = p.find('@');
    return at == std::string::npos ? "" : p.substr(at + 1);
}

// The domain the notification reports from.
std::string reporting_domain(const Out *o)
{
    for (const fwddata *f = o->fwdfirst; f; f = f->next) {
        if (f->path.empty()) continue;
        std::string d = domain_of(f->path);
        if (!d.empty() && lib_isme(d.c_str())) return d;
    }
    std::string d = domain_of(plain_revpath(o->revpath));
    if (!d.empty() && lib_isme(d.c_str())) return d;
    return lib_domainname();
}

// Reply text from its fifth character on ("" when shorter).
std::string reply_rest(const std::string &r)
{
    return r.size() > 4 ? one_line(r.substr(4)) : "";
}

// The words before a reply text: none for the server's own texts ('X' fourth).
const char *said(const std::string &r, bool lead)
{
    if (r.size() > 3 && r[3] == 'X') return "";
    return lead ? " the destination server said: " : "the destination server said: ";
}

std::string who(const fwddata *f)
{
    return one_line(f->orcpt.empty() ? f->path : f->orcpt);
}

void write_header(Dsn &d, const Out *o, const std::string &rdom, const std::string &boundary)
{
    out(d, "From: POSTMASTER@%s\n", rdom.c_str());
    out(d, "To: %s\n", one_line(d.rcpt).c_str());
    out(d, "Date: %s\n", smtp::rcvd_date());
    out(d, "Message-ID: <%s>\n", d.msgid.c_str());
    out(d, "X-AutoResponder: mailer-daemon\n");
    out(d, "Subject: Mail status report\n");
    out(d, "MIME-Version: 1.0\n");
    out(d, "Content-Type: multipart/report; report-type=delivery-status; boundary=\"%s\"\n", boundary.c_str());
    out(d, "\n");
    out(d, "This is a multi-part MIME message alerting you to the delivery\n");
    if (!o->envid.empty()) out(d, "status of a message you sent, with ENVID %s.\n", one_line(o->envid).c_str());
    else out(d, "status of a message you sent.\n");
}

// The "For ..." lines of one group.
void write_fors(Dsn &d, const Out *o, const std::vector<int> &g, int group, bool lead)
{
    int pos = 0;
    for (const fwddata *f = o->fwdfirst; f; f = f->next, pos++) {
        if (g[pos] != group) continue;
        out(d, lead ? "For %s,%s%s\n" : "For %s, %s%s\n", who(f).c_str(), said(f->uinfo, lead),
            reply_rest(f->uinfo).c_str());
    }
    out(d, "\n");
}

void write_text(Dsn &d, const Out *o, const std::vector<int> &g, const int count[G_COUNT], const std::string &rdom,
                const std::string &boundary)
{
    out(d, "--%s\n", boundary.c_str());
    out(d, "Content-Type: text/plain; charset=us-ascii\n\n");
    if (count[G_FAILED]) {
        out(d, "When trying to deliver your message, the mail server at %s encountered\n", rdom.c_str());
        out(d, "permanent problems with the following address%s:\n", count[G_FAILED] > 1 ? "es" : "");
        write_fors(d, o, g, G_FAILED, true);
    }
    if (count[G_DELAYED]) {
        out(d, "Your message to the following address%s experienced a delay in delivery.\n",
            count[G_DELAYED] > 1 ? "es" : "");
        out(d, "You will be notified if further attempts are unsuccessful.\n");
        write_fors(d, o, g, G_DELAYED, false);
    }
    if (count[G_RELAYED]) {
        out(d, "Your message to following address%s got as far as %s.\n", count[G_RELAYED] > 1 ? "es" : "",
            lib_domainname());
        out(d, count[G_RELAYED] > 1
                   ? "The mail server running on the machines these addresses were intended for cannot\n"
                   : "The mail server running on the machine this address was intended for cannot\n");
        out(d, "inform you if the message was successfully delivered.\n");
        write_fors(d, o, g, G_RELAYED, false);
    }
}

// Character i of a reply code, '0' past its end.
char code_at(const std::string &r, size_t i)
{
    return i < r.size() && r[i] != '\r' && r[i] != '\n' ? r[i] : '0';
}

// Status and diagnostic lines of one recipient.
void write_status(Dsn &d, const fwddata *f, int group)
{
    static const char *const actions[G_COUNT] = {"", "failed", "relayed", "delayed"};
    out(d, "Action: %s\n", actions[group]);
    const std::string r = one_line(f->uinfo);
    if (group == G_FAILED && !r.empty() && r[0] == '4') {
        out(d, "Status: 5.%c.%c\n", code_at(r, 1), code_at(r, 2));
        out(d, "Diagnostic-Code: smtp; 5%s\n", r.c_str() + 1);
    } else {
        out(d, "Status: %c.%c.%c\n", code_at(r, 0), code_at(r, 1), code_at(r, 2));
        out(d, "Diagnostic-Code: smtp; %s\n", r.c_str());
    }
}

// The Original-Recipient value: the ORCPT as given when it names its
// address type ("rfc822;..."), else with "rfc822;" in front.
std::string original_recipient(const std::string &orcpt)
{
    std::string v = one_line(orcpt);
    return v.find(';') != std::string::npos ? v : "rfc822;" + v;
}

void write_report(Dsn &d, const Out *o, const std::vector<int> &g, const std::string &rdom,
                  const std::string &boundary)
{
    out(d, "--%s\n", boundary.c_str());
    out(d, "Content-Type: message/delivery-status\n\n");
    out(d, "Reporting-MTA: dns; %s\n", rdom.c_str());
    if (!o->envid.empty()) out(d, "Original-Envelope-ID: %s\n", one_line(o->envid).c_str());
    out(d, "\n");
    int pos = 0;
    for (const fwddata *f = o->fwdfirst; f; f = f->next, pos++) {
        if (g[pos] == G_NONE) continue;
        if (!f->orcpt.empty()) out(d, "Original-Recipient: %s\n", original_recipient(f->orcpt).c_str());
        out(d, "Final-Recipient: rfc822;%s\n", one_line(f->path).c_str());
        write_status(d, f, g[pos]);
        out(d, "Last-Attempt-Date: %s\n", smtp::rcvd_date());
        out(d, "\n");
    }
}

// Body copy mode of bounce_body: 1 "true", 2 "always", else 0.
int body_mode()
{
    const char *v = ovc_getn(M_BOUNCEBODY, 0);
    if (!v) v = ovc_get(M_BOUNCEBODY);
    if (v && !strcmp(v, "true")) return 1;
    if (v && !strcmp(v, "always")) return 2;
    return 0;
}

// 1 when only the header of the message goes back.
bool header_only(int flags, int mode)
{
    return ((flags & MF_RETHDRS) && mode != 2) || (!(flags & MF_RETFULL) && mode == 0);
}

// Copies the queued message (header, body when asked) up to the limit.
void write_message(Dsn &d, const Out *o, long limit)
{
    FILE *m = fopenmonitor(__FILE__, __LINE__, file_qitm(o->msg), "r");
    if (!m) {
        out(d, "***Error*** Could not access original message\n");
        return;
    }
    bool hdr_only = header_only(o->flags, body_mode());
    char line[QUE_LINEMAX + 1];
    long total = 0;
    bool at_start = true;
    while (fgets(line, sizeof line, m)) {
        size_t len = strlen(line);
        if (at_start && len <= 1 && hdr_only) break;
        put(d, line, len);
        at_start = len > 0 && line[len - 1] == '\n';
        total += (long)len;
        if (total > limit) {
            if (!at_start) out(d, "\n");
            out(d, "--------------Copy of message truncated at %ld bytes--------------\n", limit);
            break;
        }
    }
    fclosemonitor(__FILE__, __LINE__, m);
}

// Closes the work file; false (logged, file removed) when anything failed.
bool dsn_close(Dsn &d, int msg)
{
    bool ok = d.ok && fflush(d.f) == 0 && !ferror(d.f);
    if (fclosemonitor(__FILE__, __LINE__, d.f) != 0) ok = false;
    d.f = nullptr;
    if (ok) return true;
    XMSG(4, SEND_MODNUM, "*** Error *** Could not write status report for msg %d to %s: %s", msg, d.file.c_str(),
         filemsg());
    unlink(d.file.c_str());
    return false;
}

// Writes the notification due for the channel's recipients into the work
// file; false when none is due or it could not be written.
bool dsn_build(const Out *o, int dodelay, int warn, Dsn &d)
{
    if (o->revpath.empty() || o->revpath == "<>") return false;
    long limit = atol(ovc_get(M_BOUNCEMAX)) * 1024L;
    int count[G_COUNT];
    std::vector<int> g = groups_of(o, dodelay, warn, count);
    if (!count[G_FAILED] && !count[G_RELAYED] && !count[G_DELAYED]) return false;
    d.file = file_tmp(NOTICE_CHAN);
    d.f = fopenmonitor(__FILE__, __LINE__, d.file.c_str(), "w");
    if (!d.f) {
        XMSG(4, SEND_MODNUM, "*** Error *** Could not create status report for msg %d in %s: %s", o->msg,
             d.file.c_str(), filemsg());
        return false;
    }
    char id[MSGID_BUF];
    get_msgid(id);
    d.msgid = id;
    d.rcpt = plain_revpath(o->revpath);
    std::string boundary = d.msgid + "/" + (char)('A' + now_secs() % 26);
    std::string rdom = reporting_domain(o);
    write_header(d, o, rdom, boundary);
    write_text(d, o, g, count, rdom, boundary);
    write_report(d, o, g, rdom, boundary);
    out(d, "--%s\n", boundary.c_str());
    out(d, "Content-Type: message/rfc822\n\n");
    write_message(d, o, limit);
    out(d, "\n");
    out(d, "--%s--\n", boundary.c_str());
    return dsn_close(d, o->msg);
}

// ---- Rewriting the index ----

bool finished(const fwddata *f)
{
    return f->state == F_FAILED || f->state == F_SENT;
}

// The index line of one recipient that stays.
std::string fwd_line(const fwddata *f)
{
    char head[64];
    std::string l = "fwd: " + one_line(f->path);
    snprintf(head, sizeof head, " %d %d ", f->rty, f->time);
    l += head + (f->orcpt.empty() ? std::string("?") : one_line(f->orcpt));
    snprintf(head, sizeof head, " %d ", f->flags);
    l += head + (f->uinfo.empty() ? std::string("(null)") : one_line(f->uinfo));
    return l + "\n";
}

// Reads one whole line (without its line feed); false at the end.
bool read_line(FILE *f, std::string &line)
{
    line.clear();
    int c;
    while ((c = getc(f)) != EOF && c != '\n') line += (char)c;
    return c != EOF || !line.empty();
}

// The new index: the kept lines of the old one followed by the new state
// lines; false when the old index could not be read to its end.
bool build_index(FILE *in, const Out *ch, std::string &text)
{
    static const char *const dropped[] = {"lasttime:", "fwd:", "lastdate:", "archive:"};
    std::string line;
    while (read_line(in, line)) {
        size_t b = line.find(' ');
        if (b == std::string::npos) continue;
        std::string key = line.substr(0, b);
        bool skip = false;
        for (const char *k : dropped) skip = skip || key == k;
        if (!skip) text += line + "\n";
    }
    char head[64];
    snprintf(head, sizeof head, "archive: %d\nlastdate: %d\n", ch->archive, now_secs());
    text += head + std::string("lasttime: ") + log_date() + "\n";
    for (const fwddata *f = ch->fwdfirst; f; f = f->next)
        if (!finished(f)) text += fwd_line(f);
    return !ferror(in);
}

// The directory holding name.
std::string dir_of(const std::string &name)
{
    size_t p = name.rfind('/');
    return p == std::string::npos ? "." : p == 0 ? "/" : name.substr(0, p);
}

// Index rewrites that could not be written: the new text of each file,
// written again every few seconds until it is on disk. The file is held
// out of the queue meanwhile, so that the recipients it no longer lists
// (delivered or failed and reported) are not attempted again from the old
// index. Only a restart before the write succeeds falls back to the old one.
struct PendingIndex {
    std::string text;
    int64_t due = 0;
};
std::map<int, PendingIndex> pending;

enum { REWRITE_AGAIN = 5 }; // seconds between two tries of a failed rewrite

// An index rewrite on its way to the disk: the text is written under the
// temporary name at once; the sync helper makes it durable, then it is
// renamed over the index and the queue directory is synced. While that is
// under way the file is held out of the queue, as a failed rewrite is.
struct IndexWrite {
    int msg = 0;
    std::string text;
    bool again = false; // a retry of an earlier failure
    int fd = -1;
};
std::set<int> writing; // queue files with a rewrite in flight

// The rewrite is over, written or not: the file is let into the queue
// again, or waits in pending for the next try.
void index_over(IndexWrite *w, bool ok)
{
    int msg = w->msg;
    writing.erase(msg);
    if (!ok) {
        XMSG(4, SEND_MODNUM, "*** Error *** Can't write msg %d:%s", msg, filemsg());
        if (!w->again)
            XMSG(4, SEND_MODNUM,
                 "*** Error *** Index of qfile %d not rewritten: the file waits until it can be written", msg);
        pending[msg] = PendingIndex{std::move(w->text), lib_timesec() + REWRITE_AGAIN};
        delete w;
        que_hold(msg, 1);
        que_reread(msg, 0);
        return;
    }
    bool again = w->again;
    delete w;
    if (again) XMSG(4, SEND_MODNUM, "** Index of qfile %d rewritten after an earlier failure", msg);
    que_hold(msg, 0);
    que_reread(msg, 1);
}

// The queue directory is on disk (or its sync failed, which leaves the
// rename standing, as before): the rewrite is done.
void index_dir_synced(void *arg, int)
{
    index_over((IndexWrite *)arg, true);
}

// The temporary file is on disk (or not): renamed over the index, whose
// directory is handed to the helper.
void index_synced(void *arg, int err)
{
    IndexWrite *w = (IndexWrite *)arg;
    std::string idx = file_qidx(w->msg), tmp = file_qtmp(w->msg);
    bool ok = err == 0;
    if (closemonitor(__FILE__, __LINE__, w->fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    w->fd = -1;
    if (ok && access(idx.c_str(), F_OK) != 0) {
        // Removed meanwhile (by the manager): the new index must not bring it back.
        XMSG(4, SEND_MODNUM, "*** Error *** Index of qfile %d gone before it could be rewritten", w->msg);
        unlink(tmp.c_str());
        int msg = w->msg;
        writing.erase(msg);
        delete w;
        que_hold(msg, 0);
        return;
    }
    if (ok && rename(tmp.c_str(), idx.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
        index_over(w, false);
        return;
    }
    // Shared with the other renames into the directory made before it starts.
    syncer_dirsync(dir_of(idx), index_dir_synced, w);
}

// Writes text under the temporary name and hands it to the sync helper; the
// rewrite goes on in index_synced. Failures are logged and leave the new
// text in pending, the old index in place.
void put_index(int msg, std::string text, bool again)
{
    IndexWrite *w = new IndexWrite;
    w->msg = msg;
    w->text = std::move(text);
    w->again = again;
    writing.insert(msg);
    std::string tmp = file_qtmp(msg);
    w->fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (w->fd < 0) {
        index_over(w, false);
        return;
    }
    openmonitor(__FILE__, __LINE__, w->fd);
    bool ok = true;
    for (size_t done = 0; ok && done < w->text.size();) {
        ssize_t n = write(w->fd, w->text.data() + done, w->text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    if (!ok) {
        int err = errno;
        closemonitor(__FILE__, __LINE__, w->fd);
        unlink(tmp.c_str());
        errno = err;
        index_over(w, false);
        return;
    }
    syncer_submit(w->fd, false, index_synced, w);
    if (writing.count(msg)) {
        // Still in flight: no delivery from the old index meanwhile.
        que_hold(msg, 1);
        que_reread(msg, 0);
    }
}

// Reads the old index of the slot's queue file and builds the new one in
// text; false (logged, the file's entries freed) when it cannot be read.
bool build_new_index(const Out *o, std::string &text)
{
    std::string idx = file_qidx(o->msg);
    FILE *in = fopenmonitor(__FILE__, __LINE__, idx.c_str(), "r");
    bool readable = in && build_index(in, o, text);
    if (in) fclosemonitor(__FILE__, __LINE__, in);
    if (readable) return true;
    XMSG(4, SEND_MODNUM, "*** Error *** Can't read msg %d:%s", o->msg, filemsg());
    que_reread(o->msg, 0);
    return false;
}

// ---- Finishing a transaction ----

enum { FIN_NONE = 0, FIN_REMOVE, FIN_REWRITE };

// What is left to do once the outcome of an attempt is applied: the
// removal or rewrite of the queue file and the completion count. It is
// taken from the slot at once, since the caller reuses the slot while a
// status report is still on its way to the disk.
struct Finish {
    int n = 0; // slot, for the log lines
    int msg = 0;
    int archive = 0;
    int action = FIN_NONE;
    int skipping = 0;
    std::string text;   // the new index (FIN_REWRITE)
    bool count = false; // counted in totsend or tottrash once removed
    bool ok = false;    // completed OK (something sent or nothing failed), else FAILED
    std::string reason;
    std::string rcpt;  // the report's recipient
    bool held = false; // held out of the queue until its report is on disk
};

// Decides the removal or rewrite of the slot's queue file; a new index is
// built from the old one now.
void plan_finish(int n, int skipping, Finish &fin)
{
    const Out *o = &outs[n];
    fin.n = n;
    fin.msg = o->msg;
    fin.archive = o->archive;
    fin.skipping = skipping;
    if (!o->fwdfirst) {
        // Every index has a recipient: this slot never read its queue file.
        XMSG(4, SEND_MODNUM, "*** Error *** No recipients read for msg %d, queue file left alone", o->msg);
        que_reread(o->msg, 1);
        return;
    }
    bool stays = false;
    for (const fwddata *f = o->fwdfirst; f; f = f->next) stays = stays || !finished(f);
    if (!stays) fin.action = FIN_REMOVE;
    else if (build_new_index(o, fin.text)) fin.action = FIN_REWRITE;
}

// Removes the queue file once every recipient is actioned.
void remove_finished(const Finish &fin)
{
    XMSG(2, SEND_MODNUM, "out=%02d: Removing qfile %d, all recipients actioned", fin.n, fin.msg);
    if (fin.archive) archive_out(fin.msg);
    que_remove(fin.msg);
    if (totque > 0) totque--;
}

// 1 when queue file msg was removed (by the manager) while held.
bool gone(int msg)
{
    return !que_query(msg) || access(file_qidx(msg), F_OK) != 0;
}

// The held file went while its report was synced: nothing of it is
// brought back; 1 (nothing left to remove) or -1 (not rewritten).
int finish_gone(const Finish &fin)
{
    que_hold(fin.msg, 0);
    if (fin.action == FIN_REMOVE) {
        XMSG(2, SEND_MODNUM, "out=%02d: qfile %d gone before it could be removed", fin.n, fin.msg);
        return 1;
    }
    XMSG(4, SEND_MODNUM, "*** Error *** Index of qfile %d gone before it could be rewritten", fin.msg);
    return -1;
}

// The removal or rewrite: 1 removed, 0 rewritten (or on its way to the
// disk), -1 neither. A rewrite that cannot be written waits in pending.
int apply_finish(Finish &fin)
{
    if (fin.held && fin.action != FIN_NONE && gone(fin.msg)) return finish_gone(fin);
    if (fin.held && fin.action != FIN_REWRITE) que_hold(fin.msg, 0);
    if (fin.action == FIN_REMOVE) {
        remove_finished(fin);
        return 1;
    }
    if (fin.action == FIN_NONE) return -1;
    XMSG(2, SEND_MODNUM, "out=%02d: rewriting qfile %d, skipping %d", fin.n, fin.msg, fin.skipping);
    put_index(fin.msg, std::move(fin.text), false); // sets or clears the hold itself
    return pending.count(fin.msg) ? -1 : 0;
}

// Removal or rewrite, then the completion count of a removed file.
void finish(Finish &fin)
{
    if (apply_finish(fin) != 1 || !fin.count) return;
    if (fin.ok) {
        XMSG(1, SEND_MODNUM, "out=%02d: Outgoing transaction %d completed: OK %s", fin.n, fin.msg, fin.reason.c_str());
        totsend++;
    } else {
        XMSG(1, SEND_MODNUM, "out=%02d: Outgoing transaction %d completed: FAILED %s", fin.n, fin.msg,
             fin.reason.c_str());
        tottrash++;
    }
}

// The report is on disk, or could not be queued (logged): the transaction
// is finished.
void report_queued(void *arg, int made)
{
    std::unique_ptr<Finish> fin((Finish *)arg);
    if (made > 0) {
        totgen += made;
        totque += made;
    } else if (made == -1) {
        XMSG(4, SEND_MODNUM, "*** Error *** Could not queue status report for msg %d to %s", fin->msg,
             fin->rcpt.c_str());
    }
    finish(*fin);
}

// Queues a report built by dsn_build and removes its work file; fin is
// finished once the report is on disk (perhaps before this returns), its
// file held out of the queue meanwhile when fin->held is set.
void queue_report(Dsn &d, std::unique_ptr<Finish> fin)
{
    fwddata r{};
    r.path = d.rcpt;
    r.uinfo = "None";
    fin->rcpt = d.rcpt;
    if (fin->held) {
        que_hold(fin->msg, 1);
        que_reread(fin->msg, 0);
    }
    que_add_async(d.file.c_str(), lib_domainname(), "<>", &r, 0, nullptr, d.msgid.c_str(), report_queued,
                  fin.release());
    unlink(d.file.c_str()); // copied into the queue files by now
}

// Frees the channel's recipient records.
void drop_records(Out *o, int n)
{
    free_list(o->fwdfirst);
    o->fwdfirst = nullptr;
    o->fupto = nullptr;
    read_rty[n].clear();
}

} // namespace

int send_warn_attempt(int limit)
{
    int warn = atoi(ovc_get(M_WARN));
    if (warn <= 0 || warn >= limit) return 0;
    return warn;
}

int send_readidx(int n)
{
    if (n < 0 || n >= SEND_SLOTS) return 0;
    Out *o = &outs[n];
    drop_records(o, n);
    std::string idx = file_qidx(o->msg);
    FILE *probe = fopenmonitor(__FILE__, __LINE__, idx.c_str(), "r");
    if (!probe) {
        // Left alone: the periodic scan loads it again once it can be read.
        XMSG(4, SEND_MODNUM, "*** Warning *** Can't read qfile (%s):%s", idx.c_str(), filemsg());
        que_reread(o->msg, 0);
        return 0;
    }
    fclosemonitor(__FILE__, __LINE__, probe);
    int lastdate = 0, arrived = 0, flags = 0, archive = 0, size = 0;
    std::string rev, env, id;
    fwddata *list = nullptr;
    if (!que_read_idx(idx.c_str(), &lastdate, &arrived, &rev, &list, &flags, &env, &archive, &size, &id)) {
        free_list(list);
        XMSG(4, SEND_MODNUM, "*** Error *** Corrupt qfile (%s) moved to dead letters", idx.c_str());
        que_reread(o->msg, 0);
        que_dead(o->msg);
        if (totque > 0) totque--;
        return 0;
    }
    o->revpath = rev;
    o->fwdfirst = list;
    o->flags = flags;
    o->envid = env;
    o->archive = archive;
    o->size = size;
    o->msgid = id;
    for (const fwddata *f = list; f; f = f->next) read_rty[n].push_back(f->rty);
    int age = now_secs() - arrived;
    XMSG(2, SEND_MODNUM, "out=%02d: Read in %d second old qfile", n, age);
    stats_add(1, age, 0);
    return 1;
}

int send_bounce(int n, int state, const char *reason)
{
    if (n < 0 || n >= SEND_SLOTS) return 1;
    Out *o = &outs[n];
    int limit = que_retry_limit();
    int warn = send_warn_attempt(limit);
    XMSG(1, SEND_MODNUM, "out=%02d: send_bounce called %d, %s\n", n, state, reason ? reason : "(null)");
    Tally t;
    int common = 0;
    for (fwddata *f = o->fwdfirst; f; f = f->next) {
        if (f->cur == 1) apply(f, state, reason);
        classify(n, o, f, limit, t);
        if (t.found++ == 0) common = f->rty;
        else if (f->rty != common) common = -1;
    }
    XMSG(2, SEND_MODNUM,
         "out=%02d: Outgoing transaction %d completed: %d found, %d sent, %d failed, %d retry, %d thru", n, common,
         t.found, t.sent, t.failed, t.retry, t.thru);
    // The report is queued before the recipients leave the index, so that a
    // stop in between cannot lose it: the removal or rewrite waits until the
    // report is on disk. When the rewrite then fails the new index waits in
    // memory (the file held) and is written later, so that neither a new
    // attempt nor a new report follows from the old one.
    auto fin = std::make_unique<Finish>();
    fin->count = true;
    fin->ok = t.sent || !t.failed;
    fin->reason = reason ? reason : "";
    Dsn d;
    bool report = dsn_build(o, warn > 0, warn, d);
    plan_finish(n, common, *fin);
    fin->held = report;
    if (report) queue_report(d, std::move(fin));
    else finish(*fin);
    XMSG(1, SEND_MODNUM, "out=%02d: exiting send_bounce normally\n", n);
    return 1;
}

void send_dsn(Out *o, int dodelay, int maxtries)
{
    Dsn d;
    if (!dsn_build(o, dodelay, maxtries, d)) return;
    auto fin = std::make_unique<Finish>();
    fin->msg = o->msg;
    queue_report(d, std::move(fin));
}

int send_flush_rewrites(int force)
{
    int64_t now = lib_timesec();
    std::vector<int> due;
    for (const auto &p : pending)
        if (force || p.second.due <= now) due.push_back(p.first);
    for (int msg : due) {
        std::string text = std::move(pending[msg].text);
        pending.erase(msg);
        if (!que_query(msg) || access(file_qidx(msg), F_OK) != 0) {
            // Removed meanwhile (by the manager): nothing left to rewrite.
            XMSG(4, SEND_MODNUM, "*** Error *** Index of qfile %d gone before it could be rewritten", msg);
            que_hold(msg, 0);
            continue;
        }
        put_index(msg, std::move(text), true);
    }
    return (int)pending.size();
}

int send_rewrite(int n, int skipping)
{
    if (n < 0 || n >= SEND_SLOTS) return 0;
    Finish fin;
    plan_finish(n, skipping, fin);
    return apply_finish(fin) == 1 ? 1 : 0;
}

void send_printrty(FILE *f, int reset)
{
    fprintf(f, "\n");
    for (int k = 0; k < SEND_RTY; k++) {
        fprintf(f, "%5d messages were sent after %2d retries\n", rtysent[k], k);
        if (reset) rtysent[k] = 0;
    }
    fprintf(f, "\n");
}
