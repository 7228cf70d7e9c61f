// The envelope-rewriting robot's work: pattern pairs through wildrep, the
// reply-line reader and the state machine that sends the message, as fed
// by the SMTP server, with the rewritten sender and recipient.
#include "tools/orvsift.h"

#include "wildrep.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

static std::string log_name = "orvsift.log";
static bool debug_on = false;
static int my_pid;

void os_log_init(const char *argv0, bool debug) {
    my_pid = int(getpid());
    debug_on = debug;
    log_name = robot_log_name(argv0, log_name);
}

const std::string &os_log_name() { return log_name; }

static void log_line(const char *kind, const char *fmt, va_list ap) {
    char text[2048];
    vsnprintf(text, sizeof text, fmt, ap);
    char line[2200];
    snprintf(line, sizeof line, "%d, %s%s", my_pid, kind, text);
    if (*kind)
        printf("%s%s", kind, text);
    log_append(log_name.c_str(), line);
}

void os_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_line("ERROR: ", fmt, ap);
    va_end(ap);
}

void os_debug(const char *fmt, ...) {
    if (!debug_on)
        return;
    va_list ap;
    va_start(ap, fmt);
    log_line("", fmt, ap);
    va_end(ap);
}

bool process(const std::string &pair, std::string &value) {
    if (pair.size() <= 5 || pair.front() != '<' || pair.back() != '>')
        return false;
    size_t mid = pair.find("><");
    if (mid == std::string::npos)
        return false;
    std::string p1 = pair.substr(1, mid - 1), p2 = pair.substr(mid + 2), w1;
    for (char c : p1)
        if (c != '*' || w1.empty() || w1.back() != '*')
            w1 += c;
    int n1 = 0, n2 = 0;
    for (char c : w1)
        n1 += c == '*';
    std::string tpl;
    for (char c : p2) {
        if (c == '*')
            tpl += "%" + std::to_string(++n2);
        else
            tpl += c;
    }
    if (n1 != n2 || n1 < 1 || n1 > 9)
        return false;
    // The values end with the ">" that closes pattern1 in the pair: matching
    // it too anchors pattern1 at the end of the address, so an old domain
    // never matches the start of a longer one.
    w1 += '>';
    char result[WILDREP_RESULTMAX + 1];
    if (!wildrep(value.c_str(), w1.c_str(), tpl.c_str(), result))
        return false;
    value = std::string(result).substr(0, OS_VALUEMAX);
    return true;
}

bool readln(tcp_reader &r, long long deadline_ms, std::string &line) {
    for (;;) {
        size_t e = r.buf.find("\r\n");
        if (e != std::string::npos) {
            line = r.buf.substr(0, std::min(e, size_t(OS_VALUEMAX)));
            r.buf.erase(0, e + 2);
            os_debug("%s\n", line.c_str());
            return true;
        }
        if (r.buf.size() >= 10240) {
            os_error("readln got socket error (%s)\n", "reply line too long");
            return false;
        }
        int rc = smtp_fill(r, deadline_ms);
        if (rc == SMTP_TIMEOUT) {
            os_error("readln timed out\n");
            return false;
        }
        if (rc != 1 && r.err == 0) {
            os_error("readln socket closed at other end\n");
            return false;
        }
        if (rc != 1) {
            os_error("readln got socket error (%s)\n", strerror(r.err));
            return false;
        }
    }
}

// The last line of one reply (continuation lines skipped); false on failure.
static bool read_reply(tcp_reader &r, int wait_s, std::string &line) {
    long long deadline = tcp_now_ms() + wait_s * 1000LL;
    do {
        if (!readln(r, deadline, line))
            return false;
    } while (line.size() >= 4 && line[3] == '-');
    return true;
}

static void send_cmd(tcp_reader &r, const std::string &cmd) {
    os_debug("%s\r\n", cmd.c_str());
    smtp_send_line(r, cmd);
}

// True when a header line has the name (any letter case, colon after it).
static bool named(const std::string &line, const char *name) {
    size_t n = strlen(name);
    return line.size() > n && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':';
}

// The Date: and Message-ID: lines a header lacks.
static void add_missing(std::string &out, bool has_date, bool has_id, const std::string &domain) {
    if (!has_date)
        out += "Date: " + mail_date(time(nullptr)) + "\r\n";
    if (!has_id)
        out += "Message-ID: " + mail_msgid(domain) + "\r\n";
}

// Copies the feed to the socket: its lines as they come (already
// dot-stuffed), whole however long; a final lone "." ends it. A header
// without Date: or Message-ID: gets them before it ends. False when a
// write failed.
static bool copy_message(tcp_reader &r, FILE *in, const std::string &domain) {
    std::string out, line;
    bool header = true, has_date = false, has_id = false;
    while (!r.write_failed && file_line(in, line)) {
        if (line == ".")
            break;
        if (header && line.empty()) {
            add_missing(out, has_date, has_id, domain);
            header = false;
        } else if (header) {
            has_date = has_date || named(line, "date");
            has_id = has_id || named(line, "message-id");
        }
        os_debug("read: (%.999s)\n", line.c_str());
        out += line;
        out += "\r\n";
        smtp_data_raw(r, out);
        out.clear();
    }
    if (header)
        add_missing(out, has_date, has_id, domain);
    smtp_data_raw(r, out);
    return smtp_data_end(r);
}

// The domain of an address for a message id; the host name without one.
static std::string domain_of(const std::string &addr) {
    size_t at = addr.rfind('@');
    if (at == std::string::npos)
        return tcp_hostname();
    std::string d = addr.substr(at + 1);
    return d.substr(0, d.find('>'));
}

static int refused(int code) { return code >= 400 && code < 500 ? 75 : 1; }

// Sends QUIT and ends the session without waiting for its reply.
static int quit(tcp_reader &r, int status) {
    send_cmd(r, "QUIT");
    return status;
}

int os_dialogue(int fd, const std::string &from, const std::string &rcpt, FILE *in) {
    tcp_reader r(fd);
    int state = S_WELCOME;
    std::string line;
    for (;;) {
        if (!read_reply(r, state == S_DOT ? TCP_DOT_WAIT : TCP_REPLY_WAIT, line))
            return 75;
        int code = atoi(line.c_str());
        switch (state) {
        case S_WELCOME:
            if (code >= 300 || code < 200) {
                os_error("Mail server sulking. Can't send message on\n");
                return refused(code);
            }
            send_cmd(r, std::string("HELO ") + tcp_hostname());
            state = S_HELO;
            break;
        case S_HELO:
            if (code >= 300 || code < 200) {
                os_error("Mail server doesn't want to talk to %s : %s\n", tcp_hostname(), line.c_str());
                return quit(r, refused(code));
            }
            send_cmd(r, "MAIL FROM:" + from);
            state = S_MAIL;
            break;
        case S_MAIL:
            if (code >= 300 || code < 200) {
                os_error("Sender (%s) rejected: %s\n", from.c_str(), line.c_str());
                return quit(r, refused(code));
            }
            send_cmd(r, "RCPT TO:" + rcpt);
            state = S_DATA;
            break;
        case S_DATA:
            if (code >= 300 || code < 200) {
                os_error("Recipient (%s) rejected: %s\n", rcpt.c_str(), line.c_str());
                return quit(r, refused(code));
            }
            send_cmd(r, "DATA");
            state = S_BODY;
            break;
        case S_BODY:
            if (code != 354) {
                os_error("Data rejected: %s\n", line.c_str());
                return quit(r, refused(code));
            }
            if (!copy_message(r, in, domain_of(from))) {
                os_error("readln got socket error (%s)\n", strerror(r.err));
                return 75;
            }
            os_debug("Sent dot\n");
            state = S_DOT;
            break;
        default:
            if (code >= 200 && code < 300) {
                os_error("Message delivered: %s\n", line.c_str());
                return quit(r, 0);
            }
            os_error("Message rejected: %s\n", line.c_str());
            return quit(r, refused(code));
        }
    }
}
