// The sendmail stand-in postshim: its run state, the spool with header
// completion and the address collector, the configuration reader and the
// SMTP delivery. main() in postshim_main.cpp parses the command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

enum { PS_MAXRCPT = 1000, PS_TEXTMAX = 499, PS_HOSTMAX = 100 };
enum { PS_OK = 0, PS_FAIL = 1, PS_TEMPFAIL = 75 };

struct ps_run {
    std::string sender;          // From: and MAIL FROM unless -mailfrom
    bool has_envelope = false;   // -mailfrom given
    std::string envelope;        // its value, possibly empty
    std::vector<std::string> rcpts;  // in angle brackets
    std::string rcpt_line;       // command-line recipients joined with ","
    bool header_rcpts = false;   // -t, or no recipient on the command line
    bool eof_only = false;       // -i / -oi
    std::string host;            // -host
    int port = 25;
    std::string conf_path = "/etc/orvane.conf";
};

// Second word of the first line of the configuration file whose first word is name.
std::string config_get(const std::string &path, const char *name);
// Adds one address (kept when it begins with "<", else bracketed); false when refused.
bool ps_add_rcpt(ps_run &r, const std::string &addr);
// The address collector for one To:/Cc:/Bcc: line or continuation line.
void ps_collect(ps_run &r, const std::string &line);
// Angle-bracket form: the first word holding "@", else the whole text.
std::string ps_angle(const std::string &text);
// The domain part of the sender for HELO.
std::string ps_helo_domain(const std::string &sender);
// Copies the message from in to out completing the header; false on a write error.
bool ps_spool(ps_run &r, FILE *in, FILE *out);
// Delivers the spooled message (read from spool) by SMTP; the exit status.
int ps_deliver(ps_run &r, FILE *spool);
