// The sendmail stand-in's work after the command line: the configuration
// values (read by the configuration library), header completion and
// recipient collection while the message is spooled, and the SMTP delivery
// of the spool to the suite's SMTP server.
#include "tools/postshim.h"

#include "tcplib2.h"
#include "ov_conf.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

std::string config_get(const std::string &path, const char *name, bool with_default) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return "";
    fclose(f);
    int key = ovc_find(name);
    if (key < 0)
        return "";
    ovc_clear();
    ovc_set_print(stderr); // standard output carries the SMTP session of -bs
    ovc_read(path.c_str());
    ovc_set_did(0);
    const char *v = with_default ? ovc_get(key) : ovc_get_nodefault(key);
    std::string val = v ? v : "";
    if ((ovc_flags(key) & F_PATH) && val.size() > 1 && val.back() == '/')
        val.pop_back(); // a directory as the file gives it, without the "/" the library adds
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

std::string ps_from_value(const ps_run &r) {
    std::string addr = ps_angle(r.sender);
    if (r.full_name.empty())
        return addr;
    std::string q = "\"";
    for (char c : r.full_name) {
        if (c == '\r' || c == '\n')
            continue;
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\" " + addr;
}

// What the header already has among the lines postshim adds when missing.
struct ps_header_seen {
    bool from = false, to = false, date = false, msgid = false;
};

static void put_missing(ps_run &r, FILE *out, const ps_header_seen &h) {
    if (!h.from)
        fprintf(out, "From: %s\n", ps_from_value(r).c_str());
    if (!h.to)
        fprintf(out, "To: %s\n", r.rcpt_line.c_str());
    if (!h.date && !r.date.empty())
        fprintf(out, "Date: %s\n", r.date.c_str());
    if (!h.msgid && !r.msgid.empty())
        fprintf(out, "Message-ID: %s\n", r.msgid.c_str());
}

std::string ps_fold_header(const std::string &line, size_t max) {
    std::string out, rest = line;
    // A fold goes after some text of the value, never right after the name.
    size_t colon = rest.find(':');
    size_t from = colon == std::string::npos ? 0 : colon + 1;
    while (rest.size() > max) {
        size_t text = rest.find_first_not_of(" \t", from);
        size_t cut = text == std::string::npos || text >= max ? std::string::npos : rest.find_last_of(" \t", max);
        if (cut == std::string::npos || cut <= text) {
            // No whitespace to fold at: a blank starts the continuation,
            // so the rest stays in the header.
            out += rest.substr(0, max) + "\n";
            rest = " " + rest.substr(max);
        } else {
            out += rest.substr(0, cut) + "\n";
            rest = rest.substr(cut);
        }
        from = 0;
    }
    return out + rest;
}

// Writes a line and its newline, the whole of it (NUL bytes included).
static void put_line(FILE *out, const std::string &line) {
    fwrite(line.data(), 1, line.size(), out);
    fputc('\n', out);
}

// Writes a body line, broken into pieces when it is longer than the limit.
static void put_body_line(FILE *out, const std::string &line) {
    for (size_t p = 0; p == 0 || p < line.size(); p += PS_LINEMAX)
        put_line(out, line.substr(p, PS_LINEMAX));
}

bool ps_spool(ps_run &r, FILE *in, FILE *out) {
    std::string line;
    bool in_header = true, body = false;
    ps_header_seen seen;
    bool in_rcpt = false, in_bcc = false;  // continuation lines follow such a line
    while (file_line(in, line)) {
        if (!r.eof_only && line == ".")
            break;
        if (!in_header) {
            put_body_line(out, line);
            body = body || !line.empty();
            continue;
        }
        const char *buf = line.c_str();
        bool cont = buf[0] == ' ' || buf[0] == '\t';
        if (line.empty() || (!cont && line.find(':') == std::string::npos)) {
            put_missing(r, out, seen);
            fprintf(out, "\n");
            in_header = false;
            if (!line.empty()) {
                put_body_line(out, line);
                body = true;
            }
            continue;
        }
        if (!cont) {
            in_bcc = is_header(buf, "bcc");
            in_rcpt = in_bcc || is_header(buf, "to") || is_header(buf, "cc");
            seen.from = seen.from || is_header(buf, "from");
            seen.to = seen.to || is_header(buf, "to");
            seen.date = seen.date || is_header(buf, "date");
            seen.msgid = seen.msgid || is_header(buf, "message-id");
        } else if (in_rcpt && isdebug)
            xlogit("Found continuation of header (%.100s)\n", buf);
        if (in_rcpt && r.header_rcpts)
            ps_collect(r, line.substr(0, 200));
        if (!in_bcc)
            put_line(out, ps_fold_header(line, PS_LINEMAX));
    }
    if (in_header) {
        put_missing(r, out, seen);
        fprintf(out, "\n");
    }
    if (!body)
        fprintf(out, "[message did not contain a body]\n");
    return fflush(out) == 0 && !ferror(out);
}

// One message line to the socket, dot-stuffed and buffered.
static void out_line(tcp_reader &rd, const std::string &line) {
    smtp_data_line(rd, line);
    if (isdebug)
        xlogit("--> %s%s\n", !line.empty() && line[0] == '.' ? "." : "", line.c_str());
}

static void quit(int s, tcp_reader &rd) {
    std::string text;
    sock_printf(s, "QUIT\r\n");
    tcp_reply(rd, 10, text);
}

static bool is_temp(int code) { return code < 0 || (code >= 400 && code < 500); }

// The outcome for every recipient alike: sent later on a temporary
// failure, refused on a permanent one.
static ps_result all_of(const ps_run &r, int code, const std::string &why) {
    ps_result res;
    res.why = why;
    if (is_temp(code)) {
        res.kind = PS_LATER;
        res.later = r.rcpts;
    }
    return res;
}

// Sends the recipients; the accepted ones in ok, those refused for now in
// later; false when a reply is missing.
static bool send_rcpts(ps_run &r, int s, tcp_reader &rd, std::vector<std::string> &ok,
                       std::vector<std::string> &later) {
    std::string text;
    for (const std::string &a : r.rcpts) {
        sock_printf(s, "RCPT TO:%s\r\n", ps_angle(a).c_str());
        int code = tcp_reply(rd, TCP_REPLY_WAIT, text);
        if (code < 0) {
            printf("-ERR Unable to read response from server\n");
            return false;
        }
        if (code == 250)
            ok.push_back(a);
        else if (is_temp(code))
            later.push_back(a);
        else
            fprintf(stderr, "postshim: recipient %s refused: %s\n", a.c_str(), text.c_str());
    }
    return true;
}

// Sends the spool as DATA; the reply code to the final dot (or the DATA
// command's refusal), TCP_CLOSED when the session broke.
static int send_data(int s, tcp_reader &rd, FILE *spool, std::string &text) {
    sock_printf(s, "DATA\r\n");
    int code = tcp_reply(rd, TCP_REPLY_WAIT, text);
    if (code < 0) {
        printf("-ERR Unable to read response from server\n");
        return code;
    }
    if (code != 354) {
        printf("-ERR Invalid smtp response (%s)\n", text.c_str());
        quit(s, rd);
        return code == 250 ? 554 : code;  // a DATA not answered 354 took no message
    }
    if (isdebug)
        xlogit("Sending data\n");
    std::string line;
    rewind(spool);
    while (!rd.write_failed && file_line(spool, line))
        out_line(rd, line);
    if (isdebug)
        xlogit("Sending terminating dot\n");
    if (!smtp_data_end(rd)) {
        printf("-ERR Unable to send the message: %s\n", strerror(rd.err));
        return TCP_CLOSED;
    }
    code = tcp_reply(rd, TCP_DOT_WAIT, text);
    if (code < 0) {
        printf("-ERR Unable to read response from server\n");
        return code;
    }
    if (code < 200 || code > 299)
        printf("-ERR Invalid smtp response (%s)\n", text.c_str());
    quit(s, rd);
    return code;
}

// Greeting, HELO and MAIL FROM; 250 when the server took the sender, else
// the failing reply code (negative when a reply was missing).
static int open_session(ps_run &r, int s, tcp_reader &rd, std::string &text) {
    if (isdebug)
        xlogit("Waiting for welcome\n");
    int code = tcp_reply(rd, TCP_REPLY_WAIT, text);
    if (code < 0) {
        printf("-ERR Unable to read welcome from SMTP server\n");
        return code;
    }
    if (code >= 400 || code < 200) {
        printf("-ERR Invalid smtp response (%s)\n", text.c_str());
        return code < 200 ? 421 : code;
    }
    sock_printf(s, "HELO %s\r\n", ps_helo_domain(r.sender).c_str());
    code = tcp_reply(rd, TCP_REPLY_WAIT, text);
    if (code < 0) {
        printf("-ERR Unable to read helo response from SMTP server\n");
        return code;
    }
    if (code >= 400 || code < 200) {
        printf("-ERR Invalid smtp response (%s)\n", text.c_str());
        quit(s, rd);
        return code < 200 ? 421 : code;
    }
    sock_printf(s, "MAIL FROM:%s\r\n", ps_angle(r.has_envelope ? r.envelope : r.sender).c_str());
    code = tcp_reply(rd, TCP_REPLY_WAIT, text);
    if (code < 0)
        return code;
    if (code >= 400 || code < 200) {
        printf("-ERR Invalid smtp response (%s)\n", text.c_str());
        quit(s, rd);
        return code < 200 ? 421 : code;
    }
    return 250;
}

// The recipients and the data once the sender was taken.
static ps_result send_message(ps_run &r, int s, tcp_reader &rd) {
    std::vector<std::string> ok, later;
    ps_result res;
    std::string text;
    if (!send_rcpts(r, s, rd, ok, later))
        return all_of(r, TCP_CLOSED, "no reply from the SMTP server");
    if (ok.empty()) {
        quit(s, rd);
        if (later.empty()) {
            printf("Failed to send message to any users\n");
            res.why = "no recipient was accepted";
            return res;
        }
        res.kind = PS_LATER;
        res.later = later;
        return res;
    }
    int code = send_data(s, rd, r.spool, text);
    if (code >= 200 && code < 300) {
        res.kind = later.empty() ? PS_SENT : PS_LATER;
        res.later = later;
        res.delivered = true;
        return res;
    }
    if (is_temp(code)) {
        res.kind = PS_LATER;
        res.later = ok;
        res.later.insert(res.later.end(), later.begin(), later.end());
        return res;
    }
    res.why = "the SMTP server refused the message: " + text;
    return res;
}

ps_result ps_deliver(ps_run &r, FILE *spool) {
    r.spool = spool;
    std::string host = r.host.empty() ? std::string(tcp_hostname()) : r.host;
    std::vector<char> h(host.begin(), host.end());
    h.push_back('\0');
    if (isdebug)
        xlogit("Open socket to (%s:%d)\n", h.data(), r.port);
    int s = tcp_openx(h.data(), r.port, nullptr);
    if (s < 0) {
        printf("Could not connect to SMTP server %s %d %s\n", h.data(), r.port, tcperror());
        return all_of(r, TCP_CLOSED, "the SMTP server could not be reached");
    }
    if (isdebug)
        xlogit("Socket opened \n");
    tcp_reader rd(s);
    std::string text;
    int code = open_session(r, s, rd, text);
    ps_result res = code == 250 ? send_message(r, s, rd) : all_of(r, code, "the SMTP server refused: " + text);
    close(s);
    return res;
}

// ---- Keeping a message that was not sent ----

// The bracketed addresses of a header field value as the server's raw
// intake reads them: split at commas outside quotes, comments and angle
// brackets; the text in angle brackets, else a bare word holding "@".
static std::vector<std::string> intake_addrs(const std::string &v) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, angle = false;
    int comment = 0;
    auto flush = [&]() {
        size_t lt = cur.find('<');
        if (lt != std::string::npos) {
            size_t gt = cur.find('>', lt);
            std::string a = cur.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
            if (!a.empty())
                out.push_back("<" + a + ">");
        } else {
            size_t p = 0;
            while ((p = cur.find_first_not_of(" \t", p)) != std::string::npos) {
                size_t e = cur.find_first_of(" \t", p);
                std::string w = cur.substr(p, e == std::string::npos ? std::string::npos : e - p);
                if (w.find('@') != std::string::npos && w.find_first_of(":;\"") == std::string::npos) {
                    out.push_back("<" + w + ">");
                    break;
                }
                p = e;
            }
        }
        cur.clear();
    };
    for (size_t i = 0; i < v.size(); i++) {
        char ch = v[i];
        if (quoted) {
            if (ch == '\\' && i + 1 < v.size())
                i++;
            else if (ch == '"')
                quoted = false;
            continue;
        }
        if (comment) {
            comment += ch == '(' ? 1 : ch == ')' ? -1 : 0;
            continue;
        }
        if (ch == '"' && !angle)
            quoted = true;
        else if (ch == '(' && !angle)
            comment = 1;
        else if (ch == ',' && !angle)
            flush();
        else {
            angle = ch == '<' ? true : ch == '>' ? false : angle;
            cur += ch;
        }
    }
    flush();
    return out;
}

static bool same_addr(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The addresses the intake would take from the spooled header's To: lines;
// false when the header holds an X-Rcpt-To: line, which the intake would
// read as well.
static bool header_to_addrs(FILE *spool, std::vector<std::string> &addrs) {
    rewind(spool);
    std::string line, field;
    bool ok = true;
    auto take = [&]() {
        if (is_header(field.c_str(), "to"))
            for (const std::string &a : intake_addrs(field.substr(3)))
                addrs.push_back(a);
        if (is_header(field.c_str(), "x-rcpt-to"))
            ok = false;
        field.clear();
    };
    while (file_line(spool, line) && !line.empty()) {
        if (line[0] == ' ' || line[0] == '\t')
            field += line;
        else {
            take();
            field = line;
        }
    }
    take();
    return ok;
}

// The intake file's text before the message: the envelope sender, and a
// Bcc: line (which the intake takes and leaves out) for each recipient the
// header's To: lines do not name. False when the header would widen the
// envelope (a To: address that is no recipient).
static bool intake_head(const ps_run &r, FILE *spool, const std::vector<std::string> &rcpts, std::string &head,
                        std::string &why) {
    std::vector<std::string> to;
    if (!header_to_addrs(spool, to)) {
        why = "the message carries an X-Rcpt-To: line";
        return false;
    }
    for (const std::string &a : to) {
        bool wanted = false;
        for (const std::string &w : rcpts)
            wanted = wanted || same_addr(ps_angle(w), a);
        if (!wanted) {
            why = "its To: line names " + a + ", which is no recipient of this delivery";
            return false;
        }
    }
    head = "Return-Path: " + ps_angle(r.has_envelope ? r.envelope : r.sender) + "\n";
    for (const std::string &w : rcpts) {
        bool named = false;
        for (const std::string &a : to)
            named = named || same_addr(ps_angle(w), a);
        if (!named)
            head += "Bcc: " + ps_angle(w) + "\n";
    }
    return true;
}

// Copies the spool to fd after head; false on a write error.
static bool copy_spool(int fd, FILE *spool, const std::string &head) {
    FILE *out = fdopen(dup(fd), "w");
    if (!out)
        return false;
    fputs(head.c_str(), out);
    rewind(spool);
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, spool)) > 0)
        if (fwrite(buf, 1, n, out) != n)
            break;
    bool ok = !ferror(spool) && fflush(out) == 0 && !ferror(out);
    return fclose(out) == 0 && ok;
}

std::string ps_intake(const ps_run &r, FILE *spool, const std::string &dir0, const std::vector<std::string> &rcpts,
                      std::string &why) {
    std::string head;
    if (dir0.empty()) {
        why = "no spool_dir is set";
        return "";
    }
    if (rcpts.empty()) {
        why = "no recipient";
        return "";
    }
    if (!intake_head(r, spool, rcpts, head, why))
        return "";
    std::string dir = dir0.back() == '/' ? dir0 : dir0 + "/";
    // A hidden name is never taken by the server's scan; the final name
    // ends in ".eml", which every scan takes at once.
    std::string tmp = dir + ".postshim.XXXXXX";
    std::vector<char> t(tmp.begin(), tmp.end());
    t.push_back('\0');
    int fd = mkostemp(t.data(), O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot write into ") + dir + ": " + strerror(errno);
        return "";
    }
    fchmod(fd, 0600);
    bool ok = copy_spool(fd, spool, head) && fsync(fd) == 0;
    close(fd);
    std::string name = dir + "postshim" + std::string(t.data() + dir.size() + 9) + ".eml";
    if (!ok || rename(t.data(), name.c_str()) != 0) {
        why = std::string("cannot write into ") + dir + ": " + strerror(errno);
        unlink(t.data());
        return "";
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return name;
}

bool ps_dead_letter(const ps_run &r, FILE *spool, const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    FILE *out = fdopen(fd, "a");
    if (!out) {
        close(fd);
        return false;
    }
    time_t now = time(nullptr);
    char tb[64];
    std::string when = ctime_r(&now, tb) ? tb : "Thu Jan  1 00:00:00 1970\n";
    std::string from = ps_angle(r.has_envelope ? r.envelope : r.sender);
    from = from.size() > 2 ? from.substr(1, from.size() - 2) : "MAILER-DAEMON";
    fprintf(out, "From %s %s", from.c_str(), when.c_str());
    rewind(spool);
    std::string line;
    while (file_line(spool, line)) {
        size_t p = line.find_first_not_of('>');
        if (p != std::string::npos && line.compare(p, 5, "From ") == 0)
            fputc('>', out);
        put_line(out, line);
    }
    fputc('\n', out);
    bool ok = fflush(out) == 0 && !ferror(out) && fsync(fd) == 0;
    return fclose(out) == 0 && ok;
}
