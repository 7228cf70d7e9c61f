// orvreply: the autoresponder robot. The SMTP server runs it once per
// message with the message on standard input; it answers the sender with a
// fixed reply file through the SMTP server, with the null envelope sender,
// unless the message looks like a bounce, a list message or another robot,
// or the history says the sender was answered within the period.
#include "tools/orvreply.h"
#include "tcplib2.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

static const char *VERSION_TEXT = "orvreply 1.0";
static const char *CONF_FILE = "/etc/orvreply.conf";

struct or_args {
    std::vector<std::string> files;
    std::string subject = "Auto-Responder";
    std::string from;
    bool hasheader = false, echo = false;
};

static void usage() {
    printf("Usage: orvreply file.name [-debug] [-hasheader] [-subject \"string\"] [-from person@domain]\n");
    printf("Used as mail robot as a simple auto responder\n");
    printf("NOTES:\n");
    printf("1. file.name is name of file containing response body\n");
    printf("2. any multiple word argument must be in quotes, e.g. -subject \"multiple words\"\n");
}

// A switch value: cut at the first CR or LF and to the text limit.
static std::string value(const char *v) {
    std::string s(v);
    return s.substr(0, std::min(s.find_first_of("\r\n"), size_t(OR_TEXTMAX)));
}

static void parse_args(int argc, char **argv, or_args &a) {
    for (int i = 1; i < argc; i++) {
        const char *s = argv[i];
        if (!strcmp(s, "-debug"))
            isdebug = 1;
        else if (!strcmp(s, "-hasheader") || !strcmp(s, "-hasheaders"))
            a.hasheader = true;
        else if (!strcmp(s, "-echo"))
            a.echo = true;
        else if (!strcmp(s, "-subject")) {
            if (i + 1 < argc)
                a.subject = value(argv[++i]);
        } else if (!strcmp(s, "-from")) {
            if (i + 1 < argc)
                a.from = value(argv[++i]);
        } else
            a.files.push_back(s);
    }
}

// Reads the message header from stdin and drops the body.
static void read_message(const or_conf &c, or_header &h) {
    char line[1999];
    bool in_header = true;
    for (;;) {
        if (!fgets(line, sizeof line, stdin)) {
            if (ferror(stdin))
                or_error("failed to read from stdin, %s", strerror(errno));
            else
                or_error("FGETS == NULL\n");
            return;
        }
        line[strcspn(line, "\r\n")] = '\0';
        if (!strcmp(line, "."))
            return;
        if (!in_header)
            continue;
        if (!line[0])
            in_header = false;
        else
            or_header_line(c, line, h);
    }
}

// One SMTP session sending the reply.
struct or_session {
    int fd;
    tcp_reader rd;
    bool ok = true;  // no short write so far
};

static void send_line(or_session &s, const std::string &line) {
    if (!s.ok)
        return;
    std::string out = line + "\r\n";
    if (isdebug)
        or_debug("-->%s", out.c_str());
    if (sock_write(s.fd, out.data(), out.size()) < 0)
        s.ok = false;
}

// Sends a reply file line, dot-stuffed.
static void send_text(or_session &s, const std::string &line) {
    if (!line.empty() && line[0] == '.') {
        or_debug("dotstuffing this line\n");
        send_line(s, "." + line);
    } else
        send_line(s, line);
}

// A command and its reply: the reply code, or the exit status when it failed.
static int command(or_session &s, const std::string &cmd, std::string &text, int wait = TCP_REPLY_WAIT) {
    if (!cmd.empty())
        send_line(s, cmd);
    int code = tcp_reply(s.rd, wait, text);
    or_debug("%s\n", text.c_str());
    return code;
}

static int status_of(int code) { return code == TCP_CLOSED || code == TCP_TIMEOUT || (code >= 400 && code < 500) ? 75 : 1; }

// Reads a whole reply-file line, however long, cut at its first CR; false at the end.
static bool reply_line(FILE *f, std::string &line) {
    if (!file_line(f, line))
        return false;
    line.resize(std::min(line.size(), line.find('\r')));
    return true;
}

// The lines every reply carries: its date and id, the marks of an
// automatic reply (RFC 3834) and the threading lines.
static void send_auto_lines(or_session &s, const or_args &a, const or_header &h) {
    std::string from = fix_email(a.from.empty() ? h.own : a.from);
    size_t at = from.find('@');
    std::string domain = at == std::string::npos ? tcp_hostname() : from.substr(at + 1, from.size() - at - 2);
    send_line(s, "Date: " + mail_date(time(nullptr)));
    send_line(s, "Message-ID: " + mail_msgid(domain));
    send_line(s, "Auto-Submitted: auto-replied");
    std::string refs = or_references(h);
    size_t sp = refs.rfind(' ');
    if (!refs.empty())
        send_line(s, "In-Reply-To: " + (sp == std::string::npos ? refs : refs.substr(sp + 1)));
    // One id a line, so that no line grows long.
    std::string line = "References:";
    size_t p = 0;
    while (p < refs.size()) {
        size_t e = refs.find(' ', p);
        std::string id = refs.substr(p, e == std::string::npos ? std::string::npos : e - p);
        send_line(s, line + " " + id);
        line = "";
        p = e == std::string::npos ? refs.size() : e + 1;
    }
}

static void send_plain(or_session &s, FILE *f, const or_args &a, const or_header &h, const std::string &to) {
    send_line(s, "From: " + a.from);
    send_line(s, "To: " + to);
    send_line(s, "Subject: " + (a.echo ? h.subject : a.subject));
    if (h.has_from_text)
        send_line(s, "X-From: " + h.from_text);
    send_line(s, "X-Autoresponder: Orvreply");
    send_auto_lines(s, a, h);
    send_line(s, "");
    std::string buf;
    while (s.ok && reply_line(f, buf))
        send_text(s, buf);
}

static void send_own_header(or_session &s, FILE *f, const or_args &a, const or_header &h, const std::string &to) {
    send_line(s, "To: " + to);
    if (h.has_from_text)
        send_line(s, "X-From: " + h.from_text);
    send_line(s, "X-Autoresponder: Orvreply");
    send_auto_lines(s, a, h);
    std::string buf;
    bool in_header = true, has_from = false, html = false;
    std::string own = h.own.empty() ? a.from : h.own;
    while (s.ok && reply_line(f, buf)) {
        if (in_header && !buf.compare(0, 5, "html=")) {
            html = html || buf.find("on") != std::string::npos;
            continue;
        }
        if (in_header && buf.empty()) {
            if (!has_from)
                send_line(s, "From: " + own);
            if (html)
                send_line(s, "Content-type: text/html");
            in_header = false;
        } else if (in_header && !strncasecmp(buf.c_str(), "From:", 5))
            has_from = true;
        send_text(s, buf);
    }
    if (in_header && s.ok) {
        if (!has_from)
            send_line(s, "From: " + own);
        if (html)
            send_line(s, "Content-type: text/html");
    }
}

// Opens the reply file, trying once more after 2 seconds.
static FILE *open_reply(const std::string &name) {
    FILE *f = fopen(name.c_str(), "re");
    if (!f) {
        sleep(2);
        f = fopen(name.c_str(), "re");
    }
    if (!f) {
        or_error("Could not read message file, {%s}\n", name.c_str());
        or_error("error is {%s}\n", strerror(errno));
    }
    return f;
}

// Greeting, HELO, MAIL, RCPT and DATA; 0 when the message may follow, else the exit status.
static int open_dialogue(or_session &s, const std::string &rcpt) {
    std::string text;
    or_debug("Waiting for welcome\n");
    int code = command(s, "", text);
    if (code < 200 || code >= 400)
        return status_of(code);
    code = command(s, std::string("HELO ") + tcp_hostname(), text);
    if (code < 200 || code >= 400)
        return status_of(code);
    code = command(s, "MAIL FROM:<>", text);
    if (code < 200 || code >= 400)
        return status_of(code);
    code = command(s, "RCPT TO:" + rcpt, text);
    if (code != 250) {
        or_error("Failed to send message to any users\n");
        return status_of(code);
    }
    code = command(s, "DATA", text);
    if (code != 354) {
        or_error("Data refused: %s\n", text.c_str());
        return status_of(code);
    }
    return 0;
}

static int send_reply(const or_conf &c, or_args &a, const or_header &h, const std::string &to) {
    std::string rcpt = fix_email_envelope(to.c_str());
    if (rcpt.empty())
        return 1;
    std::vector<char> host(c.smtphost.begin(), c.smtphost.end());
    host.push_back('\0');
    or_debug("Open socket to (%s:%d)\n", host.data(), c.smtpport);
    int fd = tcp_openx(host.data(), c.smtpport, c.bind_out.empty() ? nullptr : c.bind_out.c_str());
    if (fd < 0) {
        or_error("Could not connect to SMTP server {%s}\n", tcperror());
        return 75;
    }
    FILE *f = open_reply(a.files[0]);
    if (!f) {
        close(fd);
        return 1;
    }
    or_session s{fd, tcp_reader(fd)};
    int st = open_dialogue(s, rcpt);
    std::string text;
    if (st == 0) {
        if (a.from.empty())
            a.from = std::string("autoresponder@") + tcp_hostname();
        or_debug("Sending data\n");
        if (a.hasheader)
            send_own_header(s, f, a, h, to);
        else
            send_plain(s, f, a, h, to);
        or_debug("Sending terminating dot\n");
        send_line(s, ".");
        int code = s.ok ? command(s, "", text, TCP_DOT_WAIT) : TCP_CLOSED;
        st = code >= 200 && code < 300 ? 0 : status_of(code);
        if (st)
            or_error("Message not accepted: %s\n", text.c_str());
    }
    if (s.ok && st != 75)
        command(s, "QUIT", text, 10);
    fclose(f);
    close(fd);
    return st;
}

int main(int argc, char **argv) {
    isdebug = 0;
    or_log_init(argc > 0 ? argv[0] : "");
    or_conf c;
    or_read_conf(CONF_FILE, c);
    if (c.history_path.empty())
        c.history_path = "/usr/local/orvane/respond_work";
    if (argc < 2) {
        usage();
        return 1;
    }
    or_args a;
    parse_args(argc, argv, a);
    or_set_debug(isdebug);
    if (isdebug)
        or_debug("\n\n**New Process, %s**\nisdebug true\n", VERSION_TEXT);
    else
        unlink(or_log_name().c_str());
    if (a.files.empty()) {
        or_error("No message file was supplied.\n");
        return 1;
    }
    if (a.files.size() > 1) {
        or_error("More than one filename given for the response message body.\nCheck all mutiple word arguments are "
                 "within quotes.\n");
        return 0;
    }
    or_header h;
    read_message(c, h);
    if (h.own.empty())
        h.own = h.rcpt_to;
    std::string to = or_reply_address(h);
    if (to.empty()) {
        or_error("Could not find who to respond to in incoming message, can't find one of From:,Sender: or Reply-To: "
                 "headers (case insensitive)\n ");
        return 1;
    }
    or_debug("Decided incoming message was from: %s\n", to.c_str());
    if (h.own.empty())
        or_error("Could not find one of To: or X-Rcpt-To: headers in incoming message (case insensitive)\n ");
    // The delivery address is the server's: the envelope recipient it
    // passes, else the X-Rcpt-To: line it wrote (a client's never reaches
    // here).
    const char *env_rcpt = getenv("RCPTTO");
    std::string delivery = env_rcpt && *env_rcpt ? fix_email(value(env_rcpt)) : h.rcpt_to;
    std::vector<std::string> own = {delivery, h.own};
    if (!a.from.empty())
        own.push_back(fix_email(a.from));
    if (or_bounce(c, h, getenv("MAILFROM"), own)) {
        or_error("Looks like a bounce, so ignoring it\n");
        return 0;
    }
    std::string key = !delivery.empty() ? delivery : !h.sender.empty() ? h.sender : h.own;
    time_t now = time(nullptr);
    if (key.empty())
        key = "<unknown>";  // still one reply per sender and period
    or_claim claim = claim_reply(c, key, to, now);
    if (claim == OR_ANSWERED) {
        or_error("History indicates already replied to this address, stopping.\n");
        return 0;
    }
    // Without a record of this reply the next message would be answered
    // too: no record, no reply.
    if (claim == OR_NO_RECORD) {
        or_error("Cannot record the reply in the history, so not replying\n");
        return 0;
    }
    or_debug("Using subject: %s\n", a.subject.c_str());
    return send_reply(c, a, h, to);
}
