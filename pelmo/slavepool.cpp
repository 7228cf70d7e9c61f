// The POP3 server's slave pool (see slavepool.h). Slaves are started with
// slave_process and the configuration file the server runs with, with an
// empty environment. A burst answer is applied only to the session it was
// asked for (channel, connection generation, S_SLVWAIT on that slot). A
// slave that runs past slave_timeout is not killed, since it may be writing
// the store: its client is told to retry and the user stays busy until the
// slave answers; a slave that ends or cannot be written to is stopped and
// replaced at the next job.
// An expiry run hands the users of the index to idle slaves one at a time,
// from the last record down, while no burst waits. The slave bursts the
// user's drop and expires the store under the user's ".x" dot lock; each
// slot marks its user busy (no login) until its own answer comes or the
// slave ends, and a job past slave_timeout is left to finish as a burst is.
#include "slavepool.h"
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>
#include <vector>

#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "server.h"
#include "spawn.h"
#include "store.h"
#include "sysutil.h"
#include "users.h"
#include "vdomain.h"

namespace {

struct slave_chan {
    int chan = -1, gen = 0;
    std::string user; // whose drop the outstanding burst works on
    int pid = 0, pin = -1, pout = -1;
    int status = SLV_INVALID;
    char abuf[SCHAN_ABUF] = "";
    int64_t req_time = 0;
    bool told = false; // the client was told to retry after the time-out
};

struct queued {
    int chan, gen;
    std::string user;
};

// The expiry run: parameters, the next user record, the totals.
struct expire_run {
    int size = 0, age = 0;
    int e_user = -1;
    bool doing = false;
    double msgs = 0, kbytes = 0;
    int users_removed = 0, users_answered = 0;
};

std::vector<slave_chan> schans;
expire_run erun;
int maxschan = 0, nschan = 0, running = 0, slave_timeout = 100;
std::deque<queued> sque;

void answer(int c, const char *fmt, const char *a = "", int n = 0)
{
    char bf[600];
    snprintf(bf, sizeof bf, my_lang_get(fmt), a, n);
    tcp_write_s(c, "%s", bf);
}

// The optional slave log "slavelog.log" in log_path, written while
// log_slaves is "true": one line an event, flushed at once.
FILE *slog = nullptr;

void slavelog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void slavelog(const char *format, ...)
{
    const char *on = ovc_get(C_LOG_SLAVES);
    if (!on || strcasecmp(on, "true") != 0) return;
    if (!slog) {
        const char *dir = ovc_get(M_LOGPATH);
        std::string path = std::string(dir ? dir : "") + "/slavelog.log";
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
        slog = fd >= 0 ? fdopen(fd, "a") : nullptr;
        if (!slog) {
            log_error("failed to initialise '%s' - %s", path.c_str(), strerror(errno));
            if (fd >= 0) close(fd);
            return;
        }
        fchmod(fd, 0640);
        fprintf(slog, "PELMO %s (%s, build date %s) slave channel logging\n", pelmo_version, "BSDI", __DATE__);
    }
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::string line(text);
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    fprintf(slog, "%02d:%02d:%02d %02d [%d]: %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday, nschan, line.c_str());
    fflush(slog);
}

bool waiting(int c, int gen, int slot)
{
    return c >= 0 && c < POP_MAXCHAN && pop::tcp_isopen(c) && tcp_generation(c) == gen && pchan[c].state == S_SLVWAIT &&
           pchan[c].slavechan == slot;
}

char *empty_env[] = {nullptr};

int start_slot(int i)
{
    slave_chan &s = schans[(size_t)i];
    std::string cmd = std::string(ovc_get(C_SLV_PROCESS)) + " " + pelmoini;
    char err[200] = "";
    int in = -1, out = -1;
    int pid = lib_spawn(cmd.c_str(), empty_env, &in, &out, err);
    if (pid <= 0) {
        log_error("schan_spawn: Error creating slave subprocess on schan %d error:%s", i, err);
        return 0;
    }
    s.pid = pid;
    s.pin = in;
    s.pout = out;
    s.status = SLV_IDLE;
    s.abuf[0] = 0;
    s.chan = -1;
    s.user.clear();
    running++;
    if (nschan < i + 1) nschan = i + 1;
    return 1;
}

bool ended(const slave_chan &s)
{
    pollfd p{s.pout, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    int n = 0;
    return ioctl(s.pout, FIONREAD, &n) == 0 && n == 0;
}

// Writes the burst request of the queue's head to slot i; 1 when written.
int send_burst(int i, const queued &q)
{
    slave_chan &s = schans[(size_t)i];
    pop3chan &p = pchan[q.chan];
    char bf[200] = "";
    if (lib_sp_bread(s.pout, bf, sizeof bf) == 1) log_info("Unsolicited output from slave {%s}", bf);
    std::string req = std::string("burst ") + p.drop_dir + " " + p.user + "\n";
    log_debug("slave burst request: %s", req.c_str());
    slavelog("schan_spawn(): slave request '%s'", req.c_str());
    if (lib_sp_write(s.pin, req.c_str()) != (int)req.size()) {
        log_error("schan_spawn: Error writing to pipe for slave process schan=%d", i);
        slavelog("schan_spawn: Error writing to pipe for slave process schan=%d", i);
        schan_kill(i);
        return 0;
    }
    s.status = SLV_BURST;
    s.req_time = lib_timesec();
    s.chan = q.chan;
    s.gen = q.gen;
    s.user = q.user;
    s.told = false;
    s.abuf[0] = 0;
    p.slavechan = i;
    return 1;
}

// The server's own end of a burst: mail that came meanwhile goes to a
// takeover child (which answers), else the indexes the slave wrote are
// loaded; the per-user locks are still held.
void finish_burst(int i, int c)
{
    pop3chan &p = pchan[c];
    p.dropsize = p.maildir_msgs = 0;
    int r = session_take_drop(c, 0);
    if (r == -1) return;
    if (r == 1) {
        answer(c, "+OK burst ok %s has %d msgs", vdm(p.user), p.nmsgs);
        log_debug("slave burst: for %s ok", p.user);
        return;
    }
    p.state = S_AUTH2;
    if (r == -2) answer(c, "-ERR external burst error: %s", "drop locked");
    store_release(&p);
    schan_kill(i);
}

void take_answer(int i)
{
    slave_chan &s = schans[(size_t)i];
    s.status = SLV_IDLE;
    int c = s.chan, gen = s.gen;
    std::string user = s.user, line = s.abuf;
    s.abuf[0] = 0;
    s.chan = -1;
    s.user.clear();
    if (!waiting(c, gen, i)) {
        log_info("schan_poll: tcp chan we were working for has gone");
        return;
    }
    std::string words = line;
    char *w[100];
    int nw = token_split(words.data(), w, " \t\r\n", 99);
    if (nw < 1) {
        log_info("blank line from slave process schan=%d - ignoring", i);
        return;
    }
    pop3chan &p = pchan[c];
    p.state = S_AUTH2;
    p.slavechan = -1;
    tcp_set_state(c, T_NEXTCMD);
    std::string rest = line.substr(0, line.find_first_of("\r\n"));
    size_t sp = rest.find(' ');
    rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
    if (strcmp(w[0], "+OK") != 0) {
        answer(c, "-ERR %s", rest.c_str());
        log_info("Burst error %s, slave said %s", vdm(user.c_str()), rest.c_str());
        inc_bcons(BCON_BURST_ERROR);
    } else if (nw < 2 || user != w[1]) {
        log_error("schan_poll: %s synch lost on schan=%d got user {%s} wanted {%s}", vdm(user.c_str()), i,
                  nw > 1 ? w[1] : "", user.c_str());
        answer(c, "-ERR Synchronisation with external slave lost");
        schan_kill(i);
    } else {
        finish_burst(i, c);
    }
}

void poll_slot(int i, int64_t now)
{
    slave_chan &s = schans[(size_t)i];
    int r = lib_sp_bread(s.pout, s.abuf, SCHAN_ABUF);
    if (r == 1) {
        take_answer(i);
        return;
    }
    bool dead = r < 0 || ended(s);
    bool late = !dead && !s.told && now - s.req_time > slave_timeout;
    if (!dead && !late) return;
    int c = s.chan;
    if (waiting(c, s.gen, i)) {
        pop3chan &p = pchan[c];
        p.state = S_AUTH2;
        p.slavechan = -1;
        tcp_set_state(c, T_NEXTCMD);
        if (dead) {
            log_error("slave_poll: slave for %s on schan %d ended without an answer", p.user, i);
            answer(c, "-ERR external burst error: %s", "slave process ended");
        } else {
            log_error("slave_poll: Timeout error for %s schan %d", p.user, i);
            slavelog("slave_poll(): timeout error for slave channel %d", i);
            answer(c, "-ERR [IN-USE] external burst timed out, try again later");
        }
    }
    if (dead) schan_kill(i);
    else s.told = true; // still working on the store: left to finish
}

bool expire_outstanding()
{
    for (int i = 0; i < nschan; i++)
        if (schans[(size_t)i].status == SLV_EXPIRE) return true;
    return false;
}

// Ends a run whose users are all handed out and answered.
void expire_end()
{
    if (!erun.doing || erun.e_user >= 0 || expire_outstanding()) return;
    erun.doing = false;
    log_info("Expire complete: removed %.0f messages %.0f bytes from %d/%d users", erun.msgs, erun.kbytes,
             erun.users_removed, erun.users_answered);
}

// The next user of the run with a drop path, or false when none is left.
bool expire_next(std::string &name, std::string &drop)
{
    while (erun.e_user >= 0) {
        int i = erun.e_user--;
        const char *n = user_name(i);
        if (!n) {
            log_debug("schan_spawn: no user_name() for userf index %d", i);
            continue;
        }
        if (schan_user_busy(n) || schan_user_expiring(n)) {
            log_debug("schan_spawn: %s busy, not expired this run", n);
            continue;
        }
        const char *d = user_drop(i, ovc_true(C_EXPIRE_NO_AUTHENT));
        if (!d || !*d) {
            log_debug("schan_spawn:no user_drop() for user %s index %d", n, i);
            continue;
        }
        name = n;
        drop = d;
        return true;
    }
    return false;
}

// Writes the expire request for user to slot i; 1 when written.
int send_expire(int i, const std::string &name, const std::string &drop)
{
    slave_chan &s = schans[(size_t)i];
    char bf[SCHAN_ABUF] = "";
    if (lib_sp_bread(s.pout, bf, sizeof bf) == 1) log_info("Unsolicited output from slave {%s}", bf);
    std::string req = "expire " + drop + " " + name + " size " + std::to_string(erun.size) + " age " +
                      std::to_string(erun.age) + "\n";
    log_debug("slave expire request '%s' to channel %d", req.c_str(), i);
    slavelog("schan_spawn(): slave request '%s' to channel %d", req.c_str(), i);
    if (lib_sp_write(s.pin, req.c_str()) != (int)req.size()) {
        log_error("schan_spawn: Error writing to pipe for slave process schan=%d", i);
        slavelog("schan_spawn: Error writing to pipe for slave process schan=%d", i);
        schan_kill(i);
        return 0;
    }
    s.status = SLV_EXPIRE;
    s.req_time = lib_timesec();
    s.chan = -1;
    s.user = name;
    s.told = false;
    s.abuf[0] = 0;
    return 1;
}

// Hands the next user of the run to an idle or new slave; 1 when sent or
// nothing is left, 0 when no slot could take it.
int expire_spawn()
{
    int slot = -1;
    for (int i = 0; i < nschan && slot < 0; i++)
        if (schans[(size_t)i].status == SLV_IDLE) slot = i;
    for (int i = 0; i < maxschan && i < (int)schans.size() && slot < 0; i++) {
        if (schans[(size_t)i].status != SLV_INVALID) continue;
        log_debug("Spawning a slave process for request");
        slavelog("schan_spawn(): spawning a slave process for request");
        if (start_slot(i)) slot = i;
    }
    if (slot < 0 && running == 0) {
        // No slave runs and none can be started: the run ends here
        // instead of trying again on every pass.
        log_error("Expire run abandoned at user %d of %d: no slave process could be started", erun.e_user + 1,
                  nusers);
        erun.e_user = -1;
        expire_end();
        return 1;
    }
    if (slot < 0) return 0;
    std::string name, drop;
    while (expire_next(name, drop))
        if (send_expire(slot, name, drop)) return 1;
        else if (!start_slot(slot)) return 0;
    expire_end();
    return 1;
}

// The answer of an expire job: "+OK USER Expire done MSGS KBYTES".
void take_expire_answer(int i)
{
    slave_chan &s = schans[(size_t)i];
    std::string line = s.abuf;
    s.status = SLV_IDLE;
    s.abuf[0] = 0;
    s.user.clear();
    std::string words = line;
    char *w[100];
    int nw = token_split(words.data(), w, " \t\r\n", 99);
    if (nw < 1) {
        log_info("blank line from slave process schan=%d - ignoring", i);
    } else if (strcmp(w[0], "+OK") != 0) {
        std::string rest = line.substr(0, line.find_first_of("\r\n"));
        size_t sp = rest.find(' ');
        log_info("Expire error, slave said: %s", sp == std::string::npos ? "" : rest.c_str() + sp + 1);
    } else {
        int msgs = nw > 4 ? atoi(w[4]) : 0, kb = nw > 5 ? atoi(w[5]) : 0;
        erun.users_answered++;
        erun.msgs += msgs;
        erun.kbytes += kb;
        if (msgs > 0) erun.users_removed++;
        log_debug("Expire OK: Deleted %d msgs, %d kbytes", msgs, kb);
    }
    expire_end();
}

void poll_expire(int i, int64_t now)
{
    slave_chan &s = schans[(size_t)i];
    int r = lib_sp_bread(s.pout, s.abuf, SCHAN_ABUF);
    if (r == 1) {
        take_expire_answer(i);
        return;
    }
    if (r < 0 || ended(s)) {
        log_error("slave_poll: slave for expiry of %s on schan %d ended without an answer", s.user.c_str(), i);
        schan_kill(i);
        expire_end();
    } else if (!s.told && now - s.req_time > slave_timeout) {
        // Still working on the store: left to finish, the user stays busy.
        log_error("slave_poll: Timeout error for schan %d", i);
        slavelog("slave_poll(): timeout error for slave channel %d, left to finish", i);
        s.told = true;
    }
}

} // namespace

int schan_wants(const pop3chan *p)
{
    if (maxschan <= 0 || schans.empty()) return 0;
    // No slave program to run (the default path of a fresh installation):
    // the server bursts the drop itself, as without slaves.
    std::string prog = ovc_get(C_SLV_PROCESS);
    prog = prog.substr(0, prog.find(' '));
    if (access(prog.c_str(), X_OK) != 0) return 0;
    // Mail to copy: the drop and the working copy an interrupted login left.
    std::string f = drop_file(p), old = std::string(p->drop_dir) + ".old";
    struct stat st;
    long long bytes = 0;
    if (!f.empty() && stat(f.c_str(), &st) == 0) bytes += st.st_size;
    if (p->drop_dir[0] && stat(old.c_str(), &st) == 0) bytes += st.st_size;
    if (bytes == 0) return 0;
    long limit = atol(ovc_get(C_SLV_BSIZE));
    return limit > 0 && bytes >= limit ? 1 : 2;
}

int schan_queue_full() { return sque.size() >= SCHAN_QUEUE; }

int schan_que(int c)
{
    if (sque.size() >= SCHAN_QUEUE) {
        answer(c, "-ERR [IN-USE] too many mailboxes waiting to be opened, try again later");
        return 0;
    }
    pop3chan &p = pchan[c];
    sque.push_back({c, tcp_generation(c), p.user});
    p.incmd = I_BURST;
    p.state = S_SLVWAIT;
    p.slavechan = -1;
    tcp_set_state(c, T_INCMD);
    schan_spawn();
    return 1;
}

int schan_user_busy(const char *user)
{
    for (const slave_chan &s : schans)
        if (s.status == SLV_BURST && s.user == user) return 1;
    for (const queued &q : sque)
        if (q.user == user) return 1;
    return 0;
}

int schan_user_expiring(const char *user)
{
    for (const slave_chan &s : schans)
        if (s.status == SLV_EXPIRE && s.user == user) return 1;
    return 0;
}

int schan_init(int n)
{
    slave_timeout = atoi(ovc_get(C_SLV_TIMEOUT));
    if (slave_timeout <= 0) slave_timeout = 100;
    // Slaves read the configuration when they start: at a reload the idle
    // ones are stopped and started afresh for the next job.
    for (int i = 0; i < nschan; i++)
        if (schans[(size_t)i].status == SLV_IDLE) schan_kill(i);
    int want = atoi(ovc_get(C_SLV_NUM));
    if (want > maxschan) maxschan = want;
    if (want <= 0 || want <= n || want <= (int)schans.size()) return 1;
    schans.resize((size_t)want);
    return 1;
}

int schan_first()
{
    static int done = 0;
    if (done || maxschan <= 0 || schans.empty()) return 1;
    done = 1;
    if (schans[0].status != SLV_INVALID) {
        log_error("schan_first: a[0] status no good");
        return 0;
    }
    log_info("Spawning first slave sub-process %s", ovc_get(C_SLV_PROCESS));
    slavelog("schan_first(): spawning first slave sub-process %s", ovc_get(C_SLV_PROCESS));
    return start_slot(0);
}

int schan_nque()
{
    if (!sque.empty()) return (int)sque.size();
    if (erun.e_user >= 0) return 1;
    expire_end();
    return 0;
}

int schan_expire(int size, int age)
{
    if (erun.e_user >= 0 || erun.doing) {
        log_info("Expire start ignored, still running. Up to %d of %d", erun.e_user + 1, nusers);
        return 0;
    }
    if (maxschan <= 0 || schans.empty()) {
        log_info("Expire start ignored, no slave processes (slave_number is 0)");
        return 0;
    }
    erun = expire_run{};
    erun.size = size;
    erun.age = age;
    log_info("Expire of %d users size>%d age>%d started", nusers, size, age);
    erun.doing = true;
    erun.e_user = nusers - 1;
    expire_end();
    return 1;
}

int schan_spawn()
{
    while (!sque.empty() && !(pop::tcp_isopen(sque.front().chan) && tcp_generation(sque.front().chan) == sque.front().gen &&
                              pchan[sque.front().chan].state == S_SLVWAIT))
        sque.pop_front();
    if (sque.empty()) {
        if (erun.e_user < 0) {
            expire_end();
            return 1;
        }
        return expire_spawn();
    }
    queued q = sque.front();
    for (int i = 0; i < nschan; i++)
        if (schans[(size_t)i].status == SLV_IDLE && send_burst(i, q)) {
            sque.pop_front();
            return 1;
        }
    bool started = false;
    for (int i = 0; i < maxschan && i < (int)schans.size(); i++) {
        if (schans[(size_t)i].status != SLV_INVALID) continue;
        log_debug("Spawning a slave process for request");
        slavelog("schan_spawn(): spawning a slave process for request");
        if (!start_slot(i)) continue;
        started = true;
        if (send_burst(i, q)) {
            sque.pop_front();
            return 1;
        }
    }
    if (!started && running == 0) {
        // No slave runs and none can be started: the session is told so
        // instead of waiting for ever.
        sque.pop_front();
        pop3chan &p = pchan[q.chan];
        p.state = S_AUTH2;
        p.slavechan = -1;
        store_release(&p);
        free_user_lock(q.chan);
        tcp_set_state(q.chan, T_NEXTCMD);
        answer(q.chan, "-ERR external burst error: %s", "no slave process could be started");
        inc_bcons(BCON_BURST_ERROR);
    }
    return 0;
}

void schan_pollfds(std::vector<pollfd> &v)
{
    for (int i = 0; i < nschan; i++) {
        const slave_chan &s = schans[(size_t)i];
        if ((s.status == SLV_BURST || s.status == SLV_EXPIRE) && s.pout >= 0) v.push_back(pollfd{s.pout, POLLIN, 0});
    }
}

void schan_poll()
{
    if (!sque.empty() || erun.e_user >= 0) schan_spawn();
    int64_t now = lib_timesec();
    for (int i = 0; i < nschan; i++)
        if (schans[(size_t)i].status == SLV_BURST) poll_slot(i, now);
        else if (schans[(size_t)i].status == SLV_EXPIRE) poll_expire(i, now);
    spawn_reap();
}

void schan_kill(int slot)
{
    if (slot < 0 || slot >= nschan) return;
    slave_chan &s = schans[(size_t)slot];
    slavelog("schan_kill(): killing channel %d", slot);
    if ((s.status == SLV_IDLE || s.status == SLV_BURST) && s.pin >= 0 && lib_sp_write(s.pin, "exit\n") == 5)
        log_info("schan_kill: Exit sent to slave process");
    for (int *fd : {&s.pin, &s.pout})
        if (*fd >= 0) {
            log_info("closing pipe");
            close(*fd);
            *fd = -1;
        }
    s.abuf[0] = 0;
    s.status = SLV_INVALID;
    s.chan = -1;
    s.user.clear();
    if (s.pid > 0) {
        log_error("killing slave process %d", s.pid);
        spawn_stop(s.pid);
        running--;
    }
    s.pid = 0;
}

void schan_exit_all()
{
    slavelog("schan_exit_all(): all slave channels to be closed");
    // A slave at work is told to exit once its job is done: its pipe ends
    // and it finishes the store before it reads the end of its input.
    for (int i = 0; i < nschan; i++) {
        slave_chan &s = schans[(size_t)i];
        if (s.status == SLV_INVALID) continue;
        if (s.pin >= 0) lib_sp_write(s.pin, "exit\n");
        if (s.pin >= 0) close(s.pin);
        if (s.pout >= 0) close(s.pout);
        if (s.pid > 0) spawn_reap_later(s.pid);
        s = slave_chan{};
    }
    sque.clear();
    erun = expire_run{};
    running = 0;
    spawn_reap();
}

int schan_stats(int *max, int *idle)
{
    *max = maxschan;
    *idle = 0;
    for (int i = 0; i < nschan; i++) *idle += schans[(size_t)i].status == SLV_IDLE;
    return nschan;
}

int get_chan_num() { return running; }
