// The SMTP server's own asynchronous DNS resolver: lookup channels with an
// exactly-once callback, the memory cache and the background tick
// (dns_chan.cpp), the DNS-over-TCP client (dns_tcp.cpp), query building and
// reply parsing with MX list assembly (dns_parse.cpp), and the partial-result
// and disk-cache fall-backs (dns_disk.cpp). Served to outbound delivery (MX
// lookups), the engine's admission (PTR and block-list lookups) and the
// manager commands; driven from the engine's select loop.
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <string>
#include <vector>

#include "services.h"

// Source-module number of the resolver in log calls.
enum { MX_MODNUM = 15 };

// Lookup-channel states.
enum { BK_IDLE = 0, BK_START = 1, BK_SEND = 2, BK_READ = 3 };

enum {
    MX_NCHAN = 200,      // lookup channels
    MXC_SLOTS = 1000,    // memory-cache slots
    MX_MAXRESULT = 4086, // longest result handed to a callback
    BK_MAXNS = 10,       // name servers kept
    BK_ANSMAX = 32768    // answer buffer
};

// Query types used by the resolver.
enum { T_A = 1, T_CNAME = 5, T_PTR = 12, T_MX = 15 };

// The completion callback mx_fn (called once as fn(tag, result)) is in services.h.

// A mail host gathered from an answer.
struct MXREC {
    std::string name; // ends with "."
    std::string addr; // dotted decimal, empty: none
    int pri;
};

// A name already queried within one lookup.
struct Done {
    std::string s;
    int mask; // 1 A query made, 2 MX query made
};

// One lookup channel.
struct MXCHAN {
    int nocache;
    int retry;
    std::string oname; // name as asked, ending with "."; the cache key
    int nask;
    int loop;
    int64_t at;
    int state;
    int invalid;
    std::vector<Done> done;
    std::vector<MXREC> mx;
    int n; // caller's tag, -1 when free
    std::string name;
    mx_fn fn;
    int last_type;
    int type;
    int type_want; // 0 MX lookup, 12 PTR lookup
    int twice;
    int nxdomain; // 1: the failure is a name error, cached as such
    int gotmx;    // 1: some answer of this lookup held an MX record
    int lame;     // 1: some answer held no record and no SOA (not a real negative answer)
    int hostq;    // 1: the current query is the MX query of a mail host
};
typedef MXCHAN Mxchan;

// ---- Lookup channels and memory cache (dns_chan.cpp) ----
extern MXCHAN mxchan[MX_NCHAN];
extern int nchan;
extern int mx_nok, mx_nfail, ngood, mx_ncached, mx_ncached_fails, nopen;
extern int64_t mx_start;
extern int dns_fails;
extern int mxnew;

// Seconds clock of the resolver; tests may point it at a clock of their own.
extern int64_t (*mx_clock)();
int64_t mx_now();

// mx_lookup_que, mx_freechan and mxc_age are defined in the core and call
// the resolver through trelk_resolver (services.h); dns_resolver_ops is the
// resolver's table, installed there by the start-up.
int mx_lookup_que(const char *name, mx_fn fn, int tag, int nocache, int type);
void mx_freechan(int tag);
extern const resolver_ops dns_resolver_ops;
void mx_bkgnd();
void mx_setfd(fd_set *readset);
int mx_get_handle(int x);
int mx_get_nhandle();
void mxc_age(int force);
const char *mx_status();
void mx_success(int x, const char *result, int addcache);
void mx_failed(int x, const char *reason);
void mx_freeslot(int x);

// Memory cache operations (exposed for the manager and the tests).
int mxc_find(const std::string &name);
void mxc_add(const std::string &name, const std::string &result, int nxdomain);
void mxc_addok(const std::string &name, const std::string &result);
void mxc_addfail(const std::string &name, int nxdomain);

// ---- DNS client over TCP (dns_tcp.cpp) ----
extern char bkhosts[BK_MAXNS][100];
extern int bkns_n, bkns;
extern char current_dns[100];
extern int bktimeout;

int bk_init();
void bk_lookup(int x, const char *name);
void bk_start(int x, const char *name, int type, int isnew);
void bk_tick(int x);
void bk_close(int x);
int bk_nextns(int x, const char *reason);
// Puts a channel back to the start state of its lookup.
void mx_restart(MXCHAN &c);
void mx_retry_all(int x);
int bk_sock(int x);
int bk_reqid(int x);
extern const char *bk_resolv_conf; // the system resolver file read without dns_host

// ---- Query building and reply parsing (dns_parse.cpp) ----
extern std::vector<MXREC> mxrecs; // shared MX table
int bk_mkquery(int id, int op, const char *name, int cls, int type, unsigned char *buf, int buflen);
void show_query(const unsigned char *ans, int len);
void mx_add_name(const std::string &name, int pri);
void mx_add_addr(const std::string &name, const std::string &addr);
void mx_replace(const std::string &name, const std::string &newname);
void mx_free();
void mx_load_saved(int x);
std::string mx_sorted_addrs();
int bk_havedone(int x, const std::string &name, int mask);
void bk_donedid(int x, const std::string &name, int mask);

// ---- Partial results and disk cache (dns_disk.cpp) ----
int mx_gotsome(int x);
int dns_disk_init();
int dns_disk_add(const char *name, const char *result, int write);
int dns_disk_lookup(const char *name, std::string &result);
int dns_disk_write();
std::string dns_file(const char *name);
int dns_disk_count();
void dns_disk_clear();
