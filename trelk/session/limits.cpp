// Per-client hourly limits of the SMTP server: counts the recipients (all,
// and remote) that each client, known by its reverse name or address text,
// sent this hour; answers whether a client is over its allowance; lowers
// the counts by one hour's allowance every hour. Serves connection
// screening, DATA, the end of data and housekeeping.
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <string>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "proto.h"
#include "session_int.h"

namespace {

enum { FROM_BUCKETS = 100, FROM_MAXTOT = 5000, FROM_PRUNETO = 4000, GUARD_SIZE = 1024, AGE_SECS = 3600 };

struct Entry {
    std::string address;
    int n;    // recipients counted
    int nrem; // remote recipients counted
};

// The table between two guard blocks, so that a stray write shows up.
struct FromTable {
    char guard1[GUARD_SIZE];
    std::forward_list<Entry> buckets[FROM_BUCKETS];
    char guard2[GUARD_SIZE];
};

FromTable ft;
int fromtot = 0;
int maxip = 100000, maxiprem = 100000;
int64_t last_age = 0;
int prune_pos = 0;

void set_guard(char *g)
{
    memset(g, 1, GUARD_SIZE - 1);
    g[GUARD_SIZE - 1] = 0;
}

// The guards hold their pattern from the start, before fromip_init runs.
const bool guards_ready = (set_guard(ft.guard1), set_guard(ft.guard2), true);

// Logs a guard block that was written over, showing what overwrote it.
void check_guard(char *g)
{
    if (g[0] == 1) return;
    char *one = (char *)memchr(g, 1, GUARD_SIZE - 1);
    if (one) *one = 0;
    g[GUARD_SIZE - 1] = 0;
    XMSG(4, SESSION_MODNUM, "** ERROR ** fromip data has been overwritten by %s", g);
}

Entry *find_entry(const char *name)
{
    for (Entry &e : ft.buckets[fromip_hash(name)])
        if (e.address == name) return &e;
    return nullptr;
}

void fromip_prune_one(int b)
{
    for (const Entry &e : ft.buckets[b]) (void)e, fromtot--;
    ft.buckets[b].clear();
}

// Empties whole buckets from the rotating position until fewer than 4000 remain.
void fromip_prune()
{
    for (int pass = 0; pass < 2; pass++) {
        for (int b = prune_pos; b < FROM_BUCKETS; b++) {
            fromip_prune_one(b);
            if (fromtot < FROM_PRUNETO) {
                prune_pos = b;
                return;
            }
        }
        prune_pos = 0;
    }
}

// The limit for ip: "number pattern" values override the default; first match wins.
int limit_for(int key, int dflt, const char *ip)
{
    for (int i = 0;; i++) {
        const char *v = ovc_getn(key, i);
        if (!v) return dflt;
        const char *b = strchr(v, ' ');
        if (b && b[1] && lib_matchip(b + 1, ip)) return atoi(v);
    }
}

// 1 when a non-empty value of the key matches the name, or the IP text when it differs.
int exempt(int key, const char *name, const char *ip)
{
    for (int i = 0;; i++) {
        const char *v = ovc_getn(key, i);
        if (!v) return 0;
        if (!*v) continue;
        if (match_wild_s(v, name) || (strcmp(name, ip) != 0 && match_wild_s(v, ip))) return 1;
    }
}

// The first value of a limit key as a number, 10000 when missing or 0.
int default_limit(int key)
{
    const char *v = ovc_getn(key, 0);
    int n = v ? atoi(v) : 0;
    return n ? n : 10000;
}

} // namespace

int fromip_hash(const char *name)
{
    int sum = 0;
    for (const char *p = name; *p; p++) sum += (signed char)*p;
    return abs(sum % FROM_BUCKETS);
}

void fromip_init()
{
    for (auto &b : ft.buckets) b.clear();
    fromtot = 0;
    prune_pos = 0;
    last_age = 0;
    set_guard(ft.guard1);
    set_guard(ft.guard2);
    fromip_limits();
}

void fromip_limits()
{
    maxip = default_limit(M_FROMIP_MAX);
    maxiprem = default_limit(M_FROMIPREM_MAX);
}

int fromip_check(const char *name, const char *ip, int total, int remote)
{
    int lim = limit_for(M_FROMIP_MAX, maxip, ip);
    int limrem = limit_for(M_FROMIPREM_MAX, maxiprem, ip);
    if (!exempt(M_FROMIP_NOLIMIT, name, ip) && total > lim) return 1;
    if (!exempt(M_FROMIPREM_NOLIMIT, name, ip) && remote > limrem) return 2;
    return 0;
}

int fromip_add(const char *name, const char *ip, int count, int remote)
{
    check_guard(ft.guard1);
    check_guard(ft.guard2);
    if (!name) return 0;
    if (!ip) ip = name;
    Entry *e = find_entry(name);
    if (count <= 0) return e ? fromip_check(name, ip, e->n, e->nrem) : 0;
    if (!e) {
        if (++fromtot > FROM_MAXTOT) {
            fromip_prune();
            XMSG(2, SESSION_MODNUM, "** Pruning fromip table %d\n", fromtot);
        }
        auto &b = ft.buckets[fromip_hash(name)];
        b.push_front(Entry{name, 0, 0});
        e = &b.front();
    }
    (remote ? e->nrem : e->n) += count;
    return 0;
}

void fromip_age_at(int64_t now)
{
    fromip_limits();
    if (now - last_age < AGE_SECS) return;
    last_age = now;
    XMSG(2, SESSION_MODNUM, "** Aging fromip data\n");
    for (auto &b : ft.buckets)
        for (Entry &e : b) {
            e.n = e.n > maxip ? e.n - maxip : 0;
            e.nrem = e.nrem > maxiprem ? e.nrem - maxiprem : 0;
        }
}

void fromip_age() { fromip_age_at(lib_timesec()); }

int fromip_count() { return fromtot; }
