// SMTP server admission of incoming connections: accepting from the
// listening sockets, the channel, descriptor, per-IP and emergency-slot
// limits, the reverse lookup through a small name cache, the walk over the
// configured DNS block lists, and the memory of sluggish peers. Runs in the
// engine's loop before the session layer hears of a connection.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "dns.h"
#include "domains.h"
#include "iplist.h"
#include "proto.h"
#include "tcp.h"
#include "tcp_own.h"

// Carries a new connection from accept to the session's CE_CONNECT event. tcp_newchan reserves a
// channel, accepts into it and applies the limits; tcp_getrevname then gets a name from the cache
// or the resolver, and tcp_gotname starts the block-list walk, in which rbl_lookup asks one zone
// per call and is entered again through rbl_lookup_cb. Between these steps the state sits in the
// chan_* tables: chan_rblserver[c] points at the current zone in the shared rbllist, while
// chan_rblrules[c] is the channel's own list of hits. rbl_init has to fill rbllist beforehand,
// since an empty list means no walk.
datalist *rbllist = nullptr;

namespace {

// One entry of the name cache.
struct NameEntry {
    std::string dns_name;
    std::string dns_ip;
    int64_t dns_time = 0;
    int dns_ok = 0;
};

enum { DNS_CACHE = 400, SLEEPY_SECS = 600, NAME_MAX_LEN = 99 };

// Entries 0 to ndns-1 are filled. While the cache still grows, dns_next stays 0; once it is full,
// dns_next is the slot dns_add overwrites next.
NameEntry dnscache[DNS_CACHE];
int ndns = 0;
int dns_next = 0;

// Sluggish peers by the first character of their IP text.
struct Sleepy {
    std::string ip;
    int64_t when;
};
// The index is the first byte taken as unsigned, so 256 buckets cover all values. Expired entries
// stay in place until tcp_clearsleepy empties the buckets.
std::vector<Sleepy> sleepyip[256];

int select_fails = 0; // consecutive failed readiness tests of a listening socket

// A new datalist record with copies of the two texts.
datalist *dl_new(int num1, const char *s1, const char *s2)
{
    datalist *d = new datalist();
    d->num1 = num1;
    // The texts come from strdup and the record from new, so dl_free must release them with free
    // and delete respectively.
    d->string1 = s1 ? strdup(s1) : nullptr;
    d->string2 = s2 ? strdup(s2) : nullptr;
    return d;
}

// The zone's entry in a list, or null.
datalist *dl_zone(datalist *d, const char *zone)
{
    // The comparison is case-sensitive, which works because rbl_addkey stores zones in lower case.
    for (; d; d = d->next)
        if (d->string1 && strcmp(d->string1, zone) == 0) return d;
    return nullptr;
}

// Puts a parameter into angle brackets.
std::string bracketed(const std::string &p)
{
    std::string s;
    // An empty parameter also gets the opening bracket, so s.back() below has a character to look
    // at. "a" becomes "<a>", "<a" becomes "<a>" and "" becomes "<>".
    if (p.empty() || p[0] != '<') s.push_back('<');
    s.append(p);
    if (s.back() != '>') s.push_back('>');
    return s;
}

// Adds the values of one block-list key to the rule list.
void rbl_addkey(int key, int kind)
{
    const char *v;
    for (int n = 0; (v = ovc_getn(key, n)) != nullptr; n++) {
        std::string zone = v, param;
        // Kinds 4 and 5 need a parameter after the first space: "zone.example user" gives the zone
        // "zone.example" and the parameter "<user>". A value without a space is skipped.
        if (kind >= 4) {
            size_t b = zone.find(' ');
            if (b == std::string::npos) continue;
            param = bracketed(zone.substr(b + 1));
            zone.resize(b);
        }
        for (char &ch : zone) ch = (char)tolower((unsigned char)ch);
        // The whole list is searched, not just this kind, so a zone already entered by an earlier
        // key keeps that kind and parameter.
        if (zone.empty() || dl_zone(rbllist, zone.c_str())) continue;
        datalist *d = dl_new(kind, zone.c_str(), kind >= 4 ? param.c_str() : nullptr);
        // Entries go in at the front, so the walk asks the zones in the reverse of the order in
        // which they were read.
        d->next = rbllist;
        rbllist = d;
    }
}

// Splits a dotted IPv4 text into its four non-empty parts.
bool ip_parts(const char *ip, std::string part[4])
{
    std::string s = ip ? ip : "";
    size_t start = 0;
    for (int i = 0; i < 4; i++) {
        size_t dot = s.find('.', start);
        // The first three parts must be followed by a dot and the fourth must not be: "1.2.3"
        // fails at the third part, "1.2.3.4.5" at the fourth. The parts are not tested for being
        // digits.
        if ((i < 3) != (dot != std::string::npos)) return false;
        part[i] = s.substr(start, i < 3 ? dot - start : std::string::npos);
        if (part[i].empty()) return false;
        start = dot + 1;
    }
    return true;
}

// The peer name from a resolver answer: its first name, when made only of
// host-name characters; empty otherwise.
std::string clean_name(const char *answer)
{
    std::string s = answer ? answer : "";
    // Blanks, tabs and commas separate names. From "host.example., other" the first piece
    // "host.example." is taken, and the final dot is dropped below.
    size_t b = s.find_first_not_of(" \t,");
    if (b == std::string::npos) return "";
    size_t e = s.find_first_of(" \t,", b);
    s = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
    // This is the same limit dns_add cuts to, so a name stored from here is found again unchanged
    // by dns_find_name.
    if (s.size() > NAME_MAX_LEN) s.resize(NAME_MAX_LEN);
    if (!s.empty() && s.back() == '.') s.pop_back();
    // One character outside the set rejects the whole name, which keeps odd resolver data out of
    // the logs and the session's line.
    for (char ch : s)
        if (!isalnum((unsigned char)ch) && ch != '-' && ch != '.') return "";
    return s;
}

// 1 when the peer counts as local for the emergency slots.
bool peer_local(const char *ip) { return strncmp(ip, "127.0.0.", 8) == 0 || lib_isme(ip) != 0; }

// Refuses a connection on channel c after the admission tests.
void admit_refuse(int c)
{
    fail_add("Connection refused: too many simultaneous connections");
    char bf[100];
    const char *mv = ovc_get(M_TCPMAX);
    int n = snprintf(bf, sizeof bf, "435 Sorry only %d connections permited, try later\r\n", mv ? atoi(mv) : 0);
    eng_write(c, bf, n, 1);
    // eng_close marks the channel T_CLOSING and leaves the socket open, so chan[c] still holds the
    // descriptor for the log lines below.
    eng_close(c);
    if (c > 3)
        XMSG(1, TCP_MODNUM, "tcp=%02d: Connection rejected because there too many existing connections from %s",
             chan[c], chan_ipnum[c]);
    else
        XMSG(1, TCP_MODNUM,
             "tcp=%02d: Connection rejected because there too many existing connections from remote servers",
             chan[c]);
}

// Accepts and turns away a connection when no channel is free.
void refuse_busy(int listen)
{
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    memset(&sa, 0, sizeof sa);
    // The connection is accepted although there is no room for it; left in the queue it would keep
    // the listening socket readable, and the loop would come back to it at once.
    int s = dupaccept(listen, (struct sockaddr *)&sa, &sl);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    XMSG(1, TCP_MODNUM, "tcp=??: Connection on socket %d from %s refused: too busy", listen, ip);
    if (s < 0) return;
    static const char msg[] = "451 Sorry connections exceeded, try later\r\n";
    // MSG_NOSIGNAL turns a peer that has already gone into an error return instead of a SIGPIPE.
    // The length leaves out the terminating zero byte.
    if (send(s, msg, sizeof msg - 1, MSG_NOSIGNAL) < 0) tcp_lasterror();
    socketclosemonitor(__FILE__, __LINE__, s);
}

// A descriptor above the bound: refused like a full channel table.
void refuse_descriptor(int c, int fd)
{
    int bound = mygetdtablesize();
    XMSG(4, TCP_MODNUM, "*** FATAL *** Channel is > than dtablesize %d %d", fd, bound);
    static const char msg[] = "451 Sorry connections exceeded, try later\r\n";
    if (send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL) < 0) tcp_lasterror();
    socketclosemonitor(__FILE__, __LINE__, fd);
    // The descriptor is closed by now and was not entered in the table; with -1 here eng_doclose
    // frees the slot without closing a socket.
    chan[c] = -1;
    fail_add("Connection refused: accept() failed");
    tcp_perror("Socket newchan accept() call failed");
    XMSG(1, TCP_MODNUM, "%s", strerror(werrno));
    eng_doclose(c);
}

// Fills the local and peer IP texts of a new channel.
void set_addresses(int c)
{
    struct sockaddr_in us;
    socklen_t sl = sizeof us;
    char ip[INET_ADDRSTRLEN];
    // If either address cannot be read, the "xx.xx.xx.xx" text put in by tcp_newchan stays.
    if (getsockname(chan[c], (struct sockaddr *)&us, &sl) == 0 && inet_ntop(AF_INET, &us.sin_addr, ip, sizeof ip))
        snprintf(chan_ipus[c], 21, "%s", ip);
    if (inet_ntop(AF_INET, &chan_sin[c].sin_addr, ip, sizeof ip)) snprintf(chan_ipnum[c], 21, "%s", ip);
}

// Zero-wait readability test of one descriptor.
int ready(int fd)
{
    int r = tcp_fdready(fd);
    tcp_lasterror();
    return r;
}

} // namespace

// Frees a datalist chain.
void dl_free(datalist *d)
{
    while (d) {
        // The link is read before the record is deleted. A null chain is fine.
        datalist *n = d->next;
        free(d->string1);
        free(d->string2);
        delete d;
        d = n;
    }
}

// Kinds 1 to 3 carry just a zone, 4 and 5 a parameter as well. Because rbl_addkey skips a zone
// already listed, the order of the calls is the precedence: a zone named under both M_RBL_BAN and
// M_RBL_HEADER ends up with kind 1. Channels in the middle of a walk point into this list, so it
// must not be rebuilt while lookups are pending.
void rbl_init()
{
    dl_free(rbllist);
    rbllist = nullptr;
    rbl_addkey(M_RBL_BAN, 1);
    rbl_addkey(M_RBL_VANISH, 2);
    rbl_addkey(M_RBL_REJECT, 3);
    rbl_addkey(M_RBL_HEADER, 4);
    rbl_addkey(M_RBL_FORWARD, 5);
}

// The first tcp_newchan runs without a test, so the caller must already know the socket is
// readable. Further connections are taken while the zero-wait test says there are more.
void tcp_newchan_all(int listen)
{
    int count = 0;
    for (;;) {
        tcp_newchan(listen);
        count++;
        // At most 27 connections are handled per call, so a flood on one port cannot hold up the
        // rest of the loop.
        if (count >= 27) break;
        int r = ready(listen);
        if (r < 0) {
            tcp_perror("Select call failed in tcp_newchan");
            // The count runs across calls and a good test sets it back to 0, so the eleventh
            // failure in a row ends the process.
            if (++select_fails > 10) {
                XMSG(4, TCP_MODNUM, "Dieing because select call keeps failing, please report to %s", "");
                abort();
            }
            break;
        }
        select_fails = 0;
        if (r == 0) break;
    }
    if (count >= 3)
        XMSG(1, TCP_MODNUM,
             "*** Warning *** Processed %d pending new channel requests on socket %d, maybe a reader is in a loop",
             count > 26 ? 26 : count, listen);
}

// The channel is reserved before the accept, so that an accepted socket has a place to go. From
// then on each early return has to give the channel back through eng_doclose or eng_close, or the
// slot would stay in use.
void tcp_newchan(int listen)
{
    int c = tcp_getchan(TCP_IN);
    if (c < 0) {
        refuse_busy(listen);
        return;
    }
    XMSG(1, TCP_MODNUM, "tcp=??: Initial request on socket %d (accepted on socket %d)", listen, c);
    strcpy(chan_ipus[c], "xx.xx.xx.xx");
    strcpy(chan_ipnum[c], "xx.xx.xx.xx");
    strcpy(chan_ipname[c], "xx.xx.xx.xx");
    socklen_t sl = sizeof chan_sin[c];
    memset(&chan_sin[c], 0, sizeof chan_sin[c]);
    int fd = dupaccept(listen, (struct sockaddr *)&chan_sin[c], &sl);
    if (fd < 0) {
        tcp_lasterror();
        tcp_perror("dupaccept failed:");
        // The slot is already marked TCP_IN, so unless the teardown is deferred the session gets a
        // CE_CLOSE here for a connection it was never told about with CE_CONNECT.
        eng_doclose(c);
        return;
    }
    char peer[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &chan_sin[c].sin_addr, peer, sizeof peer);
    XMSG(1, TCP_MODNUM, "tcp=%02d: Connection request on socket %d from %s", fd, listen, peer);
    if (fd >= mygetdtablesize()) {
        refuse_descriptor(c, fd);
        return;
    }
    chan[c] = fd;
    XMSG(1, TCP_MODNUM, "tcp=%02d: Assigned socket to channel %d", fd, c);
    close_on_exec_raw(fd);
    tcp_setblockraw(fd, 0);
    set_addresses(c);
    // These tests read chan_ipnum, so set_addresses has to come first. Slots below TCP_EMERGENCY
    // are handed out when ordinary ones are short and are kept for local peers; others are turned
    // away here.
    if (c >= tcp_max_chans() || tcp_toomany(chan_ipnum[c], c) || (c < TCP_EMERGENCY && !peer_local(chan_ipnum[c]))) {
        admit_refuse(c);
        return;
    }
    if (logdump) fprintf(logdump, "%03d: *** OPENED ***\n", fd);
    tcp_getrevname(chan_ipnum[c], c);
}

// Returns 1 when the peer's address already holds too many channels. Slot skip, the new connection
// itself, is left out of the count.
int tcp_toomany(const char *ip, int skip)
{
    const char *v = ovc_get(M_MAXSIMUL);
    if (!v || !*v) return 0;
    const char *mv = ovc_get(M_TCPMAX);
    int max = mv ? atoi(mv) : 0;
    // The same lower bound of 20 that tcp_maxval applies, so a percentage refers to the number of
    // channels really used.
    if (max < 20) max = 20;
    int lim = atoi(v);
    size_t n = strlen(v);
    // "10%" with a maximum of 200 gives 10 * 200 / 100 = 20. The product is formed in 64 bits so
    // that large settings do not overflow.
    if (v[n - 1] == '%') lim = (int)((int64_t)lim * max / 100);
    // A limit above the maximum or of 4 and less switches the check off; "10%" of 20 gives 2 and
    // so has no effect.
    if (lim > max || lim <= 4) return 0;
    if (lib_matchipconf(M_MAXSIMULX, ip)) return 0;
    int count = 0;
    // chan_used is not looked at, so outgoing channels to the same address count too.
    for (int i = 0; i < tcp_nchan; i++)
        if (i != skip && chan[i] != -1 && chan_ipnum[i] && strcmp(chan_ipnum[i], ip) == 0) count++;
    return count > lim;
}

void tcp_getrevname(const char *ip, int c)
{
    std::string part[4];
    if (!ovc_true(M_LOOKUP_NAMES) || !ip_parts(ip, part)) {
        tcp_gotname(c, "");
        return;
    }
    int i = dns_find_addr(ip);
    if (i >= 0 && dns_ageok(i, 1)) {
        // A copy is passed on because tcp_gotname calls dns_add, which writes to the cache
        // entries. That call also stamps the entry anew, so its age runs from the last hit.
        std::string name = dnscache[i].dns_name;
        tcp_gotname(c, name.c_str());
        return;
    }
    XMSG(1, TCP_MODNUM, "** tcp: Doing reverse DNS lookup");
    // The parts are reversed as the reverse zone demands: a.b.c.d is asked as
    // d.c.b.a.in-addr.arpa.
    std::string q = part[3] + "." + part[2] + "." + part[1] + "." + part[0] + ".in-addr.arpa";
    // A result other than 1 means the question was not queued, so the connection goes on at once
    // with an empty name.
    if (mx_lookup_que(q.c_str(), tcp_gotname_cb, c + TCP_TAGBASE, 0, T_PTR) != 1) tcp_gotname(c, "");
}

// Resolver tags are channel numbers shifted up by TCP_TAGBASE; the closing functions pass the same
// tag to mx_freechan.
void tcp_gotname_cb(int tag, const char *name) { tcp_gotname(tag - TCP_TAGBASE, name); }

void tcp_gotname(int n, const char *name)
{
    assertchan(n);
    // The channel may have lost its socket while the resolver was working.
    if (chan[n] == -1) return;
    // A failed or empty answer, or one that is no host name, gives the IP text.
    std::string nm = clean_name(name);
    // The IP text used in place of a name is not put in the cache, so such a peer is looked up
    // again at its next connection.
    if (nm.empty()) {
        snprintf(chan_ipname[n], 200, "%s", chan_ipnum[n]);
    } else {
        snprintf(chan_ipname[n], 200, "%s", nm.c_str());
        dns_add(nm.c_str(), chan_ipnum[n], 1);
    }
    XMSG(1, TCP_MODNUM, "tcp=%02d: Connection from %s %s", chan[n], chan_ipname[n], chan_ipnum[n]);
    chan_rblserver[n] = rbllist;
    dl_free(chan_rblrules[n]);
    chan_rblrules[n] = nullptr;
    XMSG(1, TCP_MODNUM, "tcp=%02d: Checking rbl conditions for %s %s", chan[n], chan_ipname[n], chan_ipnum[n]);
    int fwd = lib_matchipconf(M_FORWARDIP, chan_ipnum[n]);
    int pop = tcp_session.recentpop(n, chan_ipnum[n]);
    // Peers matched by either test skip the block lists. The cleared cursor lets rbl_next
    // recognise a late answer as unexpected.
    if (fwd || pop || !rbllist) {
        chan_rblserver[n] = nullptr;
        tcp_newconnection(n, CE_CONNECT);
        return;
    }
    XMSG(1, TCP_MODNUM, "tcp=%02d: Doing rbl lookup for %s %s", chan[n], chan_ipname[n], chan_ipnum[n]);
    // A null line means there is no answer yet and starts the walk at the first zone.
    rbl_lookup(n, nullptr);
}

// A failed lookup is turned into "", since null would mean "start": the cursor would not move and
// the same zone would be asked again.
void rbl_lookup_cb(int tag, const char *line) { rbl_lookup(tag - TCP_TAGBASE, line ? line : ""); }

// Records a listing of channel c's peer in its current zone.
static void rbl_hit(int c)
{
    datalist *z = chan_rblserver[c];
    const char *ip = chan_ipnum[c];
    if (lib_matchskipconf(M_RBL_EXCEPT_IP, z->string1, ip, 0)) {
        XMSG(3, TCP_MODNUM,
             "tcp=%02d: Connecting ip %s is on the %s RBL database, but has been allowed in by rbl_except_ip command",
             chan[c], ip, z->string1);
        return;
    }
    // The hit is copied, so the channel's rules do not depend on rbllist. Kinds 4 and 5 without a
    // parameter, and zones already noted, are left out.
    if (!(z->num1 >= 4 && !z->string2) && !dl_zone(chan_rblrules[c], z->string1)) {
        datalist *d = dl_new(z->num1, z->string1, z->string2);
        d->next = chan_rblrules[c];
        chan_rblrules[c] = d;
    }
    XMSG(3, TCP_MODNUM, "tcp=%02d: Connecting ip %s is on the %s RBL database", chan[c], ip, z->string1);
}

// Moves channel c to the next zone after an answer.
static void rbl_next(int c, const char *line)
{
    datalist *z = chan_rblserver[c];
    if (!z) {
        XMSG(3, TCP_MODNUM, "tcp=%02d: ERROR Got rbl lookup response %s when none expected!", chan[c], line);
        return;
    }
    if (z->next)
        XMSG(2, TCP_MODNUM, "tcp=%02d: Done lookup for rbl server %s, proceeding to %s", chan[c], z->string1,
             z->next->string1);
    else
        XMSG(2, TCP_MODNUM, "tcp=%02d: Done lookup for rbl server %s. No more remaining.", chan[c], z->string1);
    chan_rblserver[c] = z->next;
}

// One step of the walk. With two zones, the call with null asks the first, its answer asks the
// second, and the second answer empties the cursor and reports the connection.
void rbl_lookup(int c, const char *line)
{
    assertchan(c);
    if (chan[c] == -1) return;
    // An answer starting with "127.0.0." means listed; others count as not listed. The hit must be
    // noted before rbl_next moves the cursor, because rbl_hit reads the zone from it.
    if (line && strncmp(line, "127.0.0.", 8) == 0 && chan_rblserver[c]) rbl_hit(c);
    if (line) rbl_next(c, line);
    datalist *z = chan_rblserver[c];
    if (z) {
        const char *ip = chan_ipnum[c];
        XMSG(2, TCP_MODNUM, "tcp=%02d: Doing rbl lookup for %s on %s", chan[c], ip, z->string1);
        std::string part[4];
        if (ip_parts(ip, part)) {
            std::string q = part[3] + "." + part[2] + "." + part[1] + "." + part[0] + "." + z->string1;
            if (mx_lookup_que(q.c_str(), rbl_lookup_cb, c + TCP_TAGBASE, 1, 0) == 1) return;
        }
        XMSG(2, TCP_MODNUM, "tcp=%02d: rbl lookup not done. %s doesn't seem to be an IP number", chan[c], ip);
        // When the question cannot be queued, the remaining zones are skipped as well; hits noted
        // so far stay in force.
        chan_rblserver[c] = nullptr;
    }
    tcp_newconnection(c, CE_CONNECT);
}

void tcp_newconnection(int c, int event)
{
    assertchan(c);
    std::string line = std::string(chan_ipnum[c]) + " " + chan_ipname[c];
    // Cleared before the event, because clearing it afterwards would drop output the session
    // queued in answer to the connection.
    chan_outlen[c] = 0;
    tcp_session.event(c, line.c_str(), event);
    fail_add("Connection opened:(in)");
}

datalist *eng_getrules(int c)
{
    assertchan(c);
    // The list still belongs to the channel, which frees it when the slot is initialised again.
    // The caller must not free it or keep the pointer.
    return chan_rblrules[c];
}

void eng_addsleepy(const char *ip)
{
    if (!ip) return;
    std::vector<Sleepy> &l = sleepyip[(unsigned char)ip[0]];
    for (Sleepy &s : l)
        if (s.ip == ip) {
            // A peer seen again gets a new time instead of a second entry.
            s.when = lib_timesec();
            return;
        }
    l.push_back({ip, lib_timesec()});
}

int eng_checksleepy(const char *ip)
{
    if (!ip) return 0;
    // An entry exactly SLEEPY_SECS old still counts.
    for (const Sleepy &s : sleepyip[(unsigned char)ip[0]])
        if (s.ip == ip) return s.when >= lib_timesec() - SLEEPY_SECS;
    return 0;
}

void tcp_clearsleepy()
{
    for (auto &l : sleepyip) l.clear();
}

// The cache holds one entry per name: a known name arriving with another address has its address
// replaced. New names fill free slots first, then overwrite the slots in turn, whatever their age.
void dns_add(const char *name, const char *ipnum, int isok)
{
    int i = dns_find_name(name);
    if (i < 0) {
        if (ndns < DNS_CACHE) {
            i = ndns++;
        } else {
            i = dns_next;
            dns_next = (dns_next + 1) % DNS_CACHE;
        }
    }
    NameEntry &e = dnscache[i];
    e.dns_name = std::string(name).substr(0, NAME_MAX_LEN);
    e.dns_ip = std::string(ipnum).substr(0, NAME_MAX_LEN);
    e.dns_time = lib_timesec();
    e.dns_ok = isok;
}

int dns_find_addr(const char *ipnum)
{
    for (int i = 0; i < ndns; i++)
        if (strcasecmp(dnscache[i].dns_ip.c_str(), ipnum) == 0) return i;
    return -1;
}

int dns_find_name(const char *name)
{
    for (int i = 0; i < ndns; i++)
        if (dnscache[i].dns_name == name) return i;
    return -1;
}

int dns_ageok(int i, int isreverse)
{
    if (i < 0 || i >= ndns) return 0;
    int64_t age = lib_timesec() - dnscache[i].dns_time;
    // Entries marked ok are good for less than seven days (604800 seconds), others for less than
    // three days on reverse lookups and less than an hour otherwise.
    if (dnscache[i].dns_ok) return age <= 604799;
    return age <= (isreverse ? 259199 : 3599);
}

// The pointer leads into the cache entry, so it must be used before the next dns_add.
const char *dns_cache_name(int i) { return (i >= 0 && i < ndns) ? dnscache[i].dns_name.c_str() : ""; }
