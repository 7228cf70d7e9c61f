// Resolver lookup channels: queueing a lookup with its callback, the
// 1000-slot memory cache, the background tick that starts and drives the
// lookups, the two ends of a lookup (success and failure, each calling the
// caller exactly once) and the status line. Serves outbound delivery, the
// engine's admission lookups and the manager commands.
#include "dns.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "ov_conf/ov_conf.h"
#include "stats.h"
#include "xmsg.h"

MXCHAN mxchan[MX_NCHAN];
int nchan = 0;
int mx_nok = 0, mx_nfail = 0, ngood = 0, mx_ncached = 0, mx_ncached_fails = 0, nopen = 0;
int64_t mx_start = 0;
int dns_fails = 0;
int mxnew = 0;
int64_t (*mx_clock)() = nullptr;

// One memory-cache slot; an empty result is a cached failure.
struct MXCSLOT {
    std::string name;
    std::string result;
    int64_t time = 0;
    int nfail = 0;
    int nxdomain = 0; // 1 while every recorded failure was a real name error
    bool used = false;
};

static MXCSLOT mxc[MXC_SLOTS];
static int mxc_next = 0;
static int64_t mxc_cleared = 0;
static int64_t last_status = 0;
static bool chan_ready = false;

// Current time in seconds (the test clock when one is set).
int64_t mx_now()
{
    return mx_clock ? mx_clock() : (int64_t)time(nullptr);
}

// Marks every channel free once, before the first use.
static void mx_chan_init()
{
    if (chan_ready)
        return;
    chan_ready = true;
    for (auto &c : mxchan) {
        c.n = -1;
        c.state = BK_IDLE;
        c.fn = nullptr;
    }
}

// Puts a channel back to the start state of its lookup.
void mx_restart(MXCHAN &c)
{
    c.state = BK_START;
    c.loop = 0;
    c.nask = 0;
    c.twice = 0;
    c.nxdomain = 0;
    c.gotmx = 0;
    c.lame = 0;
    c.hostq = 0;
    c.done.clear();
    c.mx.clear();
    mxnew = 1;
}

// The resolver's mx_lookup_que, mx_freechan and mxc_age (see dns.h).
static int rsv_lookup_que(const char *name, mx_fn fn, int tag, int nocache, int type)
{
    mx_chan_init();
    std::string nm = name ? name : "";
    if (nm.empty() || nm.back() != '.')
        nm += '.';
    int x = 0;
    while (x < MX_NCHAN && mxchan[x].state != BK_IDLE)
        x++;
    if (x == MX_NCHAN) {
        XMSG(4, MX_MODNUM, "** Could not lookup MX records as limit exceeded\n");
        return 2;
    }
    XMSG(1, MX_MODNUM, "** mx lookup que %d: %s\n", x, nm.c_str());
    MXCHAN &c = mxchan[x];
    c.n = tag;
    c.oname = nm;
    c.name = nm;
    c.fn = fn;
    c.retry = 0;
    c.type_want = type;
    c.nocache = nocache;
    c.invalid = 0;
    c.at = mx_now(); // bounds the wait for a free socket by the query time-out
    mx_restart(c);
    if (x + 1 > nchan)
        nchan = x + 1;
    return 1;
}

// Frees a channel: no callback, socket closed.
void mx_freeslot(int x)
{
    MXCHAN &c = mxchan[x];
    c.n = -1;
    c.state = BK_IDLE;
    c.mx.clear();
    c.done.clear();
    bk_close(x);
}

static void rsv_freechan(int tag)
{
    for (int x = 0; x < nchan; x++)
        if (mxchan[x].n == tag && mxchan[x].state != BK_IDLE)
            mx_freeslot(x);
}

// Calls the caller once; the channel keeps its state (so it cannot be
// taken again) but loses its tag (so mx_freechan from the callback cannot
// touch it) until it is freed after the callback returns.
static void mx_callback(int x, const char *result)
{
    MXCHAN &c = mxchan[x];
    int tag = c.n;
    mx_fn fn = c.fn;
    c.n = -1;
    std::string cut(result);
    if (cut.size() > MX_MAXRESULT)
        cut.resize(MX_MAXRESULT);
    smtp::pf_start(34);
    if (fn)
        fn(tag, cut.c_str());
    smtp::pf_end(34);
}

void mx_success(int x, const char *result, int addcache)
{
    smtp::pf_start(32);
    MXCHAN &c = mxchan[x];
    mx_nok++;
    if (addcache) {
        ngood++;
        dns_fails = 0;
        mxc_addok(c.oname, result);
        dns_disk_add(c.oname.c_str(), result, 1);
    }
    stats_add(2, addcache ? 2 : 1, 0);
    XMSG(1, MX_MODNUM, "** mx lookup success for channel %d (%s)\n", c.n, result);
    std::string res(result); // result may live in the channel being freed
    mx_callback(x, res.c_str());
    mx_freeslot(x);
    smtp::pf_end(32);
}

// Disk-cache fall-back of a failure; true when it answered the lookup.
static bool mx_try_disk(int x, const char *reason)
{
    MXCHAN &c = mxchan[x];
    if (ovc_true(M_DNS_DISK_DISABLE) || c.nocache)
        return false;
    if (strcmp(reason, "Cached failure") == 0) {
        XMSG(4, MX_MODNUM, "DNS cached failure\n");
        return false;
    }
    std::string res;
    if (dns_disk_lookup(c.oname.c_str(), res)) {
        XMSG(4, MX_MODNUM, "DNS Using disk cache %.90s %.90s\n", c.oname.c_str(), res.c_str());
        mx_success(x, res.c_str(), 0);
        return true;
    }
    std::string failed = "FAILED " + c.oname;
    XMSG(4, MX_MODNUM, "DNS disk cache couldn't find address (%.90s) %.90s\n", c.oname.c_str(),
         failed.c_str());
    return false;
}

void mx_failed(int x, const char *reason)
{
    smtp::pf_start(33);
    MXCHAN &c = mxchan[x];
    mx_nfail++;
    XMSG(1, MX_MODNUM, "** DNS (%s) mx lookup (%.100s) failed %s\n", current_dns, c.oname.c_str(),
         reason);
    if (mx_try_disk(x, reason)) {
        smtp::pf_end(33);
        return;
    }
    mxc_addfail(c.oname, c.nxdomain); // only a name error is cached as one
    const char *result = c.invalid ? "invalid_domain" : "";
    if (c.n < 0)
        XMSG(4, MX_MODNUM, "** Tried to call mx_failed when 'n' was invalid\n");
    else
        mx_callback(x, result);
    stats_add(2, 3, 0);
    mx_freeslot(x);
    smtp::pf_end(33);
}

int mxc_find(const std::string &name)
{
    int64_t now = mx_now();
    for (int i = 0; i < MXC_SLOTS; i++) {
        const MXCSLOT &s = mxc[i];
        if (!s.used || s.name != name)
            continue;
        if (!s.result.empty() || (s.nfail > 1 && now - s.time <= 100))
            return i;
    }
    return -1;
}

void mxc_add(const std::string &name, const std::string &result, int nxdomain)
{
    MXCSLOT &s = mxc[mxc_next];
    s.used = true;
    s.name = name;
    s.result = result;
    s.time = mx_now();
    s.nfail = result.empty() ? 1 : 0;
    s.nxdomain = result.empty() ? nxdomain : 0;
    mxc_next = (mxc_next + 1) % MXC_SLOTS;
}

// The slot holding name, or -1.
static int mxc_slot(const std::string &name)
{
    for (int i = 0; i < MXC_SLOTS; i++)
        if (mxc[i].used && mxc[i].name == name)
            return i;
    return -1;
}

void mxc_addok(const std::string &name, const std::string &result)
{
    int i = mxc_slot(name);
    if (i < 0) {
        mxc_add(name, result, 0);
        return;
    }
    XMSG(1, MX_MODNUM, "dns: Replacing cache entry with good result %s %s\n", name.c_str(),
         result.c_str());
    mxc[i].result = result;
    mxc[i].time = mx_now();
    mxc[i].nfail = 0;
    mxc[i].nxdomain = 0;
}

void mxc_addfail(const std::string &name, int nxdomain)
{
    int i = mxc_slot(name);
    if (i < 0) {
        mxc_add(name, "", nxdomain);
        return;
    }
    mxc[i].nfail++;
    if (!mxc[i].result.empty())
        mxc[i].nxdomain = nxdomain; // the first failure after a good answer
    else
        mxc[i].nxdomain = mxc[i].nxdomain && nxdomain;
    XMSG(1, MX_MODNUM, "Added failure for domain %s to cache %d failures recorded\n", name.c_str(),
         mxc[i].nfail);
}

static void rsv_age(int force)
{
    int64_t now = mx_now();
    if (mxc_cleared == 0)
        mxc_cleared = now;
    if (!force && now - mxc_cleared <= 7200)
        return;
    mxc_cleared = now;
    XMSG(2, MX_MODNUM, "** Clearing mx cache (had %d entries)\n", mxc_next);
    for (auto &s : mxc)
        s = MXCSLOT();
    mxc_next = 0;
}

const char *mx_status()
{
    static char bf[300];
    int64_t secs = mx_now() - mx_start;
    if (secs < 1)
        secs = 1;
    int all = mx_nfail + mx_nok;
    snprintf(bf, sizeof bf,
             "DNS nopen=%d nok=%d nlookups=%d nfailed_real=%d nfailed=%d Total speed=%4.2f DNS "
             "speed=%4.2f",
             nopen, mx_nok, all - mx_ncached, mx_nfail - mx_ncached_fails, mx_nfail,
             (double)all / (double)secs, (double)(all - mx_ncached) / (double)secs);
    return bf;
}

// Answers a waiting lookup from the memory cache, or starts its query when
// a socket may be opened. Returns after the lookup ended or started.
static void mx_examine(int x)
{
    MXCHAN &c = mxchan[x];
    int i = mxc_find(c.oname);
    if (i >= 0) {
        mx_ncached++;
        std::string res = mxc[i].result;
        if (!res.empty()) {
            XMSG(1, MX_MODNUM, "** mx got cached response ch=%d c=%d (%s)", c.n, i, res.c_str());
            mx_success(x, res.c_str(), 0);
        } else {
            XMSG(1, MX_MODNUM, "** mx got cached response OF FAILURE ch=%d c=%d (%s)", c.n, i,
                 res.c_str());
            c.invalid = c.nxdomain = mxc[i].nxdomain; // only real name errors become permanent
            mx_ncached_fails++;
            mx_failed(x, "Cached failure");
        }
        return;
    }
    if (nopen <= 9)
        bk_lookup(x, c.oname.c_str());
}

void mx_bkgnd()
{
    mx_chan_init();
    int64_t now = mx_now();
    if (now - last_status > 600) {
        last_status = now;
        XMSG(1, MX_MODNUM, "mx: %s\n", mx_status());
    }
    // Waiting lookups are examined on every pass, so that one waiting for a
    // free socket starts as soon as one is closed.
    for (int x = 0; x < nchan; x++)
        if (mxchan[x].state == BK_START)
            mx_examine(x);
    mxnew = 0;
    for (int x = 0; x < nchan; x++)
        bk_tick(x);
    rsv_age(0);
}

void mx_setfd(fd_set *readset)
{
    for (int x = 0; x < nchan; x++) {
        int s = bk_sock(x);
        if (s > 0 && s < FD_SETSIZE) // a set holds no more; the loop polls mx_get_handle
            FD_SET(s, readset);
    }
}

int mx_get_handle(int x)
{
    int s = (x >= 0 && x < MX_NCHAN) ? bk_sock(x) : -1;
    return s > 0 ? s : -1;
}

int mx_get_nhandle()
{
    return MX_NCHAN;
}

const resolver_ops dns_resolver_ops = {rsv_lookup_que, rsv_freechan, rsv_age, mx_bkgnd, mx_get_nhandle, mx_get_handle, bk_close};
