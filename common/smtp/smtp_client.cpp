// The suite's blocking SMTP client (see smtp_client.h). Connections are
// plain blocking sockets; every read waits through poll against a deadline
// and every write is bounded by the socket's send time-out.
#include "smtp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Holds the client side of an SMTP conversation over one blocking socket. smtp_connect opens the
// socket, and from then on the state lives in smtp_conn: received bytes collect in buf until a
// whole line can be cut off, and message text collects in out until it reaches 16384 bytes or is
// flushed. Replies pass from smtp_fill through smtp_readline to smtp_read_reply, under one
// deadline for the whole reply. Commands are written at once, past out, so message text must be
// flushed, as smtp_data_end does, before the next command. Failed reads come back as negative
// codes, apart from the three-digit reply codes.
enum { OUT_CHUNK = 16384, READ_CHUNK = 4096 };

// Waits for the socket to become writable after a non-blocking connect; 0
// when connected, else an errno value.
int connect_wait(int fd, int ms)
{
    // A fixed end time keeps repeated signals from stretching the wait, since each round polls
    // only for what is left.
    long long end = smtp_now_ms() + ms;
    for (;;) {
        long long left = end - smtp_now_ms();
        if (left <= 0) return ETIMEDOUT;
        pollfd p = {fd, POLLOUT, 0};
        int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return ETIMEDOUT;
        int err = 0;
        socklen_t len = sizeof err;
        // poll also reports a refused connection as writable, so SO_ERROR decides: 0 means
        // connected, another value is the reason it failed.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

// Binds fd to the local IPv4 address; false when that failed.
bool bind_local(int fd, const std::string &addr)
{
    sockaddr_in b{};
    b.sin_family = AF_INET;
    if (inet_pton(AF_INET, addr.c_str(), &b.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }
    return bind(fd, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0;
}

// One attempt on one address; the socket or -1 with errno set.
int connect_one(const smtp_target &t, const sockaddr *sa, socklen_t len, int *bind_error)
{
    int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!t.bind.empty() && !bind_local(fd, t.bind)) {
        if (!t.bind_optional) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (bind_error) *bind_error = errno;
    }
    int err = 0;
    if (t.connect_ms > 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (connect(fd, sa, len) != 0) err = errno == EINPROGRESS ? connect_wait(fd, t.connect_ms) : errno;
        // Back to blocking mode, which the later writes count on: smtp_write takes EAGAIN as a
        // failure.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else if (connect(fd, sa, len) != 0) {
        err = errno;
    }
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    if (t.send_ms > 0) {
        // Set only after connecting, as a send time-out would otherwise limit the connect too. For
        // 1500 ms this gives 1 s and 500000 microseconds.
        timeval tv = {t.send_ms / 1000, (t.send_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return fd;
}

// The host name in lower case, without the brackets of an address literal.
std::string plain_host(const std::string &host)
{
    std::string h;
    for (char c : host) h += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (smtp_is_literal(h) && h[0] == '[') h = h.substr(1, h.size() - 2);
    return h;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code of a reply line (0 when it has none) and whether more lines follow.
int line_code(const std::string &line, bool &more)
{
    more = false;
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return 0;
    // A fourth character other than a blank or dash voids the code: "250-A" gives 250 with more to
    // come, "250" gives 250 as the last line, "2500" gives 0.
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
    more = line.size() > 3 && line[3] == '-';
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string upper(const std::string &s)
{
    std::string u;
    for (char c : s) u += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return u;
}

} // namespace

const std::string &smtp_reply::last() const
{
    static const std::string none;
    return lines.empty() ? none : lines.back();
}

std::string smtp_reply::text() const
{
    std::string t;
    for (const std::string &l : lines) t += (t.empty() ? "" : " ") + l;
    return t;
}

long long smtp_now_ms()
{
    timespec ts;
    // The monotonic clock does not jump when the system time is set, so deadlines hold; its values
    // are no dates.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool smtp_is_literal(const std::string &text)
{
    std::string s = text;
    if (!s.empty() && s[0] == '[') {
        if (s.size() < 2 || s.back() != ']') return false;
        s = s.substr(1, s.size() - 2);
    }
    int dots = 0, digits = 0;
    for (char c : s) {
        if (c == '.') {
            if (!digits) return false;
            dots++;
            digits = 0;
        } else if (is_digit(c)) {
            digits++;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

int smtp_connect(const smtp_target &t, std::string &err, int *bind_error)
{
    std::string h = plain_host(t.host);
    if (bind_error) *bind_error = 0;
    addrinfo hints{}, *res = nullptr;
    // bind_local handles IPv4 only, so a bound socket needs an IPv4 destination as well.
    hints.ai_family = t.bind.empty() ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (smtp_is_literal(h)) hints.ai_flags = AI_NUMERICHOST;
    std::string port = std::to_string(t.port);
    int g = getaddrinfo(h.c_str(), port.c_str(), &hints, &res);
    if (g != 0 || !res) {
        err = "host not found";
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1, e = 0;
    for (addrinfo *a = res; a && fd < 0; a = a->ai_next) {
        fd = connect_one(t, a->ai_addr, a->ai_addrlen, bind_error);
        if (fd < 0) e = errno;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        err = strerror(e);
        errno = e;
    }
    return fd;
}

void smtp_close(smtp_conn &c)
{
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.buf.clear();
    c.out.clear();
}

int smtp_fill(smtp_conn &c, long long deadline_ms)
{
    // Waiting in slices lets on_wait run in between: with it, 2500 ms are waited as 1000, 1000 and
    // 500. The 60000 cap also keeps the value within poll's int.
    long long slice = c.on_wait ? 1000 : 60000;
    for (;;) {
        if (c.on_wait) c.on_wait();
        long long left = deadline_ms - smtp_now_ms();
        if (left <= 0) return SMTP_TIMEOUT;
        pollfd p = {c.fd, POLLIN, 0};
        int rc = poll(&p, 1, int(left > slice ? slice : left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            c.err = errno;
            return SMTP_CLOSED;
        }
        if (rc == 0) continue;
        char chunk[READ_CHUNK];
        ssize_t n = read(c.fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            c.err = n < 0 ? errno : 0;
            return SMTP_CLOSED;
        }
        c.buf.append(chunk, size_t(n));
        return 1;
    }
}

int smtp_readline(smtp_conn &c, long long deadline_ms, std::string &line, size_t max)
{
    for (;;) {
        size_t nl = c.buf.find('\n');
        if (nl != std::string::npos) {
            size_t len = nl > 0 && c.buf[nl - 1] == '\r' ? nl - 1 : nl;
            if (len > max) return SMTP_TOOLONG;
            line.assign(c.buf, 0, len);
            c.buf.erase(0, nl + 1);
            return 1;
        }
        // One byte beyond max is allowed for a CR whose LF has not arrived yet.
        if (c.buf.size() > max + 1) return SMTP_TOOLONG;
        int rc = smtp_fill(c, deadline_ms);
        if (rc != 1) return rc;
    }
}

int smtp_read_reply(smtp_conn &c, int wait_ms, smtp_reply &r)
{
    long long deadline = smtp_now_ms() + wait_ms;
    r.lines.clear();
    r.code = 0;
    int first = -1;
    bool agree = true;
    for (;;) {
        std::string line;
        int rc = smtp_readline(c, deadline, line);
        if (rc != 1) return r.code = rc;
        r.lines.push_back(line);
        bool more;
        int code = line_code(line, more);
        if (first < 0) first = code;
        agree = agree && code == first;
        if (!more) break;
    }
    // Lines "250-a" and "250 b" give 250; "250-a" and "550 b" give 0. A line without a code also
    // ends the reply, since line_code then reports no further lines.
    return r.code = agree ? first : 0;
}

bool smtp_write(smtp_conn &c, const char *data, size_t len)
{
    while (len > 0) {
        // send may take only part of the data, so the loop goes on from where it stopped. A send
        // time-out shows up as EAGAIN and counts as a failure, though part of the data may already
        // be out.
        ssize_t n = send(c.fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(c.fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            c.err = n < 0 ? errno : EPIPE;
            c.write_failed = true;
            return false;
        }
        data += n;
        len -= size_t(n);
    }
    return true;
}

bool smtp_send_line(smtp_conn &c, const std::string &line)
{
    std::string l = line + "\r\n";
    return smtp_write(c, l.data(), l.size());
}

int smtp_command(smtp_conn &c, const std::string &cmd, int wait_ms, smtp_reply &r)
{
    if (!smtp_send_line(c, cmd)) {
        r.lines.clear();
        return r.code = SMTP_CLOSED;
    }
    return smtp_read_reply(c, wait_ms, r);
}

int smtp_ehlo(smtp_conn &c, const std::string &name, int wait_ms, smtp_reply &r)
{
    // Forgotten first, so a refused or failed EHLO leaves no extensions from an earlier one.
    c.extensions.clear();
    c.pipelining = false;
    int code = smtp_command(c, "EHLO " + name, wait_ms, r);
    if (code < 200 || code > 299) return code;
    for (size_t i = 1; i < r.lines.size(); i++) {
        std::string kw = upper(r.lines[i].substr(4));
        kw = kw.substr(0, kw.find(' '));
        if (!kw.empty()) c.extensions.push_back(kw);
    }
    c.pipelining = smtp_offers(c, "PIPELINING");
    return code;
}

bool smtp_offers(const smtp_conn &c, const std::string &keyword)
{
    for (const std::string &k : c.extensions)
        if (k == keyword) return true;
    return false;
}

size_t smtp_commands(smtp_conn &c, const std::vector<std::string> &cmds, bool pipelined, int wait_ms,
                     std::vector<smtp_reply> &replies)
{
    replies.clear();
    if (pipelined) {
        std::string group;
        for (const std::string &cmd : cmds) group += cmd + "\r\n";
        if (!smtp_write(c, group.data(), group.size())) {
            replies.push_back(smtp_reply{SMTP_CLOSED, {}});
            return 0;
        }
    }
    for (const std::string &cmd : cmds) {
        smtp_reply r;
        int code = pipelined ? smtp_read_reply(c, wait_ms, r) : smtp_command(c, cmd, wait_ms, r);
        replies.push_back(r);
        // Only a failed write or read ends the group; a refusal such as 550 is a reply like the
        // others, and the loop goes on.
        if (code < 0) return replies.size() - 1;
    }
    return replies.size();
}

void smtp_data_line(smtp_conn &c, const std::string &line)
{
    // The receiver strips one leading dot, so a text line "." goes out as ".." and does not end
    // the message early.
    if (!line.empty() && line[0] == '.') c.out += '.';
    c.out += line;
    c.out += "\r\n";
    // The result can be ignored here: write_failed stays set, and the closing smtp_data_end
    // returns false.
    if (c.out.size() >= OUT_CHUNK) smtp_flush(c);
}

void smtp_data_raw(smtp_conn &c, const std::string &text)
{
    // Nothing is stuffed or ended here: the caller must have doubled leading dots and ended the
    // last line with CR LF, or the final dot would not stand alone.
    c.out += text;
    if (c.out.size() >= OUT_CHUNK) smtp_flush(c);
}

bool smtp_flush(smtp_conn &c)
{
    if (!c.write_failed && !c.out.empty()) smtp_write(c, c.out.data(), c.out.size());
    // Dropped even after a failure, so out does not grow while a caller goes on adding text to a
    // dead connection.
    c.out.clear();
    return !c.write_failed;
}

bool smtp_data_end(smtp_conn &c)
{
    c.out += ".\r\n";
    return smtp_flush(c);
}
