// The sendmail stand-in's work after the command line: the configuration
// reader, header completion and recipient collection while the message is
// spooled, and the SMTP delivery of the spool to the suite's SMTP server.
#include "tools/postshim.h"

#include "tools/tcplib2.h"

#include <cstring>
#include <strings.h>
#include <unistd.h>

std::string config_get(const std::string &path, const char *name) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return "";
    char buf[100];
    std::string val;
    while (fgets(buf, sizeof buf, f)) {
        char *save = nullptr;
        char *k = strtok_r(buf, " \t\r\n", &save);
        if (!k || strcmp(k, name) != 0)
            continue;
        char *v = strtok_r(nullptr, " \t\r\n", &save);
        val = v ? v : "";
        break;
    }
    fclose(f);
    return val;
}

// True when text holds a CR, LF or NUL (outside input that must not reach SMTP).
static bool has_breaks(const std::string &t) { return t.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool ps_add_rcpt(ps_run &r, const std::string &addr) {
    if (has_breaks(addr) || r.rcpts.size() >= PS_MAXRCPT)
        return false;
    r.rcpts.push_back(!addr.empty() && addr[0] == '<' ? addr : "<" + addr + ">");
    return true;
}

void ps_collect(ps_run &r, const std::string &line) {
    std::string t = line.substr(0, 200);
    bool any_at = t.find('@') != std::string::npos;
    size_t p = 0;
    // The header name is not a word.
    if (!t.empty() && t[0] != ' ' && t[0] != '\t') {
        size_t c = t.find(':');
        if (c != std::string::npos)
            p = c + 1;
    }
    const char *seps = " \t,\r\n";
    while (p < t.size()) {
        p = t.find_first_not_of(seps, p);
        if (p == std::string::npos)
            break;
        size_t e = t.find_first_of(seps, p);
        std::string w = t.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? t.size() : e;
        if (w[0] == '(' || w[0] == '"')
            continue;
        if (any_at && w.find('@') == std::string::npos)
            continue;
        if (isdebug)
            xlogit("Found address (%s)\n", w.c_str());
        ps_add_rcpt(r, w);
    }
}

std::string ps_angle(const std::string &text) {
    std::string a = text;
    size_t p = 0;
    while (p < text.size()) {
        p = text.find_first_not_of(" \r\n", p);
        if (p == std::string::npos)
            break;
        size_t e = text.find_first_of(" \r\n", p);
        std::string w = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (w.find('@') != std::string::npos) {
            a = w;
            break;
        }
        p = e == std::string::npos ? text.size() : e;
    }
    return !a.empty() && a[0] == '<' ? a : "<" + a + ">";
}

std::string ps_helo_domain(const std::string &sender) {
    size_t at = sender.find('@');
    if (at == std::string::npos)
        return "";
    std::string d = sender.substr(at + 1);
    size_t gt = d.find('>');
    return gt == std::string::npos ? d : d.substr(0, gt);
}

// Header line of the given name ("to", "cc", ...): the name and ":" at the
// start, any letter case.
static bool is_header(const char *line, const char *name) {
    size_t n = strlen(name);
    return strncasecmp(line, name, n) == 0 && line[n] == ':';
}

static void put_missing(ps_run &r, FILE *out, bool has_from, bool has_to) {
    if (!has_from)
        fprintf(out, "From: %s\n", ps_angle(r.sender).c_str());
    if (!has_to)
        fprintf(out, "To: %s\n", r.rcpt_line.c_str());
}

bool ps_spool(ps_run &r, FILE *in, FILE *out) {
    char buf[PS_TEXTMAX + 1];
    bool in_header = true, has_from = false, has_to = false, body = false;
    bool in_rcpt = false, in_bcc = false;  // continuation lines follow such a line
    while (fgets(buf, sizeof buf, in)) {
        buf[strcspn(buf, "\r\n")] = '\0';
        if (!r.eof_only && strcmp(buf, ".") == 0)
            break;
        if (!in_header) {
            fprintf(out, "%s\n", buf);
            body = body || buf[0];
            continue;
        }
        bool cont = buf[0] == ' ' || buf[0] == '\t';
        if (buf[0] == '\0' || (!cont && !strchr(buf, ':'))) {
            put_missing(r, out, has_from, has_to);
            fprintf(out, "\n");
            in_header = false;
            if (buf[0]) {
                fprintf(out, "%s\n", buf);
                body = true;
            }
            continue;
        }
        if (!cont) {
            in_bcc = is_header(buf, "bcc");
            in_rcpt = in_bcc || is_header(buf, "to") || is_header(buf, "cc");
            has_from = has_from || is_header(buf, "from");
            has_to = has_to || is_header(buf, "to");
        } else if (in_rcpt && isdebug)
            xlogit("Found continuation of header (%.100s)\n", buf);
        if (in_rcpt && r.header_rcpts)
            ps_collect(r, buf);
        if (!in_bcc)
            fprintf(out, "%s\n", buf);
    }
    if (in_header) {
        put_missing(r, out, has_from, has_to);
        fprintf(out, "\n");
    }
    if (!body)
        fprintf(out, "[message did not contain a body]\n");
    return fflush(out) == 0 && !ferror(out);
}

// Buffered writer of the message lines to the socket.
struct ps_out {
    int fd;
    std::string buf;
    bool ok = true;
};

static void out_flush(ps_out &o) {
    if (o.ok && !o.buf.empty() && tcp_write(o.fd, o.buf.data(), o.buf.size()) < 0)
        o.ok = false;
    o.buf.clear();
}

static void out_line(ps_out &o, const char *line) {
    if (line[0] == '.')
        o.buf += '.';
    o.buf += line;
    o.buf += "\r\n";
    if (isdebug)
        xlogit("--> %s%s\n", line[0] == '.' ? "." : "", line);
    if (o.buf.size() >= 16384)
        out_flush(o);
}

// Exit status of a refusal: temporary for a 4xx reply.
static int refused(int code) { return code >= 400 && code < 500 ? PS_TEMPFAIL : PS_FAIL; }

static void quit(int s, tcp_reader &rd) {
    std::string text;
    tcp_printf(s, "QUIT\r\n");
    tcp_reply(rd, 10, text);
}

// Sends the recipients; the number accepted, any 4xx noted in temp; -1 when a reply is missing.
static int send_rcpts(ps_run &r, int s, tcp_reader &rd, bool &temp) {
    int ok = 0;
    std::string text;
    for (const std::string &a : r.rcpts) {
        tcp_printf(s, "RCPT TO:%s\r\n", ps_angle(a).c_str());
        int code = tcp_reply(rd, TCP_REPLY_WAIT, text);
        if (code < 0) {
            printf("-ERR Unable to read response from server\n");
            return -1;
        }
        if (code == 250)
            ok++;
        else if (code >= 400 && code < 500)
            temp = true;
    }
    return ok;
}

// Sends the spool as DATA; the exit status.
static int send_data(int s, tcp_reader &rd, FILE *spool) {
    std::string text;
    tcp_printf(s, "DATA\r\n");
    int code = tcp_reply(rd, TCP_REPLY_WAIT, text);
    if (code < 0) {
        printf("-ERR Unable to read response from server\n");
        return PS_TEMPFAIL;
    }
    if (code != 354) {
        printf("-ERR Invalid smtp response (%s)\n", text.c_str());
        quit(s, rd);
        return refused(code);
    }
    if (isdebug)
        xlogit("Sending data\n");
    ps_out o{s, {}};
    char line[PS_TEXTMAX + 2];
    while (o.ok && fgets(line, sizeof line, spool)) {
        line[strcspn(line, "\n")] = '\0';
        out_line(o, line);
    }
    if (isdebug)
        xlogit("Sending terminating dot\n");
    o.buf += ".\r\n";
    out_flush(o);
    if (!o.ok) {
        printf("-ERR Unable to send the message: %s\n", tcperror());
        return PS_TEMPFAIL;
    }
    code = tcp_reply(rd, TCP_DOT_WAIT, text);
    if (code < 0) {
        printf("-ERR Unable to read response from server\n");
        return PS_TEMPFAIL;
    }
    if (code < 200 || code > 299) {
        printf("-ERR Invalid smtp response (%s)\n", text.c_str());
        quit(s, rd);
        return refused(code);
    }
    quit(s, rd);
    return PS_OK;
}

// Greeting, HELO and MAIL FROM; 0 when the server took the sender, else the exit status.
static int open_session(ps_run &r, int s, tcp_reader &rd) {
    std::string text;
    if (isdebug)
        xlogit("Waiting for welcome\n");
    int code = tcp_reply(rd, TCP_REPLY_WAIT, text);
    if (code < 0) {
        printf("-ERR Unable to read welcome from SMTP server\n");
        return PS_TEMPFAIL;
    }
    if (code >= 400 || code < 200) {
        printf("-ERR Invalid smtp response (%s)\n", text.c_str());
        return refused(code);
    }
    tcp_printf(s, "HELO %s\r\n", ps_helo_domain(r.sender).c_str());
    code = tcp_reply(rd, TCP_REPLY_WAIT, text);
    if (code < 0) {
        printf("-ERR Unable to read helo response from SMTP server\n");
        return PS_TEMPFAIL;
    }
    if (code >= 400 || code < 200) {
        printf("-ERR Invalid smtp response (%s)\n", text.c_str());
        quit(s, rd);
        return refused(code);
    }
    tcp_printf(s, "MAIL FROM:%s\r\n", ps_angle(r.has_envelope ? r.envelope : r.sender).c_str());
    code = tcp_reply(rd, TCP_REPLY_WAIT, text);
    if (code < 0)
        return PS_TEMPFAIL;
    if (code >= 400 || code < 200) {
        printf("-ERR Invalid smtp response (%s)\n", text.c_str());
        quit(s, rd);
        return refused(code);
    }
    return 0;
}

int ps_deliver(ps_run &r, FILE *spool) {
    tcp_startup();
    std::string host = r.host.empty() ? std::string(tcp_hostname()) : r.host;
    std::vector<char> h(host.begin(), host.end());
    h.push_back('\0');
    if (isdebug)
        xlogit("Open socket to (%s:%d)\n", h.data(), r.port);
    int s = tcp_openx(h.data(), r.port, nullptr);
    if (s < 0) {
        printf("Could not connect to SMTP server %s %d %s\n", h.data(), r.port, tcperror());
        return PS_TEMPFAIL;
    }
    if (isdebug)
        xlogit("Socket opened \n");
    tcp_reader rd{s, {}};
    int st = open_session(r, s, rd);
    if (st == 0) {
        bool temp = false;
        int ok = send_rcpts(r, s, rd, temp);
        if (ok < 0)
            st = PS_TEMPFAIL;
        else if (ok == 0) {
            printf("Failed to send message to any users\n");
            quit(s, rd);
            st = temp ? PS_TEMPFAIL : PS_FAIL;
        } else
            st = send_data(s, rd, spool);
    }
    close(s);
    return st;
}
