// SMTP server channel I/O: the buffered non-blocking writer with its
// 9999-byte output queue, the reader with its 4096-byte input window, the
// line assembler that hands lines to the session layer or to an outgoing
// channel's callback, protocol-data logging with the masking of secrets,
// the socket helpers and the TLS entry points of a build without TLS.
// Used by the engine, the session layer and outbound delivery.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "trelk/core/log.h"
#include "proto.h"
#include "tcp.h"
#include "tcp_own.h"

int werrno = 0;

namespace {

std::vector<uint8_t> discarding; // the rest of an over-long command line is being dropped
char tls_keyfiles[2][201];     // key and certificate names kept for a TLS layer
char host_name[200];
std::vector<int> line_end;     // TCP_EOL_ ending of the line being delivered

// 1 when the first word of line is verb (any letter case).
bool first_word_is(const char *line, const char *verb)
{
    size_t n = strlen(verb);
    return strncasecmp(line, verb, n) == 0 && (line[n] == 0 || line[n] == ' ' || line[n] == '\t');
}

// Masked form of an AUTH command line: verb and mechanism kept.
std::string mask_auth(const char *line)
{
    if (strncasecmp(line, "auth plain", 10) == 0) return "auth plain xxxx";
    const char *p = line + 4;
    while (*p == ' ' || *p == '\t') p++;
    const char *e = p;
    while (*e && *e != ' ' && *e != '\t') e++;
    std::string out = std::string(line, 4) + " " + std::string(p, e - p);
    while (*e == ' ' || *e == '\t') e++;
    if (*e) out += " xxxx";
    return out;
}

// Logs an incoming line according to logdata (shown: its masked form).
void log_line(int c, const char *line, const char *shown)
{
    if (logdata == 2) {
        XMSG(3, TCP_MODNUM, "tcp=%02d: <<< %s", chan[c], shown);
        return;
    }
    if (logdata != 1) return;
    if (tcp_session.chanstate(c) == 2) {
        if (strcmp(line, ".") != 0) return;
        XMSG(3, TCP_MODNUM, "tcp=%02d: <<< (didn't log message body)", chan[c]);
    }
    XMSG(3, TCP_MODNUM, "tcp=%02d: <<< %s", chan[c], shown);
}

// Delivers one assembled line of channel c.
void deliver_line(int c, const std::string &line)
{
    if (chan_fn[c]) {
        XMSG(2, TCP_MODNUM, "tcp=%02d: Command: calling user fn with param %d", chan[c], chan_p1[c]);
        smtp::pf_start(30);
        chan_fn[c](chan_p1[c], line.c_str());
        smtp::pf_end(30);
        return;
    }
    std::string m = tcp_maskline(c, line.c_str());
    const char *shown = m.empty() ? line.c_str() : m.c_str();
    if (logdump) fprintf(logdump, "%03d: %s\n", chan[c], shown);
    if (logdata) log_line(c, line.c_str(), shown);
    tcp_session.event(c, line.c_str(), CE_LINE);
}

// Frees the output queue of c when it is empty, except an open outgoing
// channel's.
void release_outbuf(int c)
{
    if (chan_outlen[c] == 0 && chan_outbf[c] && !(chan_used[c] == TCP_OUT && chan[c] != -1)) {
        delete[] chan_outbf[c];
        chan_outbf[c] = nullptr;
    }
}

// The input window of channel c, allocated when it has none.
char *inbuf(int c)
{
    if (!chan_inbf[c]) {
        chan_inbf[c] = new char[TCP_INBF];
        chan_inbf[c][0] = 0;
    }
    return chan_inbf[c];
}

// Stores rest as the window of channel c.
void keep_rest(int c, const char *rest, int n)
{
    if (n == 0 && !chan_inbf[c]) {
        chan_inlen[c] = 0;
        return;
    }
    memmove(inbuf(c), rest, n);
    chan_inlen[c] = n;
    chan_inbf[c][n] = 0;
}

// Drops the written count from the front of the queue.
void queue_consume(int c, int n)
{
    memmove(chan_outbf[c], chan_outbf[c] + n, chan_outlen[c] - n);
    chan_outlen[c] -= n;
    chan_outbf[c][chan_outlen[c]] = 0;
}

// A failed write that is not "would block": closes the channel.
int write_failed(int c, bool say)
{
    tcp_perror("Error on channel");
    if (say) XMSG(3, TCP_MODNUM, "tcp=%02d: Can't write %s (%d chars)", chan[c], chan_outbf[c], chan_outlen[c]);
    eng_disable(c);
    return -1;
}

// Drops input up to and including the line feed that ends an over-long
// command line; false when the window held no line feed (all dropped).
bool drop_to_line_end(int c)
{
    if (chan_inlen[c] == 0) return false;
    char *lf = (char *)memchr(chan_inbf[c], '\n', chan_inlen[c]);
    if (!lf) {
        keep_rest(c, chan_inbf[c], 0);
        return false;
    }
    discarding[c] = false;
    int at = (int)(lf - chan_inbf[c]) + 1;
    keep_rest(c, lf + 1, chan_inlen[c] - at);
    return true;
}

// Writes to a channel with nothing queued and no queue: what the socket
// does not take goes into a newly allocated queue.
int write_direct(int c, const char *data, int len, int loud)
{
    int n = tcp_ssl_socket_write(c, data, len);
    tcp_lasterror();
    if (n < 0 && !tcp_errbusy()) {
        tcp_perror("Error on channel");
        XMSG(3, TCP_MODNUM, "tcp=%02d: Can't write %.*s (%d chars)", chan[c], len, data, len);
        eng_disable(c);
        return -1;
    }
    if (n < 0) n = 0;
    if (n > 0) {
        if (loud && logdata == 2) XMSG(3, TCP_MODNUM, "tcp=%02d: >>> %.*s", chan[c], n, data);
        chan_time[c] = lib_timesec();
        totwrite += n;
    }
    if (n < len) {
        char *q = tcp_outbuf(c);
        memcpy(q, data + n, (size_t)(len - n));
        chan_outlen[c] = len - n;
        q[chan_outlen[c]] = 0;
    }
    return n;
}

} // namespace

void tcp_io_tables(int n)
{
    discarding.assign((size_t)n, 0);
    line_end.assign((size_t)n, TCP_EOL_CRLF);
}

char *tcp_outbuf(int c)
{
    assertchan(c);
    if (!chan_outbf[c]) {
        chan_outbf[c] = new char[TCP_OUTBF];
        chan_outbf[c][0] = 0;
    }
    return chan_outbf[c];
}

void tcp_release_bufs(int c)
{
    assertchan(c);
    release_outbuf(c);
    if (chan_inlen[c] == 0 && chan_inbf[c]) {
        delete[] chan_inbf[c];
        chan_inbf[c] = nullptr;
    }
}

void tcp_io_reset(int c)
{
    assertchan(c);
    discarding[c] = false;
    line_end[c] = TCP_EOL_CRLF;
}

int eng_line_end(int c)
{
    assertchan(c);
    return line_end[c];
}

const char *tcp_maskline(int c, const char *line)
{
    static std::string out;
    out.clear();
    assertchan(c);
    // An AUTH line, and the line after any AUTH step (the session layer
    // knows), may hold credentials: neither is shown.
    if (first_word_is(line, "auth")) {
        out = mask_auth(line);
    } else if (tcp_session.authfollows && tcp_session.authfollows(c)) {
        out = "xxxx";
    } else if (first_word_is(line, "xorvanectl")) {
        out = std::string(line, 10) + " xxxx";
    }
    return out.c_str();
}

int eng_write(int c, const char *data, int len, int loud)
{
    assertchan(c);
    if (chan[c] == -1) return -1;
    if (len < 0 || !data) len = 0;
    if (chan_outlen[c] + len > TCP_OUTMAX) {
        int fit = TCP_OUTMAX - chan_outlen[c];
        if (!lib_ismonitor(c))
            XMSG(1, TCP_MODNUM, "tcp=%02d: channel buffer overfull: discarded (%.10s)\n", chan[c], data + fit);
        len = fit;
    }
    if (chan_outlen[c] == 0 && len == 0) return 0;
    if (chan_outlen[c] == 0 && !chan_outbf[c]) return write_direct(c, data, len, loud);
    memcpy(tcp_outbuf(c) + chan_outlen[c], data, len);
    chan_outlen[c] += len;
    chan_outbf[c][chan_outlen[c]] = 0;
    if (chan_outlen[c] == 0) return 0;
    int n = tcp_ssl_socket_write(c, chan_outbf[c], chan_outlen[c]);
    tcp_lasterror();
    if (n > 0) {
        if (loud && logdata == 2) XMSG(3, TCP_MODNUM, "tcp=%02d: >>> %.*s", chan[c], n, chan_outbf[c]);
        chan_time[c] = lib_timesec();
        totwrite += n;
        queue_consume(c, n);
        release_outbuf(c);
        return n;
    }
    if (n == 0 || tcp_errbusy()) return 0;
    return write_failed(c, true);
}

void eng_cork(int c, int on)
{
    assertchan(c);
    if (chan[c] == -1) return;
    setsockopt(chan[c], IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

int eng_write_bf(int c)
{
    assertchan(c);
    if (chan[c] == -1) return -1;
    if (chan_outlen[c] == 0) return 0;
    int len = chan_outlen[c];
    int n = tcp_ssl_socket_write(c, chan_outbf[c], len);
    tcp_lasterror();
    if (n > 0) {
        chan_time[c] = lib_timesec();
        totwrite += n;
        queue_consume(c, n);
        release_outbuf(c);
        return n == len ? len : 0;
    }
    if (n == 0 || tcp_errbusy()) return 0;
    return write_failed(c, false);
}

int tcp_read(int c, char *bf, int sz)
{
    assertchan(c);
    if (chan[c] == -1) return -1;
    int n = tcp_ssl_socket_read(c, bf, sz);
    tcp_lasterror();
    if (n < 0 && (werrno == EAGAIN || werrno == EWOULDBLOCK || werrno == EINTR)) {
        XMSG(1, TCP_MODNUM, "tcp=%02d: Socket reported EAGAIN , trying to continue", chan[c]);
        chan_state[c] = T_EAGAIN;
        return 0;
    }
    if (n > 0) {
        chan_time[c] = lib_timesec();
        for (int i = 0; i < n; i++)
            if (bf[i] == 0) bf[i] = ' ';
        return n;
    }
    XMSG(1, TCP_MODNUM, "tcp=%02d: Socket closed by remote end", chan[c]);
    fail_add("Connection closed:(in) by remote end");
    eng_disable(c);
    return -1;
}

void tcp_doread(int c)
{
    assertchan(c);
    while (chan_inlen[c] >= TCP_INMAX) {
        XMSG(2, TCP_MODNUM, "tcp=%02d: Input line buffer OVERFLOWED", chan[c]);
        chan_inlen[c] = 0;
    }
    int n = tcp_read(c, inbuf(c) + chan_inlen[c], TCP_INMAX - chan_inlen[c]);
    if (n <= 0) {
        tcp_release_bufs(c);
        return;
    }
    totread += n;
    chan_inlen[c] += n;
    chan_inbf[c][chan_inlen[c]] = 0;
    chan_state[c] = T_NEXTCMD;
    smtp::pf_start(14);
    for (int lines = 0; chan_state[c] == T_NEXTCMD && chan_outlen[c] == 0 && lines < 1000; lines++)
        tcp_nextcmd(c);
    smtp::pf_end(14);
    tcp_release_bufs(c);
}

void tcp_nextcmd(int c)
{
    assertchan(c);
    chan_state[c] = T_NEXTCMD;
    if (discarding[c] && !drop_to_line_end(c)) {
        chan_state[c] = T_WAITCMD;
        return;
    }
    int len = chan_inlen[c];
    if (len == 0) {
        chan_state[c] = T_WAITCMD;
        return;
    }
    char *w = chan_inbf[c];
    char *lf = (char *)memchr(w, '\n', len);
    std::string line;
    int restat;
    bool piece = false;
    if (lf) {
        int ll = (int)(lf - w);
        restat = ll + 1;
        line_end[c] = TCP_EOL_LF;
        if (ll > 0 && w[ll - 1] == '\r') {
            ll--;
            line_end[c] = TCP_EOL_CRLF;
        }
        line.assign(w, ll);
    } else if (len > TCP_LONGLINE && !chan_fn[c] && tcp_session.chanstate(c) == 1) {
        // An over-long command line: its first piece is answered once by
        // the session layer, and the rest never runs as a command.
        XMSG(2, TCP_MODNUM, "tcp=%02d: Longline received. Discarding the rest of the command line", chan[c]);
        line.assign(w, len - 8);
        restat = len;
        discarding[c] = true;
        line_end[c] = TCP_EOL_NONE;
    } else if (len > TCP_LONGLINE) {
        XMSG(2, TCP_MODNUM, "tcp=%02d: Longline received. Truncating and processing anyway", chan[c]);
        line.assign(w, len - 8);
        restat = len - 8;
        piece = true;
        line_end[c] = TCP_EOL_NONE;
    } else {
        chan_state[c] = T_WAITCMD;
        return;
    }
    keep_rest(c, w + restat, len - restat);
    int fd = chan[c];
    bool incoming = !chan_fn[c];
    deliver_line(c, line);
    // The rest of an over-long header line continues as a folded line.
    if (piece && incoming && chan[c] == fd && fd != -1 && chan_inlen[c] + 1 < TCP_INBF &&
        tcp_session.chanstate(c) == 3) {
        char *w2 = inbuf(c);
        memmove(w2 + 1, w2, chan_inlen[c]);
        w2[0] = '\t';
        chan_inlen[c]++;
        chan_inbf[c][chan_inlen[c]] = 0;
    }
}

int tcp_errbusy()
{
    if (werrno == EWOULDBLOCK || werrno == EAGAIN) return 1;
    if (werrno == EINPROGRESS) {
        XMSG(1, TCP_MODNUM, "*** Warning *** socket: EINPROGRESS The open is pending ");
        return 1;
    }
    return 0;
}

void tcp_lasterror() { werrno = errno; }

void tcp_perror(const char *s) { XMSG(1, TCP_MODNUM, "tcp_perror: %s: %s", s, strerror(werrno)); }

void wsock_error(const char *s) { XMSG(3, TCP_MODNUM, "*** Warning *** sock: (%s) socket error %d", s, werrno); }

void tcp_setblockraw(int fd, int t)
{
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, t ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK)) < 0)
        XMSG(1, TCP_MODNUM, "tcp=%02d: %s", fd, strerror(errno));
}

void tcp_setblock(int c, int t)
{
    assertchan(c);
    if (chan[c] != -1) tcp_setblockraw(chan[c], t);
}

int dupsocket(int af, int type, int protocol)
{
    int s = socket(af, type, protocol);
    if (s < 0) return -1;
    socketopenmonitor(__FILE__, __LINE__, s);
    XMSG(1, TCP_MODNUM, "tcp=%02d: Opened new socket", s);
    return s;
}

int dupaccept(int s, struct sockaddr *addr, socklen_t *addrlen)
{
    int n = accept(s, addr, addrlen);
    if (n < 0) return -1;
    socketopenmonitor(__FILE__, __LINE__, n);
    XMSG(1, TCP_MODNUM, "tcp=%02d: Accepted new socket", n);
    return n;
}

const char *smtp::tcp_hostname()
{
    std::string bf = sys_hostname();
    if (bf.empty()) {
        XMSG(4, TCP_MODNUM, "*** Error *** tcp: Can't get host name");
        return host_name;
    }
    snprintf(host_name, sizeof host_name, "%s", bf.c_str());
    return host_name;
}

const char *tcp_get_tcpin(int c)
{
    static char bf[21];
    assertchan(c);
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    if (chan[c] == -1 || getsockname(chan[c], (struct sockaddr *)&sa, &sl) != 0 || sa.sin_family != AF_INET) {
        XMSG(1, TCP_MODNUM, " in=%02d: get_tcpin failed", c);
        return "xx.xx.xx.xx";
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    snprintf(bf, sizeof bf, "%s", ip);
    return bf;
}

int tcp_ssl_setkey(const char *pkeyfile, const char *keyfile)
{
    snprintf(tls_keyfiles[0], sizeof tls_keyfiles[0], "%s", pkeyfile ? pkeyfile : "");
    snprintf(tls_keyfiles[1], sizeof tls_keyfiles[1], "%s", keyfile ? keyfile : "");
    return 1;
}

int eng_ssl_init(int c, int isserver, char *reason)
{
    (void)c;
    (void)isserver;
    if (reason) strcpy(reason, "SSL not supported by this binary");
    return 0;
}

int tcp_ssl_socket_write(int c, const char *bf, int len)
{
    // MSG_NOSIGNAL: a peer that went away is a write error, not a signal.
    return (int)send(chan[c], bf, len, MSG_NOSIGNAL);
}

int tcp_ssl_socket_read(int c, char *bf, int len) { return (int)recv(chan[c], bf, len, 0); }

int tcp_ssl_pending(int c)
{
    (void)c;
    return 0;
}

int tcp_ssl_socket_close(int c)
{
    assertchan(c);
    int r = socketclosemonitor(__FILE__, __LINE__, chan[c]);
    chan[c] = -1;
    return r;
}
