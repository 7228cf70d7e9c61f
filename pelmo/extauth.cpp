// External authentication of the POP3 server (see extauth.h). Requests go
// to the authenticators without waiting and answers are gathered once per
// pass of the connection engine. An answer is applied only to the session
// it was asked for: the slot keeps the channel and the connection's
// generation, and the session must still wait in T_INAUTH for that slot.
// A process that times out, answers out of step, ends or cannot be written
// to is stopped (SIGTERM, then SIGKILL, reaped without waiting) and a fresh
// one is started for the next request.
#include "extauth.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <deque>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "auth.h"
#include "inip.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "server.h"
#include "slavepool.h"
#include "spawn.h"
#include "sysutil.h"
#include "vdomain.h"

// Checks POP3 logins against external authenticator processes reached through pipes, and keeps a
// cache of accepted logins. A login first tries the cache; on a miss its request is kept per
// channel, queued, and the session parked in T_INAUTH. Dispatching writes the head of the queue to
// an idle or newly started process, and the polling pass later reads the answer, applies it and
// moves the session on. Drop lookups use the same process slots but read their answer within the
// call, while manager exchanges get processes of their own. The slot table must be sized by
// achan_init before a process can be started, and acache_init must run before the cache is used.
extern char **environ;

namespace {

// A slot goes from A_INVALID (no process) to A_IDLE in start_slot, to A_CHECK or A_LOOKUP while a
// request is out, then back to A_IDLE, or to A_INVALID through achan_kill. Since chan and gen are
// not cleared when an answer is taken, they mean something only in A_CHECK.
struct auth_chan {
    int chan = -1, gen = 0; // the session the outstanding request is for
    int pid = 0, pin = -1, pout = -1;
    int status = A_INVALID;
    char abuf[ACHAN_ABUF] = "";
    int64_t req_time = 0;
};

// The generation is kept beside the channel because a channel number can pass to another
// connection while the entry waits; dispatch_one drops entries that no longer match.
struct queued {
    int chan, gen;
};

// A session's request while it waits: the name and password it was made
// with (the password is wiped once the request is written).
struct ext_req {
    // The slot is -1 while the request is queued or over, and the index in achans once it has been
    // written. still_waiting relies on this to tell the two stages apart.
    int gen = 0, slot = -1;
    std::string name, pass;
    std::string digest; // of the password, for the cache (not for APOP)
};

std::vector<auth_chan> achans;
// maxachan is the configured limit, nachan one more than the highest slot started so far. Loops
// looking for running processes stop at nachan, those looking for a free slot at maxachan.
int maxachan = 0, nachan = 0;
std::deque<queued> aque;
int timeout = 60;
// Indexed by channel, so a session has at most one request at a time.
ext_req reqs[POP_MAXCHAN];

// An entry with an empty name is a dropped one: acache_check turns empty names away before
// searching, so it cannot match.
struct authrec {
    int64_t entime = 0;
    int uid = -1;
    std::string name, digest, drop_dir, params;
};
std::vector<authrec> acache;

// A manager AUTH exchange: a process of its own whose answer lines go to
// the manager channel as they come, until a final line or the time-out.
struct extra_req {
    // The generation guards the output: lines for a manager connection that has ended are not
    // written to whoever holds the channel next.
    int chan = -1, gen = 0;
    int pid = 0, pin = -1, pout = -1;
    std::string got; // text read, not yet a whole line
    int64_t deadline = 0;
};
std::vector<extra_req> extras;
enum { EXTRA_WAIT = 10, EXTRA_LINE = 502 };
// inpcache is the place of the next write in acache, ncache the number of places filled so far.
// The cache is a ring, so the oldest write is overwritten first.
int inpcache = 0, ncache = 0, caching = 0;
double hits = 0, tries = 0;

// clear() alone only resets the length and leaves the characters in the buffer, so they are
// overwritten first.
void wipe(std::string &s)
{
    std::fill(s.begin(), s.end(), 0);
    s.clear();
}

// The translated text serves as a format with a single string argument, so it may hold one %s at
// most and no other conversion. The result is sent through "%s", so percent signs inside arg are
// not interpreted. Replies are cut at 699 characters.
void answer(int c, const char *fmt, const char *arg = "")
{
    char bf[700];
    snprintf(bf, sizeof bf, my_lang_get(fmt), arg);
    tcp_write_s(c, "%s", bf);
}

// Printable text without blanks: what a name or password of a request
// line may hold.
bool plain_word(const std::string &s)
{
    if (s.empty()) return false;
    // The request line is split at blanks and ended by a line feed, so such a character in a
    // password would add a word or a second request. The bytes are read as unsigned, otherwise
    // those from 0x80 up could count as negative and be refused as control characters.
    for (unsigned char ch : s)
        if (ch <= ' ' || ch == 0x7f) return false;
    return true;
}

bool all_digits(const char *s)
{
    if (!*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The request carries the stamp without its angle brackets: "<12.34@host>" becomes "12.34@host".
std::string stamp_of(const pop3chan &p)
{
    std::string s = p.apop_stamp;
    if (!s.empty() && s.front() == '<') s.erase(0, 1);
    if (!s.empty() && s.back() == '>') s.pop_back();
    return s;
}

// Takes the descriptor by reference and leaves -1 in it, so a second call cannot close a number
// that has since been reused.
void close_fd(int &fd)
{
    if (fd >= 0) {
        log_info("closing pipe");
        close(fd);
    }
    fd = -1;
}

// Starts a process in slot i; 1 on success.
int start_slot(int i, const char *who)
{
    // The slot must be A_INVALID: the pid and both pipe ends are overwritten without being
    // released.
    auth_chan &a = achans[(size_t)i];
    char err[200] = "";
    int in = -1, out = -1;
    int pid = lib_spawn(ovc_get(M_CMD_USR), allenv(), &in, &out, err);
    if (pid <= 0) {
        log_error("%s: Error creating authent subprocess on achan %d error:%s", who, i, err);
        return 0;
    }
    a.pid = pid;
    a.pin = in;
    a.pout = out;
    a.status = A_IDLE;
    a.abuf[0] = 0;
    a.chan = -1;
    // Raised so that achan_poll looks at the new slot: starting slot 3 makes nachan at least 4. It
    // is not lowered when a process stops.
    if (nachan < i + 1) nachan = i + 1;
    return 1;
}

// Drops a whole line the process wrote without being asked.
void drop_unsolicited(auth_chan &a, const char *fmt)
{
    // A line left in the pipe would be read as the answer to the next request, so callers run this
    // just before writing one. fmt must take one string.
    char bf[200] = "";
    if (lib_sp_bread(a.pout, bf, sizeof bf) == 1) log_info(fmt, bf);
}

// A session still waiting in T_INAUTH for this request.
bool still_waiting(int c, int gen, int slot)
{
    // The range test comes first because c is used as an index. The generation is compared both
    // with the connection and with the stored request, and slot is -1 for a request still queued.
    return c >= 0 && c < POP_MAXCHAN && pop::tcp_isopen(c) && tcp_generation(c) == gen && tcp_state(c) == T_INAUTH &&
           reqs[c].gen == gen && reqs[c].slot == slot;
}

// The process of slot a has ended: its pipe is at end of file.
bool ended(const auth_chan &a)
{
    // End of file shows as a descriptor that polls ready with no bytes to read. If an answer
    // arrives just before this test, the count is above zero and the slot is left for the next
    // pass.
    pollfd p{a.pout, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    int n = 0;
    return ioctl(a.pout, FIONREAD, &n) == 0 && n == 0;
}

// The session's request is over: back to S_AUTH2 and to its next command.
void release(int c, int next = T_NEXTCMD)
{
    // With the slot back at -1, an answer that still arrives for this request fails still_waiting
    // and is dropped.
    wipe(reqs[c].pass);
    reqs[c].slot = -1;
    tcp_set_state(c, next);
}

// Applies the result of the post-login work to the session; the result.
int finish_login(int c)
{
    pop3chan &p = pchan[c];
    // The post-login checks; a large drop goes to a slave, whose pool then
    // answers the client, and a locked drop waits in S_LCKWAIT.
    int r = pass_accepted(c);
    // The session state left by pass_accepted decides here, and r is overwritten so that take_ok
    // can tell a drop handed to a slave (-1) from a locked one (-2).
    if (p.state == S_SLVWAIT) {
        r = -1;
        release(c, T_INCMD);
    } else if (p.state == S_LCKWAIT) {
        r = -2;
        release(c, T_SLEEP); // woken into T_INCMD for the retry
    } else {
        release(c);
    }
    return r;
}

// Declared ahead for take_ok; the body stands with the other cache code further down.
void cache_put(const char *name, const std::string &digest, const char *drop, int uid, const char *attributes);

// A drop path as an answer may give it: absolute, no "..", fits the record.
bool drop_ok(const char *d) { return d[0] == '/' && !strstr(d, "/../") && strlen(d) < 128 && !strstr(d, "/.."); }

// Writes the check request of chan to slot i; 1 when written.
int send_check(int i, int c, bool fresh)
{
    // Three results: 1 when the request is out, 0 when the write failed and the process was
    // stopped, so another slot may be tried, and -1 when the line is too long, which no other slot
    // would change.
    auth_chan &a = achans[(size_t)i];
    pop3chan &p = pchan[c];
    a.abuf[0] = 0;
    drop_unsolicited(a, "Unsolicited output from authent {%s}");
    const ext_req &r = reqs[c];
    std::string ip = tcp_ip_num(c), stamp = ovc_true(C_APOP_ENABLE) ? stamp_of(p) : "";
    std::string line = "check " + r.name + " " + r.pass + " " + ip + (stamp.empty() ? "" : " " + stamp) + "\n";
    if (line.size() > ACHAN_ABUF) {
        log_error("Unable to pass %d bytes to authent module (%s)", (int)line.size(), r.name.c_str());
        wipe(line);
        return -1;
    }
    // Both log lines carry a fixed word where the password would stand.
    if (fresh) log_debug("Auth request: check2 %s password %s %s\n", r.name.c_str(), ip.c_str(), stamp.c_str());
    else log_debug("Auth request: check %s xxxx %s %s\n", r.name.c_str(), ip.c_str(), stamp.c_str());
    int w = lib_sp_write(a.pin, line.c_str());
    // A partial write counts as a failure: the process holds a broken line, and a further request
    // would be joined to it.
    bool ok = w == (int)line.size();
    wipe(line);
    if (!ok) {
        log_error("achan_spawn: Error writing to pipe for authent process achan=%d", i);
        achan_kill(i);
        return 0;
    }
    a.status = A_CHECK;
    a.req_time = lib_timesec();
    a.chan = c;
    a.gen = reqs[c].gen;
    // Ties session and slot together; take_answer accepts the answer only while this number
    // matches. The password is not needed after the write and is wiped.
    reqs[c].slot = i;
    wipe(reqs[c].pass);
    p.authchan = i;
    return 1;
}

// One dispatch step: the head of the queue to an idle or a new process.
int dispatch_one()
{
    while (!aque.empty() && !still_waiting(aque.front().chan, aque.front().gen, -1)) aque.pop_front();
    // Returns 1 when a step was made or nothing is left to do, 0 when no process could take the
    // head. Requests whose session has gone were removed just above, so c is still waiting.
    if (aque.empty()) return 1;
    int c = aque.front().chan;
    for (int i = 0; i < nachan; i++) {
        if (achans[(size_t)i].status != A_IDLE) continue;
        int r = send_check(i, c, false);
        // A request that cannot be sent at all leaves the queue and its session is answered,
        // otherwise it would block those behind it.
        if (r < 0) {
            aque.pop_front();
            answer(c, "-ERR authentication failed");
            release(c);
            return 1;
        }
        if (r == 1) {
            aque.pop_front();
            return 1;
        }
    }
    // Reached when no idle process took the request. A slot whose write just failed is A_INVALID
    // by now, so it can be started afresh here.
    for (int i = 0; i < maxachan; i++) {
        if (achans[(size_t)i].status != A_INVALID) continue;
        log_debug("Spawning an authent request");
        if (!start_slot(i, "achan_spawn")) continue;
        if (send_check(i, c, true) == 1) {
            aque.pop_front();
            return 1;
        }
    }
    // The head stays queued, and achan_poll tries again on its next pass.
    return 0;
}

// The reason behind the first word of an answer, up to CR or LF.
std::string rest_of(const char *line)
{
    // "-ERR bad password" followed by CR LF gives "bad password"; a line of one word gives an
    // empty string.
    const char *s = line;
    while (*s == ' ' || *s == '\t') s++;
    while (*s && !strchr(" \t\r\n", *s)) s++;
    while (*s == ' ' || *s == '\t') s++;
    return std::string(s, strcspn(s, "\r\n"));
}

// Applies a "+OK name drop uid attributes" answer to the session c.
void take_ok(int i, int c, char **w, int nw, const char *line)
{
    pop3chan &p = pchan[c];
    const ext_req &r = reqs[c];
    // The answer must repeat the name that was asked for. A different name means that answers and
    // requests are out of step, so the process is stopped before its next line reaches the wrong
    // session.
    if (nw < 2 || r.name != w[1]) {
        log_error("achan_poll: Rejected %s synch lost on achan=%d got user %s", nw > 1 ? w[1] : "", i, vdm(p.user));
        answer(c, "-ERR Sync lost. Please try connecting again");
        release(c);
        achan_kill(i);
        return;
    }
    const char *drop = nw > 2 ? w[2] : "", *uidw = nw > 3 ? w[3] : "";
    // Nine digits at most keep atoi within int: 999999999 fits, while a ten-digit number might
    // not. Zero is refused, and so is a missing word, which stands here as an empty string.
    if (!all_digits(uidw) || strlen(uidw) > 9 || atoi(uidw) == 0) {
        log_error("achan_poll: user %s invalid uid %s from authent\n", vdm(p.user), uidw);
        p.uid = -1;
        answer(c, "-ERR external authenticator returned invalid uid=%s", uidw);
        inc_bcons(BCON_AUTHENT_ERROR);
        release(c);
        return;
    }
    if (*drop && !drop_ok(drop)) {
        log_error("achan_poll: user %s drop %s from authent refused", vdm(p.user), drop);
        answer(c, "-ERR authentication failed");
        inc_bcons(BCON_SET_DROP_DIR_FAILED);
        release(c);
        return;
    }
    std::string params(line, strnlen(line, 511));
    params = params.substr(0, params.find_first_of("\r\n"));
    // check_authent_params searches for lower-case text, so popDisabled="TRUE" is found only after
    // this. The lowered line is also what the cache keeps.
    for (char &ch : params) ch = (char)tolower((unsigned char)ch);
    // The check has already told the client why it was refused, so no reply is sent here.
    if (!check_authent_params(c, params.c_str())) {
        inc_bcons(BCON_AUTHENT_PARAMS_FAILED);
        release(c);
        achan_kill(i);
        return;
    }
    p.uid = atoi(uidw);
    if (*drop) ncpy(p.drop_dir, drop, 127);
    std::string digest = r.digest;
    bool apop = p.isapop;
    // Cached once the login is in (1) or its drop is being taken over (-1):
    // the password was right either way.
    int in = finish_login(c);
    // A locked drop (-2) is not cached. The attributes go in as well, so that a later login from
    // the cache is checked against its own address.
    if ((in == 1 || in == -1) && !apop && !digest.empty()) cache_put(p.user, digest, p.drop_dir, p.uid, params.c_str());
    reqs[c].digest.clear();
}

// Handles the whole answer line in slot i.
void take_answer(int i)
{
    auth_chan &a = achans[(size_t)i];
    // The process has delivered its line and can serve again, even if the session that asked has
    // gone. Channel, generation and text are copied so that the slot's buffer can be emptied.
    a.status = A_IDLE;
    int c = a.chan, gen = a.gen;
    std::string line = a.abuf;
    a.abuf[0] = 0;
    if (!still_waiting(c, gen, i)) {
        log_info("achan_poll: tcp chan we were working for has gone");
        return;
    }
    std::string words = line;
    char *w[100];
    int nw = token_split(words.data(), w, " \t\r\n", 99);
    if (nw < 1) {
        log_info("blank line from authent achan=%d - ignoring", i);
        a.status = A_CHECK; // the session keeps waiting for its answer
        return;
    }
    pop3chan &p = pchan[c];
    p.state = S_AUTH2;
    std::string why = rest_of(line.c_str());
    // A -DEAD answer says nothing about the password, so pass_fail_add is not called for it as it
    // is for a rejection.
    if (strcmp(w[0], "-DEAD") == 0) {
        answer(c, "-ERR [SYS/TEMP] %s", why.c_str());
        log_info("Dead response for  %s, authent said %s", vdm(p.user), why.c_str());
        inc_bcons(BCON_AUTHENT_ERROR);
        p.isapop = 0;
        release(c);
    } else if (strcmp(w[0], "+OK") != 0) {
        if (strncmp(w[0], "-ERR", 4) == 0) {
            answer(c, "-ERR %s", why.c_str());
        } else {
            log_debug("returned -DEAD response to user %s", p.user);
            answer(c, "-ERR [SYS/TEMP] Problem with database - try again later");
        }
        log_info("Rejected %s, authent said %s", p.user, why.c_str());
        inc_bcons(BCON_BAD_PASSWORD);
        p.isapop = 0;
        pass_fail_add(tcp_ip_num(c), p.user);
        release(c);
    } else {
        take_ok(i, c, w, nw, line.c_str());
    }
}

// A slot whose request found no answer: timed out, or its process ended.
void fail_slot(int i, const char *why_log, const char *reply)
{
    // why_log must take the user name and then the slot number. The process is stopped even when
    // the session has gone, because a late answer would be read as the reply to the next request.
    auth_chan &a = achans[(size_t)i];
    int c = a.chan;
    if (still_waiting(c, a.gen, i)) {
        log_error(why_log, pchan[c].user, i);
        pchan[c].state = S_AUTH2;
        answer(c, reply);
        inc_bcons(BCON_AUTHENT_ERROR);
        release(c);
    }
    achan_kill(i);
}

int64_t real_clock() { return lib_timesec(); }

} // namespace

// Cache entries are stamped and aged through this pointer, so replacing it shifts their age
// without touching the request time-outs.
int64_t (*acache_clock)() = real_clock;

int ext_auth_on()
{
    std::string m = ovc_get(M_LOOKUP);
    return get_auth_id(m.data()) == AUTH_External;
}

void ext_pass(int c, const char *pass)
{
    // Either answers the client at once (unfit words, busy mailbox, full queue), finishes the
    // login from the cache, or leaves the session in T_INAUTH until achan_poll brings the answer.
    // Only the first 39 characters of the password count.
    pop3chan &p = pchan[c];
    std::string name = get_vdn_name(p.user);
    std::string pw = std::string(pass).substr(0, 39);
    if (!plain_word(name) || name.size() > 127 || !plain_word(pw)) {
        log_info("Refused %s: name or password not fit for the external authenticator", vdm(p.user));
        inc_bcons(BCON_BAD_PASSWORD);
        answer(c, "-ERR authentication failed");
        pass_fail_add(tcp_ip_num(c), p.user);
        wipe(pw);
        return;
    }
    if (schan_user_busy(p.user)) {
        wipe(pw);
        answer(c, "-ERR [IN-USE] %s", "mailbox is being opened by another session, try again later");
        return;
    }
    char drop[128];
    int uid = -1;
    const char *attrs = nullptr;
    // An APOP login is not looked up: the client sends a digest that depends on the stamp of the
    // connection, so it cannot match a stored password digest.
    if (!p.isapop && acache_check(p.user, pw.c_str(), drop, &uid, &attrs)) {
        wipe(pw);
        // attrs points into the cache entry and is used before anything can change the entry. The
        // address rule is applied again because this connection may come from elsewhere.
        if (!check_authent_params(c, attrs ? attrs : "")) return;
        p.uid = uid;
        if (*drop) ncpy(p.drop_dir, drop, 127);
        reqs[c].slot = -1;
        finish_login(c);
        return;
    }
    ext_req &r = reqs[c];
    wipe(r.pass);
    // The request has to be complete before it is queued: dispatch_one compares this generation
    // and slot with the queue entry.
    r.gen = tcp_generation(c);
    r.slot = -1;
    r.name = name;
    r.pass = pw;
    r.digest = caching && !p.isapop ? auth_pass_digest(pw.c_str()) : "";
    wipe(pw);
    if (!achan_que(c)) {
        wipe(r.pass);
        answer(c, "-ERR [SYS/TEMP] %s", "too many logins waiting - try again later");
        return;
    }
    // Must come before achan_spawn: still_waiting asks for T_INAUTH, and without it the new entry
    // would be thrown out of the queue as stale.
    tcp_set_state(c, T_INAUTH);
    achan_spawn(); // an idle authenticator takes it at once
}

int achan_init(int n)
{
    // The table only grows. After a lower setting the slots above it stay in use while their
    // processes live, since those loops run to nachan, but no new process starts there. Growing
    // may move the table, so no reference to a slot may be held across this call.
    maxachan = max_auth();
    if (maxachan <= 0 || maxachan <= n || maxachan <= (int)achans.size()) return maxachan > 0 ? 1 : 0;
    achans.resize((size_t)maxachan);
    return 1;
}

int achan_first()
{
    // Only the first call with external authentication on tries to start a process, even if that
    // fails; later calls return 1. While external authentication is off, done stays 0.
    static int done = 0;
    if (!ext_auth_on() || done) return 1;
    done = 1;
    if (achans.empty() && !achan_init(0)) {
        log_error("achan_first: authent_number must be at least 1 with external authentication");
        return 0;
    }
    if (achans[0].status != A_INVALID) {
        log_error("achan_first: a[0] status no good");
        return 0;
    }
    return start_slot(0, "achan_spawn");
}

int achan_que(int chan)
{
    // A full queue refuses the request, and the caller must then tell the client.
    if (aque.size() >= ACHAN_QUEUE) return 0;
    aque.push_back({chan, tcp_generation(chan)});
    return 1;
}

int achan_nque() { return (int)aque.size(); }

int achan_spawn()
{
    // At most maxachan steps per call, ending early at the first request that no process could
    // take.
    int r = 1;
    for (int i = 0; i < maxachan && !aque.empty(); i++) {
        r = dispatch_one();
        if (!r) break;
    }
    return r;
}

namespace {

void end_extra(extra_req &x)
{
    // The process is asked to exit while its pipe is still open, and is then stopped in any case.
    if (x.pin >= 0) lib_sp_write(x.pin, "exit\n");
    close_fd(x.pin);
    close_fd(x.pout);
    if (x.pid > 0) {
        log_info("killing process %d", x.pid);
        spawn_stop(x.pid);
    }
    x.pid = 0;
}

// Relays the whole lines read so far; true after the final line.
bool relay_lines(extra_req &x)
{
    // Text after the last line feed stays in x.got for the next read. From "one\n+OK\ntwo" the
    // lines "one" and "+OK" are sent and the result is true.
    size_t lf;
    while ((lf = x.got.find('\n')) != std::string::npos) {
        std::string line = x.got.substr(0, lf);
        x.got.erase(0, lf + 1);
        line = line.substr(0, line.find_first_of("\r\n"));
        if (line.size() > EXTRA_LINE) line.resize(EXTRA_LINE);
        if (line.empty()) continue;
        // If the manager has gone, the line is dropped but still examined, so a final line ends
        // the exchange.
        if (tcp_generation(x.chan) == x.gen) tcp_write_s(x.chan, "%s", line.c_str());
        if (!strncasecmp(line.c_str(), "+ok", 3) || !strncasecmp(line.c_str(), "-err", 4) ||
            !strncasecmp(line.c_str(), "-dead", 5))
            return true;
    }
    return false;
}

// One look at every manager exchange under way, without waiting.
void poll_extras(int64_t now)
{
    // i moves on only past an exchange that is kept; erasing one brings the next into the same
    // place.
    for (size_t i = 0; i < extras.size();) {
        extra_req &x = extras[i];
        char bf[1024];
        int n;
        while ((n = spawn_read(x.pout, bf, sizeof bf)) > 0) x.got.append(bf, (size_t)n);
        // Lines are relayed before the failure test, so a final line that arrives together with
        // the end of the pipe counts as an answer. The size limit stops a process that sends 2008
        // bytes and more without a line feed.
        bool done = relay_lines(x);
        if (!done && (n < 0 || now > x.deadline || x.got.size() > 4 * EXTRA_LINE)) {
            if (tcp_generation(x.chan) == x.gen)
                tcp_write_s(x.chan, "%s", my_lang_get("-ERR authent process not responding"));
            done = true;
        }
        if (!done) {
            i++;
            continue;
        }
        end_extra(x);
        extras.erase(extras.begin() + (long)i);
    }
}

} // namespace

int achan_extra(int chan, const char *text)
{
    extra_req x;
    char err[256] = "";
    // A separate process keeps this exchange out of the slots, so its several answer lines cannot
    // be mistaken for the answer to a login.
    x.pid = lib_spawn(ovc_get(M_CMD_USR), allenv(), &x.pin, &x.pout, err);
    if (x.pid <= 0) {
        log_error("-> '-ERR Failed to spawn authentication process' (%s)", err);
        answer(chan, "-ERR Failed to spawn authentication process");
        return 0;
    }
    std::string line = std::string(text ? text : "") + "\n";
    lib_sp_write(x.pin, line.c_str());
    // The text may hold a password, so the copy is overwritten once written.
    std::fill(line.begin(), line.end(), 0);
    x.chan = chan;
    x.gen = tcp_generation(chan);
    x.deadline = lib_timesec() + EXTRA_WAIT;
    extras.push_back(x);
    return 1;
}

int achan_extra_pending() { return (int)extras.size(); }

void achan_poll()
{
    if (!extras.empty()) poll_extras(lib_timesec());
    if (!aque.empty()) achan_spawn();
    // Read after achan_spawn, which stamps new requests, so that no request appears to lie in the
    // future.
    int64_t now = lib_timesec();
    for (int i = 0; i < nachan; i++) {
        auth_chan &a = achans[(size_t)i];
        // Slots in other states have no login waiting; achan_lookup reads its own answer.
        if (a.status != A_CHECK) continue;
        int r = lib_sp_bread(a.pout, a.abuf, ACHAN_ABUF);
        if (r == 1) {
            take_answer(i);
            continue;
        }
        if (a.chan >= 0 && tcp_generation(a.chan) == a.gen && tcp_state(a.chan) == T_INAUTH)
            pop::tcp_peer_gone(a.chan); // the answer is then taken and dropped
        if (r < 0 || ended(a)) {
            fail_slot(i, "auth_poll: authenticator for %s on achan %d ended without an answer",
                      "-ERR [SYS/TEMP] Authent process not talking");
        } else if (now - a.req_time > timeout) {
            fail_slot(i, "auth_poll: Timeout error for %s achan %d",
                      "-ERR password check failed (authentication (external) timed out)");
        }
    }
    spawn_reap();
}

// Unlike a login, this asks and reads the answer in one call. drop needs 128 bytes, and drop and
// uid are written only on success.
int achan_lookup(char *drop, const char *name, int *uid)
{
    std::string vname = get_vdn_name(name);
    if (!plain_word(vname)) return 0;
    std::string req = "lookup " + vname + " \n";
    int slot = -1;
    for (int i = 0; i < nachan && slot < 0; i++) {
        auth_chan &a = achans[(size_t)i];
        if (a.status != A_IDLE) continue;
        a.abuf[0] = 0;
        drop_unsolicited(a, "achan_lookup: Unsolicited output from authent {%s}");
        log_debug("Auth request: lookup %s\n", vname.c_str());
        if (lib_sp_write(a.pin, req.c_str()) != (int)req.size()) {
            log_error("achan_lookup: Error writing to pipe for authent process achan=%d", i);
            achan_kill(i);
            continue;
        }
        slot = i;
    }
    // Only when no idle process took the request; a slot stopped in the loop above can be started
    // again here.
    for (int i = 0; i < maxachan && slot < 0; i++) {
        if (achans[(size_t)i].status != A_INVALID) continue;
        log_debug("Spawning an authent request");
        if (!start_slot(i, "achan_lookup")) continue;
        if (lib_sp_write(achans[(size_t)i].pin, req.c_str()) != (int)req.size()) {
            achan_kill(i);
            continue;
        }
        slot = i;
    }
    if (slot < 0) return 0;
    auth_chan &a = achans[(size_t)slot];
    a.status = A_LOOKUP;
    char bf[ACHAN_ABUF];
    int n;
    do n = lib_sp_read(a.pout, bf, sizeof bf);
    while (n > 0 && strspn(bf, "\r\n") == (size_t)n);
    // The process is stopped because an answer arriving later would be taken for that of the next
    // request.
    if (n <= 0) {
        log_error("achan_lookup: Authent process not talking");
        achan_kill(slot);
        return 0;
    }
    a.status = A_IDLE;
    char *w[100];
    int nw = token_split(bf, w, " \t\r\n", 99);
    if (nw < 1 || strcmp(w[0], "+OK") != 0) {
        log_info("Rejected %s, authent said %s", vname.c_str(), nw > 0 ? w[0] : "");
        return 0;
    }
    if (nw < 2 || vname != w[1]) {
        log_error("achan_lookup: Rejected %s synch lost on achan=%d got user %s", nw > 1 ? w[1] : "", slot,
                  vname.c_str());
        achan_kill(slot);
        return 0;
    }
    const char *d = nw > 2 ? w[2] : "", *u = nw > 3 ? w[3] : "";
    // Words missing from a short answer stand as empty strings, and an empty uid is refused, so
    // "+OK name" alone fails.
    if (!all_digits(u) || strlen(u) > 9 || atoi(u) == 0 || (*d && !drop_ok(d))) {
        log_error("achan_lookup: user %s invalid uid %s or drop from authent\n", vname.c_str(), u);
        return 0;
    }
    *uid = atoi(u);
    ncpy(drop, d, 127);
    return 1;
}

void achan_kill(int slot)
{
    // Does not answer a session waiting on the slot; callers release it first, as fail_slot does,
    // because the link to it is cleared here.
    if (slot < 0 || slot >= nachan) return;
    auth_chan &a = achans[(size_t)slot];
    if (a.status == A_IDLE || a.status == A_LOOKUP || a.status == A_CHECK) {
        if (a.pin >= 0 && lib_sp_write(a.pin, "exit\n") == 5) log_info("Exit sent to external authentication process");
    }
    a.abuf[0] = 0;
    a.status = A_INVALID;
    a.chan = -1;
    if (a.pid > 0) {
        log_error("killing process %d", a.pid);
        spawn_stop(a.pid);
    }
    a.pid = 0;
    close_fd(a.pin);
    close_fd(a.pout);
}

void achan_exit_all()
{
    // Requests still queued or under way are dropped without a reply to their sessions.
    for (extra_req &x : extras) end_extra(x);
    extras.clear();
    for (int i = 0; i < nachan; i++)
        if (achans[(size_t)i].status != A_INVALID) achan_kill(i);
    aque.clear();
    spawn_reap();
}

int achan_stats(int *max, int *idle)
{
    *max = maxachan;
    *idle = 0;
    // Counts idle processes only. The returned nachan also includes slots whose process has since
    // been stopped.
    for (int i = 0; i < nachan; i++) *idle += achans[(size_t)i].status == A_IDLE;
    return nachan;
}

int achan_status(int slot) { return slot >= 0 && slot < (int)achans.size() ? achans[(size_t)slot].status : A_INVALID; }
int achan_pid(int slot) { return slot >= 0 && slot < (int)achans.size() ? achans[(size_t)slot].pid : 0; }

int check_authent_params(int chan, const char *attributes)
{
    // The attributes must already be in lower case. Without an ip attribute any address may
    // connect.
    std::string s = attributes ? attributes : "";
    if (s.find("popdisabled=\"true\"") != std::string::npos) {
        log_info("User is disabled in authentication database.");
        answer(chan, "-ERR Your account has been disabled");
        return 0;
    }
    size_t at = s.find("ip=\"");
    if (at != std::string::npos) {
        std::string ip = s.substr(at + 4);
        ip = ip.substr(0, ip.find('"'));
        if (ip != tcp_ip_num(chan)) {
            log_info("user has been prevented from connecting from IP %s", ip.c_str());
            answer(chan, "-ERR You may not connect from IP %s", tcp_ip_num(chan));
            return 0;
        }
        log_debug("allowing user to connect from IP %s", ip.c_str());
    }
    return 1;
}

char **allenv()
{
    static int done = 0;
    if (!done) setenv("PELMO_VERSION", pelmo_version, 1);
    done = 1;
    // Read after setenv, which may move the environment array.
    return environ;
}

int acache_init()
{
    timeout = atoi(ovc_get(C_AUTH_TIMEOUT));
    // Text that is not a number gives 0 from atoi, so it also ends up as 60 seconds.
    if (timeout <= 0) timeout = 60;
    int size = atoi(ovc_get(M_AUTHCACHE));
    std::string m = ovc_get(M_LOOKUP);
    caching = strcasecmp(m.c_str(), "external") == 0 && size > 0;
    // May run again after a settings change: the old digests are wiped and all entries dropped,
    // while the hit statistics go on.
    for (authrec &e : acache) wipe(e.digest);
    acache.clear();
    inpcache = ncache = 0;
    if (caching) {
        acache.resize((size_t)size);
        log_debug("Cacheing upto %d drop_dir lookups", size);
    }
    return 1;
}

int acache_check(const char *name, const char *password, char *drop, int *uid, const char **attributes)
{
    if (attributes) *attributes = nullptr;
    if (!caching || !name || !*name) return 0;
    tries++;
    int64_t now = acache_clock();
    for (int i = 0; i < ncache; i++) {
        authrec &e = acache[(size_t)i];
        if (e.name != name) continue;
        log_debug("Found cache entry %d for %s", i, name);
        // An entry that is too old or does not match the password is dropped, not just passed
        // over. The authenticator then decides, so a changed password works at once and is cached
        // anew.
        if (e.digest.empty() || now - e.entime > ACACHE_TTL || auth_pass_digest(password) != e.digest) {
            e.name.clear();
            wipe(e.digest);
            return 0;
        }
        ncpy(drop, e.drop_dir.c_str(), 127);
        *uid = e.uid;
        // The pointer leads into the entry and holds only until that entry is overwritten or the
        // cache is set up again.
        if (attributes) *attributes = e.params.empty() ? nullptr : e.params.c_str();
        hits++;
        return 1;
    }
    return 0;
}

void acache_add(const char *name, const char *password, const char *drop, int uid, const char *attributes)
{
    // The digest is worked out only when caching is on.
    if (caching) cache_put(name, auth_pass_digest(password), drop, uid, attributes);
}

namespace {
void cache_put(const char *name, const std::string &digest, const char *drop, int uid, const char *attributes)
{
    if (!caching || acache.empty()) return;
    authrec &e = acache[(size_t)inpcache];
    e.name = std::string(name).substr(0, 79);
    e.digest = digest;
    e.drop_dir = std::string(drop).substr(0, 127);
    e.uid = uid;
    e.params = attributes ? attributes : "";
    e.entime = acache_clock();
    log_debug("added cache entry %d for %s", inpcache, name);
    inpcache++;
    // Must come before the wrap below: with 3 places, the third write makes inpcache 3 and ncache
    // 3, and only then does inpcache return to 0. The other way round, the last place would not be
    // searched.
    if (inpcache > ncache) ncache = inpcache;
    if (inpcache >= (int)acache.size()) {
        log_debug("rotating authentication cache as reached maximum value of %d", (int)acache.size());
        inpcache = 0;
    }
}
} // namespace

// A whole percentage, 3 hits in 4 tries giving 75; before the first try it is 0, which avoids
// dividing by zero.
int acache_status() { return tries > 0 ? (int)(hits * 100 / tries) : 0; }
