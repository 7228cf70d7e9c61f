// Takeovers of a session's drop by children of the POP3 server (see
// takeover.h). A child is a fork of the server started through the suite's
// starter: it keeps only its standard output and error, the log files and
// the write end of its result pipe, runs the drop check and the burst on
// its copy of the session record, writes one result record and exits. The
// record is written only once the store is burst and its indexes
// committed, so a child that ends without one has failed. At most TKO_MAX
// children run at once; further sessions wait in order.
#include "takeover.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dotlock.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "server.h"
#include "session.h"
#include "spawn.h"
#include "store.h"
#include "sysutil.h"

namespace {

enum { TKO_MAX = 32, RESULT_MAGIC = 0x746b6f31, WHY_MAX = 512 };

// What a child sends back: the drop check's result, the burst's, the
// bulletin counter the burst moved on and the reason of a failure.
struct tko_result {
    int magic;
    int check;
    int burst;
    int hbna;
    int mhbna;
    char why[WHY_MAX];
};
static_assert(sizeof(tko_result) < 4096, "one atomic pipe write");

struct job {
    int chan = -1, gen = 0, flag = 0; // chan -1: the session has gone
    bool after_slave = false;
    std::string user;
    pid_t pid = 0;
    int fd = -1; // read end of the result pipe
    tko_result res{};
    size_t got = 0;
    int flk = -1;  // per-user locks kept after the session closed
    std::string x; // the cross-server dot lock's path, "" none
};

std::vector<job> running;
std::deque<job> queued;

bool ours(const job &j)
{
    return j.chan >= 0 && pop::tcp_isopen(j.chan) && tcp_generation(j.chan) == j.gen &&
           pchan[j.chan].state == S_SLVWAIT && pchan[j.chan].slavechan == TKO_SLOT;
}

// The child's whole work; never returns.
[[noreturn]] void child_run(int c, int fd)
{
    log_child();
    setchan(c);
    // The dot locks listed are the server's: forgotten here, and the
    // child's own locks carry its own process id.
    dotlock_setid(ovc_get(M_LOCK_ID));
    pop3chan &p = pchan[c];
    ovc_set_did(p.did);
    tko_result r{};
    r.magic = RESULT_MAGIC;
    r.check = mdrop_check(&p);
    if (r.check == 0) r.burst = mdrop_burst(&p, r.why);
    r.hbna = p.hbna;
    r.mhbna = p.mhbna;
    dotlock_exit(); // the drop's lock, kept for a while by its release
    bool sent = sys_write_all(fd, &r, sizeof r);
    _exit(sent ? 0 : 1);
}

// Starts the child of a job; false when no child could be started.
bool launch(job &j)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_error("takeover of %s: pipe failed: %s", j.user.c_str(), strerror(errno));
        return false;
    }
    int keep[SEP_NUM + 1];
    int n = log_fds(keep, SEP_NUM);
    keep[n++] = p[1];
    spawn_fds f;
    f.out = fcntl(1, F_GETFD) >= 0 ? 1 : -1; // log lines go where the server's go
    f.err = fcntl(2, F_GETFD) >= 0 ? 2 : -1;
    f.keep = keep;
    f.nkeep = n;
    int err = 0;
    pid_t pid = spawn_fork(f, &err);
    if (pid == 0) child_run(j.chan, p[1]);
    close(p[1]);
    if (pid < 0) {
        log_error("takeover of %s: fork failed: %s", j.user.c_str(), strerror(err));
        close(p[0]);
        return false;
    }
    j.pid = pid;
    j.fd = p[0];
    log_debug("takeover of the drop of %s by process %d", j.user.c_str(), (int)pid);
    return true;
}

// Reads what the child sent; true once the record is whole or the pipe
// has ended.
bool result_in(job &j)
{
    char *at = reinterpret_cast<char *>(&j.res);
    while (j.got < sizeof j.res) {
        ssize_t n = read(j.fd, at + j.got, sizeof j.res - j.got);
        if (n > 0) j.got += (size_t)n;
        else if (n < 0 && errno == EINTR) continue;
        else return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return true;
}

void release_kept(job &j)
{
    if (!j.x.empty()) dotlock_free_nowrite(j.x.c_str());
    if (j.flk >= 0) {
        myflock(j.flk, LOCK_UN);
        close(j.flk);
    }
    j.flk = -1;
    j.x.clear();
}

// Applies a finished child's result to its session.
void finish(job &j)
{
    close(j.fd);
    j.fd = -1;
    spawn_reap_later(j.pid);
    release_kept(j);
    bool whole = j.got == sizeof j.res && j.res.magic == RESULT_MAGIC;
    if (!ours(j)) {
        log_info("takeover of %s: the session it worked for has gone", j.user.c_str());
        return;
    }
    int c = j.chan;
    setchan(c);
    if (!whole) {
        log_error("takeover of %s: process %d ended without a result", j.user.c_str(), (int)j.pid);
        session_drop_taken(c, j.flag, j.after_slave, 0, 0, "burst process ended without an answer");
        return;
    }
    j.res.why[WHY_MAX - 1] = 0;
    pchan[c].hbna = j.res.hbna;
    pchan[c].mhbna = j.res.mhbna;
    session_drop_taken(c, j.flag, j.after_slave, j.res.check, j.res.burst, j.res.why);
}

} // namespace

bool tko_wanted(const pop3chan *p)
{
    if (do_maildir()) {
        pop3chan probe = *p; // maildir_locate sets fields the check sets again
        if (!maildir_locate(&probe) || probe.maildir_msgs) return true;
    }
    if (!do_maildir() || ovc_true(M_USE_DROP)) {
        // The drop: one with bytes, a working copy, or none yet (the
        // check makes it for the deliveries).
        struct stat st;
        std::string f = drop_file(p), old = std::string(p->drop_dir) + ".old";
        if (f.empty() || lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0) return true;
        if (lstat(old.c_str(), &st) == 0) return true;
        const char *legacy = ovc_get(C_DROP_OLD);
        if (legacy && *legacy) return true; // named by a pattern: the check finds it
    }
    return bull_due(p) != 0;
}

int tko_start(int c, int flag, bool after_slave)
{
    pop3chan &p = pchan[c];
    job j;
    j.chan = c;
    j.gen = tcp_generation(c);
    j.flag = flag;
    j.after_slave = after_slave;
    j.user = p.user;
    if (running.size() < TKO_MAX) {
        if (!launch(j)) return 0;
        running.push_back(j);
    } else {
        queued.push_back(j);
    }
    p.incmd = I_BURST;
    p.state = S_SLVWAIT;
    p.slavechan = TKO_SLOT;
    tcp_set_state(c, T_INCMD);
    return 1;
}

int tko_user_busy(const char *user)
{
    for (const job &j : running)
        if (j.user == user) return 1;
    for (const job &j : queued)
        if (j.user == user && ours(j)) return 1;
    return 0;
}

bool tko_keep_locks(int c, int flk_fd, const char *x_path)
{
    if (c < 0 || c >= POP_MAXCHAN || pchan[c].state != S_SLVWAIT || pchan[c].slavechan != TKO_SLOT) return false;
    for (job &j : running) {
        if (j.chan != c) continue;
        j.chan = -1;
        j.flk = flk_fd;
        j.x = x_path ? x_path : "";
        return true;
    }
    return false; // a queued takeover has not begun: nothing to protect
}

void tko_pollfds(std::vector<pollfd> &v)
{
    for (const job &j : running)
        if (j.fd >= 0) v.push_back(pollfd{j.fd, POLLIN, 0});
}

void tko_poll()
{
    for (size_t i = 0; i < running.size();) {
        if (!result_in(running[i])) {
            i++;
            continue;
        }
        job j = running[i];
        running.erase(running.begin() + (long)i);
        finish(j);
    }
    while (!queued.empty() && running.size() < TKO_MAX) {
        job j = queued.front();
        if (!ours(j)) {
            queued.pop_front();
            continue;
        }
        if (!launch(j)) break; // tried again at the next pass
        queued.pop_front();
        running.push_back(j);
    }
}

int tko_count() { return (int)(running.size() + queued.size()); }
