// The watchdog's client side: port probes that learn whether a service
// already listens on this host and what it greets with, and the alert mail
// to a service's administrator, spoken in SMTP to the suite's own SMTP
// server on this host. Every connect and read is bounded in time.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mailid/mailid.h"
#include "sysutil.h"
#include "watchdog/sentrel.h"

int alert_port = 25;

namespace {

enum {
    HOST_MAX = 190,
    READ_MAX = 1000,
    PROBE_TRIES = 10,
    PROBE_CONNECT_MS = 5000,
    ALERT_REPLY_MS = 30000,
    ALERT_TOTAL_MS = 60000
};

const char *ALERT_HELO = "helo sentrel.watchdog.invalid";

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// True for a dotted IPv4 address, optionally in brackets.
bool dotted(const std::string &h)
{
    std::string s = h;
    if (!s.empty() && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string::npos) return false;
    int dots = 0;
    for (char c : s) {
        if (c == '.') dots++;
        else if (!isdigit((unsigned char)c)) return false;
    }
    return dots == 3;
}

// Waits up to ms for input on fd, acting on signals once a second; true
// when there is input (or the peer closed).
bool wait_input(int fd, long ms)
{
    long end = now_ms() + ms;
    for (;;) {
        sig_check();
        long left = end - now_ms();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)std::min(left, 1000L));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Sends all of text on a connection whose writes do not block for long.
bool send_all(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += (size_t)w;
    }
    return true;
}

// One read of at most 1000 bytes; "" when nothing came. Sets timed_out when
// no input arrived within ms.
std::string doread(int fd, long ms, bool &timed_out)
{
    timed_out = false;
    if (!wait_input(fd, ms)) {
        timed_out = true;
        return "";
    }
    char bf[READ_MAX + 1];
    ssize_t r = recv(fd, bf, READ_MAX, 0);
    return r > 0 ? std::string(bf, (size_t)r) : std::string();
}

} // namespace

const char *tcp_hostname()
{
    static char bf[HOST_MAX + 1];
    snprintf(bf, sizeof bf, "%s", sys_hostname().c_str());
    return bf;
}

int tcp_openx(const char *host, int port, int timeout_ms)
{
    std::string h = host;
    for (char &c : h) c = (char)tolower((unsigned char)c);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (dotted(h)) {
        std::string s = h.front() == '[' ? h.substr(1, h.size() - 2) : h;
        if (inet_pton(AF_INET, s.c_str(), &sa.sin_addr) != 1) return -1;
    } else {
        struct addrinfo hints, *res = nullptr;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) return -1;
        sa.sin_addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("Socket");
        printf("*** Error *** Can't connect to {%s} \n", h.c_str());
        return -1;
    }
    int r = connect(fd, (struct sockaddr *)&sa, sizeof sa);
    if (r != 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int err = ETIMEDOUT;
        if (poll(&p, 1, timeout_ms) > 0) {
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
        errno = err;
        r = err ? -1 : 0;
    }
    if (r != 0) {
        perror(h.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

std::string probe_line(const std::string &got)
{
    std::string l = got.substr(0, got.find('\n'));
    while (!l.empty() && (unsigned char)l.back() < 32) l.pop_back();
    return l;
}

int probe_match(const char *expected, const std::string &line)
{
    if (!strcmp(expected, "TRELK"))
        return line.compare(0, 3, "220") == 0 && line.find("TRELK") != std::string::npos;
    if (!strcmp(expected, "PELMO"))
        return line.compare(0, 4, "+OK ") == 0 && line.find("PELMO", 4) != std::string::npos;
    if (!strcmp(expected, "hash")) {
        if (line.compare(0, 5, "hash ") != 0 || line.size() == 5) return 0;
        return line.find_first_not_of("0123456789", 5) == std::string::npos;
    }
    if (!strcmp(expected, "* OK")) return line.compare(0, 4, "* OK") == 0;
    return line.find(expected) != std::string::npos;
}

probe_kind testport(int port, const char *text, std::string &answer)
{
    const char *host = tcp_hostname();
    char bf[300];
    int fd = tcp_openx(host, port, PROBE_CONNECT_MS);
    if (fd < 0) {
        printf("Couldn't open socket\n");
        snprintf(bf, sizeof bf, "ERR %s:%d (no socket)", host, port);
        answer = bf;
        return PROBE_NOSOCKET;
    }
    if (text && *text) send_all(fd, std::string(text) + "\r\n");
    std::string got;
    bool any = false, closed = false;
    for (int i = 0; i < PROBE_TRIES && !closed && got.find('\n') == std::string::npos; i++) {
        if (!wait_input(fd, 1000)) continue;
        char rb[READ_MAX + 1];
        ssize_t r = recv(fd, rb, READ_MAX, 0);
        if (r <= 0) {
            closed = true;
            break;
        }
        any = true;
        got.append(rb, (size_t)r);
        if (got.size() >= READ_MAX) break;
    }
    close(fd);
    if (!any) {
        answer = "timeout";
        return PROBE_TIMEOUT;
    }
    answer = probe_line(got);
    if (answer.empty()) {
        fprintf(stderr, "tcp error: %s\n", strerror(errno));
        snprintf(bf, sizeof bf, "ERR %s:%d (no reply)", host, port);
        answer = bf;
        return PROBE_NOREPLY;
    }
    return PROBE_TEXT;
}

int checkfor(const char *expected, int port, const char *service, const char *file)
{
    const char *host = tcp_hostname();
    log("** Checking %s for %s on %s:%d\n", service, expected, host, port);
    std::string answer;
    probe_kind k = testport(port, "", answer);
    log("** Got (%s) in reply", answer.c_str());
    if (k == PROBE_TIMEOUT) {
        log("** Something picked up on port %d, but didn't answer", port);
        return 1;
    }
    if (k == PROBE_TEXT) {
        if (probe_match(expected, answer)) {
            log("** %s is already active on this machine", service);
        } else {
            if (file && *file) unlink(file);
            log("** Something else is on port %d", port);
        }
        return 1;
    }
    log("** %s not found on port %d", service, port);
    return 0;
}

std::string alert_line(const char *exec, const char *date)
{
    std::string l = std::string(exec) + " running on " + tcp_hostname() + " terminated at time:" + date + ".";
    if (l[0] == '.') l.insert(0, ".");
    return l;
}

namespace {

// One alert connection: every reply waits at most 30 s, all of them 60 s.
struct alert_conn {
    int fd;
    long end;
    bool late = false;
};

// The alert's line tables: a line with "#" is sent without it and without
// reading a reply, every other line is followed by one read of the reply.
std::vector<std::string> alert_msg(int n)
{
    std::string pointer = std::string("#Please check ") + mailid_get(MAILID_URL) + "dying.html for details.";
    switch (n) {
    case 1: return {ALERT_HELO, "mail from:<>"};
    case 2: return {"data", "#From: sentrel", "#Subject: Process terminated"};
    case 3: return {"#It has already been restarted the maximum number", "#of times, and will not be restarted again.",
                    pointer, ".", "quit"};
    default: return {"#It will be restarted again.", pointer, ".", "quit"};
    }
}

void doread(alert_conn &c)
{
    long left = std::min(c.end - now_ms(), (long)ALERT_REPLY_MS);
    if (c.late || left <= 0) {
        c.late = true;
        return;
    }
    bool timed_out = false;
    doread(c.fd, left, timed_out);
    c.late = timed_out;
}

void sendln(alert_conn &c, const std::string &text)
{
    if (!c.late) send_all(c.fd, text + "\r\n");
}

void sendr(alert_conn &c, const std::string &text)
{
    sendln(c, text);
    doread(c);
}

void send_table(alert_conn &c, const std::vector<std::string> &table)
{
    for (const std::string &l : table) {
        if (l[0] == '#') sendln(c, l.substr(1));
        else sendr(c, l);
    }
}

// The SMTP dialogue of one alert on an open connection; false when the
// server did not answer in time. Replies are read, never judged.
bool do_alert(int fd, const char *address, const char *date, const char *exec, int final)
{
    alert_conn c = {fd, now_ms() + ALERT_TOTAL_MS};
    doread(c); // the greeting
    send_table(c, alert_msg(1));
    sendr(c, std::string("rcpt to:<") + address + ">");
    send_table(c, alert_msg(2));
    sendln(c, "Subject: Process failed");
    sendln(c, std::string("To: ") + address);
    sendln(c, std::string("Date: ") + date);
    sendln(c, "");
    sendln(c, alert_line(exec, date));
    send_table(c, alert_msg(final ? 3 : 4));
    while (!c.late) { // until the server closes
        long left = std::min(c.end - now_ms(), (long)ALERT_REPLY_MS);
        bool timed_out = left <= 0;
        if (timed_out || doread(fd, left, timed_out).empty()) {
            c.late = timed_out;
            break;
        }
    }
    return !c.late;
}

} // namespace

void snmail(const char *address, const char *date, const char *exec, int final)
{
    log("** Mailing alert");
    const char *host = tcp_hostname();
    int fd = tcp_openx(host, alert_port, ALERT_REPLY_MS);
    if (fd < 0) {
        log("*** Error *** Couldn't open socket: %s:%d\n", host, alert_port);
        return;
    }
    if (!do_alert(fd, address, date, exec, final))
        log("*** Error *** Alert mail to %s timed out on %s:%d", address, host, alert_port);
    close(fd);
}
