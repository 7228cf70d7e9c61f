// The list server's own logger and its small string, file and matching
// utilities. Every module of corvel logs through dmsg/imsg/emsg; outside
// text (mail, list files) is always passed as an argument, never as the
// format.
#pragma once

#include <string>
#include <vector>

// Log levels; data lines (socket traffic) are filtered and named like debug.
enum { L_DEBUG = 0, L_INFO = 1, L_WARN = 2, L_ERROR = 3, L_DATA = 4 };

#define CORVEL_PRINTF(f, a) __attribute__((format(printf, f, a)))

void dmsg(const char *fmt, ...) CORVEL_PRINTF(1, 2);
void imsg(const char *fmt, ...) CORVEL_PRINTF(1, 2);
void emsg(const char *fmt, ...) CORVEL_PRINTF(1, 2);
void data_msg(const char *fmt, ...) CORVEL_PRINTF(1, 2);
void do_log(int level, const char *text);

// Sets the level from its name: "debug", "info" and "warn"; anything else
// gives info.
void log_set(const char *name);
const char *log_getlvl();
int log_level();
// Directs the log to the list's own file ("" for the main log).
void log_setlist(const std::string &name);
// Path of log generation n (0 to 4) of the current log; "" when no log
// directory is configured.
std::string log_name(int n);
void log_rotate();
// The rotation size: corvel_rotate, at least 60000 bytes.
long log_rotate_size();
// The twelve-character time prefix of a log line for time t.
std::string log_time_text(long t);

// Text utilities.
namespace corvel {
std::string strlwr(std::string s);
int strcmpnc(const std::string &a, const std::string &b);
} // namespace corvel
int strncmpnc(const std::string &a, const std::string &b, size_t n);
// Position of part in text ignoring case, or npos.
size_t strstrnc(const std::string &text, const std::string &part);
std::string fixdots(const std::string &name);
namespace corvel {
// The address of a header value or command argument.
std::string fix_email(const std::string &text);
} // namespace corvel
// The name words of a header value (those without "@" or "<").
std::string fix_from(const std::string &text);
std::string trim_spaces(const std::string &text);

// File utilities.
namespace corvel {
int file_exists(const std::string &name); // 1 when name can be opened for reading
} // namespace corvel
long file_size(const std::string &name);
// Modification time in nanoseconds since the epoch, 0 when missing.
long long lib_file_mod(const std::string &name);
void file_split(const std::string &path, std::string &dir, std::string &name);
// Creates every directory of path up to its last "/" or "\" (mode 0700).
void create_dir(const std::string &path);
int lib_mkdir(const std::string &path);
// Entries of the pattern's directory whose names match its last part, as
// "dir/name", sorted by name.
std::vector<std::string> dir_scan(const std::string &pattern);
// Writes content to tmp (mode 0600, no symlinks), fsyncs it and renames it
// over path; false (tmp removed, path untouched) on any failure.
bool file_replace(const std::string &path, const std::string &tmp, const std::string &content);

// True for an address the list server takes and sends to: an RFC 5321
// mailbox (local part "@" domain) of printable ASCII without blanks or
// any of | ` $ ; < > ( ) \.
bool valid_mailbox(const std::string &address);
// bytes random bytes as lower-case hex; "" when no randomness is to be had.
std::string random_hex(size_t bytes);

// Wildcard matching: "*", "?", sets in brackets, "\" escapes; whole text
// (the suite's matcher; a "[" without its "]" matches itself).
namespace corvel {
int match_wild(const std::string &pattern, const std::string &text);
} // namespace corvel
// Comma-separated patterns, "!" negates; the last one that matches decides.
int match_list(const std::string &patterns, const std::string &text);

using namespace corvel; // see list.h
