// Watchdog restarts without waiting: a dead service's restart (or one a
// manager asked for) is a state of its entry that the watch loop advances
// on each turn, so that the manager port is served and the other services
// are watched meanwhile. Its steps, in the order the restart always had:
// the probe of the service's port (in a child, as a probe may wait on its
// peer), the start script (spawn_begin, reaped without waiting, counted a
// failed start after 30 s), the pid file read two seconds after the script
// ended, then the outcome (alert, give-up). Also the reaping of the
// watchdog's other children (alert mails, start scripts that outlived
// their bound).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "watchdog/sentrel.h"
#include "spawn_start.h"

namespace {

enum { STEP_NONE, STEP_PROBE, STEP_START, STEP_SETTLE, STEP_FAILED };
enum { SPAWN_WAIT_MS = 30000, RESTART_WAIT_MS = 2000, PROBE_LIMIT_MS = 60000, POLL_MS = 20, IDLE_MS = 1000 };

std::vector<int> loose; // children reaped when they end

void close_job(mlist *m)
{
    if (m->jobfd >= 0) close(m->jobfd);
    m->jobfd = -1;
    m->job = -1;
}

// The restart's outcome with the pid file's reading r (-1: failed).
void finish(mlist *m, int r)
{
    close_job(m);
    m->step = STEP_NONE;
    if (m->by_manager) {
        m->mespawn = r;
    } else if (r == -1) {
        log("*** Error *** could not resurrect %s", m->dfile.c_str());
        minion_alert(m, 1);
        unlink(m->pidf.c_str());
        m->mespawn = -1;
        m->cdie = 0;
        m->ignore = 1;
    } else {
        m->mespawn = r;
        if (m->first != 9999) minion_alert(m, 0);
    }
    ovsvr_started(m, r);
}

// A step that failed at once: finished on the loop's next turn.
void fail_soon(mlist *m)
{
    close_job(m);
    m->step = STEP_FAILED;
    m->due = (long)spawn_msecs();
}

void start_script(mlist *m)
{
    int status = -1;
    int pid = shell_start(m->dfile.c_str(), &status);
    if (pid < 0) {
        perror("popen");
        fail_soon(m);
        return;
    }
    m->job = pid;
    m->jobfd = status;
    m->due = (long)spawn_msecs() + SPAWN_WAIT_MS;
    m->step = STEP_START;
}

// The probe child: testport's outcome as "kind answer" on fd.
[[noreturn]] void probe_child(int port, int fd)
{
    std::string answer;
    probe_kind k = testport(port, "", answer);
    std::string out = std::to_string((int)k) + " " + answer;
    for (size_t off = 0; off < out.size();) {
        ssize_t n = write(fd, out.data() + off, out.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += (size_t)n;
    }
    _exit(0);
}

void start_probe(mlist *m, int port)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        fail_soon(m);
        return;
    }
    spawn_fds fds;
    fds.keep = &p[1];
    fds.nkeep = 1;
    int err = 0;
    int pid = spawn_fork(fds, &err);
    if (pid == 0) probe_child(port, p[1]);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        fail_soon(m);
        return;
    }
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    m->job = pid;
    m->jobfd = p[0];
    m->got.clear();
    m->due = (long)spawn_msecs() + PROBE_LIMIT_MS;
    m->step = STEP_PROBE;
}

// Reads what the probe child sent; true at its end of file.
bool probe_read(mlist *m)
{
    char bf[512];
    for (;;) {
        ssize_t n = read(m->jobfd, bf, sizeof bf);
        if (n > 0) {
            if (m->got.size() < 4096) m->got.append(bf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

void advance_probe(mlist *m, long now)
{
    if (!probe_read(m)) {
        if (now < m->due) return;
        kill(m->job, SIGKILL);
        reap_later(m->job);
        finish(m, -1);
        return;
    }
    reap_later(m->job);
    close_job(m);
    size_t sp = m->got.find(' ');
    if (sp == std::string::npos || sp == 0) { // the child died before its answer
        finish(m, -1);
        return;
    }
    probe_kind k = (probe_kind)atoi(m->got.c_str());
    if (probe_verdict(m, service_port(m->pidf), k, m->got.substr(sp + 1)) < 0) {
        finish(m, -1);
        return;
    }
    start_script(m);
}

void advance_start(mlist *m, long now)
{
    int code = -1, err = 0;
    int r = spawn_reaped(m->job, &m->jobfd, &code, &err); // a shell that could not start: code -1
    if (r == 0) {
        if (now < m->due) return;
        log("*** Error *** %s still running after %d seconds: counted as a failed start", m->dfile.c_str(),
            SPAWN_WAIT_MS / 1000);
        reap_later(m->job);
        finish(m, -1);
        return;
    }
    m->job = -1;
    if (r < 0 || code != 0) { // killed, stopped, or a failed start script
        finish(m, -1);
        return;
    }
    log("** Created process %s:%d", m->dfile.c_str(), -2);
    m->step = STEP_SETTLE;
    m->due = now + RESTART_WAIT_MS;
}

// One restart's step; the milliseconds until it needs the loop again.
long advance(mlist *m, long now)
{
    switch (m->step) {
    case STEP_PROBE: advance_probe(m, now); break;
    case STEP_START: advance_start(m, now); break;
    case STEP_SETTLE:
        if (now >= m->due) finish(m, minion_getpid(m->pidf.c_str()));
        break;
    case STEP_FAILED: finish(m, -1); break;
    default: break;
    }
    if (m->step == STEP_PROBE || m->step == STEP_START) return POLL_MS;
    if (m->step == STEP_SETTLE) return std::max(0L, m->due - now);
    return IDLE_MS;
}

} // namespace

int probe_verdict(const mlist *m, int port, probe_kind k, const std::string &answer)
{
    if (k == PROBE_NOREPLY) {
        log("*** Didn't restart %s: Something is still listening on port %d", m->dfile.c_str(), port);
        return -1;
    }
    if (k != PROBE_NOSOCKET) {
        log("*** Didn't restart %s: Got unexpected response on port %d:%s", m->dfile.c_str(), port,
            answer.c_str());
        return -1;
    }
    return 0;
}

void restart_begin(mlist *m, int first, bool by_manager)
{
    m->first = first;
    m->by_manager = by_manager;
    int port = service_port(m->pidf);
    if (port) start_probe(m, port);
    else start_script(m);
}

void reap_later(int pid)
{
    if (pid > 0) loose.push_back(pid);
}

long restart_advance()
{
    for (size_t i = 0; i < loose.size();) {
        int code = -1;
        if (spawn_poll(loose[i], &code) != 0) loose.erase(loose.begin() + (long)i);
        else i++;
    }
    long next = IDLE_MS;
    for (mlist *m = minion1; m; m = m->next) {
        if (!m->step) continue;
        next = std::min(next, advance(m, (long)spawn_msecs()));
    }
    return next;
}
