// Connection engine of the POP3 server: the listening socket, the channel
// table with its input and output buffers and states, the poll loop with
// idle time-outs, the accept path with its refusals and the greeting, the
// refusal counters, and the background work between passes (exit marker,
// second and minute ticks). The loop waits in poll(), so the number of
// connections is bounded by the channel table and the descriptor limit
// (raised at start to what max_sessions needs), never by a mask size.
// Everything runs on the server's one thread.
#include <cctype>
#include <cstdarg>
#include <cstdio>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/random.h>
#include <sys/resource.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "auth.h"
#include "dnscache.h"
#include "dotlock.h"
#include "inip.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "extauth.h"
#include "manager.h"
#include "slavepool.h"
#include "takeover.h"
#include "users.h"
#include "pop_pending.h"
#include "server.h"
#include "wild.h"

namespace {

enum { INBUF = 2000, OUTBUF = 9999, ACCEPT_BURST = 50 };

struct chan_rec {
    int fd = -1;
    int state = T_CLOSED;
    std::string ipnum, ipname, in, out;
    int64_t timeout = 0, wakeup = 0;
    int abort = 0;
    int discarding = 0; // the rest of an over-long line is being dropped
    int resolving = 0;  // waits for its peer's name before admission
    int lookup_started = 0;
    int64_t resolve_start = 0;
    int gen = 0; // which connection holds the channel (raised at each accept)
    int pidx = -1;        // the channel's entry in this pass's poll set, -1 none
    int64_t login_by = 0; // a connection not logged in by then is closed
    int64_t hold = 0;     // output held until the user index's write hold is durable
};

chan_rec chans[POP_MAXCHAN];
int nchan = 0, max_nchan = 0;
int x_listen = -1;
int pop_timeout = 600;
int maxchans = 100;
int noerrors = 0;
int bcon_count[BCON_NUM], bcon_sum = 0;

const char *bcon_text[BCON_NUM] = {
    "authentication module failure", "bad username / password", "miscellaneous", "burst error",
    "banned IP", "max sessions exceeded", "max channels exceeded", "already connected",
    "user disabled", "error accessing maildrop", "failed to add user", "invalid username length",
    "authent module parameters rejected", "invalid username (hacking attempt?)",
    "set_drop_dir() failed"};

void tcp_perror(const char *t) { filemsg("tcp_perror: %s %s\n", t, strerror(errno)); }

// The soft descriptor limit, raised towards want (and the hard limit with
// it where the process may), or set to dtablesize when that key is given.
int raise_nofile(int want)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    rlim_t target = rl.rlim_cur > (rlim_t)want ? rl.rlim_cur : (rlim_t)want;
    int d = atoi(ovc_get(C_DTABLESIZE));
    if (d > 0) target = (rlim_t)d;
    if (target > rl.rlim_max) {
        struct rlimit up = {target, target};
        if (setrlimit(RLIMIT_NOFILE, &up) == 0) return (int)target;
        target = rl.rlim_max;
    }
    if (target != rl.rlim_cur) {
        rl.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) filemsg("Set rlimit failed\n");
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    log_debug("tcp: descriptor limit %d, wanted %d\n", (int)rl.rlim_cur, want);
    return (int)rl.rlim_cur;
}

void doclose(int c)
{
    chan_rec &ch = chans[c];
    logging_off(c);
    log_debug("tcp_doclose: chan %d", c);
    if (ch.fd < 0) {
        log_debug("tcp: Channel is not open, %d %d \n", c, ch.fd);
    } else if (close(ch.fd) != 0) {
        filemsg("tcp: Channel close failed\n");
    }
    ch.fd = -1;
    ch.state = T_CLOSED;
    ch.resolving = 0;
    ch.hold = 0;
    ch.in.clear();
    ch.out.clear();
    while (nchan > 0 && chans[nchan - 1].fd < 0 && !chans[nchan - 1].abort) nchan--;
}

void close_session(int c)
{
    pchan_close(c);
    doclose(c);
}

int getchan()
{
    for (int c = 0; c < nchan; c++)
        if (chans[c].fd < 0 && !chans[c].abort && chans[c].state == T_CLOSED) return c;
    if (nchan >= POP_MAXCHAN) return -1;
    int c = nchan++;
    if (nchan > max_nchan) max_nchan = nchan;
    if (nchan + 4 > POP_MAXCHAN) log_error("Channels exhausted, panic %d \n", nchan);
    return c;
}

void chan_init(int c, int fd)
{
    static int next_gen = 0;
    chan_rec &ch = chans[c];
    ch.fd = fd;
    ch.gen = ++next_gen;
    ch.in.clear();
    ch.out.clear();
    ch.abort = 0;
    ch.discarding = 0;
    ch.resolving = 0;
    ch.pidx = -1;
    ch.hold = 0;
    ch.state = T_WAITCMD;
    tcp_timeout(c);
    ch.login_by = ch.timeout;
}

// Refuses a connection with a goodbye line and closes it.
void refuse(int c, const char *reason)
{
    char bf[300];
    snprintf(bf, sizeof bf, my_lang_get("-ERR %s, Goodbye\r\n"), reason);
    tcp_write(c, bf, (int)strlen(bf));
    pop::tcp_close(c);
}

// The peer may talk when its address matches user_ip_address, or (with
// lookup_names) its name matches user_ip_name.
int cantalk(int c)
{
    log_debug("from ip num = %s", chans[c].ipnum.c_str());
    if (list_match(ovc_get_list(C_USER_IP_ADDR), chans[c].ipnum.c_str())) return 1;
    if (!ovc_true(M_LOOKUP_NAMES)) return 0;
    log_debug("from ip name = %s", chans[c].ipname.c_str());
    const char *names = ovc_get_list(C_USER_IP_NAME);
    return names && *names && list_match(names, chans[c].ipname.c_str());
}

// The APOP stamp of a greeting: 64 bits of the system's random source,
// the process id and the time, so that no two greetings of the host share
// one and a digest seen on one connection is worth nothing on another.
// Empty when the random source fails (APOP then cannot succeed).
void make_stamp(pop3chan &p)
{
    uint64_t r = 0;
    ssize_t n;
    while ((n = getrandom(&r, sizeof r, 0)) < 0 && errno == EINTR) {
    }
    p.apop_stamp[0] = 0;
    if (n != (ssize_t)sizeof r) {
        log_error("APOP stamp: no random value: %s", strerror(errno));
        return;
    }
    const char *host = ovc_get(C_PELMO_HOST);
    snprintf(p.apop_stamp, sizeof p.apop_stamp, "%016llx.%d.%ld@%s", (unsigned long long)r, (int)getpid(),
             (long)time(nullptr), host ? host : "");
}

void send_greeting(int c)
{
    pop3chan &p = pchan[c];
    make_stamp(p);
    std::string tmpl = ovc_get(C_POP_WELCOME);
    if (ovc_true(C_APOP_ENABLE) && p.apop_stamp[0]) tmpl += std::string(" <") + p.apop_stamp + ">";
    std::string g = fmt_welcome(tmpl.c_str(), c);
    if (g.size() > 512) g.resize(510), g += "\r\n";
    // Single-valued keys holding a comma list of patterns.
    p.allow_ssl = list_match(ovc_get(C_PELMO_ALLOW_SSL), chans[c].ipnum.c_str());
    p.require_ssl = list_match(ovc_get(C_PELMO_REQUIRE_SSL), chans[c].ipnum.c_str());
    tcp_write(c, g.data(), (int)g.size());
}

// The admission checks and the greeting, once the peer's name is known.
void admit(int c)
{
    chan_rec &ch = chans[c];
    log_debug("tcp: Connection [%d:%d] From %s %s", c, ch.fd, ch.ipname.c_str(), ch.ipnum.c_str());
    int maxs = atoi(ovc_get(C_MAX_SESSIONS));
    if (!cantalk(c)) {
        inc_bcons(BCON_BANNED_IP);
        log_error("Refusing connection from {%s} - %s", ch.ipname.c_str(), "You have no permission to talk");
        refuse(c, "You have no permission to talk");
        return;
    }
    if (maxs != 0 && tcp_busy_chans() > maxs) {
        inc_bcons(BCON_MAX_SESSIONS);
        log_info("Refusing connection from {%s} %s\n", ch.ipname.c_str(), "max_sessions exceeded");
        refuse(c, "max_sessions exceeded");
        return;
    }
    if (c >= maxchans) {
        inc_bcons(BCON_MAX_CHANNELS);
        char bf[100];
        snprintf(bf, sizeof bf, "-ERR Sorry only %d channels available, try later\r\n", maxchans);
        tcp_write(c, bf, (int)strlen(bf));
        pop::tcp_close(c);
        log_info("Refusing connection max_chans exceeded");
        return;
    }
    logging_off(c);
    cmd_init_pchan(&pchan[c]);
    int want = atoi(ovc_get(M_TCP_SEND_SIZE));
    if (want > 0) setsockopt(ch.fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    // Replies go out as written: a multi-line reply that fits one write
    // must not wait for the client's delayed acknowledgement of the last.
    int one = 1;
    setsockopt(ch.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_greeting(c);
}

// Advances a channel that waits for its peer's name: the cache answers,
// or a lookup child is started (or waited for); once the name is known or
// the lookup has failed, the connection is admitted.
void resolve_step(int c)
{
    chan_rec &ch = chans[c];
    char name[DNS_NAMEMAX + 1] = "";
    int r = tcp_getname(name, ch.ipnum.c_str());
    if (r < 0 && ch.lookup_started && !rdns_running(ch.ipnum.c_str())) r = 0; // not answered
    if (r < 0 && !ch.lookup_started) {
        int s = rdns_start(ch.ipnum.c_str());
        if (s > 0) ch.lookup_started = 1;
        else if (s < 0) r = 0;
    }
    if (r < 0) return;
    ch.resolving = 0;
    ch.state = T_WAITCMD;
    if (r == 1) {
        ch.ipname = name;
    } else {
        ch.ipname = ch.ipnum;
        log_info("Reverse Name lookup failed for {%s}\n", ch.ipnum.c_str());
    }
    int took = (int)(lib_timesec() - ch.resolve_start);
    if (took > 10) log_error("Reverse Name lookup took %d seconds, disable lookups if possible \n", took);
    else if (took > 2) log_debug("Reverse Name lookup took %d seconds \n", took);
    admit(c);
}

void resolve_waiting()
{
    for (int c = 0; c < nchan; c++)
        if (chans[c].fd >= 0 && chans[c].resolving && chans[c].state == T_SLEEP) resolve_step(c);
}

bool not_logged_in(int c) { return pchan[c].state == S_AUTH1 || pchan[c].state == S_AUTH2; }

// Open connections from ip that have not logged in (the one just taken
// included), not counting those already being closed.
int waiting_from(const std::string &ip)
{
    int n = 0;
    for (int c = 0; c < nchan; c++)
        n += chans[c].fd >= 0 && chans[c].state != T_CLOSING && not_logged_in(c) && chans[c].ipnum == ip;
    return n;
}

// Accepts one connection; it is admitted at once, or once its peer's name
// is known when lookup_names is set. False when none was waiting.
bool newchan()
{
    sockaddr_in sin{};
    socklen_t sl = sizeof sin;
    int fd = accept4(x_listen, (sockaddr *)&sin, &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            tcp_perror("Socket newchan accept() call failed");
            filemsg("Socket newchan accept() call failed\n");
        }
        return false;
    }
    int c = getchan();
    if (c < 0) {
        close(fd);
        inc_bcons(BCON_MAX_CHANNELS);
        return true;
    }
    init_pchan(c);
    chan_init(c, fd);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
    chan_rec &ch = chans[c];
    ch.ipnum = ip;
    ch.ipname = ip;
    // One address cannot hold the slots of everyone else with connections
    // that never log in.
    int cap = atoi(ovc_get(C_MAX_PER_IP));
    if (cap > 0 && waiting_from(ch.ipnum) > cap) {
        inc_bcons(BCON_MISC);
        log_info("Refusing connection from {%s} %s\n", ip, "too many connections not logged in");
        refuse(c, "too many connections from your address");
        return true;
    }
    if (!ovc_true(M_LOOKUP_NAMES)) {
        admit(c);
        return true;
    }
    ch.resolving = 1;
    ch.lookup_started = 0;
    ch.resolve_start = lib_timesec();
    ch.state = T_SLEEP;
    ch.wakeup = INT64_MAX;
    resolve_step(c);
    return true;
}

void newchan_all()
{
    int n = 0;
    while (n < ACCEPT_BURST && newchan()) n++;
    if (n > 20) log_error("Processed %d pending new channel requests, maybe something is blocking\n", n);
}

int write_bf(int c)
{
    chan_rec &ch = chans[c];
    if (ch.fd < 0) return -1;
    if (ch.out.empty() || ch.hold) return 0;
    ssize_t n = write(ch.fd, ch.out.data(), ch.out.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        tcp_perror("tcp_write_bf");
        log_info("tcp_write_bf: Error on channel [%d:%d] user={%s} closing chan...", c, ch.fd, pchan[c].user);
        ch.abort = 1;
        doclose(c);
        return -1;
    }
    ch.out.erase(0, (size_t)n);
    return (int)n;
}

// Whether a command line restarts the idle deadline: every line of a
// logged-in session; before login only the verbs that lead to a login or
// serve the manager, so that NOOPs cannot hold a slot for ever.
bool is_activity(int c, const std::string &line)
{
    if (!not_logged_in(c)) return true;
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) return false;
    std::string w = line.substr(b, line.find_first_of(" \t", b) - b);
    for (char &ch : w) ch = (char)toupper((unsigned char)ch);
    static const char *verbs[] = {"USER", "PASS", "APOP", "CAPA", "QUIT", "XTRAUTH", "PELMOXTRA"};
    for (const char *v : verbs)
        if (w == v) return true;
    return false;
}

// Takes the next complete line from the input buffer and dispatches it.
void nextcmd(int c)
{
    chan_rec &ch = chans[c];
    ch.state = T_NEXTCMD;
    size_t lf = ch.in.find('\n');
    if (lf == std::string::npos) {
        ch.state = T_WAITCMD;
        ovc_set_did(0);
        return;
    }
    std::string line = ch.in.substr(0, lf);
    ch.in.erase(0, lf + 1);
    if (ch.discarding) {
        ch.discarding = 0;
        if (!not_logged_in(c)) tcp_timeout(c);
        tcp_write_s(c, "-ERR command line too long");
        return;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (is_activity(c, line)) tcp_timeout(c);
    do_cmd(c, line.data());
}

void doread(int c)
{
    chan_rec &ch = chans[c];
    char bf[INBUF];
    int room = INBUF - (int)ch.in.size();
    if (room <= 0) {
        // A line longer than the buffer: drop it to its end and answer -ERR.
        ch.in.clear();
        ch.discarding = 1;
        room = INBUF;
    }
    ssize_t n = read(ch.fd, bf, (size_t)room);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)) {
        filemsg("tcp: Socket [%d:%d] reported EAGAIN , trying to continue", c, ch.fd);
        ch.state = T_EAGAIN;
        return;
    }
    if (n <= 0) {
        log_info("tcp: Socket closed by remote end [%d] %d\n", c, ch.fd);
        close_session(c);
        return;
    }
    ch.in.append(bf, (size_t)n);
    if (ch.in.find('\n') == std::string::npos && (int)ch.in.size() >= INBUF) {
        ch.in.clear();
        ch.discarding = 1;
    }
    nextcmd(c);
}

// Closes channels whose output drained and adds the others to the poll
// set; 1 when a channel has a command line to take at once.
int prepare(std::vector<pollfd> &v, int64_t now)
{
    int busy = 0;
    for (int c = 0; c < nchan; c++) {
        chan_rec &ch = chans[c];
        ch.pidx = -1;
        if (ch.abort) {
            log_debug("pchan_abort set doing pchan_close");
            ch.abort = 0;
            pchan_close(c);
            if (ch.fd >= 0) doclose(c);
            continue;
        }
        if (ch.state == T_CLOSING && (ch.out.empty() || now > ch.timeout + 10)) {
            close_session(c);
            continue;
        }
        if (ch.fd < 0) continue;
        short ev = POLLPRI;
        if (ch.state == T_WAITCMD) ev |= POLLIN;
        // A session whose drop a slave bursts has nothing to resume: it is
        // not woken by a writable socket until the slave pool releases it.
        // Held output waits for its release, without waking the loop.
        bool resumable = ch.state == T_INCMD && pchan[c].state != S_SLVWAIT && !ch.hold;
        if ((!ch.out.empty() && !ch.hold) || resumable) ev |= POLLOUT;
        if (ch.state == T_NEXTCMD && ch.out.empty()) busy = 1;
        ch.pidx = (int)v.size();
        v.push_back(pollfd{ch.fd, ev, 0});
    }
    return busy;
}

void serve_ready(const std::vector<pollfd> &v)
{
    for (int c = 0; c < nchan; c++) {
        chan_rec &ch = chans[c];
        if (ch.fd < 0 || ch.pidx < 0 || v[(size_t)ch.pidx].fd != ch.fd) continue;
        short re = v[(size_t)ch.pidx].revents;
        setchan(c);
        if (re & (POLLERR | POLLNVAL | POLLPRI)) {
            log_info("tcp: Channel closed or didn't open [%d] %d {%s}\n", c, ch.fd, ch.ipname.c_str());
            close_session(c);
            continue;
        }
        if ((re & POLLHUP) && ch.state != T_WAITCMD) {
            // gone in both directions; nothing can reach the client any more
            log_info("tcp: Socket closed by remote end [%d] %d\n", c, ch.fd);
            close_session(c);
            continue;
        }
        int fd = ch.fd;
        if (ch.state == T_NEXTCMD && ch.out.empty()) nextcmd(c);
        if (ch.fd == fd && (re & (POLLIN | POLLHUP)) && ch.state == T_WAITCMD) doread(c);
        if (ch.fd == fd && (re & POLLOUT)) {
            int n = write_bf(c);
            if (ch.fd == fd && (n > 0 || ch.out.empty()) && ch.state == T_INCMD) tcp_incmd(c);
        }
    }
    setchan(-1);
}

void check_timeouts(int64_t now)
{
    for (int c = 0; c < nchan; c++) {
        chan_rec &ch = chans[c];
        if (ch.fd < 0) continue;
        if (ch.state == T_SLEEP && ch.wakeup < now) ch.state = pchan[c].state == S_LCKWAIT ? T_INCMD : T_NEXTCMD;
        // before login the connection's age counts too, whatever it sends
        int64_t deadline = not_logged_in(c) && ch.login_by < ch.timeout ? ch.login_by : ch.timeout;
        if (ch.state == T_CLOSED || ch.state == T_CLOSING || deadline >= now || logging(c)) continue;
        char bf[120];
        snprintf(bf, sizeof bf, my_lang_get("-ERR Connection [%d:%d] timed out closing..."), c, ch.fd);
        tcp_write_s(c, "%s", bf);
        log_info("Chan [%d:%d] %s timed out closing", c, ch.fd, pchan[c].user);
        pop::tcp_close(c);
    }
}

void check_shutdown(int64_t now)
{
    if (!shutdown_time) return;
    setchan(-2);
    if (tcp_active_chans() == 0 || now > shutdown_time) pelmo_shutdown();
    if (now < shutdown_time) return;
    for (int c = 0; c < nchan; c++) {
        int s = chans[c].state;
        if (chans[c].fd < 0 || (s != T_WAITCMD && s != T_NEXTCMD && s != T_SLEEP)) continue;
        tcp_write_s(c, "%s", my_lang_get("-ERR PELMO Shutting down"));
        log_info("Chan %d shutdown timeout closing", c);
        pop::tcp_close(c);
    }
}

} // namespace

void inc_bcons(int i)
{
    if (i < 0 || i >= BCON_NUM) return;
    bcon_count[i]++;
    bcon_sum++;
}
int bcons(int i) { return (i >= 0 && i < BCON_NUM) ? bcon_count[i] : 0; }
int bcons_total() { return bcon_sum; }
const char *get_bcon_reason(int i) { return (i >= 0 && i < BCON_NUM) ? bcon_text[i] : ""; }

void pop::tcp_startup()
{
    for (chan_rec &ch : chans) ch = chan_rec{};
    nchan = 0;
}

void tcp_init_poptimeout()
{
    int t = atoi(ovc_get(C_POP_TIMEOUT));
    int a = atoi(ovc_get(C_AUTH_TIMEOUT));
    if (a >= t) t = a + 20;
    pop_timeout = t > 0 ? t : 600;
}

int tcp_pop_timeout() { return pop_timeout; }

void pop::tcp_init(int fd)
{
    log_info("tcp: DTableSize = %d \n", raise_nofile(0));
    if (fd >= 0) {
        x_listen = fd;
        return;
    }
    x_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (x_listen < 0) {
        tcp_perror("tcp: Can't open socket");
        exit(1);
    }
    int one = 1;
    log_info("Setting reuseaddr");
    setsockopt(x_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    const char *bind_in = ovc_get(M_BIND_IN);
    if (bind_in && *bind_in) {
        char dotted[INET_ADDRSTRLEN] = "";
        if (tcp_getaddr(bind_in, dotted) && inet_pton(AF_INET, dotted, &sin.sin_addr) == 1) {
            log_info("Bind_in to address (%s)", dotted);
        } else {
            log_info("Host lookup failed for (%s) use a number. Accepting any.", bind_in);
            sin.sin_addr.s_addr = htonl(INADDR_ANY);
        }
    }
    int p = lport();
    if (p == 0) {
        servent *se = getservbyname("pop3", "tcp");
        p = se ? ntohs((uint16_t)se->s_port) : 110;
    }
    log_debug("tcp: port selected %d", p);
    sin.sin_port = htons((uint16_t)p);
    if (bind(x_listen, (sockaddr *)&sin, sizeof sin) != 0) {
        filemsg("tcp: Can't bind \n");
        tcp_perror("tcptcpserver: bind");
        exit(1);
    }
    if (listen(x_listen, 50) != 0) {
        filemsg("tcp: Can't set listen \n");
        tcp_perror("tcptcpserver: listen");
        exit(1);
    }
}

void tcp_set_maxchans()
{
    double fps = ovc_nget(M_FILES_PER_SESSION);
    if (fps <= 0) fps = 2;
    std::string method = ovc_get(M_LOOKUP);
    int extra = 32 + (get_auth_id(method.data()) == AUTH_External ? 2 * max_auth() : 0);
    int want = extra + (int)(atoi(ovc_get(C_MAX_SESSIONS)) * fps);
    int limit = raise_nofile(want + 16);
    if (limit < want)
        log_info("%s setting of %d requires more than %d file handles (%d).\n", "max_sessions",
                 atoi(ovc_get(C_MAX_SESSIONS)), limit, want);
    log_info("Checking max file opens...");
    int got = lib_test_files(want);
    if (got == 0) {
        log_error("Setting max file handles to 100\n");
        got = 100;
    } else if (got < want) {
        log_info("Could not get file handles required for %s setting of %d (%d) got (%d)\n",
                 "max_sessions", atoi(ovc_get(C_MAX_SESSIONS)), want, got);
    }
    maxchans = (int)((got - extra) / fps);
    if (maxchans > POP_MAXCHAN - 4) {
        log_info("Capped max_chans to the channel table,%d wanted %d\n", POP_MAXCHAN - 4, maxchans);
        maxchans = POP_MAXCHAN - 4;
    }
    if (maxchans < 1) maxchans = 1;
    int ov = atoi(ovc_get(C_MAX_SESSIONS_OVERRIDE));
    if (ov > 0) {
        log_error("Allowing max_sessions_override setting of (%d) to override all TCPIP channel checking", ov);
        maxchans = ov < POP_MAXCHAN ? ov : POP_MAXCHAN;
    }
    log_info("Max fopens=%d setting max_chans=%d", got, maxchans);
}

int tcp_get_maxchans() { return maxchans; }

int tcp_state(int c) { return (c >= 0 && c < POP_MAXCHAN) ? chans[c].state : T_CLOSED; }
int pop::tcp_peer_gone(int c)
{
    if (c < 0 || c >= POP_MAXCHAN || chans[c].fd < 0) return 1;
    pollfd p{chans[c].fd, POLLRDHUP, 0};
    int pr = poll(&p, 1, 0);
    if (pr <= 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return 0;
    log_info("tcp: Socket closed by remote end [%d] %d", c, chans[c].fd);
    close_session(c);
    return 1;
}
int tcp_generation(int c) { return (c >= 0 && c < POP_MAXCHAN && chans[c].fd >= 0) ? chans[c].gen : 0; }
int pop::tcp_isopen(int c) { return c >= 0 && c < POP_MAXCHAN && chans[c].fd >= 0; }
const char *tcp_ip_name(int c) { return (c >= 0 && c < nchan) ? chans[c].ipname.c_str() : ""; }
const char *tcp_ip_num(int c) { return (c >= 0 && c < nchan) ? chans[c].ipnum.c_str() : ""; }
void tcp_write_noerrors(int flag) { noerrors = flag; }

int tcp_busy_chans()
{
    int n = 0;
    for (int c = 0; c < nchan; c++) n += chans[c].fd >= 0;
    return n;
}

int tcp_active_chans()
{
    int n = 0;
    for (int c = 0; c < nchan; c++) {
        int s = chans[c].state;
        n += chans[c].fd >= 0 && (s == T_WAITCMD || s == T_SLEEP || s == T_INCMD || s == T_CLOSING || s == T_EAGAIN);
    }
    return n;
}

int pop::tcp_nchan() { return nchan; }
int tcp_peak_chans() { return max_nchan; }

int tcp_idle_left(int c)
{
    if (c < 0 || c >= POP_MAXCHAN || chans[c].fd < 0) return 0;
    return (int)(chans[c].timeout - lib_timesec());
}

void tcp_stop_listen()
{
    if (x_listen < 0) return;
    close(x_listen);
    x_listen = -1;
    log_info("Stopped listening for new connections");
}

void tcp_set_state(int c, int state)
{
    if (c >= 0 && c < POP_MAXCHAN && chans[c].fd >= 0) chans[c].state = state;
}

void pop::tcp_timeout(int c) { chans[c].timeout = lib_timesec() + pop_timeout; }

void tcp_hold_output(int c, int64_t until)
{
    if (c >= 0 && c < POP_MAXCHAN && chans[c].fd >= 0 && until > chans[c].hold) chans[c].hold = until;
}

void tcp_release_output(int64_t done)
{
    for (int c = 0; c < nchan; c++)
        if (chans[c].hold && chans[c].hold <= done) chans[c].hold = 0;
}

void tcp_sleep(int c, int seconds)
{
    chans[c].wakeup = lib_timesec() + seconds;
    chans[c].state = T_SLEEP;
    log_debug("Sleeping chan %d for %d seconds", c, seconds);
}

int pop::tcp_getchan()
{
    int c = getchan();
    if (c < 0) return -1;
    chan_init(c, -1);
    init_pchan(c);
    return c;
}

void tcp_chan_release(int c)
{
    if (c < 0 || c >= POP_MAXCHAN || chans[c].fd >= 0) return;
    doclose(c);
}

void pop::tcp_close(int c)
{
    log_debug("tcp_close: chan %d", c);
    if (chans[c].fd >= 0) chans[c].state = T_CLOSING;
}

const char *tcp_to(int c)
{
    static char bf[INET_ADDRSTRLEN];
    sockaddr_in sin{};
    socklen_t sl = sizeof sin;
    if (!pop::tcp_isopen(c) || getsockname(chans[c].fd, (sockaddr *)&sin, &sl) != 0) {
        log_info("tcp_to: failed for [%d]", c);
        return "no.to.ip.num";
    }
    inet_ntop(AF_INET, &sin.sin_addr, bf, sizeof bf);
    return bf;
}

int pop::tcp_write(int c, const char *data, int len)
{
    if (c < 0 || c >= POP_MAXCHAN || chans[c].fd < 0) return -1;
    chan_rec &ch = chans[c];
    if (!ch.out.empty() || ch.hold) {
        // Output still queued: the reply joins the queue when it fits, so
        // a multi-line reply is never cut short.
        if ((int)ch.out.size() + len > OUTBUF) return 0;
        ch.out.append(data, (size_t)len);
        return len;
    }
    ssize_t n = write(ch.fd, data, (size_t)len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (len > OUTBUF) return 0;
            ch.out.assign(data, (size_t)len);
            return len;
        }
        logging_off(c);
        if (!ovc_true(C_DISABLE_VCIRCUIT))
            filemsg("tcp_write: Error on channel [%d:%d] user={%s} killing chan...", c, ch.fd, pchan[c].user);
        ch.abort = 1;
        doclose(c);
        return -1;
    }
    if (n < len) {
        if (len - n > OUTBUF) return (int)n;
        ch.out.assign(data + n, (size_t)(len - n));
    }
    return len;
}

int pop::tcp_write_s(int c, const char *fmt, ...)
{
    // Reports meant for the log (channel -1) have no channel record.
    if (c < 0 || c >= POP_MAXCHAN) return -1;
    va_list ap;
    va_start(ap, fmt);
    std::string line = sys_vformat(fmt, ap);
    va_end(ap);
    if (line.size() > 4998) line.resize(4998);
    if (log_data(1) && !logging(c)) log_info("%s <- %s", pchan[c].user, line.c_str());
    line += "\r\n";
    return tcp_write(c, line.data(), (int)line.size());
}

void pop::tcp_wait_pass()
{
    static int64_t last_sec = 0;
    static std::vector<pollfd> v, kids;
    if (hup_pending) {
        pop::pf_start(p_reload);
        pelmo_reload();
        pop::pf_end(p_reload);
    }
    int64_t now = lib_timesec();
    if (now != last_sec)
        for (int c = 0; c < nchan; c++)
            if (chans[c].state == T_EAGAIN) chans[c].state = T_WAITCMD;
    last_sec = now;
    v.clear();
    int listen_at = -1;
    if (x_listen >= 0) {
        listen_at = (int)v.size();
        v.push_back(pollfd{x_listen, POLLIN, 0});
    }
    int busy = prepare(v, now);
    size_t own = v.size();
    rdns_pollfds(v);
    size_t lookups = v.size();
    schan_pollfds(v); // their answers are taken by the background work
    tko_pollfds(v);
    users_pollfds(v);
    // a channel with a command to take goes on at once
    int n = poll(v.data(), (nfds_t)v.size(), busy ? 0 : 100);
    now = lib_timesec();
    if (n < 0) {
        rdns_poll(nullptr); // overdue lookups are still stopped
        if (errno != EINTR) tcp_perror("Poll call failed");
        if (!shutdown_time) return;
    } else {
        kids.assign(v.begin() + (long)own, v.begin() + (long)lookups);
        rdns_poll(&kids);
        resolve_waiting();
        if (listen_at >= 0 && (v[(size_t)listen_at].revents & POLLIN)) newchan_all();
        serve_ready(v);
        check_timeouts(now);
    }
    check_shutdown(now);
    setchan(-3);
    pop::tcp_background();
}

void pop::tcp_wait()
{
    for (;;) pop::tcp_wait_pass();
}

int tcp_attach(int fd, const char *peer_ip)
{
    int c = getchan();
    if (c < 0) return -1;
    init_pchan(c);
    chan_init(c, fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    chans[c].ipnum = chans[c].ipname = peer_ip;
    admit(c);
    return c;
}

namespace {

// The jobs of the minute tick; first is set at the first tick after start.
void minute_tick(int64_t now, bool first)
{
    static int64_t last_status = 0, last_expire = 0, last_save = 0, last_day = 0;
    if (check_logfile()) log_error("found that logfile had been deleted - created new logfile");
    regular_execute();
    bull_find();
    access_rewrite();
    int log_status = atoi(ovc_get(C_LOG_STATUS));
    if (first || now - last_status > (int64_t)log_status * 60) {
        cmd_status(-1);
        last_status = now;
    }
    int expire_mins = atoi(ovc_get(M_EXPIRE_MINS));
    if (first) {
        last_expire = now;
    } else if (expire_mins > 0 && now - last_expire > (int64_t)expire_mins * 60) {
        schan_expire(atoi(ovc_get(M_EXPIRE_SIZE)), atoi(ovc_get(M_EXPIRE_AGE)));
        last_expire = now;
    }
    if (first || now - last_save >= 3600) {
        users_save_later();
        last_save = now;
    }
    int64_t day = now / 86400;
    if (day != last_day) {
        log_info("Clearing user authentication cache %d!=%d\n", (int)day, (int)last_day);
        auth_user_cache_free();
        log_debug("Finished clearing user auth cache\n");
        last_day = day;
    }
}

// The per-second jobs: the authentication cache, the exit marker, idle
// dot locks.
void second_tick(int64_t now)
{
    pop::pf_start(p_idle_sec);
    if (ovc_true(M_AUTHNOCACHE)) auth_user_cache_free();
    std::string marker = pop::file_sentrel("pelmo.exit");
    if (access(marker.c_str(), F_OK) == 0) {
        log_info("Found %s, so shutting down\n", marker.c_str());
        unlink(marker.c_str());
        if (!shutdown_time) shutdown_time = now + 1;
    }
    if (now & 1) dotlock_idle();
    manager_tick();
    pop::pf_end(p_idle_sec);
}

} // namespace

// Background work after each pass: pools, exit marker and the ticks.
void pop::tcp_background()
{
    static int64_t last_second = 0, last_tick = 0, last_status_round = 0;
    static int countdown = 1;
    achan_poll();
    pop::pf_start(p_schan);
    schan_poll();
    tko_poll();
    users_poll();
    pop::pf_end(p_schan);
    pop::pf_start(p_reload);
    reload_step(); // a configuration reload combined in time slices
    pop::pf_end(p_reload);
    int64_t now = lib_timesec();
    if (now != last_second) {
        last_second = now;
        second_tick(now);
    }
    int every = atoi(ovc_get(C_LOG_CHANNEL_STATUS));
    if (now - last_status_round >= (every > 0 ? every : 60)) {
        pop::pf_start(p_idle_rest);
        last_status_round = now;
        for (int c = 0; c < nchan; c++)
            if (!log_channel_status(c)) log_debug("failed to log status for channel %d", c);
        pop::pf_end(p_idle_rest);
    }
    if (--countdown > 0) return;
    countdown = 20;
    fflush(nullptr);
    if (last_tick && now - last_tick < 60) return;
    bool first = last_tick == 0;
    last_tick = now;
    minute_tick(now, first);
}
