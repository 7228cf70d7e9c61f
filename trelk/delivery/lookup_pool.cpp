// External lookup pool of the SMTP server: runs the outside authentication
// programs as children (one ask line out, one answer line back), queues the
// asks of the user lookup, SMTP authentication, VRFY and the manager, sends
// them to idle processes, matches answers to asks (late answers of timed-out
// asks are recognised and dropped), restarts dead processes, recycles old
// ones, and keeps a cache of answers. Everything runs inside the poll loop
// and never blocks it.
#include "lookup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "domains.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "md5.h"
#include "orvane.h"
#include "robot.h"
#include "stats.h"
#include "tcp.h"

int64_t totauth = 0, totauthc = 0, totauthf = 0;

namespace {

enum { NEXT_STEPS = 30, KILL_TIMEOUTS = 6, PF_NEXT = 18, PF_CACHECB = 23, PF_READCB = 24, CYCLE_DEFAULT = 1000 };

// One queued ask.
struct lookup_que {
    std::string que_name; // ask text
    int que_n;            // channel the answer is for
    lookup_fn que_fn;     // callback
    std::string que_dom;  // domain of the ask
    int64_t que_t1;       // time queued
    unsigned gen;         // session of the channel that asked
};

// One pool slot.
struct spawn_slot {
    int spawn_pid = 0;
    int spawn_read = -1, spawn_writeh = -1;
    bool busy = false;     // an ask was sent (spawn_ask valid)
    std::string spawn_ask; // the ask line sent
    int spawn_n = 0;
    lookup_fn spawn_fn = nullptr;
    std::string spawn_dom;
    int64_t spawn_t1 = 0, spawn_time = 0;
    unsigned gen = 0;
    int spawn_timeouts = 0, spawn_lookups = 0;
    std::vector<std::string> spawn_stale; // user words of asks that may still be answered
    int spawn_murder = 0;
    int spawn_tkills = 0, spawn_tdead = 0, spawn_resur = 0, spawn_stilld = 0;
    std::string partial; // answer bytes read so far
};

int method = LOOKUP_PASSWD;
int authcycle = 0;
int nspawn = 0;
std::string spawncmd;
spawn_slot spawn[LOOKUP_SLOTS];
std::vector<lookup_que> que;
std::vector<lookup_que> refused; // asks refused by a full queue, answered next pass
std::map<int, unsigned> sessions; // session number per channel (bumped by lookup_flush)
int allfail_seen = 0;             // the last poll found every process failed
int allfail_armed = 1;            // the warning may be given again
int64_t lastidle = 0;

// Answer cache (a ring of N entries).
std::vector<std::string> cache_ask, cache_ans;
std::vector<int64_t> cache_time;
int ncache = 0, upto = 0;
unsigned char cachekey[16];
bool cachekey_set = false;

unsigned session_of(int c) { return sessions[c]; }

// The word after the first blank up to the next blank or line end.
std::string second_word(const std::string &s)
{
    size_t b = s.find(' ');
    if (b == std::string::npos) return "";
    size_t e = s.find_first_of(" \r\n", b + 1);
    return s.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
}

// 1 when an answer word belongs to an ask: it equals the ask's user exactly.
bool belongs(const std::string &askuser, const std::string &word) { return !word.empty() && askuser == word; }

bool is_lookup(const std::string &ask) { return ask.compare(0, 6, "lookup") == 0; }

// A process whose pipes are both open.
bool slot_running(const spawn_slot &s) { return s.spawn_pid > 0 && s.spawn_read >= 0 && s.spawn_writeh >= 0; }

// Forgets the ask of a slot.
void slot_free(spawn_slot &s)
{
    s.busy = false;
    s.spawn_ask.clear();
    s.spawn_dom.clear();
    s.spawn_fn = nullptr;
    s.spawn_time = s.spawn_t1 = 0;
    s.partial.clear();
}

// Closes both pipes of a slot.
void slot_close(spawn_slot &s)
{
    robot_closehandlesx(s.spawn_writeh, s.spawn_read);
    s.spawn_writeh = s.spawn_read = -1;
}

// Sets chandoms for the channel of an answer.
void set_chandom(int c, const std::string &dom)
{
    if (c >= 0 && c < CHAN_MAX) chandoms[c] = dom;
}

// Calls a callback when the asking session is still the channel's session.
void answer(int c, lookup_fn fn, unsigned gen, const std::string &dom, const char *line, const std::string &ask)
{
    if (!fn) return;
    if (gen != session_of(c)) {
        XMSG(1, LOOKUP_MODNUM, " in=%02d: Dropping answer for an ended session (%s)", c, lookup_showask(ask.c_str()).c_str());
        return;
    }
    set_chandom(c, dom);
    fn(c, line);
}

// Hands a slot's pending ask a made-up answer and frees the slot.
void slot_fail(spawn_slot &s, const char *line)
{
    int c = s.spawn_n;
    lookup_fn fn = s.spawn_fn;
    unsigned gen = s.gen;
    std::string dom = s.spawn_dom, ask = s.spawn_ask;
    slot_free(s);
    smtp::pf_start(PF_READCB);
    answer(c, fn, gen, dom, line, ask);
    smtp::pf_end(PF_READCB);
}

// Starts the process of a slot; 1 on success.
int slot_start(int i)
{
    spawn_slot &s = spawn[i];
    int w = -1, r = -1;
    int pid = robot_spawn(spawncmd.c_str(), &w, &r, 0, "", 0, 0, "", "", "", "", "", 1);
    slot_free(s);
    s.spawn_lookups = 0;
    s.spawn_timeouts = 0;
    s.spawn_murder = 0;
    s.spawn_stale.clear();
    if (pid <= 0) {
        s.spawn_pid = 0;
        return 0;
    }
    // The server never waits on a pool pipe.
    fcntl(r, F_SETFL, fcntl(r, F_GETFL) | O_NONBLOCK);
    fcntl(w, F_SETFL, fcntl(w, F_GETFL) | O_NONBLOCK);
    s.spawn_pid = pid;
    s.spawn_read = r;
    s.spawn_writeh = w;
    return 1;
}

// Restarts the process of a slot that has none.
void create_spawn(int i)
{
    XMSG(2, LOOKUP_MODNUM, "*** Attempting to resurrect authent process");
    if (slot_start(i)) {
        spawn[i].spawn_resur++;
        XMSG(2, LOOKUP_MODNUM, "Sucessfully respawned (%s) pid=%d", spawncmd.c_str(), spawn[i].spawn_pid);
    } else {
        spawn[i].spawn_stilld++;
        XMSG(4, LOOKUP_MODNUM, "*** Warning *** Spawn failed (%s)", spawncmd.c_str());
    }
}

// Ends the process of a slot (pipes closed, killed, reaped).
void slot_end(spawn_slot &s)
{
    slot_close(s);
    if (s.spawn_pid > 0) robot_kill(s.spawn_pid);
    s.spawn_pid = 0;
}

// Key of the cache for an ask line: a "check" ask keeps its user but holds
// a keyed digest of the rest, so no password is kept in the clear.
std::string cache_key(const char *askline)
{
    std::string a = askline ? askline : "";
    if (a.compare(0, 6, "check ") != 0) return a;
    if (!cachekey_set) {
        int fd = open("/dev/urandom", O_RDONLY);
        ssize_t n = fd >= 0 ? read(fd, cachekey, sizeof cachekey) : -1;
        if (fd >= 0) close(fd);
        if (n != (ssize_t)sizeof cachekey)
            for (size_t k = 0; k < sizeof cachekey; k++) cachekey[k] = (unsigned char)(rand() ^ getpid() ^ (k * 77));
        cachekey_set = true;
    }
    std::string user = second_word(a);
    size_t rest = 6 + user.size();
    std::string tail = rest < a.size() ? a.substr(rest) : "";
    unsigned char dg[16];
    char hex[33];
    md5_keyed(tail.data(), tail.size(), cachekey, sizeof cachekey, dg);
    md5_print(dg, hex);
    return "check " + user + " #" + hex + "\n";
}

// Cache size for storing (store 1) or reading.
int cache_size(int store)
{
    if (ovc_true(M_AUTHNOCACHE)) return 0;
    const char *v = ovc_get(M_AUTHCACHE);
    int n = *v ? atoi(v) : (store ? LOOKUP_CACHEMAX : 1);
    if (!store) return n;
    if (n == 0) return 0;
    if (n < 25) n = 25;
    if (n > LOOKUP_CACHEMAX) n = LOOKUP_CACHEMAX;
    return n;
}

// Answers the asks that a full queue refused.
void answer_refused()
{
    std::vector<lookup_que> todo;
    todo.swap(refused);
    for (const lookup_que &q : todo) answer(q.que_n, q.que_fn, q.gen, q.que_dom, LOOKUP_ANS_FULL, q.que_name);
}

// Queues an ask; 1 queued, 0 refused.
int que_add(const char *ask, lookup_fn fn, int c, const char *domain)
{
    lookup_que q;
    q.que_name = std::string(ask ? ask : "").substr(0, LOOKUP_ASKMAX);
    q.que_n = c;
    q.que_fn = fn;
    q.que_dom = domain && *domain ? domain : lib_domainname();
    q.que_t1 = lib_timesec();
    q.gen = session_of(c);
    if ((int)que.size() >= LOOKUP_QUEMAX) {
        XMSG(4, LOOKUP_MODNUM, " in=%02d: Lookup queue full, refusing %s", c, lookup_showask(q.que_name.c_str()).c_str());
        refused.push_back(q);
        return 0;
    }
    que.push_back(q);
    allfail_armed = 1;
    return 1;
}

// The first slot that has a process, is idle and has not passed its cycle.
int free_slot()
{
    for (int i = 0; i < nspawn; i++) {
        const spawn_slot &s = spawn[i];
        if (!slot_running(s) || s.busy || s.spawn_murder) continue;
        if (authcycle == 0 || s.spawn_lookups <= authcycle) return i;
    }
    return -1;
}

// One dispatch step; 1 when an ask was taken from the queue.
int lookup_next_real()
{
    if (que.empty()) return 0;
    lookup_que q = que.front();
    totauth++;
    std::string line = q.que_name + "\n";
    char ans[LOOKUP_ANSMAX + 1];
    if ((is_lookup(line) || line.compare(0, 6, "check ") == 0) && lookup_cacheget(line.c_str(), ans, sizeof ans)) {
        totauthc++;
        que.erase(que.begin());
        XMSG(1, LOOKUP_MODNUM, " in=%02d: Cache lookup succeded ans=%s", q.que_n, ans);
        stats_add(6, is_lookup(line) ? 1 : 3, 0);
        smtp::pf_start(PF_CACHECB);
        answer(q.que_n, q.que_fn, q.gen, q.que_dom, ans, q.que_name);
        smtp::pf_end(PF_CACHECB);
        return 1;
    }
    for (int i = 0; i < nspawn; i++)
        if (spawn[i].spawn_pid == 0) create_spawn(i);
    int i = free_slot();
    if (i < 0) {
        totauth--; // counted again when it is really taken
        XMSG(1, LOOKUP_MODNUM, " in=%02d: Spare spawn needed, but not found... trying later", q.que_n);
        return 0;
    }
    spawn_slot &s = spawn[i];
    que.erase(que.begin());
    ssize_t w;
    do w = write(s.spawn_writeh, line.data(), line.size());
    while (w < 0 && errno == EINTR);
    s.busy = true;
    s.spawn_n = q.que_n;
    s.spawn_fn = q.que_fn;
    s.spawn_dom = q.que_dom;
    s.spawn_t1 = q.que_t1;
    s.gen = q.gen;
    s.spawn_ask = line;
    s.spawn_time = lib_timesec();
    // The time-out count is not reset here: it counts time-outs in a row,
    // and only an answer read from the process ends the row.
    s.partial.clear();
    if (!s.spawn_stale.empty()) s.spawn_stale.push_back(second_word(line));
    XMSG(1, LOOKUP_MODNUM, " in=%02d:Doing Queued lookup function spawn=%d\n", q.que_n, i);
    std::string shown = lookup_showask(line.c_str());
    XMSG(1, LOOKUP_MODNUM, " in=%02d: Spawn write [%d] h=%d (%s)", q.que_n, i, s.spawn_writeh, shown.c_str());
    if (w != (ssize_t)line.size()) {
        // The process does not take its ask: it counts as dead.
        XMSG(4, LOOKUP_MODNUM, " in=%02d: Authent died on request (%s)\n", q.que_n, shown.c_str());
        s.spawn_tdead++;
        totauthf++;
        slot_end(s);
        slot_fail(s, LOOKUP_ANS_DIED);
    }
    return 1;
}

// Delivers an answer line of slot i to its ask and frees the slot.
void deliver(int i, const char *line)
{
    spawn_slot &s = spawn[i];
    stats_add(6, is_lookup(s.spawn_ask) ? 0 : 2, 0);
    int c = s.spawn_n;
    lookup_fn fn = s.spawn_fn;
    unsigned gen = s.gen;
    std::string dom = s.spawn_dom, ask = s.spawn_ask;
    std::string ln = line;
    slot_free(s);
    if (fn) {
        s.spawn_lookups++;
        XMSG(1, LOOKUP_MODNUM, " in=%02d: Got data from spawn (%s) (%d), calling callback function", c,
             lookup_showask(ask.c_str()).c_str(), i);
        smtp::pf_start(PF_READCB);
        answer(c, fn, gen, dom, ln.c_str(), ask);
        smtp::pf_end(PF_READCB);
    } else {
        XMSG(1, LOOKUP_MODNUM, " in=%02d: Got data from spawn (%s) but no FN defined", c,
             lookup_showask(ask.c_str()).c_str());
    }
    lookup_next();
}

// Reads what slot i has sent; 1 when a whole line was handled.
int lookup_read(int i)
{
    spawn_slot &s = spawn[i];
    char bf[LOOKUP_ANSMAX + 1];
    int room = LOOKUP_ANSMAX - (int)s.partial.size();
    int n = robot_readln(s.spawn_read, bf, room + 1);
    s.partial.append(bf, n);
    char last = s.partial.empty() ? 0 : s.partial.back();
    if (last != '\n' && last != '\r' && (int)s.partial.size() < LOOKUP_ANSMAX) return 0; // line not complete yet
    std::string line;
    line.swap(s.partial);
    int c = s.spawn_n;
    std::string shown = lookup_showask(s.spawn_ask.c_str());
    int64_t now = lib_timesec();
    XMSG(1, LOOKUP_MODNUM, " in=%02d: Spawn read [%d]:after %ds (%ds since request), query (%s) gives (%s)", c, i,
         (int)(now - s.spawn_time), (int)(now - s.spawn_t1), shown.c_str(), line.c_str());
    s.spawn_timeouts = 0;
    if (line[0] != '+' && line[0] != '-') {
        XMSG(1, LOOKUP_MODNUM, " in=%02d: Ignoring bad line from authent process (%s)", c, line.c_str());
        return 1;
    }
    if (line.compare(0, 3, "+DA") == 0) {
        if (is_lookup(s.spawn_ask)) {
            XMSG(1, LOOKUP_MODNUM, " in=%02d: Ignoring +DATA on user lookup\n", c);
        } else {
            smtp::pf_start(PF_READCB);
            answer(c, s.spawn_fn, s.gen, s.spawn_dom, line.c_str(), s.spawn_ask);
            smtp::pf_end(PF_READCB);
        }
        return 1;
    }
    if (line[0] == '-') {
        totauthf++;
        deliver(i, line.c_str());
        return 1;
    }
    std::string word = second_word(line);
    std::string askuser = second_word(s.spawn_ask);
    size_t b1 = line.find(' ');
    size_t b2 = b1 == std::string::npos ? b1 : line.find(' ', b1 + 1);
    bool third = b2 != std::string::npos && line.find_first_not_of(" \r\n", b2) != std::string::npos;
    if (word.empty() || !third) {
        deliver(i, LOOKUP_ANS_CONFUSED);
        return 1;
    }
    if (!belongs(askuser, word)) {
        if (!s.spawn_stale.empty() && belongs(s.spawn_stale.front(), word)) {
            s.spawn_stale.erase(s.spawn_stale.begin());
            XMSG(1, LOOKUP_MODNUM,
                 " in=%02d: Spawn lag [%d] Ignoring out of sync reply, appears to be a lagged reply for (%s)", c, i,
                 word.c_str());
        } else {
            s.spawn_stale.clear();
            XMSG(2, LOOKUP_MODNUM,
                 " in=%02d: Spawn sync [%d] Out of sync reply from external auth (%s) isn't (%s). Waiting for next reply.",
                 c, i, word.c_str(), askuser.c_str());
        }
        if (ovc_true(M_KILLASYNC)) s.spawn_murder = 1;
        return 1;
    }
    bool cache = true;
    if (s.spawn_stale.size() > 1) {
        if (belongs(s.spawn_stale.front(), word)) {
            s.spawn_stale.erase(s.spawn_stale.begin());
            XMSG(1, LOOKUP_MODNUM, " in=%02d: Ignoring lagged reply for (%s), there appear to be more replies pending",
                 c, word.c_str());
            return 1;
        }
        s.spawn_stale.clear();
        XMSG(1, LOOKUP_MODNUM, " in=%02d: Current reply matches current ask, but it isn't the top stale entry", c);
        cache = false;
    } else if (!s.spawn_stale.empty()) {
        s.spawn_stale.clear();
        XMSG(1, LOOKUP_MODNUM, " in=%02d: Clearing stale cache. Current entry matches current reply", c);
    }
    if (cache && (is_lookup(s.spawn_ask) || s.spawn_ask.compare(0, 6, "check ") == 0))
        lookup_cacheadd(s.spawn_ask.c_str(), line.c_str());
    deliver(i, line.c_str());
    return 1;
}

// The time-out of an ask in seconds.
int ask_timeout()
{
    const char *v = ovc_get(C_AUTH_TIMEOUT);
    return *v ? atoi(v) : 20;
}

// 1 when the read pipe is at its end (the process closed its output).
bool pipe_ended(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) && robot_isready(fd) == 0;
}

} // namespace

int lookup_xinit(std::string &fatal)
{
    for (spawn_slot &s : spawn) {
        slot_close(s);
        s = spawn_slot{};
    }
    nspawn = 0;
    method = LOOKUP_PASSWD;
    que.clear();
    refused.clear();
    std::string m = ovc_get(M_LOOKUP);
    if (strcasecmp(m.c_str(), "quindle") == 0) method = LOOKUP_BUILTIN;
    else if (strcasecmp(m.c_str(), "unix_user") == 0) method = LOOKUP_PASSWD;
    else if (strcasecmp(m.c_str(), "nt_user") == 0) {
        fatal = "*** FATAL *** nt_user lookups only work on NT platforms\n";
        return 0;
    } else if (strcasecmp(m.c_str(), "external") == 0) method = LOOKUP_EXTERNAL;
    else {
        fatal = "*** FATAL *** Unknown user lookup method\n";
        return 0;
    }
    if (method != LOOKUP_EXTERNAL) return 1;
    spawncmd = ovc_get(M_CMD_USR_TRELK);
    if (spawncmd.empty()) spawncmd = ovc_get(M_CMD_USR);
    if (spawncmd.empty()) {
        fatal = "*** FATAL *** External user_method required, but authent_process has no parameter\n";
        return 0;
    }
    const char *nv = ovc_get(M_NSPAWN);
    nspawn = *nv ? atoi(nv) : 2;
    if (nspawn > LOOKUP_NSPAWNMAX) nspawn = LOOKUP_NSPAWNMAX;
    if (nspawn < 0) nspawn = 0;
    int started = 0;
    for (int i = 0; i < nspawn; i++) {
        if (slot_start(i)) {
            started++;
            XMSG(2, LOOKUP_MODNUM, "** spawning %s number %d (pid=%d)", spawncmd.c_str(), i, spawn[i].spawn_pid);
        } else {
            XMSG(4, LOOKUP_MODNUM, "*** Warning *** Spawn (%s) failed (%s)", spawncmd.c_str(), strerror(errno));
        }
    }
    if (started == 0) {
        char bf[512];
        snprintf(bf, sizeof bf, "*** FATAL *** Could not spawn ANY %s processes\n", spawncmd.c_str());
        fatal = bf;
        return 0;
    }
    return 1;
}

int lookup_init()
{
    const char *cy = ovc_get(M_CYCLEAUTH);
    authcycle = atoi(cy);
    if (authcycle == 0 && ovc_true(M_CYCLEAUTH)) authcycle = CYCLE_DEFAULT;
    if (authcycle < 0) authcycle = 0;
    std::string fatal;
    if (!lookup_xinit(fatal)) {
        printf("%s", fatal.c_str());
        XMSG(4, LOOKUP_MODNUM, "%s", fatal.c_str());
        fflush(stdout);
        return 0;
    }
    XMSG(2, LOOKUP_MODNUM, "** nspawn is %d", nspawn);
    return 1;
}

// VRFY answer of the pool: resumes the channel, then the mail library's reply.
static void vrfy_answer(int c, const char *answer)
{
    tcp_unpause(c);
    user_find_ret(c, answer);
}

static int pool_que(const char *ask, void (*fn)(int, const char *), int c, const char *domain);

int lookup_vrfy(int c, const char *request, const char *domain)
{
    tcp_pause(c, __FILE__, __LINE__);
    if (pool_que(request, vrfy_answer, c, domain)) return 1;
    tcp_unpause(c);
    return 0;
}

// The pool's lookup_method and user_lookup_que (see lookup.h).
static int pool_method() { return method; }

static int pool_que(const char *ask, void (*fn)(int, const char *), int c, const char *domain)
{
    if (!que_add(ask, fn, c, domain)) return 0;
    const lookup_que &q = que.back();
    XMSG(1, LOOKUP_MODNUM, " in=%02d: Queued lookup %s for domain %s", c, lookup_showask(q.que_name.c_str()).c_str(),
         q.que_dom.c_str());
    return 1;
}

const lookup_ops lookup_pool_ops = {pool_method, pool_que};

int user_data_que(const char *text, void (*fn)(int, const char *), int c)
{
    if (c >= 0) tcp_pause(c, __FILE__, __LINE__);
    if (!que_add(text, fn, c, nullptr)) {
        if (c >= 0) tcp_unpause(c);
        return 0;
    }
    XMSG(1, LOOKUP_MODNUM, " in=%02d: Queued database action %s\n", c, lookup_showask(que.back().que_name.c_str()).c_str());
    return 1;
}

void user_data_ret(int c, const char *line)
{
    std::string l = line ? line : "";
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (c != LOOKUP_MGRCHAN) XMSG(-c, LOOKUP_MODNUM, "%s", l.c_str());
    if (l.compare(0, 3, "+DA") != 0 && c >= 0) tcp_unpause(c);
}

void lookup_flush(int c)
{
    for (size_t i = 0; i < que.size();)
        if (que[i].que_n == c) que.erase(que.begin() + i);
        else i++;
    for (size_t i = 0; i < refused.size();)
        if (refused[i].que_n == c) refused.erase(refused.begin() + i);
        else i++;
    // Asks already sent stay with their process; their answers are dropped.
    sessions[c]++;
}

int lookup_quecount() { return (int)que.size(); }

void lookup_next()
{
    for (int k = 0; k < NEXT_STEPS; k++) {
        smtp::pf_start(PF_NEXT);
        int r = lookup_next_real();
        smtp::pf_end(PF_NEXT);
        if (!r || que.empty()) break;
    }
}

int lookup_idle()
{
    int got = 0;
    robot_reap();
    answer_refused();
    int timeout = ask_timeout();
    lookup_next();
    int failed = 0, used = 0;
    int64_t now = lib_timesec();
    for (int i = 0; i < nspawn; i++) {
        spawn_slot &s = spawn[i];
        used++;
        if (authcycle > 0 && s.spawn_pid > 0 && s.spawn_lookups >= authcycle) {
            if (s.busy) {
                XMSG(1, LOOKUP_MODNUM, "*** Authent process %d is due for a cycle, but is still busy, pid=%d", i,
                     s.spawn_pid);
            } else if (!s.spawn_murder) {
                XMSG(2, LOOKUP_MODNUM, "*** Cycling authent process %d, pid=%d", i, s.spawn_pid);
                s.spawn_murder = 1;
            }
        }
        if (s.spawn_murder) {
            spawn_kill(i);
            failed++;
            continue;
        }
        if (!s.busy) {
            if (s.spawn_pid == 0) failed++;
            continue;
        }
        if (s.spawn_read >= 0 && robot_isready(s.spawn_read) > 0) {
            if (lookup_read(i)) got = 1;
            continue;
        }
        std::string shown = lookup_showask(s.spawn_ask.c_str());
        bool alive = s.spawn_pid > 0 && robot_isalive(s.spawn_pid) && !(s.spawn_read >= 0 && pipe_ended(s.spawn_read));
        if (alive && now - s.spawn_time > timeout) {
            s.spawn_stale.push_back(second_word(s.spawn_ask));
            XMSG(4, LOOKUP_MODNUM, " in=%02d: Authent timeout on request (%s) after %d seconds\n", s.spawn_n,
                 shown.c_str(), (int)(now - s.spawn_time));
            totauthf++;
            s.spawn_timeouts++;
            slot_fail(s, LOOKUP_ANS_TIMEOUT);
            if (s.spawn_timeouts >= KILL_TIMEOUTS) {
                s.spawn_tkills++;
                slot_end(s);
            }
            failed++;
            lookup_next();
            continue;
        }
        if (alive) continue;
        XMSG(4, LOOKUP_MODNUM, " in=%02d: Authent died on request (%s)\n", s.spawn_n, shown.c_str());
        s.spawn_tdead++;
        slot_end(s);
        totauthf++;
        slot_fail(s, LOOKUP_ANS_DIED);
        failed++;
        lookup_next();
    }
    if (used > 0 && failed == used) {
        if (allfail_armed || !allfail_seen) XMSG(4, LOOKUP_MODNUM, "*** Warning *** All authent processes appear to have failed");
        allfail_seen = 1;
        allfail_armed = 0;
    } else {
        allfail_seen = 0;
    }
    int64_t end = lib_timesec();
    if (lastidle && end - lastidle > 1)
        XMSG(1, LOOKUP_MODNUM, "** Time between lookup idle calls was %d seconds", (int)(end - lastidle));
    lastidle = end;
    return got;
}

void lookup_pollfds(std::vector<struct pollfd> &fds)
{
    // Only processes with an ask outstanding are watched: an idle process
    // has nothing to say, and a pipe it closed would wake poll forever.
    for (int i = 0; i < nspawn; i++)
        if (slot_running(spawn[i]) && spawn[i].busy && spawn[i].spawn_read >= 0)
            fds.push_back({spawn[i].spawn_read, POLLIN, 0});
}

int lookup_get_nspawn() { return nspawn; }

int lookup_get_handle(int slot) { return slot >= 0 && slot < LOOKUP_SLOTS ? spawn[slot].spawn_read : -1; }

void spawn_kill(int i)
{
    if (i < 0 || i >= LOOKUP_SLOTS) return;
    spawn_slot &s = spawn[i];
    std::string shown = s.busy ? lookup_showask(s.spawn_ask.c_str()) : "doing nothing";
    XMSG(2, LOOKUP_MODNUM, " in=%02d: Spawn kill [%d] requested while (%s)\n", s.spawn_n, i, shown.c_str());
    totauthf++;
    slot_close(s);
    s.spawn_lookups = 0;
    s.spawn_tkills++;
    s.spawn_murder = 0;
    s.spawn_stale.clear();
    if (s.spawn_pid > 0) robot_kill(s.spawn_pid);
    s.spawn_pid = 0;
    if (s.busy && s.spawn_fn) slot_fail(s, LOOKUP_ANS_DEAD);
    else slot_free(s);
    lookup_next();
}

void lookup_killall()
{
    if (schizo) return;
    XMSG(2, LOOKUP_MODNUM, "** Killing all spawns");
    bool any = false;
    for (int i = 0; i < nspawn; i++)
        if (slot_running(spawn[i])) {
            ssize_t w = write(spawn[i].spawn_writeh, "exit\n", 5);
            (void)w;
            any = true;
        }
    // Give the processes up to a second to leave on their own (shutdown only).
    int64_t until = lib_msecs() + 1000;
    while (any && lib_msecs() < until) {
        any = false;
        for (int i = 0; i < nspawn; i++)
            if (spawn[i].spawn_pid > 0 && robot_isalive(spawn[i].spawn_pid)) any = true;
        if (any) usleep(20000);
    }
    for (int i = 0; i < nspawn; i++) {
        slot_end(spawn[i]);
        slot_free(spawn[i]);
    }
}

void lookup_show(int c)
{
    if (c == LOOKUP_MGRCHAN) return;
    switch (method) {
    case 1: XMSG(-c, LOOKUP_MODNUM, "authent method is quindle"); return;
    case 2: XMSG(-c, LOOKUP_MODNUM, "authent method is unix"); return;
    case 3: XMSG(-c, LOOKUP_MODNUM, "authent method is nt"); return;
    case 4: break;
    default: XMSG(-c, LOOKUP_MODNUM, "authent method is UNKNOWN!!"); return;
    }
    XMSG(-c, LOOKUP_MODNUM, "%d processes have been requested", nspawn);
    const char *t = ovc_get(C_AUTH_TIMEOUT);
    if (*t) XMSG(-c, LOOKUP_MODNUM, "timeout is %s", t);
    else XMSG(-c, LOOKUP_MODNUM, "timeout defaults to %s", "20");
    for (int i = 0; i < nspawn; i++) {
        const spawn_slot &s = spawn[i];
        std::string ask = s.busy ? lookup_showask(s.spawn_ask.c_str()) : "";
        while (!ask.empty() && (ask.back() == '\n' || ask.back() == '\r')) ask.pop_back();
        XMSG(-c, LOOKUP_MODNUM, "pid %4d, time %d, timeouts %d, ask %s", s.spawn_pid, (int)s.spawn_time,
             s.spawn_timeouts, ask.c_str());
        XMSG(-c, LOOKUP_MODNUM, "    killed %d, dead %d, resur %d, still dead %d", s.spawn_tkills, s.spawn_tdead,
             s.spawn_resur, s.spawn_stilld);
    }
}

std::string lookup_showask(const char *ask)
{
    std::string a = ask ? ask : "";
    if (is_lookup(a)) return a;
    // Other asks (checks, data actions) are shown up to their user only.
    size_t b = a.find(' ');
    if (b == std::string::npos) return a;
    std::string shown = a.substr(0, b + 1) + second_word(a);
    if (!a.empty() && a.back() == '\n') shown += "\n";
    return shown;
}

void lookup_cacheinit()
{
    cache_ask.assign(LOOKUP_CACHEMAX, std::string());
    cache_ans.assign(LOOKUP_CACHEMAX, std::string());
    cache_time.assign(LOOKUP_CACHEMAX, 0);
    ncache = upto = 0;
}

void lookup_cacheclear()
{
    XMSG(2, LOOKUP_MODNUM, "** Authentication cache cleared");
    lookup_cacheinit();
}

void lookup_cacheadd(const char *askline, const char *ans)
{
    int n = cache_size(1);
    if (n == 0) return;
    if (cache_ask.size() < LOOKUP_CACHEMAX) lookup_cacheinit();
    std::string key = cache_key(askline);
    std::string a = std::string(ans ? ans : "").substr(0, LOOKUP_ANSMAX);
    int64_t now = lib_timesec();
    for (int i = 0; i < ncache; i++)
        if (cache_ask[i] == key) {
            cache_ans[i] = a;
            cache_time[i] = now;
            return;
        }
    if (upto >= n) upto = 0;
    if (ncache < n) ncache++;
    cache_ask[upto] = key;
    cache_ans[upto] = a;
    cache_time[upto] = now;
    if (++upto >= n) {
        upto = 0;
        XMSG(1, LOOKUP_MODNUM, "** Authent cache index reset");
    }
}

int lookup_cacheget(const char *askline, char *ans, int len)
{
    if (cache_size(0) == 0 || !askline || !strchr(askline, ' ') || len <= 0) return 0;
    std::string key = cache_key(askline);
    int i = 0;
    for (; i < ncache && i < (int)cache_ask.size(); i++)
        if (cache_ask[i] == key) break;
    if (i >= ncache || i >= (int)cache_ask.size()) return 0;
    if (lib_timesec() - cache_time[i] > LOOKUP_CACHEAGE) return 0;
    std::string shown = lookup_showask(askline);
    XMSG(1, LOOKUP_MODNUM, "** Cache: found (%s) ans=(%s)", shown.c_str(), cache_ans[i].c_str());
    snprintf(ans, len, "%s", cache_ans[i].c_str());
    std::string a = ans;
    size_t b = a.find(' ');
    if (b == std::string::npos || a.find(' ', b + 1) == std::string::npos) {
        XMSG(1, LOOKUP_MODNUM, "** Cache: bad entry (%s)", a.c_str());
        return 0;
    }
    std::string word = second_word(a), askuser = second_word(askline);
    if (!belongs(askuser, word)) {
        XMSG(4, LOOKUP_MODNUM, "*** Error *** out of sync cache hit: (%s) isn't (%s)", word.c_str(), askuser.c_str());
        return 0;
    }
    XMSG(1, LOOKUP_MODNUM, "** Cache: value %s", a.c_str());
    return 1;
}
