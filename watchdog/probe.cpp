// The watchdog's client side: port probes that learn whether a service
// already listens on this host and what it greets with, and the alert mail
// to a service's administrator, spoken in SMTP to the suite's own SMTP
// server on this host. Every connect and read is bounded in time and acts
// on signals while it waits.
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
#include "smtp_client.h"
#include "tcplib2.h" // tcp_hostname
#include "sysutil.h"
#include "watchdog/sentrel.h"

int alert_port = 25;

namespace {

enum {
    READ_MAX = 1000,
    PROBE_TRIES = 10,
    PROBE_CONNECT_MS = 5000,
    ALERT_REPLY_MS = 30000,
    ALERT_TOTAL_MS = 60000
};

const char *ALERT_HELO = "helo sentrel.watchdog.invalid";

// A connection to port of this host, waiting at most timeout_ms; fd -1 on failure.
smtp_conn open_local(const char *host, int port, int timeout_ms)
{
    smtp_target t;
    t.host = host;
    t.port = port;
    t.connect_ms = timeout_ms;
    t.send_ms = timeout_ms;
    std::string err;
    smtp_conn c(smtp_connect(t, err));
    c.on_wait = sig_check;
    if (c.fd < 0) fprintf(stderr, "%s: %s\n", host, err.c_str());
    return c;
}

} // namespace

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
    smtp_conn c = open_local(host, port, PROBE_CONNECT_MS);
    if (c.fd < 0) {
        printf("Couldn't open socket\n");
        snprintf(bf, sizeof bf, "ERR %s:%d (no socket)", host, port);
        answer = bf;
        return PROBE_NOSOCKET;
    }
    if (text && *text) smtp_send_line(c, text);
    // The first line, or what came of it within the tries.
    long long end = smtp_now_ms() + PROBE_TRIES * 1000LL;
    while (c.buf.find('\n') == std::string::npos && c.buf.size() < READ_MAX && smtp_fill(c, end) == 1) {}
    std::string got = c.buf.substr(0, READ_MAX);
    bool any = !got.empty();
    smtp_close(c);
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
// A reply that refuses ends the dialogue with a "quit".
struct alert_conn {
    smtp_conn c;
    long long end;
    bool late = false;
    std::string refused;  // the refusing reply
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

// Reads the reply to cmd and judges it: 354 for "data", 2xx for the rest.
void doread(alert_conn &c, const std::string &cmd)
{
    long long left = std::min(c.end - smtp_now_ms(), (long long)ALERT_REPLY_MS);
    if (c.late || !c.refused.empty() || left <= 0) {
        c.late = c.late || left <= 0;
        return;
    }
    smtp_reply r;
    int code = smtp_read_reply(c.c, int(left), r);
    c.late = code == SMTP_TIMEOUT;
    bool ok = cmd == "data" ? code == 354 : code >= 200 && code < 300;
    if (!c.late && !ok && cmd != "quit") {
        c.refused = code < 0 ? "(no reply)" : r.last();
        smtp_send_line(c.c, "quit");
    }
}

void sendln(alert_conn &c, const std::string &text)
{
    if (!c.late && c.refused.empty()) smtp_send_line(c.c, text);
}

void sendr(alert_conn &c, const std::string &text)
{
    sendln(c, text);
    doread(c, text.substr(0, text.find(' ')));
}

void send_table(alert_conn &c, const std::vector<std::string> &table)
{
    for (const std::string &l : table) {
        if (l[0] == '#') sendln(c, l.substr(1));
        else sendr(c, l);
    }
}

// The SMTP dialogue of one alert on an open connection; false when the
// server did not answer in time or refused (refused then holds its reply).
bool do_alert(alert_conn &c, const char *address, const char *date, const char *exec, int final)
{
    doread(c, "greeting");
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
        long long left = std::min(c.end - smtp_now_ms(), (long long)ALERT_REPLY_MS);
        int rc = left <= 0 ? SMTP_TIMEOUT : smtp_fill(c.c, smtp_now_ms() + left);
        c.c.buf.clear();
        if (rc != 1) {
            c.late = rc == SMTP_TIMEOUT;
            break;
        }
    }
    return !c.late && c.refused.empty();
}

} // namespace

void snmail(const char *address, const char *date, const char *exec, int final)
{
    const char *host = tcp_hostname();
    alert_conn c = {open_local(host, alert_port, ALERT_REPLY_MS), smtp_now_ms() + ALERT_TOTAL_MS, false, ""};
    if (c.c.fd < 0) {
        log("*** Error *** Couldn't open socket: %s:%d\n", host, alert_port);
        return;
    }
    if (!do_alert(c, address, date, exec, final)) {
        if (!c.refused.empty())
            log("*** Error *** Alert mail to %s refused on %s:%d: %s", address, host, alert_port, c.refused.c_str());
        else
            log("*** Error *** Alert mail to %s timed out on %s:%d", address, host, alert_port);
    }
    smtp_close(c.c);
}
