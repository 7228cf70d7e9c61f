// The list server's admin port (see l_svr.h). Twenty slots: slot 0 is the
// listener, slots 1 to 19 clients. Every socket is non-blocking: a slot
// gathers its line in a buffer and keeps its unsent output in another, so
// a slow, silent or non-reading peer never holds up the scan cycle. The
// port listens on bind_in (127.0.0.1 when unset). A challenge is random and
// serves one proof within 60 s; a wrong proof makes its address wait (its
// next line is answered after a growing pause, on the poll's timer) but
// never bars a right one; an address has at most 4 unauthenticated
// connections, each closed when it has not proved itself within 10 s; and
// strangers' requests are logged one line a second per address. No proof
// or password reaches any log.
#include "l_svr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "corvel.h"
#include "l_lib.h"
#include "l_mail.h"
#include "list.h"
#include "orvanev.h"
#include "guard.h"
#include "ctlpass_smtp.h"

namespace {

enum {
    LINE_MAX_LEN = 923,     // longest request line
    LINE_SECS = 10,         // a started line must be complete within this
    OUT_MAX = 65536,        // unsent output above this: log lines are dropped
    IN_MAX = 65536,         // unread input above this closes the slot
    GUESS_RESET = 3600,     // wrong answers are forgotten after an hour
    GUESS_ALERT = 10        // wrong answers within the hour that are reported
};

struct Slot {
    int fd = -1;
    guard_challenge h;    // the challenge of this connection
    int isauth = 0;
    int dolog = 0;
    std::string addr;     // the peer's address, for the guards
    bool counted = false; // counted among its address's unauthenticated connections
    long long since = 0;  // when it connected (monotonic milliseconds)
    long long hold = 0;   // its lines wait until then (its address's pause)
    std::string in, out;  // the line being gathered, output not yet sent
    time_t line_start = 0, last_active = 0;
};

struct Guesses {
    int n = 0;
    time_t last = 0;
};

Slot slots[SVR_SLOTS];
int nlist = 1;
std::map<std::string, Guesses> guesses;
guard_table guards;  // failed proofs, unauthenticated connections, log lines by address
bool in_svr_log = false;

long long mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// True when a line about slot s may be logged: always once it proved
// itself, one a second per address before.
bool loggable(const Slot &s) { return s.isauth || guard_log_ok(guards, s.addr, mono_ms()); }

// The slot's challenge: the one out while it is good, else a fresh one.
int challenge_of(Slot &s)
{
    if (!guard_pending(s.h, mono_ms())) guard_issue(s.h, mono_ms());
    return s.h.value;
}

// The slot proved itself: it no longer counts as unauthenticated.
void authorised(Slot &s)
{
    s.isauth = 1;
    guard_passed(guards, s.addr);
    if (s.counted) guard_close(guards, s.addr);
    s.counted = false;
}

void set_flags(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Sends what the slot has queued, as far as the socket takes it now.
void flush_out(Slot &s)
{
    while (!s.out.empty() && s.fd >= 0) {
        ssize_t n = send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.out.erase(0, size_t(n));
    }
}

void reply(Slot &s, const std::string &text)
{
    if (s.out.size() > OUT_MAX) return;  // a peer that does not read its replies
    s.out += text;
    flush_out(s);
}

void do_close(int i)
{
    Slot &s = slots[i];
    if (s.fd < 0) return;
    if (loggable(s)) imsg("Closing socket handle %d", i);
    if (s.counted) guard_close(guards, s.addr);
    close(s.fd);
    s = Slot();
}

Guesses &guess_of(const Slot &s, time_t now)
{
    for (auto it = guesses.begin(); it != guesses.end();)
        it = now - it->second.last > GUESS_RESET ? guesses.erase(it) : std::next(it);
    return guesses[s.addr];
}

// True when proof is the decimal response to the slot's challenge, which
// it spends.
bool proof_ok(Slot &s, const std::string &proof)
{
    int h = guard_take(s.h, mono_ms());
    char pass[CTLPASS_SMTP_BUF] = "";
    if (smtp::get_pass(pass, ini_get(I_WORK_PATH).c_str()) != 0 || !pass[0]) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(proof.c_str(), &end, 10);
    bool number = !proof.empty() && *end == 0 && errno == 0 && proof[0] != '-' && proof[0] != '+';
    long want = lib_hash(pass, h);
    explicit_bzero(pass, sizeof pass);
    return number && h != 0 && v == want;
}

// A wrong answer: its address waits before its next line is answered, and
// the hourly count is reported past its limit (it bars nobody).
void wrong_guess(Slot &s, Guesses &g, time_t now)
{
    g.n++;
    g.last = now;
    long long pause = guard_failed(guards, s.addr, mono_ms());
    if (g.n == GUESS_ALERT + 1) emsg("Admin port: %d wrong answers from %s within the hour", g.n, s.addr.c_str());
    if (loggable(s)) imsg("Admin port: wrong answer from %s, its next line waits %lld ms", s.addr.c_str(), pause);
}

void cmd_xtrauth(Slot &s)
{
    reply(s, "token " + std::to_string(challenge_of(s)) + "\r\n");
}

void cmd_password(int i, const std::string &proof)
{
    Slot &s = slots[i];
    if (proof.empty()) return;
    time_t now = time(nullptr);
    Guesses &g = guess_of(s, now);
    if (proof_ok(s, proof)) {
        authorised(s);
        imsg("Admin password correct on chan %d", i);
        reply(s, "ok Password correct\r\n");
    } else {
        s.isauth = 0;
        wrong_guess(s, g, now);
        if (loggable(s)) imsg("Admin password wrong on chan %d", i);
        reply(s, "err Password wrong\r\n");
    }
}

void cmd_sendlog(int i, const std::string &proof)
{
    Slot &s = slots[i];
    time_t now = time(nullptr);
    Guesses &g = guess_of(s, now);
    if (!proof.empty() && proof_ok(s, proof)) {
        authorised(s);
        s.dolog = 1;
        char bf[300];
        snprintf(bf, sizeof bf, "ok Corvel %s, loglevel %s, sending log to this channel\r\n",
                 ORVANE_VERSION, log_getlvl());
        reply(s, bf);
    } else {
        reply(s, "err Password incorrect\r\n");
        if (loggable(s)) emsg("sendlog wrong password, continuing");
        s.isauth = s.dolog = 0;
        guard_take(s.h, mono_ms()); // an empty proof spends the challenge too
        wrong_guess(s, g, now);
    }
}

void cmd_shutdown(Slot &s)
{
    reply(s, "ok Shutting down corvel\r\n");
    reply(s, "ok clearing cache\r\n");
    cache_free();
    imsg("Shutdown requested on the admin port");
    set_shutdown();
}

void cmd_help(Slot &s)
{
    reply(s, "password xxxx\tAuthenticate connection\r\n");
    reply(s, "shutdown\tStart the specified service\r\n");
    reply(s, "sendlog\tSend the log file to this channel\r\n");
}

// Acts on one complete request line of slot i.
void do_line(int i, const std::string &line)
{
    Slot &s = slots[i];
    std::vector<std::string> w;
    int n = token_split(line, w, " ", 10);
    if (n == 0) return;
    printf("Got %d tokens (%.180s) \n", n, s.isauth ? w[0].c_str() : guard_clip(w[0]).c_str());
    fflush(stdout);
    const std::string &cmd = w[0];
    std::string p1 = n > 1 ? w[1] : "";
    if (cmd == "password") cmd_password(i, p1);
    else if (cmd == "sendlog") cmd_sendlog(i, p1);
    else if (cmd == "xtrauth" && !s.isauth) cmd_xtrauth(s);
    else if (!s.isauth) reply(s, "error NOT AUTHORIZED YET\r\n");
    else if (cmd == "shutdown") cmd_shutdown(s);
    else if (cmd == "help") cmd_help(s);
    else reply(s, "error unknown command, try help\r\n");
}

// Runs the complete lines slot i holds; a stranger's lines wait while its
// address pauses after a wrong answer. A line that has waited its pause
// (waited) runs without waiting again for the pause its neighbours caused.
void run_lines(int i, bool waited)
{
    for (;; waited = false) {
        Slot &s = slots[i];
        if (s.fd < 0) return;
        if (!s.isauth && !waited) {
            long long wait = guard_wait(guards, s.addr, mono_ms());
            if (wait > 0) {
                s.hold = mono_ms() + wait;
                return;
            }
        }
        s.hold = 0;
        size_t lf = s.in.find('\n');
        if (lf == std::string::npos && s.in.size() < LINE_MAX_LEN) return;
        size_t cut = lf == std::string::npos ? size_t(LINE_MAX_LEN) : lf;
        std::string line = s.in.substr(0, cut);
        s.in.erase(0, lf == std::string::npos ? cut : cut + 1);
        s.line_start = time(nullptr);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        do_line(i, line);
    }
}

// Reads what slot i has sent and runs its complete lines.
void do_request(int i)
{
    char bf[1024];
    for (;;) {
        Slot &s = slots[i];
        if (s.fd < 0) return;
        ssize_t n = recv(s.fd, bf, sizeof bf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            do_close(i);
            return;
        }
        time_t now = time(nullptr);
        if (s.in.empty()) s.line_start = now;
        s.last_active = now;
        s.in.append(bf, size_t(n));
        if (s.in.size() > IN_MAX) {  // a peer that floods while its lines wait
            do_close(i);
            return;
        }
        run_lines(i, false);
        if (slots[i].fd < 0 || slots[i].hold) return;
    }
}

void do_accept()
{
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    int fd = accept(slots[0].fd, (struct sockaddr *)&sa, &len);
    if (fd < 0) return;
    set_flags(fd);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    if (!guard_open(guards, ip, mono_ms())) {
        if (guard_log_ok(guards, ip, mono_ms()))
            emsg("Admin port: too many unauthenticated connections from %s, new connection closed", ip);
        const char *msg = "error too many connections from your address\r\n";
        send(fd, msg, strlen(msg), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        return;
    }
    int i = 1;
    while (i < SVR_SLOTS && slots[i].fd >= 0) i++;
    if (i == SVR_SLOTS) {
        emsg("Admin port full, closing new connection");
        close(fd);
        guard_close(guards, ip);
        return;
    }
    if (i >= nlist) nlist = i + 1;
    Slot &s = slots[i];
    s = Slot();
    s.fd = fd;
    s.addr = ip;
    s.counted = true;
    s.since = mono_ms();
    s.last_active = time(nullptr);
    if (loggable(s)) imsg("Got new connection [%d] from %s", i, ip);
    reply(s, "hash " + std::to_string(challenge_of(s)) + "\r\n");
}

// Closes slots whose line is overdue or that have not proved themselves
// within 10 s; runs the lines whose pause is over.
void close_stale(time_t now)
{
    long long ms = mono_ms();
    for (int i = 1; i < nlist; i++) {
        Slot &s = slots[i];
        if (s.fd < 0) continue;
        if (s.hold) {
            if (s.hold <= ms) run_lines(i, true);
            continue;
        }
        bool unproved = !s.isauth && ms - s.since >= GUARD_PROOF_MS;
        if (unproved && loggable(s))
            imsg("Admin port: no proof from %s within %d s, closing chan %d", s.addr.c_str(), GUARD_PROOF_MS / 1000, i);
        if ((!s.in.empty() && now - s.line_start >= LINE_SECS) || unproved) do_close(i);
    }
}

// The admin port's local address: the first of bind_in, else 127.0.0.1.
in_addr_t listen_addr()
{
    std::string v = ini_get(I_BIND_IN);
    v = v.substr(0, v.find_first_of(", \t"));
    struct in_addr a;
    if (v.empty()) return htonl(INADDR_LOOPBACK);
    if (inet_pton(AF_INET, v.c_str(), &a) == 1) return a.s_addr;
    emsg("bind_in %s is no IPv4 address: the admin port listens on 127.0.0.1", v.c_str());
    return htonl(INADDR_LOOPBACK);
}

// Milliseconds until the realtime clock passes whole second limit, at most
// 1000; 0 once it has.
int ms_until(time_t limit)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec > limit) return 0;
    long long ms = (long long)(limit + 1 - ts.tv_sec) * 1000 - ts.tv_nsec / 1000000;
    return int(ms < 1 ? 1 : ms > 1000 ? 1000 : ms);
}

int tcp_listen(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = listen_addr();
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 20) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int svr_port()
{
    int p = atoi(ini_get(I_PORT).c_str());
    return p < 20 ? SVR_DEFAULT_PORT : p;
}

bool ovsvr_listening() { return slots[0].fd >= 0; }

int corvel::ovsvr_init(int port)
{
    if (port == 0) port = 7110;
    nlist = 1;
    imsg("Listening for ovadmin on port %d", port);
    for (int attempt = 1; attempt <= 30; attempt++) {
        int fd = tcp_listen(port);
        if (fd >= 0) {
            set_flags(fd);
            slots[0].fd = fd;
            return 1;
        }
        if (attempt == 30) break;
        emsg("Attempts %d of 30, could not listen on socket %s", attempt, strerror(errno));
        sleep(5);
    }
    return 0;
}

void corvel::ovsvr_sleep(int secs)
{
    if (!ovsvr_listening()) return;
    time_t limit = time(nullptr) + secs;
    for (;;) {
        int wait = ms_until(limit);
        if (wait == 0) return;
        struct pollfd p[SVR_SLOTS];
        for (int i = 0; i < nlist; i++) {
            p[i].fd = slots[i].fd;
            // A slot whose lines wait for its pause reads nothing meanwhile.
            p[i].events = short((slots[i].hold ? 0 : POLLIN) | (slots[i].out.empty() ? 0 : POLLOUT));
            p[i].revents = 0;
        }
        int r = poll(p, nfds_t(nlist), wait);
        if (r > 0) {
            int n = nlist;
            for (int i = 1; i < n; i++) {
                if (p[i].revents & POLLOUT) flush_out(slots[i]);
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                bool loud = loggable(slots[i]);
                if (loud) imsg("Process request on chan %d", i);
                do_request(i);
                if (loud) imsg("Process request on chan %d - done", i);
            }
            if (p[0].revents & POLLIN) do_accept();
        }
        close_stale(time(nullptr));
    }
}

void svr_log(const char *line)
{
    if (in_svr_log) return;
    in_svr_log = true;
    std::string text = "log " + std::string(line).substr(0, 200) + "\r\n";
    for (int i = 1; i < nlist; i++) {
        Slot &s = slots[i];
        if (s.fd < 0 || !s.dolog || s.out.size() > OUT_MAX) continue;  // dropped while full
        s.out += text;
        flush_out(s);
    }
    in_svr_log = false;
}

int corvel::token_split(const std::string &text, std::vector<std::string> &words, const char *seps,
                int room)
{
    words.clear();
    size_t pos = 0;
    while ((pos = text.find_first_not_of(seps, pos)) != std::string::npos) {
        if (int(words.size()) >= room - 5) {
            dmsg("Too many tokens in this header line");
            break;
        }
        size_t end = text.find_first_of(seps, pos);
        words.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    return int(words.size());
}
