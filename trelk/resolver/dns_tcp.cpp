// DNS client over TCP for the resolver: the name-server list (dns_host or
// the system's resolver file), one non-blocking connection to port 53 per
// lookup channel, length-prefixed queries and answers, query time-outs and
// switching to the next name server. Nothing here waits: a query that
// cannot be written yet and an answer that has not fully arrived are picked
// up again on a later tick. Serves the lookup channels (dns_chan.cpp) and
// the reply parser (dns_parse.cpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ov_conf/ov_conf.h"
#include "dns.h"
#include "trelk/core/lib.h"
#include "monitor.h"
#include "xmsg.h"

char bkhosts[BK_MAXNS][100];
int bkns_n = 0, bkns = 0;
char current_dns[100] = "";
int bktimeout = 99;
const char *bk_resolv_conf = "/etc/resolv.conf";

// Per-channel transport state; an answer is assembled here across ticks.
struct BKSOCK {
    int sk = -1;
    std::string name; // server of this socket
    int reqid = 0;
    unsigned char hdr[2] = {0, 0};
    int hgot = 0;                     // length bytes read
    std::vector<unsigned char> ans;   // answer bytes read so far
    int len = 0;                      // expected answer length
    int64_t since = 0;                // ms clock when the length arrived
    int reads = 0;                    // read attempts for this answer
};

static BKSOCK bk[MX_NCHAN];
static sockaddr_in bkaddr[BK_MAXNS];
static bool bkaddr_ok[BK_MAXNS];
static int64_t bk_lastswitch = 0;
static int64_t bk_lastwait = 0;
static std::vector<unsigned char> bkans; // the answer being parsed

int bk_sock(int x)
{
    return bk[x].sk;
}

int bk_reqid(int x)
{
    return bk[x].reqid;
}

// Forgets a partly read answer of a channel.
static void bk_reset_read(int x)
{
    bk[x].hgot = 0;
    bk[x].ans.clear();
    bk[x].len = 0;
    bk[x].reads = 0;
}

// Adds one name server; its address is found now, at set-up, so that no
// lookup on the loop path needs the system resolver.
static void bk_addhost(const char *h)
{
    if (bkns_n >= BK_MAXNS || !*h)
        return;
    int i = bkns_n++;
    snprintf(bkhosts[i], sizeof bkhosts[i], "%.99s", h);
    memset(&bkaddr[i], 0, sizeof bkaddr[i]);
    bkaddr[i].sin_family = AF_INET;
    bkaddr[i].sin_port = htons(53);
    bkaddr_ok[i] = inet_pton(AF_INET, bkhosts[i], &bkaddr[i].sin_addr) == 1;
    if (bkaddr_ok[i])
        return;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(bkhosts[i], nullptr, &hints, &res) == 0 && res) {
        bkaddr[i].sin_addr = ((sockaddr_in *)res->ai_addr)->sin_addr;
        bkaddr_ok[i] = true;
    }
    if (res)
        freeaddrinfo(res);
}

// Reads the "nameserver" lines of the system resolver file.
static void bk_read_resolv()
{
    FILE *f = fopen(bk_resolv_conf, "r");
    if (!f)
        return;
    char line[100];
    while (bkns_n < BK_MAXNS && fgets(line, 99, f)) {
        char *save = nullptr;
        char *w1 = strtok_r(line, " \t\r\n", &save);
        char *w2 = w1 ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        if (w1 && w2 && strcmp(w1, "nameserver") == 0)
            bk_addhost(w2);
    }
    fclose(f);
}

int bk_init()
{
    static bool first = true;
    mx_start = mx_now();
    bkns_n = 0;
    bkns = 0;
    if (first) {
        first = false;
        for (int x = 0; x < MX_NCHAN; x++)
            bk[x].sk = -1;
    }
    int t = atoi(ovc_get(M_DNSTIMEOUT));
    if (t < 35) {
        XMSG(1, MX_MODNUM, "DNS: Adjusting timeout to %d seconds, as %d is too low\n", 35, t);
        t = 35;
    }
    bktimeout = t;
    dns_disk_init();
    for (int n = 0; bkns_n < BK_MAXNS; n++) {
        const char *v = ovc_getn(M_DNSHOST, n);
        if (!v)
            break;
        bk_addhost(v);
    }
    if (bkns_n == 0)
        bk_read_resolv();
    return bkns_n > 0 ? 1 : 0;
}

// Opens the channel's connection to the current name server; 1 when the
// channel has a socket (connected or connecting).
static int bk_open(int x)
{
    if (bk[x].sk > 0)
        return 1;
    if (bkns_n == 0)
        return 0;
    const char *h = bkhosts[bkns];
    XMSG(1, MX_MODNUM, "DNS: ** DNS Connect to (%s)", h);
    snprintf(current_dns, sizeof current_dns, "%s", h);
    bk[x].name = h;
    if (!bkaddr_ok[bkns]) {
        XMSG(4, MX_MODNUM, "** DNS host lookup of dns server (%s) failed", h);
        return 0;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        XMSG(4, MX_MODNUM, "*** Error *** DNS Can't open socket to {%s} ", h);
        return 0;
    }
    socketopenmonitor(__FILE__, __LINE__, s);
    bk[x].sk = s;
    nopen++;
    bk_reset_read(x);
    if (fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) < 0) {
        XMSG(4, MX_MODNUM, "*** Error *** DNS Can't set socket as non blocking");
        bk_close(x);
        return 0;
    }
    if (connect(s, (sockaddr *)&bkaddr[bkns], sizeof bkaddr[bkns]) == 0 || errno == EINPROGRESS)
        return 1;
    XMSG(4, MX_MODNUM, "%s", filemsg());
    XMSG(4, MX_MODNUM, "*** Error *** DNS Can't connect to (%s)", h);
    bk_close(x);
    bk_nextns(x, "connect");
    return 0;
}

void bk_close(int x)
{
    bk[x].name.clear();
    if (bk[x].sk > 0) {
        socketclosemonitor(__FILE__, __LINE__, bk[x].sk);
        nopen--;
    }
    bk[x].sk = -1;
    bk_reset_read(x);
}

void mx_retry_all(int x)
{
    MXCHAN &c = mxchan[x];
    if (c.state == BK_IDLE)
        return;
    mx_restart(c);
    c.retry++;
    if (c.retry > bkns_n && c.retry > 3)
        mx_failed(x, "Tried all name servers");
}

int bk_nextns(int x, const char *reason)
{
    bkns++;
    XMSG(4, MX_MODNUM, "**DNS Trying next name server due to (%s) from %s", reason, current_dns);
    bk_close(x);
    int wrapped = bkns >= bkns_n;
    if (wrapped)
        bkns = 0;
    mx_retry_all(x);
    return wrapped ? 0 : 1;
}

// Writes the channel's query, or waits while the socket cannot take it.
static void bk_send(int x)
{
    MXCHAN &c = mxchan[x];
    c.state = BK_SEND;
    bk[x].reqid = bk[x].reqid >= 99 ? 2 : bk[x].reqid + 1;
    unsigned char buf[600];
    int qlen = bk_mkquery(x * 100 + bk[x].reqid, 0, c.name.c_str(), 1, c.type, buf + 2,
                          (int)sizeof buf - 2);
    if (qlen < 0) {
        mx_failed(x, "mkquery failed");
        return;
    }
    if (bk[x].sk <= 0 && (!bk_open(x) || c.state != BK_SEND))
        return; // no connection yet: the next tick tries again
    buf[0] = (unsigned char)(qlen >> 8);
    buf[1] = (unsigned char)(qlen & 255);
    ssize_t w = send(bk[x].sk, buf, qlen + 2, MSG_NOSIGNAL);
    if (w == qlen + 2) {
        c.at = mx_now();
        c.state = BK_READ;
        bk_reset_read(x);
        return;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ||
                  errno == ENOTCONN || errno == EALREADY)) {
        if (mx_now() - bk_lastwait > 5) {
            bk_lastwait = mx_now();
            XMSG(2, MX_MODNUM, "** DNS Waiting to send lookup [%d] %s to %s", x, c.name.c_str(),
                 bk[x].name.c_str());
        }
        return;
    }
    if (w < 0) {
        int e = errno;
        XMSG(4, MX_MODNUM, "%s", filemsg());
        XMSG(4, MX_MODNUM, "*** Error *** DNS socket_write failed %d\n", e);
    } else {
        XMSG(4, MX_MODNUM, "** Partial socket write to DNS failure\n");
    }
    bk_nextns(x, "socket_write");
}

void bk_lookup(int x, const char *name)
{
    mx_free();
    std::string nm = name;
    if (!nm.empty() && nm.back() == '\n')
        nm.pop_back();
    if (!nm.empty() && nm.back() == '\r')
        nm.pop_back();
    bk_start(x, nm.c_str(), mxchan[x].type_want == T_PTR ? T_PTR : T_MX, 1);
}

void bk_start(int x, const char *name, int type, int isnew)
{
    MXCHAN &c = mxchan[x];
    XMSG(2, MX_MODNUM, "**  mx start(%d,%s,%d,%d)\n", x, name, type, isnew);
    c.nask++;
    c.name = name;
    c.at = mx_now();
    c.state = BK_SEND;
    if (c.type_want == T_PTR)
        type = T_PTR;
    c.last_type = c.type = type;
    bk_send(x); // opens the connection first when there is none

}

// Switch threshold: dns_switch_nfails, 0 counting as 7.
static int bk_threshold()
{
    int t = atoi(ovc_get(M_DNS_SWITCH_NFAILS));
    return t == 0 ? 7 : t;
}

// Fails or switches a query that took too long; 1 when it acted.
static int bk_timeout(int x)
{
    MXCHAN &c = mxchan[x];
    int64_t now = mx_now();
    if (c.state == BK_IDLE || now - c.at <= bktimeout)
        return 0;
    char reason[60];
    snprintf(reason, sizeof reason, "timedout %d", (int)(now - c.at));
    c.at = now;
    if (c.type_want != T_PTR && mx_gotsome(x))
        return 1;
    int thr = bk_threshold();
    if (thr > 0)
        mx_failed(x, reason);
    if (now - bk_lastswitch < 301) {
        XMSG(1, MX_MODNUM, "DNS: Not switching to next server yet as did that %d seconds ago\n",
             (int)(now - bk_lastswitch));
    } else if (dns_fails > thr) {
        if (bkns_n > 1 || dns_fails > 100) {
            dns_fails = 0;
            bk_lastswitch = now;
            bk_nextns(x, "timeout");
            return 1;
        }
        XMSG(1, MX_MODNUM, "DNS: Not switching to next DNS server as we only have the one\n");
    } else {
        XMSG(1, MX_MODNUM, "DNS: Not switching as only had %d/%d fails see dns_switch_nfails\n",
             dns_fails, thr);
    }
    dns_fails++;
    return 1;
}

// Reads the two length bytes; 1 when the length is known.
static int bk_read_len(int x)
{
    BKSOCK &b = bk[x];
    while (b.hgot < 2) {
        ssize_t r = recv(b.sk, b.hdr + b.hgot, 2 - b.hgot, 0);
        if (r > 0) {
            b.hgot += (int)r;
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return 0;
        XMSG(4, MX_MODNUM, "*** Error *** DNS socket_read failed %s", r < 0 ? filemsg() : "");
        XMSG(4, MX_MODNUM, "** Socket read got only %d of %d bytes wanted \n", b.hgot, 2);
        bk_nextns(x, "bk_read");
        return 0;
    }
    if (b.len == 0 && b.ans.empty()) {
        b.len = b.hdr[0] << 8 | b.hdr[1];
        b.since = lib_msecs();
        b.reads = 0;
    }
    if (b.len >= BK_ANSMAX) {
        XMSG(4, MX_MODNUM, "** DNS Lookup got packet length %d %d", (int)(int16_t)b.len, BK_ANSMAX);
        XMSG(4, MX_MODNUM, "Received bad packet length");
        bk_nextns(x, "packet size");
        return 0;
    }
    return 1;
}

// Reads what has arrived of the answer; parses it once it is complete.
static void bk_read_body(int x)
{
    BKSOCK &b = bk[x];
    unsigned char tmp[4096];
    while ((int)b.ans.size() < b.len) {
        b.reads++;
        size_t want = std::min((size_t)(b.len - (int)b.ans.size()), sizeof tmp);
        ssize_t r = recv(b.sk, tmp, want, 0);
        if (r > 0) {
            b.ans.insert(b.ans.end(), tmp, tmp + r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (lib_msecs() - b.since <= 1020)
                return; // the rest comes on a later tick
            int got = (int)b.ans.size(), len = b.len;
            bk_nextns(x, "got_rubish_from_dns_timeout");
            XMSG(4, MX_MODNUM, "** Socket read dns returned garbage, trying next name server %d/%d %d/%d",
                 0, len - got, got, len);
            return;
        }
        int got = (int)b.ans.size(), len = b.len;
        XMSG(4, MX_MODNUM, "*** Error *** DNS socket_read error %s", r < 0 ? filemsg() : "");
        bk_nextns(x, "socket_read");
        XMSG(4, MX_MODNUM, "** Socket read failed, trying next name server %d/%d %d/%d", (int)r,
             len - got, got, len);
        return;
    }
    if (b.reads > 1)
        XMSG(4, MX_MODNUM, "** DNS waited %d/100ths of a second for the packet to arrive\n",
             (int)((lib_msecs() - b.since) / 10));
    bkans.assign(b.ans.begin(), b.ans.end()); // the channel may be freed while parsing
    int len = b.len;
    bk_reset_read(x);
    show_query(bkans.data(), len);
}

// Reads the answer of the channel's query.
static void bk_read(int x)
{
    if (!bk_open(x) || bk[x].sk <= 0)
        return;
    if (bk_read_len(x))
        bk_read_body(x);
}

void bk_tick(int x)
{
    if (bk_timeout(x))
        return;
    if (mxchan[x].state == BK_SEND)
        bk_send(x);
    else if (mxchan[x].state == BK_READ)
        bk_read(x);
}
