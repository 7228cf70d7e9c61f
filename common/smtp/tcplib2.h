// The command-line mail tools' helpers on the suite's SMTP client
// (smtp_client.h): opens a connection to an SMTP server by name or dotted
// address, reports the local host name, writes formatted text with an
// optional debug copy, reads whole SMTP replies, normalises line ends and
// relays an SMTP session between standard input/output and the local SMTP
// server. Used by postshim, orvreply, orvsift and trelkctl.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <deque>
#include <vector>
#include <string>

#include "smtp_client.h"

extern int isdebug;  // set from the tools' -debug option

enum {
    TCP_HOSTMAX = 200,     // host-name buffer
    TCP_FMTMAX = 6999,     // longest formatted text of sock_printf and xlogit
    TCP_CRLFMAX = 1999,    // longest input of fix_crlf
    TCP_REPLY_WAIT = 300,  // seconds a reply is awaited
    TCP_DOT_WAIT = 600     // seconds the reply to the final "." is awaited
};

// 1 when text is an IPv4 address literal (optionally in square brackets).
int isip(const char *text);
// Connected socket to host:port (host is lower-cased in place), optionally
// bound to the dotted local address bind_address; -1 on failure.
int tcp_openx(char *host, int port, const char *bind_address);
// The local host name (static buffer).
char *tcp_hostname();
// The error text of the last failed connect or write.
const char *tcperror();
// Formats and writes to the socket; the number of bytes written or -1.
int sock_printf(int sock, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes len bytes (all of them, no SIGPIPE); 0 on success, -1 otherwise.
int sock_write(int sock, const char *data, size_t len);
// Appends formatted text to the debug copy "sendmail.debug".
void xlogit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends text to the log file path (O_APPEND, never through a link, created
// 0600); a log that cannot be opened is passed over.
void log_append(const char *path, const char *text);
// The log file name of a robot: its program name up to the first dot, with
// ".log"; fallback when there is no program name.
std::string robot_log_name(const char *argv0, const std::string &fallback);
char *mystrlwr(char *text);
// Copy of text in a static buffer with every lone CR or LF made CR LF.
char *fix_crlf(const char *text);

// Line-end conversion of a byte stream cut into reads: carries whether the
// previous piece ended in a CR, so a CR LF split across reads stays one pair.
struct crlf_state {
    bool last_cr = false;
};
void crlf_convert(crlf_state &st, const char *in, size_t len, std::string &out);

// Whole SMTP replies from a socket: the bytes received after the last line.
typedef smtp_conn tcp_reader;
enum { TCP_CLOSED = SMTP_CLOSED, TCP_TIMEOUT = SMTP_TIMEOUT };
// Reads one reply to its last line (a multi-line reply to the line whose
// fourth character is not "-"), waiting at most wait_s seconds in all.
// The reply code (0 when its lines carry none or differ), TCP_CLOSED,
// TCP_TIMEOUT or SMTP_TOOLONG; text gets the last line without its line end.
int tcp_reply(tcp_reader &r, int wait_s, std::string &text);
// One line (CR LF or LF ended; the end not kept) within the deadline of a
// monotonic clock in milliseconds; 1, TCP_CLOSED, TCP_TIMEOUT or
// SMTP_TOOLONG after SMTP_LINE_MAX bytes without a line end.
int tcp_readline(tcp_reader &r, long long deadline_ms, std::string &line);
long long tcp_now_ms();

// What the -bs relay has passed on and what the server still owes: one
// reply per command (the greeting first), for DATA one, and after a 354
// one more for the message's final ".". Lines the client sent while the
// reply to DATA was awaited are held until it shows whether they are
// message text or commands.
enum { PIPE_W_CMD, PIPE_W_DATA, PIPE_W_DOT };
struct pipe_track {
    std::deque<int> waits;          // replies owed, in order
    std::vector<std::string> held;  // client lines after an unanswered DATA
    bool data_pending = false, in_message = false, quit_sent = false;
    int messages = 0, messages_failed = 0;
};
void pipe_client_line(pipe_track &t, const std::string &line);
void pipe_server_line(pipe_track &t, const std::string &line);
// True when the server has answered everything passed on.
bool pipe_answered(const pipe_track &t);

// Relays one SMTP session between stdin/stdout and port 25 of the local
// host until the server has answered every command passed on (or closed
// the connection): 0 when every message passed on got a 2xx reply, 1
// otherwise, -1 when no connection could be made.
int do_pipe();

// An RFC 5322 date of the local time, as "Date:" wants it.
std::string mail_date(time_t t);
// A fresh message id "<...@domain>".
std::string mail_msgid(const std::string &domain);
// A file name made from an address: no "/" or "\", no control
// characters, no leading ".", at most max bytes.
std::string safe_file_name(const std::string &addr, size_t max);
// Reads one line of a file, whole, without its LF (and the CR before it);
// false at the end of the file.
bool file_line(FILE *in, std::string &line);
