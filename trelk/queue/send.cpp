// Outbound delivery, channel side: the table of outbound slots, the
// once-a-second tick and the starts between ticks (a message newly queued, a
// slot freed) that take deliveries from the queue under the global
// and per-domain limits, and the next hop of a delivery (the host itself, IP
// literals, gateway entries, MX lookups through the own resolver, proxies,
// skipping of sluggish and invalid addresses) up to the open connection.
// The step function send_step drives both this and the conversation of
// send_conv.cpp; the engine and the resolver call it through tcp_hooks and
// the lookup callback.
#include "send.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "ov_conf/ov_conf.h"
#include "dns.h"
#include "domains.h"
#include "fwd.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "monitor.h"
#include "orvane.h"
#include "queue.h"
#include "startup.h"
#include "stats.h"
#include "tcp.h"

Out outs[SEND_SLOTS];
int nbusy = 0;
int max_busy = 10;
int send_freed = 0;
int nibble = 100;

const char *snames[S_NSTATES] = {
    "S_FREE",   "S_INIT",   "S_MXLOOKUP_R", "S_DNSLOOKUP", "S_DNSLOOKUP_R", "S_USRLOOKUP", "USR_LOOKUP_R",
    "S_OPEN",   "S_OPEN_R", "S_PROXY",      "S_PROXY_R",   "S_HELO",        "S_HELO_R",    "S_IFROM",
    "S_FROM_R", "S_ITO",    "S_TO_R",       "S_IDATA",     "S_DATA_R",      "S_DATA_SEND", "S_DATA_SEND_R",
    "S_IQUIT",  "S_QUIT_R", "S_RSET",       "S_RSET_R",    "S_RETRYMX",     "S_AUTH_R",    "S_AUTH",
    "S_TLS",    "S_TLS_R"};
const char *f_names[6] = {"NONE", "CUR", "FAILED", "RETRY", "SENT", "BORK"};

void (*send_autohost_hook)(const char *dom) = nullptr;

namespace {

enum { MAXSEND_DEFAULT = 10, TICK_MAXSTARTS = SEND_SLOTS };

int now_secs() { return (int)lib_timesec(); }

// Lower case, one trailing '.' removed.
std::string norm_domain(const char *s)
{
    std::string d = s ? s : "";
    for (char &c : d) c = (char)tolower((unsigned char)c);
    if (!d.empty() && d.back() == '.') d.pop_back();
    return d;
}

// First blank-separated word of s.
std::string first_word(const std::string &s)
{
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find(' ', b) - b);
}

// Undoes the delivery count of a slot.
void unbusy()
{
    if (nbusy > 0) nbusy--;
}

// ---- S_INIT ----

// 1 when the gateway table has a catch-all entry "*".
bool star_gateway()
{
    const char *v;
    for (int i = 0; (v = ovc_getn(M_GATEWAY, i)) != nullptr; i++)
        if (v[0] == '*' && v[1] == ' ') return true;
    return false;
}

// Marks which recipients this channel serves and their state so far: those
// of its destination, those whose gateway target is the destination, and
// every one when a catch-all gateway sends all mail the same way.
void mark_recipients(Out &o)
{
    char me[GATE_TARGET];
    bool all = star_gateway();
    for (fwddata *f = o.fwdfirst; f; f = f->next) {
        std::string hop = norm_domain(path_next(f->path.c_str()));
        snprintf(me, sizeof me, "%s", o.dst.c_str());
        f->cur = all || lib_gateget(me, hop.c_str()) != 0;
        char k = f->uinfo.empty() ? 0 : f->uinfo[0];
        if (k == '2') {
            f->state = F_SENT;
            f->cur = 0;
        } else if (k == '4') {
            f->state = F_RETRY;
        } else if (k == '5') {
            f->state = F_FAILED;
        } else {
            f->state = F_NONE;
        }
    }
}

// The queue file could not be read: end the slot without a delivery.
int init_unreadable(int n, Out &o)
{
    XMSG(4, SEND_MODNUM, "out=%02d: Couldn't read %d idx file", n, o.msg);
    if (o.out >= 0) {
        o.state = S_IQUIT;
        return SEND_AGAIN;
    }
    // The reader has already left the files alone or made them dead
    // letters, and dropped their busy entries.
    unbusy();
    send_free(n);
    send_release(o);
    return SEND_WAIT;
}

// Start of a delivery (or of a follow-on file over a held connection).
int step_init(int n, Out &o, std::string &line)
{
    nbusy++;
    o.tottime = 0;
    que_removenum(o.msg);
    if (!send_readidx(n)) return init_unreadable(n, o);
    o.tottime = now_secs();
    o.connections = 0;
    stats_add(SST_TYPE, SST_START, 0);
    mark_recipients(o);
    if (o.out >= 0) {
        o.state = S_IFROM;
        return SEND_AGAIN;
    }
    XMSG(1, SEND_MODNUM, "out=%02d: New dest %s", n, o.dst.c_str());
    o.state = S_MXLOOKUP_R;
    if (lib_isme(o.dst.c_str())) {
        XMSG(2, SEND_MODNUM, "out=%02d: local delivery from queue file", n);
        const char *b = ovc_getn(M_BIND_IN, 0);
        line = b && *b ? first_word(b) : "127.0.0.1";
        if (line.empty()) line = "127.0.0.1";
        send_route(o, lib_domainname());
        return SEND_AGAIN;
    }
    if (lib_isip(o.dst.c_str())) {
        XMSG(1, SEND_MODNUM, "out=%02d: dest is already ip (%s)", n, o.dst.c_str());
        line = o.dst;
        if (!line.empty() && line[0] == '[') line.erase(0, 1);
        if (!line.empty() && line.back() == ']') line.pop_back();
        send_route(o, lib_domainname());
        return SEND_AGAIN;
    }
    o.state = S_RETRYMX;
    return SEND_AGAIN;
}

// ---- S_RETRYMX ----

// Cuts ":port" out of a gateway target; the port (25 when below 1).
int gate_port(std::string &target)
{
    size_t c = target.find(':');
    if (c == std::string::npos) return 25;
    int port = atoi(target.c_str() + c + 1);
    size_t e = c + 1;
    while (e < target.size() && isdigit((unsigned char)target[e])) e++;
    target.erase(c, e - c);
    return port < 1 ? 25 : port;
}

// The address list and route domain of a gateway target naming addresses.
void gate_hop(const std::string &target, std::string &list, std::string &route)
{
    size_t open = target.find('(');
    if (open != std::string::npos) {
        size_t close = target.find(')', open);
        list = target.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        if (list.empty() || list.back() != ' ') list += ' ';
        route.clear();
        if (close != std::string::npos && target.compare(close, 2, ") ") == 0)
            route = first_word(target.substr(close + 2));
        return;
    }
    list = first_word(target);
    size_t b = target.find(list) + list.size();
    route = first_word(target.substr(b));
}

// 1 when the target's first word (a leading '(' aside) is an IP address.
int gate_isip(const std::string &target)
{
    std::string w = first_word(target);
    if (!w.empty() && w[0] == '(') w.erase(0, 1);
    size_t close = w.find(')');
    if (close != std::string::npos) w.erase(close);
    return !w.empty() && lib_isip(w.c_str());
}

// No gateway and no name server: the recipients fail at once.
int no_dns(int n, Out &o)
{
    XMSG(1, SEND_MODNUM, "out=%02d: No dns_host, no gateway. Failing message for %s", n, o.dst.c_str());
    char bf[400];
    snprintf(bf, sizeof bf, "512X could not look up destination domain (%s)", o.dst.c_str());
    send_outcome(n, F_FAILED, bf, SST_DNSFAIL);
    return SEND_AGAIN;
}

// Queues the MX lookup of name; the answer comes back to send_step.
int queue_lookup(int n, Out &o, const std::string &name, bool gatewayed)
{
    XMSG(1, SEND_MODNUM, "out=%02d: Call%s mx lookup for (%s)", n, gatewayed ? " gatewayed" : "", name.c_str());
    send_route(o, lib_domainname());
    stats_add(2, 0, 0);
    o.state = S_MXLOOKUP_R;
    if (mx_lookup_que(name.c_str(), send_step, n, 0, 0) == 2 && o.state == S_MXLOOKUP_R) o.state = S_RETRYMX;
    return SEND_WAIT;
}

// Next-hop lookup: gateway table, else MX lookup of the destination.
int step_retrymx(int n, Out &o, std::string &line)
{
    o.state = S_MXLOOKUP_R;
    o.port = 25;
    char tbf[GATE_TARGET] = "";
    int found = lib_gateget(tbf, o.dst.c_str());
    std::string target = found ? tbf : "";
    if (found && target.find(':') != std::string::npos) o.port = gate_port(target);
    if (!found || !gate_isip(target)) {
        if (!gotdns && !*ovc_get(M_DNSHOST)) return no_dns(n, o);
        return queue_lookup(n, o, found ? target : o.dst, found != 0);
    }
    XMSG(1, SEND_MODNUM, "out=%02d: gateway lookup of %s returns %s", n, o.dst.c_str(), target.c_str());
    std::string route;
    gate_hop(target, line, route);
    send_route(o, route.empty() ? lib_domainname() : route.c_str());
    return SEND_AGAIN;
}

// ---- S_MXLOOKUP_R ----

int step_mxanswer(int n, Out &o, std::string &line)
{
    o.mx = line;
    XMSG(2, SEND_MODNUM, "out=%02d: lookup mx got (%s) ", n, o.mx.c_str());
    o.mxupto = 0;
    o.state = S_DNSLOOKUP;
    return SEND_AGAIN;
}

// ---- S_DNSLOOKUP ----

// The address list is used up: the outcome of the whole attempt.
int addresses_exhausted(int n, Out &o)
{
    char bf[400];
    if (o.mxupto <= 1) {
        snprintf(bf, sizeof bf, "412X could not look up destination domain (%s), DNS server not responding",
                 o.dst.c_str());
        send_outcome(n, F_RETRY, bf, SST_DNSFAIL);
        return SEND_AGAIN;
    }
    if (o.connections == 0) {
        snprintf(bf, sizeof bf,
                 "441X could not connect to destination domain (%s), destination server not responding",
                 o.dst.c_str());
        // dstip still names the destination when no address was tried.
        if (!o.dstip.empty() && o.dstip != o.dst) tcp_addsleepy(o.dstip.c_str());
    } else {
        snprintf(bf, sizeof bf,
                 "441X could not connect to destination domain (%s), destination server denied connection",
                 o.dst.c_str());
    }
    o.connections = 0;
    send_outcome(n, F_RETRY, bf, SST_CONNFAIL);
    return SEND_AGAIN;
}

// The destination's mail host is this host: take the domain on.
void autohost(int n, Out &o, const std::string &addr)
{
    if (addr.empty() || ovc_true(M_NOAUTOHOST)) return;
    int me = lib_isme(addr.c_str());
    if ((me != ISME_PRIMARY && me != ISME_HOST) || lib_isme(o.dst.c_str())) return;
    if (send_autohost_hook) send_autohost_hook(o.dst.c_str());
    XMSG(1, SEND_MODNUM, "out=%02d: Adding %s to host_domain list (acquired via mx lookup)", n, o.dst.c_str());
    ovc_putn(M_DOMAIN, o.dst.c_str());
    lib_adddomtable(o.dst.c_str(), 0);
}

// Applies the first proxy_domain value matching the destination.
void apply_proxy(int n, Out &o)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(M_PROXYDOM, i)) != nullptr; i++) {
        std::string val = v;
        size_t b1 = val.find(' ');
        if (b1 == std::string::npos || !lib_matchdom(val.substr(0, b1).c_str(), o.dst.c_str())) continue;
        size_t b2 = val.find(' ', b1 + 1);
        if (b2 == std::string::npos) return;
        std::string host = val.substr(b1 + 1, b2 - b1 - 1), req = val.substr(b2 + 1);
        o.proxymode = 0;
        if (req.rfind("waitline ", 0) == 0) {
            o.proxymode = 1;
            req.erase(0, 9);
        } else if (req.rfind("immediate ", 0) == 0) {
            req.erase(0, 10);
        }
        size_t ip = req.find("$IP");
        if (ip != std::string::npos) req.replace(ip, 3, o.dstip);
        o.proxycmd = req.substr(0, 255);
        XMSG(1, SEND_MODNUM, "out=%02d: Proxying domain %s through %s, request will be (%s)", n, o.dst.c_str(),
             host.c_str(), o.proxycmd.c_str());
        size_t colon = host.find(':');
        if (colon != std::string::npos) {
            o.port = atoi(host.c_str() + colon + 1);
            if (o.port == 0) o.port = 23;
            host.erase(colon);
        }
        o.dstip = host;
        return;
    }
}

// Opens the connection to o.dstip; 0 when it could not be opened.
int open_conn(int n, Out &o)
{
    int c = tcp_open(o.dstip.c_str(), send_step, n, o.port);
    if (c < 0) return 0;
    o.out = c;
    o.state = S_HELO;
    if (!o.proxycmd.empty()) {
        if (o.proxymode == 1) {
            o.state = S_PROXY;
        } else {
            send_cmd(o, o.proxycmd);
            o.state = S_PROXY_R;
        }
    }
    fail_add("Connection opened:(out) processing qfile");
    return 1;
}

// Verdict on one address of the list: ADDR_SKIP, ADDR_USE, or ADDR_ENDED
// when an outcome has ended the attempt.
enum { ADDR_SKIP = 0, ADDR_USE = 1, ADDR_ENDED = 2 };
int judge_address(int n, Out &o, const std::string &addr)
{
    if (!lib_isme(o.dst.c_str()) && (addr.rfind("127.0.0.", 0) == 0 || addr.rfind("0.0.0.", 0) == 0)) {
        XMSG(4, SEND_MODNUM, "out=%02d: MX lookup for %s resolved to a 127.0.0.* address, which is invalid.", n,
             o.dst.c_str());
        return ADDR_SKIP;
    }
    char bf[400];
    if (addr == "invalid_domain") {
        bool rty = ovc_true(M_RTYINVDOM);
        snprintf(bf, sizeof bf, "%s could not look up destination domain (%s), invalid domain name",
                 rty ? "412X" : "512X", o.dst.c_str());
        send_outcome(n, rty ? F_RETRY : F_FAILED, bf, SST_DNSFAIL);
        return ADDR_ENDED;
    }
    XMSG(1, SEND_MODNUM, "out=%02d: Attempting send to %s, (%d in %s)", n, addr.c_str(), o.mxupto, o.mx.c_str());
    if (lib_isme(addr.c_str()) && o.mxupto != 1) {
        snprintf(bf, sizeof bf, "441 could not connect to destination domain (%s) no better host than self",
                 o.dst.c_str());
        send_outcome(n, F_RETRY, bf, SST_DNSFAIL);
        return ADDR_ENDED;
    }
    return ADDR_USE;
}

// Tries the addresses of the list in turn until a connection opens.
int step_dnslookup(int n, Out &o, std::string &)
{
    for (;;) {
        o.mxupto++;
        std::string addr = mx_nth(o.mx, o.mxupto);
        if (addr.empty()) return addresses_exhausted(n, o);
        int verdict = judge_address(n, o, addr);
        if (verdict == ADDR_ENDED) return SEND_AGAIN;
        if (verdict == ADDR_SKIP) continue;
        autohost(n, o, addr);
        o.dstip = addr;
        o.proxycmd.clear();
        apply_proxy(n, o);
        if (ovc_true(M_CHECKSLUGS) && tcp_checksleepy(o.dstip.c_str())) {
            XMSG(4, SEND_MODNUM, "out=%02d: Destination ip %s has been too sluggish lately... skipping it", n,
                 o.dstip.c_str());
            continue;
        }
        if (open_conn(n, o)) return SEND_WAIT;
    }
}

// Logs one pass of the step loop (S_DATA_SEND only every tenth step).
void log_pass(int n, const Out &o, const std::string &line)
{
    if (o.state == S_DATA_SEND) {
        if (o.datahack % 10 == 0) XMSG(2, SEND_MODNUM, "out=%02d: SEND_STEP status=S_DATA_SEND", n);
        return;
    }
    const char *name = o.state >= 0 && o.state < S_NSTATES ? snames[o.state] : "?";
    XMSG(2, SEND_MODNUM, "out=%02d: SEND_STEP line=%s, status=%d, state=%s", n, line.c_str(), send_code(line.c_str()),
         name);
}

// A state no step handles: the server stops through its crash handling.
[[noreturn]] void panic_state(int n, const Out &o)
{
    printf("***PANIC*** Heinous error, unknown ch->state=%2d\n", o.state);
    XMSG(4, SEND_MODNUM, "out=%02d: ***PANIC*** Heinous error, unknown ch->state=%2d", n, o.state);
    fflush(nullptr);
    abort();
}

// The engine times out only channels that wait for input; a peer that
// stops taking the message would hold a slot in S_DATA_SEND for ever.
// Such a connection is dropped after the outgoing time-out without
// progress, and its close notice ends the attempt.
void watch_stalled_data()
{
    int64_t now = lib_timesec();
    for (int i = 0; i < SEND_SLOTS; i++) {
        const Out &o = outs[i];
        if (!o.allocated || o.state != S_DATA_SEND || o.out < 0 || !tcp_isopen(o.out)) continue;
        if (tcp_timeout_out <= 0 || chan_time[o.out] <= 0 || now - chan_time[o.out] <= tcp_timeout_out) continue;
        fail_add("Connection closed:(out) timeout");
        XMSG(1, SEND_MODNUM, "out=%02d: timeout of %d seconds while sending data to %s", i, tcp_timeout_out,
             o.dstip.c_str());
        tcp_disable(o.out);
    }
}

} // namespace

int send_hop_step(int n, Out &o, std::string &line)
{
    switch (o.state) {
    case S_INIT: return step_init(n, o, line);
    case S_RETRYMX: return step_retrymx(n, o, line);
    case S_MXLOOKUP_R: return step_mxanswer(n, o, line);
    case S_DNSLOOKUP: return step_dnslookup(n, o, line);
    default: return SEND_BADSTATE;
    }
}

void send_step(int n, const char *line)
{
    if (n < 0 || n >= SEND_SLOTS) {
        XMSG(4, SEND_MODNUM, "*** Error *** got send_step for invalid channel");
        return;
    }
    Out &o = outs[n];
    std::string cur = line ? line : "";
    for (;;) {
        log_pass(n, o, cur);
        int r = send_hop_step(n, o, cur);
        if (r == SEND_BADSTATE) r = send_conv_step(n, o, cur);
        if (r == SEND_BADSTATE) panic_state(n, o);
        if (r == SEND_WAIT) return;
    }
}

void send_init()
{
    std::string dbg = std::string(ovc_get(M_PATH)) + "debug1.txt";
    nibble = lib_file_exists(dbg.c_str()) ? 10 : 100;
    nbusy = 0;
    for (int &r : rtysent) r = 0;
}

int send_maxsend()
{
    int lim = *ovc_get(M_MAXSEND) ? atoi(ovc_get(M_MAXSEND)) : MAXSEND_DEFAULT;
    if (lim < SEND_MINBUSY) lim = SEND_MINBUSY;
    if (lim > SEND_MAXBUSY) lim = SEND_MAXBUSY;
    return lim;
}

void send_background()
{
    static int64_t last = 0;
    if (suspend) return;
    int64_t now = lib_timesec();
    if (now != last) {
        last = now;
        send_tick();
    } else if (que_fresh || send_freed) {
        // Slots freed by a start that ended at once are not served again
        // before the next tick.
        max_busy = send_maxsend();
        send_starts();
        que_fresh = send_freed = 0;
    }
}

void send_starts()
{
    char dst[QUE_DOMMAX + 1];
    for (int k = 0; k < TICK_MAXSTARTS && nbusy < max_busy; k++) {
        int msg = que_next(dst);
        if (msg < 0) break;
        int n = send_new(msg, dst, 0);
        if (n < 0) break;
        send_step(n, "");
    }
}

void send_tick()
{
    max_busy = send_maxsend();
    send_flush_rewrites(0);
    watch_stalled_data();
    for (int i = 0; i < SEND_SLOTS; i++)
        if (outs[i].allocated && outs[i].state == S_RETRYMX) send_step(i, "");
    send_starts();
    que_fresh = send_freed = 0;
}

int send_new(int msg, const char *dst, int)
{
    int n = 0;
    for (; n < SEND_SLOTS; n++) {
        if (!outs[n].allocated) {
            outs[n] = Out{};
            outs[n].allocated = 1;
            XMSG(1, SEND_MODNUM, "out=%02d: New channel to %s allocated", n, dst);
            break;
        }
        if (outs[n].state == S_FREE) {
            XMSG(1, SEND_MODNUM, "out=%02d: New channel to %s found", n, dst);
            break;
        }
    }
    if (n == SEND_SLOTS) {
        XMSG(4, SEND_MODNUM, "*** Error *** MAX_SEND exceeded. Couldn't open channel for %s", dst);
        return -1;
    }
    Out &o = outs[n];
    XMSG(4, SEND_MODNUM, "out=%02d: New channel to %s", n, dst);
    o.state = S_INIT;
    o.out = -1;
    o.dstip = dst;
    o.msg = msg;
    o.port = 25;
    o.flags = o.connections = 0;
    o.dst = dst;
    if (!o.dst.empty() && o.dst.back() == '.') o.dst.pop_back();
    o.localname.clear();
    o.routed = 0;
    return n;
}

void send_free(int n)
{
    Out &o = outs[n];
    XMSG(4, SEND_MODNUM, "out=%02d: freeing channel", n);
    o.proxycmd.clear();
    o.flags = o.archive = 0;
    o.revpath.clear();
    o.msgid.clear();
    o.localname.clear();
    o.mx.clear();
    o.envid.clear();
    while (o.fwdfirst) {
        fwddata *next = o.fwdfirst->next;
        que_freefwd(o.fwdfirst);
        o.fwdfirst = next;
    }
    o.fupto = nullptr;
    o.mxupto = -1;
    o.routed = 0;
    o.midline = 0;
    if (o.f) fclosemonitor(__FILE__, __LINE__, o.f);
    o.f = nullptr;
    mx_freechan(n);
}

int send_isfree(int n)
{
    if (n < 0 || n >= SEND_SLOTS || !outs[n].allocated) return 1;
    return outs[n].out < 0;
}

int send_checktoomany(const char *domain)
{
    if (!domain || lib_isme(domain)) return 0;
    const char *v = ovc_getn(M_MAXSENDDOM, 0);
    int lim = v ? atoi(v) : MAXSEND_DEFAULT;
    if (lim <= 0) lim = MAXSEND_DEFAULT;
    int count = 0;
    for (const Out &o : outs) {
        if (!o.allocated || o.state == S_FREE || o.dst.empty() || strcasecmp(o.dst.c_str(), domain) != 0) continue;
        if (++count >= lim) return 1;
    }
    return 0;
}

void rev_add(std::string &revpath, const char *domain)
{
    if (revpath == "<>" || ovc_true(M_NOROUTE)) return;
    bool routed = revpath.find_first_of(",:") != std::string::npos;
    if (!routed && revpath.find('>') == std::string::npos) {
        XMSG(4, SEND_MODNUM, "*** Error *** bad revpath (%s)", revpath.c_str());
        return;
    }
    std::string rest = !revpath.empty() && revpath[0] == '<' ? revpath.substr(1) : revpath;
    revpath = std::string("<@") + (domain ? domain : "") + (routed ? "," : ":") + rest;
}

void send_release(Out &o)
{
    send_freed = 1;
    o.state = S_FREE;
    o.dst.clear();
    o.dstip.clear();
}

void send_route(Out &o, const char *domain)
{
    if (o.routed) return;
    o.routed = 1;
    rev_add(o.revpath, domain);
}

std::string mx_nth(const std::string &list, int k)
{
    // The list walk is the shared one; it would read a position below 1 as 1.
    return k < 1 ? "" : mx_get(list.c_str(), k);
}
