// SMTP server connection engine: the channel table and its states, the
// hand-out of channel numbers with a reserve for outgoing delivery, the
// listening sockets, outgoing connections, the poll loop with its
// time-outs and order of work, pausing, and the ways a channel is closed.
// Serves the session layer, outbound delivery, the manager and start-up.
#include "tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ov_conf/ov_conf.h"
#include "dns.h"
#include "trelk/core/log.h"
#include "monitor.h"
#include "proto.h"
#include "tcp_own.h"

// Keeps the state of the connections in parallel tables indexed by channel number and moves
// channels through their life. tcp_startup sizes the tables and tcp_init then clears them and
// opens the listening sockets; tcp_getchan picks a slot and tcp_chan_init resets it for an
// incoming connection or for eng_open. Closing has two stages: eng_close marks the channel, and
// eng_doclose tells its user, closes the socket and frees the slot. chan[c] == -1 means there is
// no socket, chan_used[c] == 0 that the slot is free; the two differ while a teardown is waiting.
int *chan = nullptr;
// Holds the state eng_pause found, for eng_unpause to put back.
int *chan_oldstate = nullptr;
char **chan_inbf = nullptr;
int *chan_inlen = nullptr;
char **chan_ipnum = nullptr;
char **chan_ipus = nullptr;
char **chan_ipname = nullptr;
struct sockaddr_in *chan_sin = nullptr;
// Borrowed pointers into the shared rbllist, so they are cleared but not freed; the lists in
// chan_rblrules below belong to their channels.
datalist **chan_rblserver = nullptr;
datalist **chan_rblrules = nullptr;
// Time set by eng_close_slow, 0 when no slow close is pending.
int64_t *chan_close_slow = nullptr;
tcp_fn *chan_sendfn = nullptr;
int *chan_sendp1 = nullptr;
std::string *chan_pauseinfo = nullptr;

// One more than the highest slot taken into use so far. It starts at 4 because slots 0 to 3 are
// the emergency slots, and grows when tcp_getchan finds no freed ordinary slot.
int tcp_nchan = 4;
int x_listens[TCP_NLISTEN];
int num_listen = 0;
int tcp_timeout = 300;
int snooze = 0;
TcpHooks tcp_hooks;
TcpSession tcp_session;
const engine_ops tcp_engine_ops = {
    eng_write,      eng_write_bf,    eng_cork,       eng_pause,       eng_unpause,     eng_close,
    eng_close_slow, eng_closesend,   eng_doclose,    eng_disable,     eng_isopen,      eng_peer_gone,
    eng_chan_ipnum, eng_chan_ipus,   eng_chan_ipname, eng_chan_show,  eng_getrules,    eng_line_end,
    eng_open,       eng_sending,     eng_ssl_init,   eng_addsleepy,   eng_checksleepy,
};

static int dtable_bound = -1; // descriptor bound, computed once

// Before tcp_tables_init has run the table size is 0, so each channel number fails here. A bad
// number is a program error and ends the process.
void tcp_assertchan(int c, const char *file, int line)
{
    if (c >= 0 && c < tcp_tablesize) return;
    XMSG(4, TCP_MODNUM, "*** ERROR *** assertchan(%d) on %s:%d", c, file, line);
    exit(1);
}

// Descriptor number of a channel for log lines.
static int fdof(int c) { return chan[c]; }

// A table of n entries, each v; the tables live as long as the process.
template <class T> static T *table(size_t n, const T &v)
{
    T *t = new T[n];
    for (size_t i = 0; i < n; i++) t[i] = v;
    return t;
}

void tcp_tables_init(int n)
{
    if (tcp_tablesize) return; // sized once, before the first connection
    if (n < TCP_MINCHANS) n = TCP_MINCHANS;
    if (n > TCP_MAXCHANS) n = TCP_MAXCHANS;
    size_t z = (size_t)n;
    chan = table(z, -1);
    chan_state = table(z, (int)T_CLOSED);
    chan_oldstate = table(z, 0);
    chan_used = table(z, (uint8_t)0);
    chan_time = table(z, (int64_t)0);
    chan_outbf = table(z, (char *)nullptr);
    chan_outlen = table(z, 0);
    chan_inbf = table(z, (char *)nullptr);
    chan_inlen = table(z, 0);
    chan_ipnum = table(z, (char *)nullptr);
    chan_ipus = table(z, (char *)nullptr);
    chan_ipname = table(z, (char *)nullptr);
    chan_sin = table(z, sockaddr_in{});
    chan_rblserver = table(z, (datalist *)nullptr);
    chan_rblrules = table(z, (datalist *)nullptr);
    chan_close_slow = table(z, (int64_t)0);
    chan_fn = table(z, (tcp_fn) nullptr);
    chan_p1 = table(z, 0);
    chan_sendfn = table(z, (tcp_fn) nullptr);
    chan_sendp1 = table(z, 0);
    chan_pauseinfo = new std::string[z];
    tcp_io_tables(n);
    // Set last, so that assertchan refuses channel numbers until the tables exist.
    tcp_tablesize = n;
}

void tcp_startup()
{
    // tcp_tables_want reads the configuration, so that must be loaded before this call. Tables
    // that already exist keep their size.
    if (tcp_tablesize == 0) tcp_tables_init(tcp_tables_want());
    for (int i = 0; i < tcp_tablesize; i++) chan[i] = -1;
    for (int i = 0; i < TCP_NLISTEN; i++) x_listens[i] = -1;
    num_listen = 0;
}

// Computes the descriptor bound once: the soft open-file limit raised to
// the hard one, capped at TCP_FDMAX (the loop polls, so select's set size
// is no bound). The descriptor monitor records descriptors up to it.
static int tcp_bound()
{
    // Later calls get the stored value; the limit is raised and logged just once.
    if (dtable_bound > 0) return dtable_bound;
    struct rlimit rl;
    // Used as it stands when the system does not tell its limits.
    int lim = TCP_SETBITS;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rlim_t want = rl.rlim_max;
        // A soft limit of 1024 with a hard one of 4096 is raised to 4096, provided TCP_FDMAX is
        // not lower.
        if (want == RLIM_INFINITY || want > TCP_FDMAX) want = TCP_FDMAX;
        if (rl.rlim_cur < want) {
            rl.rlim_cur = want;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) XMSG(2, TCP_MODNUM, "*** Error *** Set rlimit failed");
        }
        // Read again because setrlimit may have failed; the bound has to be the limit really in
        // force.
        getrlimit(RLIMIT_NOFILE, &rl);
        lim = rl.rlim_cur > (rlim_t)TCP_FDMAX ? (int)TCP_FDMAX : (int)rl.rlim_cur;
    }
    XMSG(2, TCP_MODNUM, "** tcp: FD_SETSIZE %d, rlim %d", TCP_SETBITS, lim);
    fd_setbound(lim);
    dtable_bound = lim;
    return lim;
}

int mygetdtablesize()
{
    // The key is read at each call. A missing, zero or non-numeric value falls through to the
    // system's bound.
    int v = atoi(ovc_get(C_DTABLESIZE) ? ovc_get(C_DTABLESIZE) : "");
    // A configured bound never goes beyond what a descriptor can be.
    if (v > 0) return v < TCP_FDMAX ? v : TCP_FDMAX;
    return tcp_bound();
}

int tcp_max_chans() { return mygetdtablesize() - 2; }

// Numeric value of a key (0 when unset).
static int keynum(int key)
{
    const char *v = ovc_get(key);
    return v ? atoi(v) : 0;
}

// tcp_max with its lower bound of 20.
static int tcp_maxval()
{
    int m = keynum(M_TCPMAX);
    return m < 20 ? 20 : m;
}

// With tcp_max 200 and enough descriptors the result is 205: slots 0 to 200 can be handed out and
// 201 to 204 stay free. TCP_MINCHANS and TCP_MAXCHANS may still move the number.
int tcp_tables_want()
{
    // Slots 0..tcp_max are handed out and 4 more are kept free at the top;
    // no more channels than descriptors can be open.
    int max = tcp_maxval();
    int fds = mygetdtablesize();
    if (max > fds) max = fds;
    int n = max + 5;
    if (n < TCP_MINCHANS) n = TCP_MINCHANS;
    return n > TCP_MAXCHANS ? TCP_MAXCHANS : n;
}

// Slots kept back for outgoing delivery.
static int tcp_reserve(int max)
{
    // Half of M_MAXSEND, but at most a third of the channels: with max 200, a setting of 100
    // reserves 50, while 300 would give 150 and is cut to 66.
    int r = keynum(M_MAXSEND) / 2;
    return r > max / 3 ? max / 3 : r;
}

// 1 when slot i may be handed out.
static bool slot_free(int i) { return chan_used[i] == 0 && (chan[i] == -1 || chan_state[i] != T_CLOSING); }

// Lowest free emergency slot (0..3) or -1.
static int emergency_slot()
{
    for (int i = 0; i < TCP_EMERGENCY; i++)
        if (slot_free(i)) return i;
    return -1;
}

// 1 when an incoming connection may not take an ordinary slot.
static bool reserve_reached(int max, int reserve)
{
    // Adds slots never used yet to ordinary ones that were freed, and compares them with the part
    // of the reserve that outgoing channels do not already occupy. With max 200, reserve 50,
    // tcp_nchan 160, 5 freed slots and 20 outgoing channels, 39 + 5 = 44 are free against 50 - 20
    // = 30 to be kept, so an incoming connection may pass.
    int freec = max - tcp_nchan - 1;
    int out = 0;
    for (int i = 0; i < tcp_nchan; i++) {
        if (i >= TCP_EMERGENCY && slot_free(i)) freec++;
        if (chan_used[i] == TCP_OUT) out++;
    }
    int left = reserve - out;
    if (left < 0) left = 0;
    return freec <= left;
}

// Initialises slot i for use and returns it (-1 passes through).
static int take_slot(int i, int use)
{
    if (i >= 0) tcp_chan_init(i, use);
    return i;
}

// Looks for a freed ordinary slot first, then extends tcp_nchan. An incoming connection that would
// eat into the reserve goes straight to the emergency slots, where tcp_newchan admits just local
// peers. Returns -1 when nothing is left.
int tcp_getchan(int use)
{
    int max = tcp_maxval();
    int reserve = tcp_reserve(max);
    // While tcp_nchan plus the reserve stays within max, the untouched slots alone cover the
    // reserve, so the table need not be counted.
    if (use == TCP_IN && tcp_nchan + reserve > max && reserve_reached(max, reserve))
        return take_slot(emergency_slot(), use);
    for (int i = TCP_EMERGENCY; i < tcp_nchan; i++)
        if (slot_free(i)) return take_slot(i, use);
    int emerg = emergency_slot();
    // The first condition keeps four slots free at the top of the tables, the second limits the
    // highest slot number to max.
    if (tcp_nchan + 4 <= tcp_tablesize && tcp_nchan <= max) {
        int i = tcp_nchan++;
        return take_slot(i, use);
    }
    XMSG(4, TCP_MODNUM, "*** Error *** %d TCP channels used up. Temporarily refusing connections", max);
    // Outgoing delivery does not get the emergency slots; incoming connections may still take one.
    return use == TCP_OUT ? -1 : take_slot(emerg, use);
}

// Allocates the address texts of a slot on its first use.
static void chan_alloc(int i)
{
    // The texts are allocated once and kept through later uses of the slot, so log and listing
    // code can read them after a close. The trailing () zeroes them, which makes them empty
    // strings.
    if (chan_ipnum[i]) return;
    chan_ipnum[i] = new char[60]();
    chan_ipus[i] = new char[60]();
    chan_ipname[i] = new char[200]();
}

// Wipes what the slot's last user left behind. chan[i] is not touched; the caller enters the
// descriptor once it has one.
int tcp_chan_init(int i, int use)
{
    assertchan(i);
    chan_alloc(i);
    XMSG(2, TCP_MODNUM, "chn=%02d: Initialising channel data for %s connection", i,
         use == TCP_OUT ? "outgoing" : "incoming");
    chan_rblserver[i] = nullptr;
    dl_free(chan_rblrules[i]);
    chan_rblrules[i] = nullptr;
    chan_state[i] = T_WAITCMD;
    chan_used[i] = (uint8_t)use;
    chan_fn[i] = nullptr;
    chan_sendfn[i] = nullptr;
    chan_p1[i] = chan_sendp1[i] = 0;
    chan_time[i] = lib_timesec();
    chan_close_slow[i] = 0;
    chan_outlen[i] = 0;
    chan_inlen[i] = 0;
    // Must come before tcp_outbuf, or the buffer just provided for outgoing delivery would be
    // released again.
    tcp_release_bufs(i);
    if (use == TCP_OUT) tcp_outbuf(i); // outbound delivery writes into it
    chan_pauseinfo[i].clear();
    tcp_io_reset(i);
    return 1;
}

// Meant for start-up, after tcp_startup: the loop over the tables forgets descriptors without
// closing them, so no connection may be open.
void tcp_init()
{
    tcp_nchan = 4;
    totread = totwrite = 0;
    rbl_init();
    XMSG(1, TCP_MODNUM, "** tcp: DTableSize = %d", mygetdtablesize());
    for (int i = 0; i < tcp_tablesize; i++) {
        chan[i] = -1;
        chan_used[i] = 0;
        chan_state[i] = T_CLOSED;
        chan_inlen[i] = chan_outlen[i] = 0;
        tcp_release_bufs(i);
    }
    int nvals = 0;
    for (int n = 0;; n++) {
        const char *v = ovc_getn(M_SMTP_PORT, n);
        // Values beyond TCP_NLISTEN are not read, since x_listens has no room for more sockets.
        if (!v || n >= TCP_NLISTEN) break;
        nvals++;
        int port = atoi(v);
        // A zero, negative or non-numeric port is passed over and does not stop the start.
        if (port <= 0) continue;
        if (!tcp_listen(port, 0)) {
            realexit = 1;
            exit(1); // a port that cannot be opened stops the start
        }
    }
    XMSG(1, TCP_MODNUM, "** now listening on %d ports", nvals);
    tcp_clearsleepy();
}

// The system's largest listen backlog: net.core.somaxconn, else SOMAXCONN.
static int listen_backlog()
{
    int n = 0;
    if (FILE *f = fopenmonitor(__FILE__, __LINE__, "/proc/sys/net/core/somaxconn", "r")) {
        if (fscanf(f, "%d", &n) != 1) n = 0;
        fclosemonitor(__FILE__, __LINE__, f);
    }
    // The kernel cuts a larger backlog down to somaxconn, so asking for exactly that value gets
    // the longest queue. An unreadable file falls back to SOMAXCONN.
    return n > 0 ? n : SOMAXCONN;
}

// Local address for listening sockets (bind_in, else any).
static in_addr listen_addr()
{
    in_addr a;
    a.s_addr = htonl(INADDR_ANY);
    const char *b = ovc_get(M_BIND_IN);
    // bind_in has to be a numeric address; names are not resolved here, and text that does not
    // parse means all interfaces.
    if (b && *b && inet_pton(AF_INET, b, &a) != 1) a.s_addr = htonl(INADDR_ANY);
    return a;
}

// Returns 1 once the socket is listening and entered in x_listens. Each failure after the socket
// exists closes it before returning 0.
int tcp_listen(int port, int gotent)
{
    (void)gotent;
    int s = dupsocket(AF_INET, SOCK_STREAM, 0);
    XMSG(1, TCP_MODNUM, "** Set port %d listen socket %d to %d", port, num_listen, s);
    if (s < 0) {
        tcp_lasterror();
        tcp_perror("tcp: Can't open socket");
        return 0;
    }
    int on = 1;
    // Without SO_REUSEADDR a restart could fail to bind while old connections on the port are
    // still in TIME_WAIT.
    int r = setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (r < 0) {
        tcp_lasterror();
        XMSG(4, TCP_MODNUM, "*** Warning *** tcp: Can't setsockopt  %d", r);
        tcp_perror("tcptcpserver: setsockopt");
        socketclosemonitor(__FILE__, __LINE__, s);
        return 0;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr = listen_addr();
    sa.sin_port = htons((uint16_t)port);
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) < 0) {
        tcp_lasterror();
        XMSG(4, TCP_MODNUM, "%s", strerror(werrno));
        tcp_perror("tcptcpserver: bind");
        printf("*** FATAL *** Cannot listen on port %d\n", port);
        socketclosemonitor(__FILE__, __LINE__, s);
        return 0;
    }
    close_on_exec_raw(s);
    // A peer may vanish between the readiness test and the accept; on a blocking socket the whole
    // loop would then wait for the next connection.
    tcp_setblockraw(s, 0);
    // A full x_listens is handled like a failed listen.
    if (listen(s, listen_backlog()) < 0 || num_listen >= TCP_NLISTEN) {
        tcp_lasterror();
        XMSG(4, TCP_MODNUM, "%s", strerror(werrno));
        tcp_perror("tcptcpserver: listen");
        socketclosemonitor(__FILE__, __LINE__, s);
        return 0;
    }
    XMSG(1, TCP_MODNUM, "** Listening on port %d", port);
    x_listens[num_listen++] = s;
    return 1;
}

// An empty value for one direction means the general time-out applies to it.
void tcp_readtimeouts()
{
    tcp_timeout = keynum(M_TCPTIMEOUT);
    tcp_timeout_in = *ovc_get(M_TCPTIMEOUTIN) ? keynum(M_TCPTIMEOUTIN) : tcp_timeout;
    tcp_timeout_out = *ovc_get(M_TCPTIMEOUTOUT) ? keynum(M_TCPTIMEOUTOUT) : tcp_timeout;
    int auth = keynum(C_AUTH_TIMEOUT);
    // The incoming time-out is kept at twice the authent time-out or more, so a connection is not
    // cut off while that is running: authent 200 raises an incoming 300 to 400. The outgoing value
    // is not adjusted.
    if (tcp_timeout_in < 2 * auth) {
        tcp_timeout_in = 2 * auth;
        XMSG(1, TCP_MODNUM, "** Readjusting TCP timeout to %d, as authent timeout is %d", tcp_timeout_in, auth);
    }
}

// Marks the channel and leaves the socket, the pending output and the slot alone; eng_doclose does
// the real teardown. Calling it again is harmless, but it cancels a slow close.
void eng_close(int c)
{
    assertchan(c);
    if (chan[c] == -1) return;
    chan_close_slow[c] = 0;
    chan_state[c] = T_CLOSING;
    mx_freechan(c + TCP_TAGBASE);
}

void eng_close_slow(int c)
{
    eng_close(c);
    // Set after eng_close, which clears the field. Channels from 500 up are closed without the
    // delay of 60 seconds.
    if (chan[c] != -1 && c < 500) chan_close_slow[c] = lib_timesec() + 60;
}

void eng_closesend(int c)
{
    assertchan(c);
    if (chan[c] == -1 || chan_used[c] != TCP_OUT) return;
    chan_state[c] = T_CLOSING;
    mx_freechan(c + TCP_TAGBASE);
    // Without its function the channel is later closed quietly: eng_doclose does not call the
    // sender's step with "Channel closed".
    chan_fn[c] = nullptr;
}

// Writes one line to the protocol-data dump when it is open.
static void dump_mark(int fd, const char *what)
{
    if (logdump) fprintf(logdump, "%03d: %s\n", fd, what);
}

// Closes a channel's socket through the descriptor monitor, logging a failure.
static void close_socket(int c)
{
    dump_mark(chan[c], "*** CLOSED ***");
    if (socketclosemonitor(__FILE__, __LINE__, chan[c]) != 0)
        XMSG(1, TCP_MODNUM, "tcp=%02d: %s", chan[c], strerror(errno));
    // Becomes -1 even when the close reported an error, since a second attempt could hit a
    // descriptor number already given to another connection.
    chan[c] = -1;
}

// Closes the socket at once but does not free the slot: chan_used stays set, so tcp_getchan cannot
// reuse the channel before eng_doclose. Neither the session nor the sender is told here.
void eng_disable(int c)
{
    assertchan(c);
    if (chan[c] == -1) {
        XMSG(1, TCP_MODNUM, "tcp=-1: Channel %d is not open, cannot disable", c);
    } else {
        mx_freechan(c + TCP_TAGBASE);
        XMSG(1, TCP_MODNUM, "tcp=%02d: Closing %d", chan[c], c);
        close_socket(c);
    }
    chan[c] = -1;
    chan_state[c] = T_CLOSING;
    chan_inlen[c] = chan_outlen[c] = 0;
}

// 1 when an incoming channel's teardown has to wait for work in flight on
// its behalf; its socket is closed at once, the slot kept until the work ends.
static bool close_deferred(int c)
{
    // Applies to incoming channels, and just when the session supplies a busy test that answers
    // yes.
    if (chan_used[c] != TCP_IN || !tcp_session.busy || !tcp_session.busy(c)) return false;
    // The function may run several times for one channel; the socket is closed the first time and
    // the later calls find -1.
    if (chan[c] != -1) {
        XMSG(1, TCP_MODNUM, "tcp=%02d: Closing %d, teardown waits for its delivery", chan[c], c);
        mx_freechan(c + TCP_TAGBASE);
        close_socket(c);
    }
    // chan_used stays TCP_IN, which keeps the slot out of tcp_getchan until a later eng_doclose
    // finds the session no longer busy.
    chan_state[c] = T_CLOSING;
    chan_inlen[c] = chan_outlen[c] = 0;
    return true;
}

// Ends a channel for good: its user is told first, then the socket is closed, the buffers are
// released and the slot is freed. It also serves channels that never got a socket.
void eng_doclose(int c)
{
    assertchan(c);
    if (close_deferred(c)) return;
    XMSG(1, TCP_MODNUM, "tcp=%02d: Closing tcp channel %d", fdof(c), c);
    mx_freechan(c + TCP_TAGBASE);
    lib_removemon(c);
    // The sender is called just when the channel still runs its step function and it is not
    // already free; otherwise it would be told of a close it no longer expects.
    if (chan_used[c] == TCP_OUT && chan_fn[c] && chan_fn[c] == tcp_hooks.send_step && tcp_hooks.send_isfree &&
        !tcp_hooks.send_isfree(chan_p1[c])) {
        XMSG(2, TCP_MODNUM, "tcp=%02d: Close: calling user function with param=%d", fdof(c), chan_p1[c]);
        chan_fn[c](chan_p1[c], "Channel closed");
    }
    if (chan_used[c] == TCP_IN) {
        XMSG(2, TCP_MODNUM, "tcp=%02d: Freeing channel %d", fdof(c), c);
        // The session's close ends the channel's work files itself.
        tcp_session.event(c, "", CE_CLOSE);
    }
    chan_fn[c] = nullptr;
    chan_sendfn[c] = nullptr;
    if (chan[c] != -1) close_socket(c);
    chan_state[c] = T_CLOSED;
    chan_inlen[c] = chan_outlen[c] = 0;
    tcp_release_bufs(c);
    // Cleared last, so that a callback above which opens a new connection cannot be given this
    // very slot.
    chan_used[c] = 0;
}

// The socket is closed first, so the user function already finds the channel without one. The slot
// stays in use until eng_doclose.
int tcp_except(int c)
{
    eng_disable(c);
    tcp_fn fn = chan_fn[c];
    if (fn) {
        XMSG(2, TCP_MODNUM, "tcp=%02d: Exception: calling user fn with channel param=%d", fdof(c), chan_p1[c]);
        // Cleared before the call, so eng_doclose does not report the same channel to the function
        // a second time.
        chan_fn[c] = nullptr;
        fn(chan_p1[c], "");
    }
    return 0;
}

void eng_pause(int c, const char *file, int line)
{
    assertchan(c);
    if (chan[c] == -1) {
        XMSG(1, TCP_MODNUM, "tcp=-1: %s:%d tried to pause closed socket for channel %d", file, line, c);
        return;
    }
    // A second pause would save T_PAUSED as the old state, and eng_unpause could then not bring
    // the channel back. Pauses therefore do not nest: one eng_unpause ends them.
    if (chan_state[c] == T_PAUSED) {
        XMSG(1, TCP_MODNUM, "tcp=%02d: %s:%d tried to pause a paused channel", chan[c], file, line);
        return;
    }
    XMSG(2, TCP_MODNUM, "tcp=%02d: paused by %s:%d", chan[c], file, line);
    chan_oldstate[c] = chan_state[c];
    chan_state[c] = T_PAUSED;
    char where[64];
    snprintf(where, sizeof where, "%s:%d", file, line);
    chan_pauseinfo[c] = where;
}

void eng_unpause(int c)
{
    assertchan(c);
    chan_pauseinfo[c].clear();
    if (chan[c] == -1) {
        XMSG(1, TCP_MODNUM, "tcp=-1: Tried to unpause closed socket for channel %d", c);
    } else if (chan_state[c] == T_PAUSED) {
        chan_state[c] = chan_oldstate[c];
        XMSG(2, TCP_MODNUM, "tcp=%02d: unpaused, resetting timeout value", chan[c]);
        // The time spent paused must not count towards the time-out.
        chan_time[c] = lib_timesec();
    } else {
        XMSG(2, TCP_MODNUM, "tcp=%02d: tried to unpause a non-paused channel", chan[c]);
    }
}

void eng_sending(int c, tcp_fn fn, int n)
{
    assertchan(c);
    if (chan[c] == -1) return;
    chan_sendfn[c] = fn;
    chan_sendp1[c] = n;
    // A null function ends the sending and puts the channel back in the state a fresh one starts
    // with.
    chan_state[c] = fn ? T_INCMD : T_WAITCMD;
}

int eng_peer_gone(int c)
{
    assertchan(c);
    if (chan[c] == -1) return 1;
    struct pollfd p = {chan[c], POLLIN | POLLRDHUP, 0};
    // A zero wait keeps the loop running, and poll leaves received data unread. A failed poll
    // counts as "not gone".
    if (poll(&p, 1, 0) <= 0) return 0;
    // POLLIN alone does not count, as it may just be data waiting. POLLRDHUP also reports a peer
    // that has shut down its sending side.
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) ? 1 : 0;
}

int eng_isopen(int c)
{
    assertchan(c);
    return chan[c] != -1;
}

// Tells whether the socket is gone, not whether a close was asked for: after eng_close alone it
// still gives 0.
int tcp_isclosing(int c) { return !eng_isopen(c); }

int tcp_isblocked(int c)
{
    assertchan(c);
    return chan_outlen[c] > 0;
}

// A channel text field, empty before the slot was first used.
static const char *chan_text(char *const *tab, int c)
{
    assertchan(c);
    // The texts are allocated at the slot's first use. The pointer leads into the channel's own
    // text, which changes when the slot is used again.
    return tab[c] ? tab[c] : "";
}

const char *eng_chan_ipnum(int c) { return chan_text(chan_ipnum, c); }
const char *eng_chan_ipus(int c) { return chan_text(chan_ipus, c); }
const char *eng_chan_ipname(int c) { return chan_text(chan_ipname, c); }
const char *tcp_realname(int c) { return chan_text(chan_ipname, c); }

const char *tcp_statename(int state)
{
    // Indexed by state, so the order must follow the T_ constants. The names are padded to eight
    // characters to keep the listing's columns aligned.
    static const char *const names[] = {"closed  ", "command ", "response", "busy    ",
                                        "closing ", "EAGAIN  ", "paused  "};
    if (state < T_CLOSED || state > T_PAUSED) return "unknown ";
    return names[state];
}

// Use column of the channel listing.
static const char *use_name(int use)
{
    switch (use) {
    case TCP_FREE: return "idle ";
    case TCP_OUT: return "out  ";
    case TCP_IN: return "in   ";
    default: return "???? ";
    }
}

// Lists the slots below tcp_nchan to channel c, free ones included. For a paused channel the place
// that paused it is shown in preference to the monitor note.
void eng_chan_show(int c)
{
    int64_t now = lib_timesec();
    for (int i = 0; i < tcp_nchan; i++) {
        char head[64];
        snprintf(head, sizeof head, "chan[%03d] %s%s", i, use_name(chan_used[i]), tcp_statename(chan_state[i]));
        const char *ip = chan_ipnum[i] ? chan_ipnum[i] : "unknown";
        char line[400];
        // Seconds since chan_time, which tcp_chan_init and eng_unpause set to the current time.
        int ago = (int)(now - chan_time[i]);
        if (chan[i] == -1) {
            snprintf(line, sizeof line, "%s socket=-1  ip=%s closed %ds ago\r\n", head, ip, ago);
        } else {
            const char *extra = chan_state[i] == T_PAUSED ? chan_pauseinfo[i].c_str()
                                : lib_ismonitor(i)        ? "(receiving loglines)"
                                                          : "";
            snprintf(line, sizeof line, "%s socket=%03d ip=%s active %ds ago %s\r\n", head, chan[i], ip, ago, extra);
        }
        // The line goes through "%s" so that a percent sign in its text is not read as a format.
        tcp_printf(c, "%s", line);
    }
}

// Returns 1 with the address filled in and the port left at 0. A numeric address is taken directly
// and does not reach the resolver.
int tcp_getaddr(const char *name, struct sockaddr_in *sin)
{
    if (!name) {
        XMSG(1, TCP_MODNUM, "*** Warning *** tcp_getaddr: Can't lookup NULL string");
        return 0;
    }
    if (!*name) {
        XMSG(1, TCP_MODNUM, "*** Warning *** tcp_getaddr: Can't lookup empty string");
        return 0;
    }
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    if (inet_pton(AF_INET, name, &sin->sin_addr) == 1) return 1;
    // Only configuration values (bind_out) reach this system-resolver path.
    XMSG(1, TCP_MODNUM, "** tcp: Doing forward DNS lookup");
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // getaddrinfo does not return before the resolver has finished, and the engine's loop stands
    // still for that time.
    int r = getaddrinfo(name, nullptr, &hints, &res);
    XMSG(1, TCP_MODNUM, "** tcp: forward DNS completed");
    if (r != 0 || !res) return 0;
    // The AF_INET hint makes the cast valid. The first address is used and further ones are
    // ignored.
    sin->sin_addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 1;
}

// Binds an outgoing socket to bind_out when that is set.
static void bind_outgoing(int s)
{
    const char *b = ovc_get(M_BIND_OUT);
    // Here and on the failures below the socket stays unbound, and the system picks the source
    // address at connect.
    if (!b || !*b) return;
    std::string addr(b, strnlen(b, 4095));
    struct sockaddr_in sa;
    if (!tcp_getaddr(addr.c_str(), &sa)) {
        XMSG(1, TCP_MODNUM, "** Host lookup failed for (%s) use a number\n", addr.c_str());
        return;
    }
    XMSG(1, TCP_MODNUM, "** bind_out to address (%s)\n", addr.c_str());
    // Port 0 lets the system choose a free source port, so many connections can share the one
    // address.
    sa.sin_port = 0;
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) < 0) {
        tcp_lasterror();
        tcp_perror("bind");
        XMSG(1, TCP_MODNUM, "tcp=%02d: Can't bind socket to local address BIND_OUT", s);
    }
}

// Parses "a.b.c.d[:port]" into sa; 0 when the address does not parse.
static int parse_dest(const char *dst_name, int xport, struct sockaddr_in *sa, std::string &ip, int &port)
{
    std::string d = dst_name ? dst_name : "";
    port = 0;
    size_t colon = d.find(':');
    if (colon != std::string::npos) {
        port = atoi(d.c_str() + colon + 1);
        d.resize(colon);
    }
    // "a.b.c.d:2525" with xport 25 gives port 2525; without a port, or with ":0", it gives 25.
    if (port <= 0) port = xport;
    for (char &ch : d) ch = (char)tolower((unsigned char)ch);
    ip = d;
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons((uint16_t)port);
    // Only numeric addresses parse, so host names have to be resolved by the caller beforehand.
    return inet_pton(AF_INET, d.c_str(), &sa->sin_addr) == 1;
}

// Creates and connects the socket of a new outgoing channel c; 1 on success.
static int open_socket(int c, const char *dst_name, const struct sockaddr_in &sa)
{
    int s = dupsocket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || s >= mygetdtablesize()) {
        // A descriptor above the bound is refused like a full table.
        if (s >= 0) socketclosemonitor(__FILE__, __LINE__, s);
        tcp_lasterror();
        tcp_perror("Open Socket");
        XMSG(4, TCP_MODNUM, "*** Error *** Can't connect to %s", dst_name);
        return 0;
    }
    // From here the socket belongs to the channel, and on a later failure the caller's eng_doclose
    // closes it. Up to this point it has to be closed here.
    chan[c] = s;
    XMSG(1, TCP_MODNUM, "tcp=%02d: Assigned socket to channel %d", s, c);
    close_on_exec_raw(s);
    // The source address has to be chosen before connect, which would otherwise fix it.
    bind_outgoing(s);
    const char *nd = ovc_get(M_TCP_NODELAY);
    if (nd && strcmp(nd, "true") == 0) {
        int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        XMSG(1, TCP_MODNUM, "tcp=%02d: Setting TCP_NODELAY", s);
    }
    // Switched before connect, so that the call returns at once with EINPROGRESS and the loop is
    // not held up while the peer answers.
    tcp_setblockraw(s, 0);
    int r = connect(s, (const struct sockaddr *)&sa, sizeof sa);
    tcp_lasterror();
    // A connect still in progress counts as success, so returning 1 does not yet mean that the
    // peer has answered.
    if (r == 0 || werrno == EINPROGRESS || tcp_errbusy()) return 1;
    tcp_perror(dst_name);
    return 0;
}

// Returns the new channel, or -1 when no slot was free, the address did not parse or the connect
// failed at once.
int eng_open(const char *dst_name, tcp_fn fn, int p1, int xport)
{
    int c = tcp_getchan(TCP_OUT);
    if (c < 0) return -1;
    XMSG(1, TCP_MODNUM, "out=%02d: Allocated new channel %d", p1, c);
    struct sockaddr_in sa;
    std::string ip;
    int port;
    if (!parse_dest(dst_name, xport, &sa, ip, port)) {
        XMSG(4, TCP_MODNUM, "*** Error *** Cannot interpret address %s", dst_name ? dst_name : "");
        eng_doclose(c);
        return -1;
    }
    if (!open_socket(c, dst_name, sa)) {
        // chan_fn is still null from tcp_chan_init, so fn is not called for a connection that
        // could not be opened; the caller learns it from the -1.
        eng_doclose(c);
        return -1;
    }
    snprintf(chan_ipnum[c], 21, "%s", ip.c_str());
    chan_state[c] = T_NEXTCMD;
    chan_fn[c] = fn;
    chan_p1[c] = p1;
    chan_outlen[c] = 0;
    XMSG(1, TCP_MODNUM, "tcp=%02d: Connection opened to %s:%d for step %d", chan[c], ip.c_str(), port, p1);
    dump_mark(chan[c], "*** OPENED ***");
    return c;
}
