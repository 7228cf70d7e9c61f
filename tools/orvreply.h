// The autoresponder orvreply: its settings, the values gathered from the
// incoming header, the bounce/list/robot tests, the history files and the
// checked form of an address. main() in orvreply_main.cpp runs them.
#pragma once

#include <ctime>
#include <string>
#include <vector>

enum { OR_TEXTMAX = 499 };

struct or_conf {
    std::string smtphost = "127.0.0.1";
    int smtpport = 25;
    std::string bind_out;
    std::vector<std::string> ignore_from;    // lower case
    std::vector<std::string> ignore_header;  // header names
    // The history is always kept: a sender gets at most one reply per
    // period (RFC 3834), whatever keep_history says.
    bool keep_history = true;
    long history_timeout = 7;  // days; "days" sets it too
    std::string history_path;
};

// Values of the incoming header ("" when the header was absent).
struct or_header {
    std::string own, rcpt_to, from, from_text, sender, reply_to, subject, return_path;
    std::string msgid, references, in_reply_to;  // for the reply's threading lines
    std::vector<std::string> loops;              // X-Loop values
    bool has_from_text = false, has_return_path = false;
    bool marked = false;  // a list, robot or bulk header or an ignore_if_header name was seen
    std::string last;     // lower-case name of the last header line (for its continuations)
};

// Log of the robot: error lines always, debug lines with -debug.
void or_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void or_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void or_log_init(const char *argv0);
void or_set_debug(bool on);
const std::string &or_log_name();

// Reads the configuration file (missing file: defaults).
void or_read_conf(const char *path, or_conf &c);
// The angle-bracket form of a header value.
std::string fix_email(const std::string &text);
// The checked form of an address for RCPT; "" when it is invalid.
std::string fix_email_envelope(const char *addr);
// Takes one header line into h.
void or_header_line(const or_conf &c, const char *line, or_header &h);
// The reply address: Reply-To, else From, else Sender; "" when none.
std::string or_reply_address(const or_header &h);
// The bounce and robot tests; true when the message must not be answered.
// own names the responder's addresses for X-Loop.
bool or_bounce(const or_conf &c, const or_header &h, const char *mailfrom, const std::vector<std::string> &own);
// The reply's References: value (the message's References, else its
// In-Reply-To, then its Message-ID), "" when there is none.
std::string or_references(const or_header &h);
// History file of the key; "" when the name is refused. Creates directories when make_dirs.
std::string or_history_file(const std::string &dir, const std::string &key, bool make_dirs);
// True when addr was answered within the period (or the file name is refused).
bool check_history(const or_conf &c, const std::string &key, const std::string &addr, time_t now);
// Records the reply; false when the history file could not be written.
bool add_history(const or_conf &c, const std::string &key, const std::string &addr, time_t now);
enum or_claim { OR_ANSWERED, OR_NO_RECORD, OR_CLAIMED };
// Checks and records a reply to addr as one step under a lock on the
// history's directory, so that copies of the robot run at once for one key
// answer a sender once: OR_CLAIMED when this caller is to reply.
or_claim claim_reply(const or_conf &c, const std::string &key, const std::string &addr, time_t now);
