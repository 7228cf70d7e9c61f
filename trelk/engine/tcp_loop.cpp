// SMTP server main loop: one poll over the listening sockets, every
// channel, the lookup-pool pipes and the resolver's sockets; teardown of
// closing channels, idle time-outs, line delivery, reads, writes and the
// background work of every pass. Run by the start-up code (tcp_wait).
// The descriptors watched are bounded by the channel table and the
// descriptor limit only, not by the size of select's sets.
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "dns.h"
#include "trelk/core/log.h"
#include "proto.h"
#include "tcp.h"
#include "tcp_own.h"

int tcp_fdready(int fd)
{
    if (fd < 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return r;
}

namespace {

enum { WANT_RD = 1, WANT_WR = 2, WANT_EX = 4 };

// The descriptors of one pass with what is asked of them, and what poll
// reported, by descriptor.
struct LoopSets {
    std::vector<struct pollfd> fds;
    std::vector<int> slot; // index into fds by descriptor, -1 when not watched
    bool invalid = false;  // a watched descriptor was not open
};

int64_t pass_started = 0; // seconds, start of the previous pass
int64_t eagain_second = 0;

// Asks poll to watch fd for the readiness kinds of want.
void set_fd(LoopSets &s, int want, int fd)
{
    if (fd < 0) return;
    if ((size_t)fd >= s.slot.size()) s.slot.resize((size_t)fd + 64, -1);
    int k = s.slot[fd];
    if (k < 0) {
        k = s.slot[fd] = (int)s.fds.size();
        s.fds.push_back({fd, 0, 0});
    }
    if (want & WANT_RD) s.fds[k].events |= POLLIN;
    if (want & WANT_WR) s.fds[k].events |= POLLOUT;
    if (want & WANT_EX) s.fds[k].events |= POLLPRI;
}

// Whether poll reported fd ready for the kind asked: readable and writable
// include a hang-up or error, as select reports them.
bool is_set(int fd, const LoopSets &s, int want)
{
    if (fd < 0 || (size_t)fd >= s.slot.size() || s.slot[fd] < 0) return false;
    const struct pollfd &p = s.fds[s.slot[fd]];
    short r = p.revents;
    if (want == WANT_RD) return (p.events & POLLIN) && (r & (POLLIN | POLLHUP | POLLERR));
    if (want == WANT_WR) return (p.events & POLLOUT) && (r & (POLLOUT | POLLHUP | POLLERR));
    return (p.events & POLLPRI) && (r & POLLPRI);
}

// Returns channels parked by "try again" to reading at each new second.
void release_eagain()
{
    int64_t now = lib_timesec();
    if (now == eagain_second) return;
    for (int i = 0; i < tcp_nchan; i++)
        if (chan_state[i] == T_EAGAIN) chan_state[i] = T_WAITCMD;
    eagain_second = now;
}

// 1 when closing channel i has no output left and no slow close to wait for.
bool teardown_due(int i, int64_t now)
{
    return chan_state[i] == T_CLOSING && chan_outlen[i] == 0 && chan_close_slow[i] < now;
}

// Tears down closing channels whose output has gone.
void teardown_closing()
{
    int64_t now = lib_timesec();
    for (int i = 0; i < tcp_nchan; i++) {
        if (!teardown_due(i, now)) continue;
        XMSG(2, TCP_MODNUM, "tcp=%02d: Closing channel, no data left", chan[i]);
        eng_doclose(i);
    }
}

// Puts the channels into the sets; tells whether lines are pending and
// whether an outgoing delivery is under way (its steps keep the loop's
// short pace). Slow closes and channels parked by "try again" are due
// again within a second.
void watch_channels(LoopSets &s, bool &pending, bool &outgoing)
{
    pending = false;
    outgoing = false;
    for (int i = 0; i < tcp_nchan; i++) {
        int fd = chan[i];
        if (chan_used[i] == TCP_OUT) outgoing = true;
        if (fd == -1) continue;
        // A paused channel waits for work on its behalf: it is not torn
        // down under it, its exceptions are seen once it runs again.
        int want = chan_state[i] == T_PAUSED ? 0 : WANT_EX;
        if (chan_state[i] == T_WAITCMD) want |= WANT_RD;
        if (chan_outlen[i] > 0 || chan_state[i] == T_INCMD) want |= WANT_WR;
        if (want) set_fd(s, want, fd);
        if (chan_state[i] == T_NEXTCMD) pending = true;
    }
}

// How long poll may sleep: not at all while lines wait to be delivered, a
// moment while outgoing deliveries or timed work are under way, else until the next whole second
// (the housekeeping tick, idle time-outs, slow closes and "try again"
// channels all count in seconds), at most half a second.
int wait_for(bool pending, bool outgoing)
{
    if (pending) return 0;
    if (outgoing || (tcp_hooks.timed_work && tcp_hooks.timed_work())) return 2;
    struct timespec ts; // the seconds of lib_timesec are wall-clock seconds
    clock_gettime(CLOCK_REALTIME, &ts);
    int to_second = (int)(1000 - ts.tv_nsec / 1000000) + 1;
    return to_second < 500 ? to_second : 500;
}

// The lookup-pool pipes the pool asks to be watched (it picks the busy ones).
void watch_lookups(LoopSets &s)
{
    if (!tcp_hooks.lookup_pollfds) return;
    static std::vector<struct pollfd> pipes; // kept between passes for its storage
    pipes.clear();
    tcp_hooks.lookup_pollfds(pipes);
    for (const struct pollfd &p : pipes) set_fd(s, WANT_RD, p.fd);
}

// The resolver the start-up installed (trelk_resolver): its lookup sockets,
// the close of a failed one and its background tick.
static int rsv_nhandle() { return svc_need(trelk_resolver.get_nhandle, "mx_get_nhandle")(); }
static int rsv_handle(int k) { return svc_need(trelk_resolver.get_handle, "mx_get_handle")(k); }
static void rsv_close(int k) { svc_need(trelk_resolver.close_slot, "bk_close")(k); }
static void rsv_bkgnd() { svc_need(trelk_resolver.bkgnd, "mx_bkgnd")(); }

// Builds the sets of one pass; the wait in milliseconds.
void build_sets(LoopSets &s, bool &pending, int &wait_ms)
{
    for (int i = 0; i < num_listen; i++) set_fd(s, WANT_RD, x_listens[i]);
    watch_lookups(s);
    if (tcp_hooks.sync_handle) set_fd(s, WANT_RD, tcp_hooks.sync_handle());
    for (int k = 0; k < rsv_nhandle(); k++) set_fd(s, WANT_RD, rsv_handle(k));
    teardown_closing();
    bool outgoing;
    watch_channels(s, pending, outgoing);
    wait_ms = wait_for(pending, outgoing);
}

// The short nap: in the fourth pass, then every 20 passes the wait for
// descriptors lasts at least 2 ms (taken in poll, so a ready descriptor
// ends it at once).
int nap_wait(int wait_ms)
{
    snooze++;
    if (snooze % 20 != 4) return wait_ms;
    snooze = 4;
    return wait_ms >= 0 && wait_ms < 2 ? 2 : wait_ms;
}

// Tests one descriptor alone for readability; -1 when it is not open.
int test_fd(int fd) { return tcp_fdready(fd); }

// After a failed select: drops the descriptors that fail on their own.
void test_all()
{
    tcp_perror("Select call failed - master");
    for (int i = 0; i < tcp_nchan; i++) {
        if (chan[i] == -1) continue;
        int r = test_fd(chan[i]);
        if (r >= 0) continue;
        XMSG(1, TCP_MODNUM, "tcp=%02d: bad status %d ", chan[i], r);
        eng_disable(i);
    }
    int nsp = tcp_hooks.lookup_get_nspawn ? tcp_hooks.lookup_get_nspawn() : 0;
    for (int k = 0; k < nsp && tcp_hooks.lookup_get_handle; k++) {
        int fd = tcp_hooks.lookup_get_handle(k);
        if (fd < 0) continue;
        int r = test_fd(fd);
        if (r >= 0) continue;
        XMSG(1, TCP_MODNUM, "spawn=%02d: bad status %d %s", fd, r, strerror(errno));
        if (tcp_hooks.spawn_kill) tcp_hooks.spawn_kill(k);
    }
    for (int k = 0; k < rsv_nhandle(); k++) {
        int fd = rsv_handle(k);
        if (fd < 0) continue;
        int r = test_fd(fd);
        if (r >= 0) continue;
        XMSG(1, TCP_MODNUM, "mx=%02d: bad status %d %s", fd, r, strerror(errno));
        rsv_close(k);
    }
}

// Idle time-out of one channel; true when it was timed out.
bool idle_timeout(int i, int64_t now)
{
    if (chan_state[i] != T_WAITCMD && chan_state[i] != T_NEXTCMD) return false;
    if (lib_ismonitor(i) || chan_time[i] <= 0) return false;
    int limit = chan_used[i] == TCP_OUT ? tcp_timeout_out : tcp_timeout_in;
    if (now - chan_time[i] <= limit) return false;
    if (chan_state[i] == T_WAITCMD) eng_addsleepy(eng_chan_ipnum(i));
    fail_add("Connection closed:(in) timeout");
    XMSG(1, TCP_MODNUM, "tcp=%02d: timeout of %d seconds (%s)", chan[i], limit, eng_chan_ipnum(i));
    eng_disable(i);
    return true;
}

// Reads, delivers and writes for one open channel.
void serve_channel(int i, const LoopSets &s, int64_t &lookup_ms)
{
    int fd = chan[i];
    int lines = 0;
    while (chan_state[i] == T_NEXTCMD && chan_outlen[i] == 0 && lines++ < 1000) {
        smtp::pf_start(14);
        tcp_nextcmd(i);
        smtp::pf_end(14);
    }
    if (lines > 1) tcp_release_bufs(i);
    // A line just delivered may have paused the channel: what follows it
    // waits in the socket until the channel runs again.
    if (chan[i] != -1 && chan[i] == fd && chan_state[i] != T_PAUSED &&
        (is_set(fd, s, WANT_RD) || tcp_ssl_pending(i))) {
        smtp::pf_start(15);
        tcp_doread(i);
        smtp::pf_end(15);
        if (tcp_hooks.lookup_idle && lib_msecs() - lookup_ms > 15) {
            smtp::pf_start(6);
            tcp_hooks.lookup_idle();
            smtp::pf_end(6);
            lookup_ms = lib_msecs();
        }
    }
    if (chan[i] == -1 || chan[i] != fd || !is_set(fd, s, WANT_WR)) return;
    smtp::pf_start(16);
    eng_write_bf(i);
    smtp::pf_end(16);
    if (chan_state[i] == T_INCMD && chan_outlen[i] == 0 && chan_sendfn[i]) {
        static char scratch[4096];
        scratch[0] = 0;
        smtp::pf_start(17);
        chan_sendfn[i](chan_sendp1[i], scratch);
        smtp::pf_end(17);
    }
}

// The channel scan of a pass.
void scan_channels(const LoopSets &s)
{
    smtp::pf_start(13);
    int64_t lookup_ms = lib_msecs();
    int64_t now = lib_timesec();
    for (int i = 0; i < tcp_nchan; i++) {
        if (chan[i] == -1) continue;
        if (idle_timeout(i, now)) continue;
        if (chan[i] != -1 && is_set(chan[i], s, WANT_EX)) {
            XMSG(1, TCP_MODNUM, "tcp=%02d: Channel closed or didn't open", chan[i]);
            tcp_except(i);
            continue;
        }
        serve_channel(i, s, lookup_ms);
    }
    smtp::pf_end(13);
}

} // namespace

int tcp_wait_pass()
{
    smtp::pf_end(0);
    int64_t now = lib_timesec();
    if (pass_started && now - pass_started > 1)
        XMSG(1, TCP_MODNUM, "** Main loop took %d seconds", (int)(now - pass_started));
    pass_started = now;
    panic_check();
    smtp::pf_start(0);
    smtp::pf_start(12);
    release_eagain();
    static LoopSets s; // kept between passes for its storage
    for (const struct pollfd &p : s.fds) s.slot[p.fd] = -1;
    s.fds.clear();
    bool pending;
    int wait_ms;
    build_sets(s, pending, wait_ms);
    if (!pending) smtp::pf_start(1);
    wait_ms = nap_wait(wait_ms);
    smtp::pf_start(21);
    int r = poll(s.fds.data(), s.fds.size(), wait_ms);
    if (r > 0)
        for (const struct pollfd &p : s.fds)
            if (p.revents & POLLNVAL) {
                errno = EBADF; // as select fails on a descriptor that is not open
                r = -1;
                break;
            }
    tcp_lasterror();
    smtp::pf_end(21);
    if (!pending) smtp::pf_end(1);
    if (r < 0) {
        test_all();
        smtp::pf_end(12);
        return 0;
    }
    smtp::pf_end(12);
    for (int i = 0; i < num_listen; i++) {
        if (!is_set(x_listens[i], s, WANT_RD)) continue;
        smtp::pf_start(22);
        tcp_newchan_all(x_listens[i]);
        smtp::pf_end(22);
    }
    scan_channels(s);
    tcp_background();
    return 1;
}

void tcp_wait()
{
    tcp_readtimeouts();
    XMSG(1, TCP_MODNUM, "** tcp: Wait start");
    smtp::pf_start(0);
    for (;;) tcp_wait_pass();
}

void tcp_background()
{
    if (tcp_hooks.sync_pass) tcp_hooks.sync_pass();
    smtp::pf_start(3);
    if (tcp_hooks.misc_background) tcp_hooks.misc_background();
    smtp::pf_end(3);
    smtp::pf_start(4);
    if (tcp_hooks.send_background) tcp_hooks.send_background();
    smtp::pf_end(4);
    smtp::pf_start(31);
    rsv_bkgnd();
    smtp::pf_end(31);
    smtp::pf_start(6);
    for (int k = 0; k < 20 && tcp_hooks.lookup_idle && tcp_hooks.lookup_idle(); k++) {
    }
    smtp::pf_end(6);
    smtp::pf_start(7);
    if (tcp_hooks.robot_tryemall) tcp_hooks.robot_tryemall();
    smtp::pf_end(7);
}
