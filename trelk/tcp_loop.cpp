// SMTP server main loop: one select over the listening sockets, every
// channel, the lookup-pool pipes and the resolver's sockets; teardown of
// closing channels, idle time-outs, line delivery, reads, writes and the
// background work of every pass. Run by the start-up code (tcp_wait).
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "trelk/dns.h"
#include "trelk/log.h"
#include "trelk/proto.h"
#include "trelk/tcp.h"

int tcp_fdready(int fd)
{
    if (fd < 0 || fd >= FD_SETSIZE) return -1;
    fd_set one;
    FD_ZERO(&one);
    FD_SET(fd, &one);
    struct timeval tv = {0, 0};
    return select(fd + 1, &one, nullptr, nullptr, &tv);
}

namespace {

// Descriptor sets of one pass and the highest descriptor put into them.
struct LoopSets {
    fd_set rd, wr, ex;
    int top = -1;
};

int64_t pass_started = 0; // seconds, start of the previous pass
int64_t eagain_second = 0;

// Adds fd to a set when it fits.
void set_fd(LoopSets &s, fd_set *set, int fd)
{
    if (fd < 0 || fd >= FD_SETSIZE) return;
    FD_SET(fd, set);
    if (fd > s.top) s.top = fd;
}

bool is_set(int fd, fd_set *set) { return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, set); }

// Returns channels parked by "try again" to reading at each new second.
void release_eagain()
{
    int64_t now = lib_timesec();
    if (now == eagain_second) return;
    for (int i = 0; i < tcp_nchan; i++)
        if (chan_state[i] == T_EAGAIN) chan_state[i] = T_WAITCMD;
    eagain_second = now;
}

// Tears down closing channels whose output has gone.
void teardown_closing()
{
    int64_t now = lib_timesec();
    for (int i = 0; i < tcp_nchan; i++) {
        if (chan_state[i] != T_CLOSING || chan_outlen[i] != 0 || chan_close_slow[i] >= now) continue;
        XMSG(2, TCP_MODNUM, "tcp=%02d: Closing channel, no data left", chan[i]);
        tcp_doclose(i);
    }
}

// Puts the channels into the sets; tells whether lines are pending and
// whether every open channel is paused.
void watch_channels(LoopSets &s, bool &pending, bool &allpaused, bool &anyopen)
{
    pending = false;
    allpaused = true;
    anyopen = false;
    for (int i = 0; i < tcp_nchan; i++) {
        int fd = chan[i];
        if (fd == -1) continue;
        anyopen = true;
        set_fd(s, &s.ex, fd);
        if (chan_state[i] == T_WAITCMD) set_fd(s, &s.rd, fd);
        if (chan_outlen[i] > 0 || chan_state[i] == T_INCMD) set_fd(s, &s.wr, fd);
        if (chan_state[i] == T_NEXTCMD) pending = true;
        if (chan_state[i] != T_PAUSED) allpaused = false;
    }
}

// Builds the sets of one pass.
void build_sets(LoopSets &s, bool &pending, struct timeval &tv)
{
    FD_ZERO(&s.rd);
    FD_ZERO(&s.wr);
    FD_ZERO(&s.ex);
    for (int i = 0; i < num_listen; i++) set_fd(s, &s.rd, x_listens[i]);
    if (tcp_hooks.lookup_setfd) tcp_hooks.lookup_setfd(&s.rd);
    mx_setfd(&s.rd);
    teardown_closing();
    bool allpaused, anyopen;
    watch_channels(s, pending, allpaused, anyopen);
    bool fast = pending || (anyopen && !allpaused);
    tv.tv_sec = 0;
    tv.tv_usec = fast ? 2000 : 500000;
    // Descriptors the lookup pool and the resolver set count towards the bound.
    for (int fd = FD_SETSIZE - 1; fd > s.top; fd--)
        if (FD_ISSET(fd, &s.rd) || FD_ISSET(fd, &s.wr)) {
            s.top = fd;
            break;
        }
}

// The short nap: in the fourth pass, then every 20 passes.
void nap()
{
    snooze++;
    if (snooze % 20 == 4) {
        snooze = 4;
        usleep(2000);
    }
}

// Tests one descriptor alone for readability; the select result.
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
        tcp_disable(i);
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
    for (int k = 0; k < mx_get_nhandle(); k++) {
        int fd = mx_get_handle(k);
        if (fd < 0) continue;
        int r = test_fd(fd);
        if (r >= 0) continue;
        XMSG(1, TCP_MODNUM, "mx=%02d: bad status %d %s", fd, r, strerror(errno));
        bk_close(k);
    }
}

// Idle time-out of one channel; true when it was timed out.
bool idle_timeout(int i, int64_t now)
{
    if (chan_state[i] != T_WAITCMD && chan_state[i] != T_NEXTCMD) return false;
    if (lib_ismonitor(i) || chan_time[i] <= 0) return false;
    int limit = chan_used[i] == TCP_OUT ? tcp_timeout_out : tcp_timeout_in;
    if (now - chan_time[i] <= limit) return false;
    if (chan_state[i] == T_WAITCMD) tcp_addsleepy(tcp_chan_ipnum(i));
    fail_add("Connection closed:(in) timeout");
    XMSG(1, TCP_MODNUM, "tcp=%02d: timeout of %d seconds (%s)", chan[i], limit, tcp_chan_ipnum(i));
    tcp_disable(i);
    return true;
}

// Reads, delivers and writes for one open channel.
void serve_channel(int i, LoopSets &s, int64_t &lookup_ms)
{
    int fd = chan[i];
    int lines = 0;
    while (chan_state[i] == T_NEXTCMD && chan_outlen[i] == 0 && lines++ < 1000) {
        smtp::pf_start(14);
        tcp_nextcmd(i);
        smtp::pf_end(14);
    }
    if (chan[i] != -1 && chan[i] == fd && (is_set(fd, &s.rd) || tcp_ssl_pending(i))) {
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
    if (chan[i] == -1 || chan[i] != fd || !is_set(fd, &s.wr)) return;
    smtp::pf_start(16);
    tcp_write_bf(i);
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
void scan_channels(LoopSets &s)
{
    smtp::pf_start(13);
    int64_t lookup_ms = lib_msecs();
    int64_t now = lib_timesec();
    for (int i = 0; i < tcp_nchan; i++) {
        if (chan[i] == -1) continue;
        if (idle_timeout(i, now)) continue;
        if (chan[i] != -1 && is_set(chan[i], &s.ex)) {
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
    LoopSets s;
    bool pending;
    struct timeval tv;
    build_sets(s, pending, tv);
    if (!pending) smtp::pf_start(1);
    nap();
    smtp::pf_start(21);
    int r = select(s.top + 1, &s.rd, &s.wr, &s.ex, &tv);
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
        if (!is_set(x_listens[i], &s.rd)) continue;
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
    smtp::pf_start(3);
    if (tcp_hooks.misc_background) tcp_hooks.misc_background();
    smtp::pf_end(3);
    smtp::pf_start(4);
    if (tcp_hooks.send_background) tcp_hooks.send_background();
    smtp::pf_end(4);
    smtp::pf_start(31);
    mx_bkgnd();
    smtp::pf_end(31);
    smtp::pf_start(6);
    for (int k = 0; k < 20 && tcp_hooks.lookup_idle && tcp_hooks.lookup_idle(); k++) {
    }
    smtp::pf_end(6);
    smtp::pf_start(7);
    if (tcp_hooks.robot_tryemall) tcp_hooks.robot_tryemall();
    smtp::pf_end(7);
}
