// Process runner of the SMTP server: starts the message process and the
// relay-check process of a channel as child programs (no shell), and polls
// them without blocking from the background tick, handing each exit code to
// the channel's completion. Serves the session layer.
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mfilter.h"
#include "trelk/core/lib.h"
#include "orvane.h"
#include "spawn.h"

namespace {

enum { PROC_LINEMAX = 255, PROC_MAXWORDS = 20, PROC_MAXARGV = 11 };

struct processlist {
    int pid;
    int chan;
    process_done_fn callback;
    int64_t limit = 0;   // kill time (lib_timesec), 0 none
    bool killed = false; // killed for its time limit
    int status = -1;     // the start's status pipe until the child is reaped
    std::string prog{};  // the program, for the log of a failed start
};

std::vector<processlist> plist; // newest first

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

} // namespace

int process_split(const std::string &line, std::vector<std::string> &words)
{
    size_t i = 0, n = line.size();
    while (i < n && words.size() < PROC_MAXWORDS) {
        while (i < n && line[i] == ' ') i++;
        if (i >= n) break;
        std::string w;
        while (i < n && line[i] != ' ') {
            char q = line[i];
            if (is_quote(q)) {
                size_t e = line.find(q, i + 1);
                if (e == std::string::npos) return 0;
                w.append(line, i, e - i + 1);
                i = e + 1;
            } else {
                w += line[i++];
            }
        }
        if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
        words.push_back(w);
    }
    return 1;
}

namespace {

// The child's side before the exec: the channel's environment.
int proc_setup(void *arg)
{
    schizo = 1;
    for (const datalist *e = (const datalist *)arg; e; e = e->next)
        if (e->string1) setenv(e->string1, e->string2 ? e->string2 : "", 1);
    return 0;
}

bool chan_busy(int c)
{
    for (const processlist &p : plist)
        if (p.chan == c) return true;
    return false;
}

// Reports a start failure to the completion at once.
int proc_fail(int c, process_done_fn done)
{
    if (done) done(c, 0);
    return 0;
}

} // namespace

void process_init() { plist.clear(); }

int process_start(int c, int, const char *cmdline, process_done_fn done, const datalist *env)
{
    if (chan_busy(c)) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** Got a process request for busy channel", c);
        return proc_fail(c, done);
    }
    std::string line = cmdline ? cmdline : "";
    std::vector<std::string> words;
    if (line.size() > PROC_LINEMAX) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** Process command too long %.255s", c, line.c_str());
        return proc_fail(c, done);
    }
    if (!process_split(line, words)) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: Unbalanced quotes in process command %s", c, line.c_str());
        return proc_fail(c, done);
    }
    std::string shown;
    for (const std::string &w : words) shown += w + " ";
    if (words.empty() || words[0].empty()) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** Could not create child process %s (%s)", c,
             shown.c_str(), "empty command");
        return proc_fail(c, done);
    }
    std::vector<const char *> argv;
    for (size_t i = 0; i < words.size() && i < PROC_MAXARGV; i++) argv.push_back(words[i].c_str());
    argv.push_back(nullptr);
    spawn_req req;
    req.argv = argv.data();
    req.setup = proc_setup;
    req.arg = const_cast<datalist *>(env);
    int err = 0, status = -1;
    int pid = spawn_begin(req, &status, &err);
    if (pid < 0) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** Could not create child process %s (%s)", c,
             words[0].c_str(), strerror(err));
        return proc_fail(c, done);
    }
    processlist p{pid, c, done};
    p.status = status;
    p.prog = words[0];
    plist.insert(plist.begin(), p);
    XMSG(1, MFILTER_MODNUM, " in=%02d: Successfully spawned process pid %d, command %s", c, pid, shown.c_str());
    return 1;
}

int process_isalive(int, int pid, int *status)
{
    int code = 0;
    if (spawn_poll(pid, &code) == 0) return 1;
    // Only a normal exit gives an exit code; a signal or a lost child gives 0.
    *status = code > 0 ? code : 0;
    return 0;
}

namespace {

// Kills the children whose time limit has passed.
void proc_expire()
{
    int64_t now = lib_timesec();
    for (processlist &p : plist) {
        if (p.killed || p.limit <= 0 || now <= p.limit) continue;
        XMSG(4, MFILTER_MODNUM, " in=%02d: Process pid %d ran out of time, killing it", p.chan, p.pid);
        kill(p.pid, SIGKILL);
        p.killed = true;
    }
}

// True when the child of p has ended, with what its completion gets in
// *code: the exit code (0 for a signal or a lost child), or PROCESS_NOSTART
// when it could not start.
bool proc_ended(processlist &p, int *code)
{
    int err = 0;
    int r = spawn_reaped(p.pid, &p.status, code, &err);
    if (r == 0) return false;
    if (err) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** Could not create child process %s (%s)", p.chan,
             p.prog.c_str(), strerror(err));
        *code = PROCESS_NOSTART;
    } else if (*code < 0) {
        *code = 0;
    }
    return true;
}

} // namespace

int process_limit(int c, int64_t when)
{
    for (processlist &p : plist)
        if (p.chan == c) {
            p.limit = when;
            return 1;
        }
    return 0;
}

void process_checkall()
{
    spawn_reap();
    proc_expire();
    // Only the children of this pass: one a completion starts is polled on
    // the next pass, however fast it ends.
    std::vector<int> pass;
    for (const processlist &p : plist) pass.push_back(p.pid);
    auto of_pass = [&](int pid) { return std::find(pass.begin(), pass.end(), pid) != pass.end(); };
    for (;;) {
        size_t i = 0;
        int code = 0;
        while (i < plist.size() && (!of_pass(plist[i].pid) || !proc_ended(plist[i], &code))) i++;
        if (i == plist.size()) return;
        processlist done = plist[i];
        if (done.killed) code = PROCESS_TIMEDOUT;
        // Forget the record first, so a completion may start a new child for the channel.
        process_scrub(done.chan);
        if (done.callback) done.callback(done.chan, code);
    }
}

void process_scrub(int c)
{
    for (size_t i = 0; i < plist.size();) {
        if (plist[i].chan != c) {
            i++;
            continue;
        }
        // A child still running for a channel that is reset is of no use
        // any more: it is killed and reaped on a later tick.
        int code;
        if (process_isalive(c, plist[i].pid, &code)) {
            kill(plist[i].pid, SIGKILL);
            spawn_reap_later(plist[i].pid);
        }
        if (plist[i].status >= 0) close(plist[i].status);
        plist.erase(plist.begin() + i);
    }
    spawn_reap();
}
