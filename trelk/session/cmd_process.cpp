// End-of-message processing of the SMTP server: turns an accepted message's
// recipient chain into deliveries (mail-bomb screen, local and special
// records delivered at once, remote records queued as one entry plus one
// per suspended next-hop domain), counts the outcome, writes the daily-log
// records, sends the immediate delivery status notification and removes the
// channel's work files. Also the notification writer itself, the
// suspended-domain test and the disk-full notice to the administrator.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "lang.h"
#include "chan.h"
#include "data.h"
#include "deliver.h"
#include "domains.h"
#include "eod.h"
#include "fwd.h"
#include "iplist.h"
#include "maillib.h"
#include "notice.h"
#include "proto.h"
#include "queue.h"
#include "tcp.h"

int (*eod_deliver_hook)(int c, fwddata *rec) = nullptr;
void (*eod_deliver_async_hook)(int c, fwddata *rec, void (*done)(int c, fwddata *rec, int r)) = nullptr;
void (*eod_queue_async_hook)(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int flags,
                             const char *envid, const char *msgid, void (*done)(void *arg, int n), void *arg) = nullptr;

namespace {

enum { COPY_READ = 4094, BOUNCE_DEFAULT_K = 20, SPLIT_BUF = 4096, LETTERS = 26, LETTER_MOD = 34237 };

const char *const QUEUE_FAIL_TEXT = "450 Error while writing to queue file";
const char *const DASH14 = "--------------";

// An address without its enclosing angle brackets.
std::string unbracket(std::string s)
{
    if (!s.empty() && s.front() == '<') s.erase(0, 1);
    if (!s.empty() && s.back() == '>') s.pop_back();
    return s;
}

// The domain of an address: after its '@', cut at '>'; empty without '@'.
std::string addr_domain(const std::string &a)
{
    size_t at = a.find('@');
    if (at == std::string::npos) return "";
    std::string d = a.substr(at + 1);
    size_t gt = d.find('>');
    if (gt != std::string::npos) d.erase(gt);
    return d;
}

// A translated text with the values put in place of its "%s" and "%d" in
// order; the translation comes from a file, so it is never a format itself.
std::string fill(const char *english, const std::vector<std::string> &values)
{
    std::string t = lang_get(english), out;
    size_t v = 0;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '%' && i + 1 < t.size() && (t[i + 1] == 's' || t[i + 1] == 'd') && v < values.size()) {
            out += values[v++];
            i++;
        } else {
            out += t[i];
        }
    }
    return out;
}

// True when some value of key matches text as an address pattern.
bool any_addr(int key, const std::string &text) { return lib_anyvalue(key, text.c_str(), lib_matchaddr); }

// The mail-bomb screen of one record; true when it is a bomb.
bool is_bomb(int c, const Chan *ch, const fwddata *f)
{
    std::string to = unbracket(f->path), from = unbracket(ch->revpath);
    if (!to.empty() && to[0] == '/') return false;
    if (any_addr(M_BOMBXFROM, from) || any_addr(M_BOMBXTO, to) || any_addr(M_BOMBXIP, tcp_chan_ipnum(c)))
        return false;
    if (bomb_cacheadd(to.c_str(), from.c_str()) != 0) return false;
    XMSG(4, EOM_MODNUM, " in=%02d: Detected possible mailbomb from %s to %s", c, from.c_str(), to.c_str());
    bomb_hit(c, from.c_str(), to.c_str());
    return true;
}

// One daily-log record of a local delivery ("deliver  ", "fileerr   ", "quotahit  ").
void log_local(int c, const Chan *ch, const fwddata *f, const char *word)
{
    XMSG(5, EOM_MODNUM, "%sdate %s from %s to %s rcpt %s size %09d msgid %s ipnum %s auth %s", word, log_date(),
         ch->revpath.c_str(), f->path.c_str(), f->rcpt.empty() ? "<unknown>" : f->rcpt.c_str(), ch->msgsize,
         ch->msgid.empty() ? "(unknown)" : ch->msgid.c_str(), tcp_chan_ipnum(c),
         ch->authuser.empty() ? "(unknown)" : ch->authuser.c_str());
}

// Counts the result r of one local or special record's delivery in o.
void count_local(int c, const Chan *ch, fwddata *f, int r, EomOutcome &o)
{
    if (r <= 0) {
        o.delivered++;
        if (ovc_true(M_ONELINESTAT)) log_local(c, ch, f, "deliver  ");
        else XMSG(5, EOM_MODNUM, " in=%02d: Local delivery from %s to %s", c, ch->revpath.c_str(), f->path.c_str());
        return;
    }
    f->rty = 1;
    o.result = r;
    o.failed++;
    log_local(c, ch, f, r == 1 ? "fileerr   " : "quotahit  ");
}

// Delivers one local or special record; the outcome counted in o.
void deliver_local(int c, const Chan *ch, fwddata *f, EomOutcome &o)
{
    int r = DLV_TEMP;
    if (eod_deliver_hook) {
        r = eod_deliver_hook(c, f);
    } else {
        XMSG(4, EOM_MODNUM, " in=%02d: *** Error *** no local delivery to take %s", c, f->path.c_str());
        f->uinfo = f->uinfo.rfind("xspecial", 0) == 0 ? "450 Error while writing to dropfile"
                                                        : "500 Error while writing to dropfile";
    }
    count_local(c, ch, f, r, o);
}

// A remote record and the copy that goes into the queue.
struct Remote {
    fwddata *orig;
    fwddata *copy;
};

// The queue copy of a remote record.
fwddata *queue_copy(const fwddata *f)
{
    fwddata *q = new fwddata{};
    q->path = f->path;
    q->uinfo = "None";
    q->orcpt = f->orcpt;
    q->flags = f->flags;
    return q;
}

// Links the copies of a batch into a chain in its order; the head.
fwddata *batch_chain(std::vector<Remote> &batch)
{
    fwddata *head = nullptr;
    for (size_t i = batch.size(); i-- > 0;) {
        batch[i].copy->next = head;
        head = batch[i].copy;
    }
    return head;
}

// Counts the result n of que_add for a batch and frees its copies.
void batch_done(std::vector<Remote> &batch, int n, EomOutcome &o)
{
    if (n == -1) {
        o.result = 0;
        // The sender learns of these through the notification: nothing holds them any more.
        for (Remote &r : batch) {
            r.orig->rty = 1;
            r.orig->uinfo = QUEUE_FAIL_TEXT;
            o.unqueued++;
        }
    } else if (n > 0) {
        o.queued += n;
    }
    for (Remote &r : batch) delete r.copy;
    batch.clear();
}

// Queues one batch (in the given order) and frees the copies; n of que_add.
int queue_batch(int c, const Chan *ch, const std::string &revpath, std::vector<Remote> &batch, EomOutcome &o)
{
    fwddata *head = batch_chain(batch);
    int n = -1;
    if (que_add_hook)
        n = que_add_hook(file_tmp(c), ch->domain.c_str(), revpath.c_str(), head, 0, ch->bitflags,
                         ch->envid.empty() ? nullptr : ch->envid.c_str(), ch->msgid.empty() ? nullptr : ch->msgid.c_str());
    else
        XMSG(4, EOM_MODNUM, " in=%02d: *** Error *** no queue to take the message", c);
    batch_done(batch, n, o);
    return n;
}

// The batches of the remote list: one of the unsuspended, one per suspended next hop.
std::vector<std::vector<Remote>> remote_batches(std::vector<Remote> &list)
{
    std::vector<std::vector<Remote>> out;
    std::vector<Remote> b, rest;
    for (Remote &r : list) {
        if (que_suspended(path_next(r.orig->path.c_str()))) rest.push_back(r);
        else b.insert(b.begin(), r);
    }
    if (!b.empty()) out.push_back(b);
    while (!rest.empty()) {
        std::string d = path_next(rest.front().orig->path.c_str());
        std::vector<Remote> batch, keep;
        for (Remote &r : rest) {
            if (strcasecmp(path_next(r.orig->path.c_str()), d.c_str()) == 0) batch.push_back(r);
            else keep.push_back(r);
        }
        rest.swap(keep);
        out.push_back(batch);
    }
    return out;
}

// Number of records of a chain.
int chain_length(const fwddata *f)
{
    int n = 0;
    for (; f; f = f->next) n++;
    return n;
}

// A record's label in the notification.
const std::string &label(const fwddata *f)
{
    if (!f->orcpt.empty()) return f->orcpt;
    if (!f->rcpt.empty()) return f->rcpt;
    return f->path;
}

// Reported as failed in the notification.
bool dsn_failed(const fwddata *f)
{
    return !(f->flags & NOTIFY_NEVER) && f->rty == 1 &&
           ((f->flags & NOTIFY_FAILURE) || !(f->flags & (NOTIFY_SUCCESS | NOTIFY_FAILURE | NOTIFY_DELAY)));
}
// Reported as delivered in the notification (local and special records only).
bool dsn_delivered(const fwddata *f)
{
    return !(f->flags & NOTIFY_NEVER) && f->rty == 0 && (f->flags & NOTIFY_SUCCESS) && !f->uinfo.empty();
}

// The reporting domain: the first unique recipient at one of our domains.
std::string reporting_domain(const fwddata *chain)
{
    for (const fwddata *f = chain; f; f = f->next) {
        if (f->rcpt.empty()) continue;
        bool later = false;
        for (const fwddata *n = f->next; n && !later; n = n->next)
            later = strcasecmp(n->rcpt.c_str(), f->rcpt.c_str()) == 0;
        if (later) continue;
        std::string d = addr_domain(f->rcpt);
        if (!d.empty() && lib_isme(d.c_str()) > 0) return d;
    }
    return lib_domainname();
}

// Copies the reported message into the notification (header only when asked).
void copy_original(FILE *out, int c, bool header_only, long limit)
{
    FILE *in = fopenmonitor(__FILE__, __LINE__, file_tmp(c), "r");
    if (!in) {
        fputs("***Error*** Could not access original message\n", out);
        return;
    }
    char bf[COPY_READ + 1];
    long total = 0;
    while (fgets(bf, sizeof bf, in)) {
        size_t n = strlen(bf);
        if (header_only && n <= 1) break;
        fputs(bf, out);
        total += (long)n;
        if (total > limit) {
            fputs(fill("%sCopy of message truncated at %d bytes%s\n", {DASH14, std::to_string(limit), DASH14}).c_str(),
                  out);
            break;
        }
    }
    fclosemonitor(__FILE__, __LINE__, in);
}

// Queues a notice file to one recipient from the null sender; the file goes.
// c: the channel whose final reply waits for it, -1 for none.
void queue_notice(int c, const char *file, const std::string &to, const char *msgid)
{
    if (!notice_queue(c, file, to, msgid))
        XMSG(4, EOM_MODNUM, "*** Error *** no queue to take the notice to %s", to.c_str());
}

// The language of a notice: by the recipient's domain, else the primary domain.
void notice_lang(const std::string &to)
{
    std::string d = addr_domain(to);
    lang_set(d.empty() ? lib_domainname() : d.c_str());
}

} // namespace

// ---- End-of-message processing ----

namespace {

// One run of end-of-message processing: the records walked so far.
struct EomJob {
    int c = -1;
    bool async = false;     // local deliveries through eod_deliver_async_hook
    EomOutcome o{1, 0, 0, 0, 0, false};
    std::vector<Remote> remote; // head first, as records were put at its head
    int remotes = 0;
    fwddata *next = nullptr; // the next record to walk
    bool walking = false;    // inside eom_walk
    bool busy = false;       // a delivery of the job is under way
    bool queueing = false;   // every record walked, the batches being queued
    bool counted = false;    // the message counted as delivered or failed
    std::string revpath;     // the queue's reverse path
    std::vector<std::vector<Remote>> batches;
    size_t batch_at = 0;
    eom_done_fn done = nullptr;
};

// Jobs of the event loop by channel.
std::unordered_map<int, EomJob *> eom_jobs;

void eom_local_done(int c, fwddata *f, int r);

// Walks the records from j.next on: bomb screen, local deliveries, the
// remote list. False while a delivery of the job is under way.
bool eom_walk(EomJob &j)
{
    Chan *ch = chan_get(j.c);
    j.walking = true;
    while (fwddata *f = j.next) {
        j.next = f->next;
        if (f->cur == 1) continue;
        f->rty = 0;
        if (is_bomb(j.c, ch, f)) continue;
        if (f->uinfo.empty()) {
            j.remotes++;
            j.remote.insert(j.remote.begin(), Remote{f, queue_copy(f)});
        } else if (j.async && eod_deliver_async_hook) {
            j.busy = true;
            eod_deliver_async_hook(j.c, f, eom_local_done);
            if (j.busy) {
                j.walking = false;
                return false;
            }
        } else {
            deliver_local(j.c, ch, f, j.o);
        }
    }
    j.walking = false;
    return true;
}

// The local outcome counted once every record is walked; the queue batches made.
void eom_counted(EomJob &j)
{
    EomOutcome &o = j.o;
    Chan *ch = chan_get(j.c);
    if (o.delivered > 0 || o.failed > 0) {
        if (ch->ctstate > 0) {
            j.counted = true;
            (o.delivered > 0 ? totdlv : totfail) += 1;
        }
        ch->ctstate = 0;
    }
    j.revpath = (ovc_true(M_RETREV) && !ch->hdr_retpath.empty()) ? ch->hdr_retpath : ch->revpath;
    if (j.remotes > 0) j.batches = remote_batches(j.remote);
}

void eom_queued(void *arg, int n);

// Queues the batches from j.batch_at on; false while one is being queued.
bool eom_queue(EomJob &j)
{
    Chan *ch = chan_get(j.c);
    while (j.batch_at < j.batches.size()) {
        std::vector<Remote> &batch = j.batches[j.batch_at];
        if (!j.async || !eod_queue_async_hook || !que_add_hook) {
            queue_batch(j.c, ch, j.revpath, batch, j.o);
            j.batch_at++;
            continue;
        }
        j.busy = true;
        j.walking = true;
        eod_queue_async_hook(file_tmp(j.c), ch->domain.c_str(), j.revpath.c_str(), batch_chain(batch), ch->bitflags,
                             ch->envid.empty() ? nullptr : ch->envid.c_str(),
                             ch->msgid.empty() ? nullptr : ch->msgid.c_str(), eom_queued, &j);
        j.walking = false;
        if (j.busy) return false;
    }
    return true;
}

// The rest once everything is delivered and queued: counts, notification, work files.
EomOutcome eom_finish(EomJob &j)
{
    int c = j.c;
    EomOutcome &o = j.o;
    Chan *ch = chan_get(c);
    if (!ch) return o;
    if (j.remotes > 0) XMSG(2, EOM_MODNUM, " in=%02d: Removing file %s", c, file_tmp(c));
    if (o.queued > 0 && (ch->ctstate > 0 || j.counted)) {
        totque += o.queued;
        totdbl += j.counted ? o.queued : o.queued - 1;
        ch->ctstate = 0;
    }
    int records = chain_length(ch->fwdfirst);
    // Nothing taken on, or the only recipient may be tried again: the client resends.
    o.retry = (o.unqueued > 0 && o.delivered == 0 && o.queued == 0) || (records == 1 && o.result == 1 && o.failed == 1);
    if (!o.retry && ch->rblaction != RBL_VANISH && records > 0 && (records > 1 || o.result != 0))
        cmd_dsn(c, j.revpath.c_str(), ch->fwdfirst);
    chan_remove_msgfiles(c, __FILE__, __LINE__);
    return o;
}

// Walks on and, once every record is delivered and queued, finishes and
// reports the job.
void eom_continue(EomJob *j)
{
    if (!j->queueing) {
        if (!eom_walk(*j)) return;
        j->queueing = true;
        eom_counted(*j);
    }
    if (!eom_queue(*j)) return;
    EomOutcome o = eom_finish(*j);
    int c = j->c;
    eom_done_fn done = j->done;
    eom_jobs.erase(c);
    delete j;
    done(c, o);
}

// A local delivery of a job is over.
void eom_local_done(int c, fwddata *f, int r)
{
    auto it = eom_jobs.find(c);
    if (it == eom_jobs.end()) return;
    EomJob *j = it->second;
    j->busy = false;
    count_local(c, chan_get(c), f, r, j->o);
    if (!j->walking) eom_continue(j);
}

// A batch of a job is queued (n as que_add gives it).
void eom_queued(void *arg, int n)
{
    EomJob *j = (EomJob *)arg;
    j->busy = false;
    batch_done(j->batches[j->batch_at], n, j->o);
    j->batch_at++;
    if (!j->walking) eom_continue(j);
}

} // namespace

EomOutcome eom_run(int c)
{
    EomJob j;
    j.c = c;
    Chan *ch = chan_get(c);
    if (!ch) return j.o;
    j.next = ch->fwdfirst;
    eom_walk(j);
    eom_counted(j);
    eom_queue(j);
    return eom_finish(j);
}

void eom_start(int c, eom_done_fn done)
{
    Chan *ch = chan_get(c);
    if (!ch || eom_jobs.count(c)) { // nothing taken on: the client tries again
        done(c, EomOutcome{1, 0, 0, 0, 0, true});
        return;
    }
    EomJob *j = new EomJob;
    j->c = c;
    j->async = true;
    j->next = ch->fwdfirst;
    j->done = done;
    eom_jobs[c] = j;
    eom_continue(j);
}

int eom_busy(int c) { return eom_jobs.count(c) ? 1 : 0; }

int cmd_process(int c) { return eom_run(c).result; }

// ---- Delivery status notification ----

void cmd_dsn(int c, const char *to, fwddata *chain)
{
    Chan *ch = chan_get(c);
    const char *bb = ovc_get(M_BOUNCEBODY);
    int body = strcasecmp(bb, "always") == 0 ? 2 : strcasecmp(bb, "true") == 0 ? 1 : 0;
    if (!to || !*to || strcmp(to, "<>") == 0) return;
    if (ovc_true(M_DISABLE_INBOUNCE)) {
        XMSG(1, EOM_MODNUM, "Not bouncing message from (%.100s) as disable_inbounce is true\n", to);
        return;
    }
    const char *mk = ovc_getn(M_BOUNCEMAX, 0);
    long limit = (long)((mk && *mk) ? atoi(mk) : BOUNCE_DEFAULT_K) * 1024;
    int nf = 0, ns = 0;
    for (const fwddata *f = chain; f; f = f->next) {
        if (dsn_failed(f)) nf++;
        else if (dsn_delivered(f)) ns++;
    }
    if (nf + ns == 0) return;
    // Own copy: file_tmp's buffer is reused for the channel's work file below.
    const std::string file = file_tmp(NOTICE_CHAN);
    FILE *out = fopenmonitor(__FILE__, __LINE__, file.c_str(), "w");
    if (!out) {
        XMSG(4, EOM_MODNUM, " in=%02d: Unable to open message file for DSN to %s", c, to);
        return;
    }
    std::string rdom = reporting_domain(chain);
    char msgid[MSGID_BUF];
    get_msgid(msgid);
    std::string boundary = std::string(msgid) + "/" + (char)('A' + ((time(nullptr) % LETTER_MOD) * c) % LETTERS);
    std::string envid = ch ? ch->envid : "";
    fprintf(out, "From: POSTMASTER@%s\nTo: %s\nDate: %s\nMessage-ID: <%s>\nX-AutoResponder: mailer-daemon\n",
            rdom.c_str(), to, smtp::rcvd_date(), msgid);
    notice_lang(to);
    fputs(lang_get("Subject: Mail status report\n"), out);
    fprintf(out, "MIME-Version: 1.0\nContent-Type: multipart/report; report-type=delivery-status; boundary=\"%s\"\n\n",
            boundary.c_str());
    if (!envid.empty())
        fputs(fill("This is a multi-part MIME message alerting you to the delivery\nstatus of a message you sent, "
                   "with ENVID %s.\n",
                   {envid})
                  .c_str(),
              out);
    else
        fputs(lang_get("This is a multi-part MIME message alerting you to the delivery\nstatus of a message you sent.\n"),
              out);
    fprintf(out, "--%s\nContent-Type: text/plain; charset=us-ascii\n\n", boundary.c_str());
    if (nf > 0) {
        fputs(lang_get(nf == 1 ? "Your message could not be delivered to the following address"
                               : "Your message could not be delivered to the following addresses"),
              out);
        fputs(":\n", out);
        for (const fwddata *f = chain; f; f = f->next)
            if (dsn_failed(f))
                fprintf(out, "%s: %s\n", label(f).c_str(), f->uinfo.size() > 4 ? f->uinfo.c_str() + 4 : "");
        fputs("\n", out);
    }
    if (ns > 0) {
        fputs(lang_get(ns == 1 ? "Your message to the following address was successfully delivered.\n"
                               : "Your message to the following addresses was successfully delivered.\n"),
              out);
        for (const fwddata *f = chain; f; f = f->next)
            if (dsn_delivered(f)) fprintf(out, "%s\n", label(f).c_str());
        fputs("\n", out);
    }
    fprintf(out, "--%s\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; %s\n", boundary.c_str(),
            rdom.c_str());
    if (!envid.empty()) fprintf(out, "Original-Envelope-Id: %s\n", envid.c_str());
    fputs("\n", out);
    for (const fwddata *f = chain; f; f = f->next) {
        bool failed = dsn_failed(f);
        if (!failed && !dsn_delivered(f)) continue;
        if (!f->orcpt.empty()) fprintf(out, "Original-Recipient: rfc822;%s\n", f->orcpt.c_str());
        fprintf(out, "Final-Recipient: rfc822;%s\n", f->path.c_str());
        fprintf(out, "Action: %s\nStatus: %c.%c.%c\nDiagnostic-Code: smtp; %d50\nLast-Attempt-Date: %s\n\n",
                failed ? "failed" : "delivered", failed ? '5' : '2', '5', '0', failed ? 5 : 2, smtp::rcvd_date());
    }
    fprintf(out, "--%s\nContent-Type: message/rfc822\n\n", boundary.c_str());
    int bits = ch ? ch->bitflags : 0;
    bool header_only = ((bits & 4) && body != 2) || (!(bits & 2) && body == 0);
    copy_original(out, c, header_only, limit);
    fprintf(out, "\n--%s--\n", boundary.c_str());
    if (!notice_close(out)) {
        XMSG(4, EOM_MODNUM, " in=%02d: Unable to write message file for DSN to %s", c, to);
        dupremove(file.c_str(), __FILE__, __LINE__);
        return;
    }
    queue_notice(c, file.c_str(), to, msgid);
}

// ---- Disk-full notice ----

void nagadmin_dfull(const char *path)
{
    const std::string to = lib_sysadmin_addr();
    if (to.empty()) {
        XMSG(3, EOM_MODNUM, "*** Error *** Disk full, but no sysadmin to contact");
        return;
    }
    // Own copy: file_tmp's buffer is reused for the channel's work file below.
    const std::string file = file_tmp(NOTICE_CHAN);
    FILE *out = fopenmonitor(__FILE__, __LINE__, file.c_str(), "w");
    if (!out) {
        XMSG(4, EOM_MODNUM, "*** Warning *** Unable to open message file for drivespace warning!");
        return;
    }
    notice_lang(to);
    char msgid[MSGID_BUF];
    get_msgid(msgid);
    fprintf(out, "From: POSTMASTER@%s\nTo: %s\nDate: %s\nMessage-ID: <%s>\nX-AutoResponder: mailer-daemon\n",
            lib_domainname(), to.c_str(), smtp::rcvd_date(), msgid);
    fprintf(out, "Subject: %s\n\n", lang_get("Disk full crisis"));
    fputs(fill("The hardrive which %s was being written to has run out\nof free space. TRELK will not accept any "
               "further connections\nuntil more space has been freed up, or min_space is lowered\n",
               {path ? path : ""})
              .c_str(),
          out);
    fputs("\n", out);
    if (!notice_close(out)) {
        XMSG(4, EOM_MODNUM, "*** Error *** Unable to write message file %s for drivespace warning: %s", file.c_str(),
             filemsg());
        dupremove(file.c_str(), __FILE__, __LINE__);
        return;
    }
    static char user[SPLIT_BUF], dom[SPLIT_BUF];
    user[0] = dom[0] = 0;
    split_domain(to.c_str(), user, dom);
    if (!user[0] || strcmp(user, "<") == 0) {
        XMSG(3, EOM_MODNUM, "*** Error *** Disk full, but invalid sysdamin (%s)", ovc_getn(M_SYSADMIN, 0));
        dupremove(file.c_str(), __FILE__, __LINE__);
        return;
    }
    XMSG(2, EOM_MODNUM, "** Sending dfull message to sysadmin %s", to.c_str());
    queue_notice(-1, file.c_str(), to, msgid);
}
