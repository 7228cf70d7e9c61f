// Guards of the manager ports and of logins, shared by the SMTP server, the
// POP3 server, the list server and the watchdog (library orv_guard):
// one-time challenges from the system's random source that expire, the
// per-address table of failed proofs with its growing pause, the count of
// open unauthenticated manager connections per address, a per-address bound
// on log lines, and a per-address tally of failures with a bar. Times are
// milliseconds of the caller's clock, passed in, so that each server keeps
// its own loop's time and the rules can be tested without waiting.
#pragma once

#include <cstdint>
#include <map>
#include <string>

enum {
    GUARD_CHALLENGE_MS = 60000, // a challenge is good for 60 s
    GUARD_PAUSE_MAX_MS = 10000, // longest pause after failed proofs
    GUARD_PROOF_MS = 10000,     // an unauthenticated manager connection proves within 10 s
    GUARD_CONN_MAX = 4,         // open unauthenticated manager connections per address
    GUARD_LOG_BYTES = 64,       // bytes of an unauthenticated line that are logged
    GUARD_LOG_GAP_MS = 1000,    // one log line per second per address
    GUARD_FORGET_MS = 3600000,  // failures an hour old are forgotten
    GUARD_ADDRS = 4096          // addresses the tables hold
};

// A random challenge, 1 .. 2^31-1; 0 when the random source fails.
int guard_random();

// The challenge of one connection.
struct guard_challenge {
    int value = 0;      // 0: none out
    int64_t issued = 0; // when it was handed out
};
// True while c holds a challenge younger than GUARD_CHALLENGE_MS.
bool guard_pending(const guard_challenge &c, int64_t now);
// Hands out a fresh challenge; its value (0 when none could be drawn).
int guard_issue(guard_challenge &c, int64_t now);
// Takes the challenge for one proof: its value while fresh, else 0. The
// challenge is gone afterwards either way.
int guard_take(guard_challenge &c, int64_t now);

// Per-address state of a manager port.
struct guard_addr {
    int fails = 0;         // failed proofs not yet forgotten
    int64_t last_fail = 0; // time of the last one
    int64_t ready = 0;     // no answer to this address before this time
    int open = 0;          // open unauthenticated manager connections
    int64_t last_log = -GUARD_LOG_GAP_MS; // time of the last log line for the address
};
struct guard_table {
    std::map<std::string, guard_addr> addrs;
};

// The pause after n failed proofs: 0 for none, then 1, 2, 4, 8 s, at most 10 s.
int64_t guard_pause_ms(int fails);
// Counts a failed proof of ip; the pause it now waits in milliseconds.
int64_t guard_failed(guard_table &t, const std::string &ip, int64_t now);
// A correct proof: the address's failures are forgotten.
void guard_passed(guard_table &t, const std::string &ip);
// Milliseconds until ip may be answered again (0: at once).
int64_t guard_wait(guard_table &t, const std::string &ip, int64_t now);
// The failures of ip that are still counted.
int guard_fails(guard_table &t, const std::string &ip, int64_t now);
// Counts one more open unauthenticated connection of ip; false (nothing
// counted) when it already has GUARD_CONN_MAX.
bool guard_open(guard_table &t, const std::string &ip, int64_t now);
// One of ip's counted connections closed or proved itself.
void guard_close(guard_table &t, const std::string &ip);
// True when a log line about ip may be written now (one a second); notes it.
bool guard_log_ok(guard_table &t, const std::string &ip, int64_t now);
// The part of an unauthenticated line that may be logged: at most
// GUARD_LOG_BYTES bytes, control and non-ASCII bytes as '?'.
std::string guard_clip(const std::string &line);

// Failures of one kind per address within a window, and a bar once they
// reach a limit (logins of the SMTP server).
struct guard_tally_rec {
    int count = 0;
    int64_t first = 0;  // time of the first counted failure
    int64_t barred = 0; // end of the bar, 0 when none
};
struct guard_tally {
    std::map<std::string, guard_tally_rec> addrs;
};
// Milliseconds of bar that ip still has (0: not barred).
int64_t guard_barred(guard_tally &t, const std::string &ip, int64_t now);
// Counts a failure of ip within window_ms; when the count reaches limit the
// address is barred for bar_ms. True when this failure started the bar.
bool guard_count(guard_tally &t, const std::string &ip, int64_t now, int64_t window_ms, int limit, int64_t bar_ms);
