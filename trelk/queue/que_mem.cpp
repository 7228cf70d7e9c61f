// The in-memory queue: one entry per loaded recipient line in 10000
// buckets by queue-file number, the loader of one index with its retry,
// attempt-limit and suspension rules, the periodic and ETRN scans over the
// numbers in use, pruning, and the picks of the outbound side (next file,
// follow-on file for an open connection, busy marking), and the files held
// out of the table while their index waits to be rewritten.
#include "queue.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "ov_conf/ov_conf.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "monitor.h"
#include "orvane.h"

// Services of the end-of-message processing and of outbound delivery,
// used when those modules are linked.
int (*que_toomany_hook)(const char *domain) = nullptr;

int64_t que_spooltime = -1;
int que_fresh = 0;
q_entry *firstqs[QUE_BUCKETS];

namespace {

int qfile_entries = 0;
std::set<int> held; // files kept out of the table (que_hold)
int lastscan = 0;
int lastrot = 0;           // rotation point of que_next
int64_t lastperiodic = 0;  // time of the last periodic scan

enum { SCAN_MAXVISIT = 100000, SCAN_MAXSECS = 20, SCAN_EVERY = 60, NEVER_PICK = 5000, NEXTDOM_MAXRTY = 200 };

// Current time in seconds.
int now_secs()
{
    return (int)lib_timesec();
}

// Unlinks and frees the entries of bucket list *pp for which drop(e)
// holds, at most max of them (max < 0: all); the number freed.
template <typename F> int drop_where(q_entry **pp, F drop, int max = -1)
{
    int n = 0;
    while (*pp && (max < 0 || n < max)) {
        q_entry *e = *pp;
        if (drop(e)) {
            *pp = e->next;
            delete e;
            n++;
            if (qfile_entries > 0) qfile_entries--;
        } else {
            pp = &e->next;
        }
    }
    return n;
}

// The number after n in the scan order (after 99999 comes 1).
int next_num(int n)
{
    return n >= QUE_MAXNUM ? 1 : n + 1;
}

// retry_interval in minutes as written, never below 2 as a divisor.
int retry_divisor()
{
    int m = atoi(ovc_get(M_RETRYTIME));
    return m < 2 ? 2 : m;
}

// 1 when entry e of a loaded index should be skipped by a periodic load;
// may replace *rty for a suspended domain whose time-out has passed.
int skip_unfiltered(const char *dom, int time, int *rty, int tolerance, int retry, int now)
{
    if ((int64_t)time + retry > (int64_t)now + tolerance || *rty < 0) return 1;
    if (!que_suspended(dom)) return 0;
    int timeout = que_suspend_timeout();
    if (timeout <= 0) return 1;
    if ((int64_t)now - time < timeout) return 1;
    *rty = que_retry_limit() - 1;
    return 0;
}

// Loads one "fwd: " line of file n; 1 when an entry was added.
int load_fwd(const char *v, int n, int itmsize, int tolerance, const char *domain, int retry, int now)
{
    const char *gt = strchr(v, '>');
    std::string path = gt ? std::string(v, gt + 1) : std::string(v);
    int rty = 0, time = 0;
    if (gt) sscanf(gt + 1, "%d %d", &rty, &time);
    std::string dom = std::string(path_next(path.c_str())).substr(0, QUE_DOMMAX);
    if (domain) {
        if (!match_wild_s(domain, dom.c_str())) return 0;
    } else if (skip_unfiltered(dom.c_str(), time, &rty, tolerance, retry, now)) {
        return 0;
    }
    que_addentry(dom.c_str(), n, rty, time, itmsize);
    return 1;
}

} // namespace

// ---- Derived settings ----

int que_retry_secs()
{
    const char *v = ovc_get(M_RETRYTIME);
    if (!v || !*v) return 7200;
    long s = atol(v) * 60;
    if (s <= 119) s = 120;
    if (s > 43200) s = 43200;
    return (int)s;
}

int que_retry_limit()
{
    const char *v = ovc_get(M_RTYTIME);
    if (!v || !*v) return 2880 / retry_divisor();
    return (int)(atoll(v) * 60 / retry_divisor() + 1);
}

int que_suspend_timeout()
{
    if (ovc_n(M_DOMSUSPEND) < 1) return 0;
    const char *v = ovc_get(M_DOMSUSPTIMEOUT);
    if (!v || !*v) return 0;
    int64_t m = atoll(v);
    if (m < 1) return 0;
    int64_t rm = atoll(ovc_get(M_RETRYTIME));
    if (m < rm) m = rm;
    return (int)(m * 60 > INT32_MAX ? INT32_MAX : m * 60);
}

int que_maxqueue()
{
    int m = atoi(ovc_get(M_MAXINTQ));
    if (m < 100) m = 100;
    if (m > QUE_MAXNUM) m = QUE_MAXNUM;
    return m;
}

int que_suspended(const char *domain)
{
    return domain && lib_anyvalue(M_DOMSUSPEND, domain, lib_matchdom);
}

// ---- The table ----

void que_init()
{
    que_hide();
    que_clearset();
    qfile_entries = 0;
    lastscan = 0;
    lastrot = 0;
    lastperiodic = 0;
    que_spooltime = -1;
    que_fresh = 0;
}

void que_addentry(const char *domain, int n, int rty, int time, int itmsize)
{
    q_entry *e = new q_entry{};
    e->qfile = n;
    e->qdst = domain ? domain : "";
    for (char &ch : e->qdst) ch = (char)tolower((unsigned char)ch);
    e->qrty = rty;
    e->busy = 0;
    e->itmsize = itmsize;
    e->time = time;
    q_entry *&head = firstqs[(unsigned)n % QUE_BUCKETS];
    e->next = head;
    head = e;
    qfile_entries++;
}

int que_readin(int n, int tolerance, const char *domain)
{
    if (held.count(n)) return 0;
    FILE *f = fopenmonitor(__FILE__, __LINE__, file_qidx(n), "r");
    if (!f) return -1;
    int retry = que_retry_secs(), now = now_secs();
    int itmsize = 0, added = 0;
    char line[QUE_LINEMAX + 1];
    while (fgets(line, sizeof line, f)) {
        char *lf = strchr(line, '\n');
        if (lf) *lf = 0;
        if (!strncmp(line, "itmsize: ", 9)) itmsize = atoi(line + 9);
        else if (!strncmp(line, "fwd: ", 5)) added += load_fwd(line + 5, n, itmsize, tolerance, domain, retry, now);
    }
    fclosemonitor(__FILE__, __LINE__, f);
    return added;
}

int que_havegot(int n)
{
    for (q_entry *e = firstqs[(unsigned)n % QUE_BUCKETS]; e; e = e->next)
        if (e->qfile == n) return 1;
    return 0;
}

int que_numint()
{
    return qfile_entries;
}

int que_next(char *dst)
{
    int best = NEVER_PICK, retry = que_retry_secs(), now = now_secs();
    q_entry *cand = nullptr;
    int start = lastrot % QUE_BUCKETS;
    for (int i = 0; i < QUE_BUCKETS; i++) {
        for (q_entry *e = firstqs[(start + i) % QUE_BUCKETS]; e; e = e->next) {
            if (e->qrty >= best || e->busy) continue;
            if ((int64_t)now - e->time < retry) continue;
            if (que_toomany_hook && que_toomany_hook(e->qdst.c_str())) continue;
            cand = e;
            best = e->qrty;
            lastrot = i + 1;
            if (best == 0) break;
        }
        if (cand && best == 0) break;
    }
    if (!cand) return -1;
    if (dst) snprintf(dst, QUE_DOMMAX + 1, "%s", cand->qdst.c_str());
    return cand->qfile;
}

int que_shouldgo(const q_entry *e)
{
    for (q_entry *o = firstqs[(unsigned)e->qfile % QUE_BUCKETS]; o; o = o->next)
        if (o != e && o->qfile == e->qfile && o->qrty < e->qrty) return 0;
    return 1;
}

int que_nextdom(const char *dst, int current)
{
    if (!dst) return -1;
    const q_entry *cand = nullptr;
    int retry = que_retry_secs(), now = now_secs();
    for (int b = 0; b < QUE_BUCKETS; b++)
        for (q_entry *e = firstqs[b]; e; e = e->next) {
            if (e->qfile == current || e->qrty >= NEXTDOM_MAXRTY || e->busy || e->qdst != dst) continue;
            // An open connection does not shorten the retry interval.
            if ((int64_t)now - e->time < retry) continue;
            if (cand && e->qrty >= cand->qrty) continue;
            if (que_shouldgo(e)) cand = e;
        }
    return cand ? cand->qfile : -1;
}

void que_removenum(int n)
{
    for (q_entry *e = firstqs[(unsigned)n % QUE_BUCKETS]; e; e = e->next)
        if (e->qfile == n) e->busy = 1;
}

int que_busy(int n)
{
    int r = 0;
    for (q_entry *e = firstqs[(unsigned)n % QUE_BUCKETS]; e; e = e->next) {
        if (e->qfile != n) continue;
        if (e->busy) return 2;
        r = 1;
    }
    return r;
}

int que_tryall()
{
    int n = 0;
    for (q_entry *b : firstqs)
        for (q_entry *e = b; e; e = e->next) {
            if (e->qrty > 0 && e->time != 0) e->qrty--;
            e->time = 0;
            n++;
        }
    return n;
}

int que_forcedom(const char *domain)
{
    if (!domain || strlen(domain) <= 2 || !strcmp(domain, "*")) return -1;
    que_scan(domain);
    int n = 0;
    for (q_entry *b : firstqs)
        for (q_entry *e = b; e; e = e->next)
            if (e->qdst == domain) {
                e->time = 0;
                n++;
            }
    return n;
}

int que_prune(int count)
{
    int window = 3600, retry = que_retry_secs(), now = now_secs(), removed = 0;
    for (;;) {
        auto not_due = [&](const q_entry *e) { return !((int64_t)now - e->time > retry - window); };
        for (int b = 0; b < QUE_BUCKETS && removed < count; b++)
            removed += drop_where(&firstqs[b], not_due, count - removed);
        if (removed >= count || window <= 450) return window;
        window /= 2;
    }
}

int que_scan(const char *domain)
{
    int retry = que_retry_secs(), tolerance = retry + 300, limit = que_maxqueue();
    int64_t begin = lib_timesec();
    int total;
    if (domain) {
        total = qfile_entries / 2;
    } else {
        if (begin - lastperiodic < SCAN_EVERY) return 0;
        lastperiodic = begin;
        int entries = qfile_entries;
        total = entries;
        if (2 * entries > 3 * limit) {
            int cut = entries - 3 * limit / 4;
            XMSG(2, QUEUE_MODNUM, "*** attempting prune of %d q entries", cut);
            tolerance = que_prune(cut);
        }
        if (4 * entries > 3 * limit) return 0;
    }
    for (int visited = 0; visited < SCAN_MAXVISIT; visited++) {
        if (lib_timesec() - begin > SCAN_MAXSECS) {
            XMSG(4, QUEUE_MODNUM, "que_scan(%s) aborted as took too long \n", domain ? domain : "none");
            break;
        }
        lastscan = next_num(lastscan);
        if (!que_query(lastscan) || que_havegot(lastscan)) continue;
        int got = que_readin(lastscan, tolerance, domain);
        if (got > 0) total += got;
        if (total >= limit) break;
    }
    return total;
}

void que_reread(int n, int reread)
{
    drop_where(&firstqs[(unsigned)n % QUE_BUCKETS], [n](const q_entry *e) { return e->qfile == n; });
    if (reread == 1) que_readin(n, que_retry_secs() + 300, nullptr);
}

void que_hold(int n, int on)
{
    if (on) held.insert(n);
    else held.erase(n);
}

int que_held(int n)
{
    return held.count(n) ? 1 : 0;
}

void que_hide()
{
    for (q_entry *&b : firstqs) drop_where(&b, [](const q_entry *) { return true; });
    qfile_entries = 0;
}
