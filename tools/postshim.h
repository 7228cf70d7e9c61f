// The sendmail stand-in postshim: its run state, the spool with header
// completion and the address collector, the configuration lookup and the
// SMTP delivery. main() in postshim_main.cpp parses the command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

enum { PS_MAXRCPT = 1000, PS_TEXTMAX = 499, PS_HOSTMAX = 100 };
// Longest line passed on as it is: longer ones would be cut by the SMTP
// server's line window. A longer header line is folded at whitespace, a
// longer body line broken.
enum { PS_LINEMAX = 4000 };
enum { PS_OK = 0, PS_FAIL = 1 };

// What became of a delivery attempt.
enum { PS_SENT, PS_LATER, PS_REFUSED };
struct ps_result {
    int kind = PS_REFUSED;
    std::vector<std::string> later;  // with PS_LATER: the recipients still to be sent to
    std::string why;                 // with PS_REFUSED: the reason
    bool delivered = false;          // the server took it for the other recipients
};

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
    std::string conf_path = "/etc/orvane.conf"; // main() takes the identity table's
    std::string full_name;       // -F, else the account's full name
    std::string date, msgid;     // values of an added Date: and Message-ID:
    FILE *spool = nullptr;       // the spooled message while it is delivered
};

// The value of the key name in the configuration file at path as the
// configuration library reads it (#include files and all): the file's first
// global value, else (with_default) the key table's default; "" when the
// file cannot be opened, the key is unknown or it has no value.
std::string config_get(const std::string &path, const char *name, bool with_default = true);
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
// Folds a header line longer than max at whitespace (a continuation line
// starts with the blank); the folded text without the final line end.
std::string ps_fold_header(const std::string &line, size_t max);
// The From: value of an added From: line: "Name" <addr>, or <addr>.
std::string ps_from_value(const ps_run &r);
// Delivers the spooled message (read from spool) by SMTP.
ps_result ps_deliver(ps_run &r, FILE *spool);
// Writes the spooled message as a raw intake file into the SMTP server's
// spool directory dir (temporary name, fsync, rename) for the recipients;
// the file's name, "" when it could not be written (why says why).
std::string ps_intake(const ps_run &r, FILE *spool, const std::string &dir, const std::vector<std::string> &rcpts,
                      std::string &why);
// Appends the spooled message to the mailbox file path (mbox form); false
// when it could not be written.
bool ps_dead_letter(const ps_run &r, FILE *spool, const std::string &path);
