// The command-line mail tools' helpers on the suite's SMTP client (see tcplib2.h).
// Everything here is process-wide and single-threaded; the tools are
// short-lived processes that speak their own SMTP dialogues on top of it.
#include "tcplib2.h"
#include "logcore.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sysutil.h"

// Gives command-line mail tools a thin process-wide layer over the SMTP client, and a relay,
// do_pipe, that passes standard input to port 25 of the local host and the replies to standard
// output. last_error keeps the errno of the latest recorded failure for tcperror, and static
// buffers hold the host name and converted text until a later call overwrites them. In the relay,
// pipe_pass reads both sides and feeds their lines to a tracker, whose queue pairs each reply with
// what the client sent; that pairing decides the exit value. Further helpers build dates, message
// ids and file names.
int isdebug = 0;

static int last_error = 0;
static char host_name[TCP_HOSTMAX];
static char crlf_buf[4000];

int isip(const char *text) {
    const char *start = text[0] == '[' ? text + 1 : text;
    const char *p = start;
    int dots = 0;
    for (; *p == '.' || (*p >= '0' && *p <= '9'); p++)
        dots += *p == '.';
    const char *end = p;  // end of the dotted number
    if (*p == ']' && p[1] == '\0')
        p++;
    if (*p != '\0' || dots != 3 || end == start)
        return 0;
    // No empty number: no leading or trailing dot (also before a "]"), no "..".
    if (*start == '.' || end[-1] == '.')
        return 0;
    for (const char *q = start; q + 1 < end; q++)
        if (q[0] == '.' && q[1] == '.')
            return 0;
    return 1;
}

char *mystrlwr(char *text) {
    for (char *p = text; *p; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = char(*p - 'A' + 'a');
    return text;
}

// Saves errno for tcperror.
static void save_error() { last_error = errno; }

const char *tcperror() { return strerror(last_error); }

int tcp_openx(char *host, int port, const char *bind_address) {
    // Lowers the caller's own text in place, so host must be writable; a string literal will not
    // do.
    mystrlwr(host);
    smtp_target t;
    t.host = host;
    t.port = port;
    t.bind = bind_address ? bind_address : "";
    t.connect_ms = TCP_REPLY_WAIT * 1000;
    t.send_ms = TCP_DOT_WAIT * 1000;
    std::string err;
    int s = smtp_connect(t, err);
    save_error();
    return s;
}

char *tcp_hostname() {
    std::string h = sys_hostname();
    if (h.empty()) {
        printf("tcp: Can't get host name\n");
        return host_name;
    }
    snprintf(host_name, sizeof host_name, "%s", h.c_str());
    return host_name;
}

int sock_write(int sock, const char *data, size_t len) {
    // A passing wrapper for one write: smtp_conn has no destructor that closes fd, so the socket
    // stays open and remains the caller's.
    smtp_conn c;
    c.fd = sock;
    if (smtp_write(c, data, len))
        return 0;
    last_error = c.err;
    return -1;
}

int sock_printf(int sock, const char *fmt, ...) {
    char buf[TCP_FMTMAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    size_t len = strlen(buf);
    int rc = sock_write(sock, buf, len) == 0 ? int(len) : -1;
    if (isdebug)
        xlogit("--> %s", buf);
    return rc;
}

void xlogit(const char *fmt, ...) {
    char buf[TCP_FMTMAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_append("sendmail.debug", buf);
}

void log_append(const char *path, const char *text) {
    logc_append(path, text, strlen(text), 0600);
}

std::string robot_log_name(const char *argv0, const std::string &fallback) {
    if (!argv0 || !*argv0)
        return fallback;
    std::string n = argv0;
    size_t slash = n.rfind('/');
    // "/opt/v1.2/tool.x.y" gives "/opt/v1.2/tool.log": the search starts after the last slash, so
    // dots in directories do not count, and stops at the first dot of the name.
    size_t dot = n.find('.', slash == std::string::npos ? 0 : slash + 1);
    return (dot == std::string::npos ? n : n.substr(0, dot)) + ".log";
}

void crlf_convert(crlf_state &st, const char *in, size_t len, std::string &out) {
    for (size_t i = 0; i < len; i++) {
        char c = in[i];
        if (c == '\n') {
            // The CR already produced the line end, so its LF is dropped. As st outlives the call,
            // a CR ending one chunk and an LF starting the next still give one line end.
            if (!st.last_cr)
                out += "\r\n";
            st.last_cr = false;
        } else if (c == '\r') {
            out += "\r\n";
            st.last_cr = true;
        } else {
            out += c;
            st.last_cr = false;
        }
    }
}

char *fix_crlf(const char *text) {
    // Text beyond TCP_CRLFMAX is cut. Each lone CR or LF grows to two bytes, so crlf_buf must hold
    // twice that limit plus the null byte.
    size_t len = strnlen(text, TCP_CRLFMAX);
    std::string out;
    crlf_state st;
    crlf_convert(st, text, len, out);
    memcpy(crlf_buf, out.data(), out.size());
    crlf_buf[out.size()] = '\0';
    return crlf_buf;
}

long long tcp_now_ms() { return smtp_now_ms(); }

int tcp_readline(tcp_reader &r, long long deadline_ms, std::string &line) {
    int rc = smtp_readline(r, deadline_ms, line);
    if (rc == TCP_CLOSED)
        last_error = r.err;
    return rc;
}

int tcp_reply(tcp_reader &r, int wait_s, std::string &text) {
    smtp_reply rep;
    int code = smtp_read_reply(r, wait_s * 1000, rep);
    if (isdebug)
        for (const std::string &l : rep.lines)
            xlogit("<-- %s\n", l.c_str());
    if (code == TCP_CLOSED)
        last_error = r.err;
    // After a failure this is the last line that came before it, or empty, so callers must look at
    // the code first.
    text = rep.last();
    return code;
}

// Writes all bytes to a descriptor; false when it failed.
static bool write_fd(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// True when line is the SMTP verb (any letter case) alone or followed by a blank.
static bool is_verb(const std::string &line, const char *verb) {
    size_t n = strlen(verb);
    return line.size() >= n && strncasecmp(line.c_str(), verb, n) == 0 && (line.size() == n || line[n] == ' ');
}

void pipe_client_line(pipe_track &t, const std::string &line) {
    if (t.in_message) {
        if (line == ".") {
            t.in_message = false;
            t.waits.push_back(PIPE_W_DOT);
        }
        return;
    }
    if (t.data_pending) {
        // After a 354 a held "Hi" is message text; after a 550 it is a command owed a reply of its
        // own.
        t.held.push_back(line);  // its meaning follows from the reply to DATA
        return;
    }
    if (is_verb(line, "DATA")) {
        t.waits.push_back(PIPE_W_DATA);
        t.data_pending = true;
    } else {
        t.waits.push_back(PIPE_W_CMD);
        t.quit_sent = t.quit_sent || is_verb(line, "QUIT");
    }
}

// Replays the lines held while the reply to DATA was awaited.
static void release_held(pipe_track &t) {
    std::vector<std::string> held;
    // Swapped out first, because a second DATA among these lines makes pipe_client_line put the
    // rest back into t.held.
    held.swap(t.held);
    for (size_t i = 0; i < held.size(); i++)
        pipe_client_line(t, held[i]);
}

void pipe_server_line(pipe_track &t, const std::string &line) {
    if (line.size() >= 4 && line[3] == '-')
        return;  // a continuation of a multi-line reply
    int code = atoi(line.c_str());
    if (t.waits.empty())
        return;
    int w = t.waits.front();
    t.waits.pop_front();
    if (w == PIPE_W_DATA) {
        // Cleared before release_held, or the lines would only be held again; in_message must be
        // set by then too, as it decides whether they are text or commands.
        t.data_pending = false;
        t.in_message = code == 354;
        if (code != 354)
            t.messages_failed++;
        release_held(t);
    } else if (w == PIPE_W_DOT) {
        // A refused message counts in both totals, a refused DATA only in messages_failed.
        t.messages++;
        if (code < 200 || code > 299)
            t.messages_failed++;
    }
}

bool pipe_answered(const pipe_track &t) { return t.waits.empty() && !t.data_pending && t.held.empty(); }

// Splits the bytes of one side into lines for the tracker (CR LF or LF ended).
static void feed_lines(std::string &part, const char *p, size_t n, pipe_track &t, bool client) {
    // part keeps the tail that has no line end yet: "25" and then "0 ok" with its LF form the line
    // "250 ok".
    part.append(p, n);
    size_t lf;
    while ((lf = part.find('\n')) != std::string::npos) {
        std::string line = part.substr(0, lf);
        part.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (client)
            pipe_client_line(t, line);
        else
            pipe_server_line(t, line);
    }
}

// The relay's state: the socket, the tracker and the unfinished lines.
struct pipe_run {
    int s;
    crlf_state st;
    pipe_track t;
    std::string cpart, spart;
    bool stdin_open = true;
    bool server_open = true;
};

// One pass of the relay loop; false when the session ended.
static bool pipe_pass(pipe_run &r) {
    // Once standard input has ended, the relay only waits for the replies
    // still owed; with none owed it is done.
    if (!r.stdin_open && pipe_answered(r.t))
        return false;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(r.s, &rd);
    if (r.stdin_open)
        FD_SET(0, &rd);
    // While input is open, 300 s only paces the loop, since a time-out goes round again;
    // afterwards TCP_DOT_WAIT is the longest silence accepted from the server.
    timeval tv{r.stdin_open ? 300 : TCP_DOT_WAIT, 0};
    if (isdebug)
        printf("Select call setup\nSelect call\n");
    int rc = select(r.s + 1, &rd, nullptr, nullptr, &tv);
    if (isdebug)
        printf("Select call returned %d\n", rc);
    if (rc < 0)
        return errno == EINTR;
    if (rc == 0)
        return r.stdin_open;  // after the input ended, a silent server ends the relay
    char buf[1000];
    if (FD_ISSET(r.s, &rd)) {
        if (isdebug)
            printf("Socket read\n");
        ssize_t n = read(r.s, buf, 999);
        if (n <= 0) {
            r.server_open = false;
            return false;
        }
        // Buffered debug output must go out before the direct write to descriptor 1, or the two
        // would appear in the wrong order.
        fflush(stdout);
        if (!write_fd(1, buf, size_t(n)))
            return false;
        feed_lines(r.spart, buf, size_t(n), r.t, false);
    }
    if (r.stdin_open && FD_ISSET(0, &rd)) {
        if (isdebug)
            printf("Stdin read\n");
        fflush(stdout);
        ssize_t n = read(0, buf, 999);
        if (n <= 0) {
            r.stdin_open = false;
            return true;
        }
        std::string out;
        crlf_convert(r.st, buf, size_t(n), out);
        if (!out.empty() && sock_write(r.s, out.data(), out.size()) < 0)
            return false;
        // The tracker gets the converted bytes, and only once they are written, so it expects
        // replies just for what the server was sent.
        feed_lines(r.cpart, out.data(), out.size(), r.t, true);
    }
    return true;
}

int do_pipe() {
    char *host = tcp_hostname();
    if (isdebug)
        printf("Open socket to (%s:25)\n", host);
    int s = tcp_openx(host, 25, nullptr);
    if (s < 0) {
        printf("Could not connect to SMTP server %s\n", tcperror());
        fflush(stdout);
        return -1;
    }
    if (isdebug)
        printf("Socket opened \n");
    fflush(stdout);
    pipe_run r{s, {}, {}, {}, {}};
    // Without this entry the greeting could be taken for the reply to the first command and shift
    // every later pairing.
    r.t.waits.push_back(PIPE_W_CMD);  // the greeting
    while (pipe_pass(r))
        ;
    if (isdebug)
        printf("Socket closing\n");
    fflush(stdout);
    close(s);
    // Every message passed on must have had its 2xx reply; a command still
    // unanswered when the server went away leaves its message unsure.
    bool open_message = r.t.in_message || r.t.data_pending ||
                        std::find(r.t.waits.begin(), r.t.waits.end(), PIPE_W_DOT) != r.t.waits.end() ||
                        std::find(r.t.waits.begin(), r.t.waits.end(), PIPE_W_DATA) != r.t.waits.end();
    // Replies to other commands do not count: a refused RCPT alone leaves the result 0, while a
    // refused DATA or an unanswered final dot gives 1.
    return r.t.messages_failed == 0 && !open_message ? 0 : 1;
}

std::string mail_date(time_t t) {
    struct tm lt;
    localtime_r(&t, &lt);
    long off = lt.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first, since / and % of a negative number would both come out
    // negative: -210 minutes becomes "-0330", 330 becomes "+0530".
    if (off < 0)
        off = -off;
    char b[64];
    snprintf(b, sizeof b, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", sys_day_names[lt.tm_wday], lt.tm_mday,
             sys_month_names[lt.tm_mon], lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec, sign, off / 60, off % 60);
    return b;
}

std::string mail_msgid(const std::string &domain) {
    static unsigned serial = 0;
    // If the device cannot be read these stay zero, and the id rests on time, process id and
    // serial alone.
    unsigned char rnd[6] = {0};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, rnd, sizeof rnd);
        (void)n;
        close(fd);
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char b[400];
    snprintf(b, sizeof b, "<%lld.%ld.%d.%u.%02x%02x%02x%02x%02x%02x@%.300s>", (long long)ts.tv_sec, ts.tv_nsec / 1000,
             int(getpid()), serial++, rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5],
             domain.empty() ? "localhost" : domain.c_str());
    return b;
}

std::string safe_file_name(const std::string &addr, size_t max) {
    std::string out;
    for (char c : addr) {
        // As a signed char, a byte from 0x80 up would be negative and count as a control
        // character; this way UTF-8 bytes pass unchanged.
        unsigned char u = (unsigned char)c;
        out += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
    }
    if (out.size() > max)
        out.resize(max);
    // "../a" becomes "_._a", so the result is never "." or ".." nor a hidden file. Different
    // addresses may share a name: "a/b" and "a_b" both give "a_b".
    if (!out.empty() && out[0] == '.')
        out[0] = '_';
    return out;
}

bool file_line(FILE *in, std::string &line) {
    line.clear();
    int c;
    // Tells an empty line, which returns true, from the end of the file; a last line without LF
    // still counts.
    bool any = false;
    while ((c = getc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line += char(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}
