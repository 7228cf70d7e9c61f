// The suite's blocking SMTP client: a timed connect by name or address
// literal, whole replies read and checked (every line of a multi-line reply
// carries the same three-digit code), commands sent one by one or as a
// pipelined group, and message text written dot-stuffed with every line
// kept whole however long. Every wait on the peer is bounded. Serves the
// programs that speak SMTP in a blocking conversation: postshim, orvreply,
// orvsift, trelkctl, corvel's distribution and sentrel's alerts and probes.
// What each one sends and how it judges the replies stays its own.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Outcomes of a read besides a reply code.
enum { SMTP_CLOSED = -1, SMTP_TIMEOUT = -2, SMTP_TOOLONG = -3 };
// The longest reply line taken (far above the 512 bytes a server may send).
enum { SMTP_LINE_MAX = 8192 };

// One connection: its socket, the bytes received after the last whole line
// and the message text not yet written.
struct smtp_conn {
    smtp_conn() = default;
    smtp_conn(int f, std::string in) : fd(f), buf(std::move(in)) {}
    explicit smtp_conn(int f) : fd(f) {}
    int fd = -1;
    std::string buf;
    std::string out;
    int err = 0;              // errno of the last failed read or write; 0 when the peer closed
    bool write_failed = false;
    bool pipelining = false;  // the server offered PIPELINING in its EHLO reply
    std::vector<std::string> extensions;  // the EHLO reply's keywords, upper case
    void (*on_wait)() = nullptr;  // called about once a second while a read waits
};

// One whole reply: its code (or SMTP_CLOSED, SMTP_TIMEOUT, SMTP_TOOLONG;
// 0 when the lines carry no code or codes that differ) and every line
// without its line end.
struct smtp_reply {
    int code = 0;
    std::vector<std::string> lines;
    // The last line ("" when none came).
    const std::string &last() const;
    // The lines joined by single blanks.
    std::string text() const;
};

// Where to connect and how long each step may take.
struct smtp_target {
    std::string host;           // a name, a dotted address or "[a.b.c.d]"; letter case ignored
    int port = 25;
    std::string bind;           // local IPv4 address to bind, "" for any
    bool bind_optional = false; // an address that cannot be bound is passed over
    int connect_ms = 60000;     // longest wait for the connection; <= 0 waits as the system does
    int send_ms = 300000;       // longest a single write may block; <= 0 unbounded
};

long long smtp_now_ms();
// True when text is a dotted IPv4 address (optionally in square brackets).
bool smtp_is_literal(const std::string &text);
// A connected socket to the target, or -1 with errno set and err holding
// the reason. bind_error (when given) gets the errno of an optional bind
// that failed, else 0.
int smtp_connect(const smtp_target &t, std::string &err, int *bind_error = nullptr);
// Closes the connection's socket (if open) and forgets its buffers.
void smtp_close(smtp_conn &c);

// Waits for and appends one read of input to c.buf: 1, SMTP_CLOSED or SMTP_TIMEOUT.
int smtp_fill(smtp_conn &c, long long deadline_ms);
// One line ended by LF (a CR before it dropped) by the deadline of
// smtp_now_ms: 1, SMTP_CLOSED, SMTP_TIMEOUT, or SMTP_TOOLONG when more than
// max bytes came without a line end.
int smtp_readline(smtp_conn &c, long long deadline_ms, std::string &line, size_t max = SMTP_LINE_MAX);
// Reads one whole reply, waiting at most wait_ms in all; returns r.code.
int smtp_read_reply(smtp_conn &c, int wait_ms, smtp_reply &r);

// Writes all bytes (no SIGPIPE; a descriptor that is no socket is written
// plainly); false on failure with c.err set.
bool smtp_write(smtp_conn &c, const char *data, size_t len);
bool smtp_send_line(smtp_conn &c, const std::string &line);
// Sends a command and reads its reply; SMTP_CLOSED when it could not be sent.
int smtp_command(smtp_conn &c, const std::string &cmd, int wait_ms, smtp_reply &r);
// EHLO: on a 2xx reply the offered extensions are recorded in c.
int smtp_ehlo(smtp_conn &c, const std::string &name, int wait_ms, smtp_reply &r);
// True when the EHLO reply offered the keyword (upper case).
bool smtp_offers(const smtp_conn &c, const std::string &keyword);
// Sends a group of commands and reads a reply to each, in order. Pipelined,
// the group goes out in one write before the first reply is read (for a
// server that offered PIPELINING); else command by command. The number of
// replies read; fewer than cmds.size() when the connection failed (the
// last of replies then holds the failure).
size_t smtp_commands(smtp_conn &c, const std::vector<std::string> &cmds, bool pipelined, int wait_ms,
                     std::vector<smtp_reply> &replies);

// Message text after a 354: one line (without its line end) dot-stuffed,
// or text already in wire form; buffered and written in large pieces.
void smtp_data_line(smtp_conn &c, const std::string &line);
void smtp_data_raw(smtp_conn &c, const std::string &text);
// Writes what is buffered; false when a write failed.
bool smtp_flush(smtp_conn &c);
// The final "." and a flush; false when a write failed.
bool smtp_data_end(smtp_conn &c);
