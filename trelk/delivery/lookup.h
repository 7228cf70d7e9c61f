// External lookup pool of the SMTP server: a pool of outside authentication
// programs reached through pipes (one request line, one answer line), the
// queue of pending asks with their callbacks, time-outs, restarts and
// recycling of the programs, and the answer cache. Served to the user
// lookup (lookup asks), SMTP authentication (check asks), VRFY, the
// manager commands (showauth, cache clear, data actions) and the loop.
//
// Contract for callers:
// - An answer goes to the callback exactly once per queued ask, always from
//   lookup_idle / lookup_next (never from inside user_lookup_que).
// - Answers belong to the session that asked: lookup_flush (the session
//   reset) drops the channel's queued asks and makes any answer still owed
//   to an ask already sent to a program be dropped instead of delivered.
// - An answer matches its ask only when its second word equals the ask's
//   user word (the word after "lookup " / "check ") exactly.
// - A full queue refuses the ask: the result is 0 and the pool answers it
//   with LOOKUP_ANS_FULL on the next pass (callers need not answer it).
// - No password is ever logged or shown: a "check" ask is shown up to its
//   user only, in every log line and status line.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "services.h"

enum {
    LOOKUP_MODNUM = 43,
    LOOKUP_QUEMAX = 2000,   // queued asks
    LOOKUP_ASKMAX = 100,    // characters of an ask text
    LOOKUP_SLOTS = 100,     // pool tables
    LOOKUP_NSPAWNMAX = 99,  // processes at most
    LOOKUP_CACHEMAX = 10000,
    LOOKUP_ANSMAX = 4095,   // characters of an answer line
    LOOKUP_CACHEAGE = 3600, // seconds a cached answer is used
    LOOKUP_MGRCHAN = -20    // pseudo channel of the manager's own asks
};

// Lookup methods (lookup_method).
enum { LOOKUP_BUILTIN = 1, LOOKUP_PASSWD = 2, LOOKUP_EXTERNAL = 4 };

// Answers the pool makes itself.
#define LOOKUP_ANS_TIMEOUT "-DEAD XXX AUTHENT PROCESS TIMEOUT"
#define LOOKUP_ANS_DIED "-DEAD XXX AUTHENT PROCESS DIED"
#define LOOKUP_ANS_DEAD "-DEAD XXX AUTHENT PROCESS DEAD"
#define LOOKUP_ANS_CONFUSED "-DEAD Authent process confused"
#define LOOKUP_ANS_FULL "-DEAD XXX AUTHENT QUEUE FULL"

// Answer callback (channel number, answer line). Same type as the user
// lookup's user_answer_fn.
typedef void (*lookup_fn)(int c, const char *answer);

// ---- Start-up, method and shutdown ----
// Reads cycle_auth, chooses the method from authent_method and starts the
// pool; a fatal configuration prints and logs its text and gives 0 (the
// start-up then stops the server), else 1.
int lookup_init();
// The method choice and pool start of lookup_init; 0 on a fatal text
// (copied to fatal), 1 otherwise.
int lookup_xinit(std::string &fatal);
// The method lookup_xinit chose (one of the above). Like user_lookup_que
// below, defined in the core and served through trelk_lookup (services.h).
int lookup_method();
// Ends every process ("exit", then kill); nothing in a forked child.
void lookup_killall();

// ---- Queue ----
// Queues ask (cut to 100 characters) for channel c with domain (null: the
// primary host domain); 1 queued, 0 refused (queue full; see above).
int user_lookup_que(const char *ask, void (*fn)(int, const char *), int c, const char *domain);
// The pool's lookup_method and user_lookup_que, installed as trelk_lookup
// by the start-up.
extern const lookup_ops lookup_pool_ops;
// Queues a manager data action and pauses the channel; 1 or 0 as above.
int user_data_que(const char *text, void (*fn)(int, const char *), int c);
// Callback of data actions: the line to the manager's channel; a line not
// beginning "+DA" ends the action and resumes the channel.
void user_data_ret(int c, const char *answer);
// Drops the channel's queued asks and disowns its asks in flight.
void lookup_flush(int c);
// VRFY through the pool (vrfy_lookup_hook): pauses channel c and queues
// request for domain; the answer resumes the channel and goes to
// user_find_ret. 0 when the ask cannot be queued (the channel is resumed).
int lookup_vrfy(int c, const char *request, const char *domain);
// Number of queued asks (for status and tests).
int lookup_quecount();

// ---- Loop ----
// Serves the pool: dispatch, answers, time-outs, deaths; 1 when an answer
// was read in this pass.
int lookup_idle();
void lookup_next(); // up to 30 dispatch steps
// Appends the read pipes of the processes with an ask outstanding, for poll.
void lookup_pollfds(std::vector<struct pollfd> &fds);
int lookup_get_nspawn();
int lookup_get_handle(int slot);
void spawn_kill(int slot);

// ---- Status (manager "showauth") ----
void lookup_show(int c);
// Shown form of an ask: a "check" ask up to its user (no password).
std::string lookup_showask(const char *ask);

// ---- Answer cache ----
void lookup_cacheinit();
void lookup_cacheclear();
void lookup_cacheadd(const char *askline, const char *answer);
// 1 on a hit (answer copied, at most len - 1 characters), else 0.
int lookup_cacheget(const char *askline, char *answer, int len);

// ---- Statistics of the pool (also kept by the statistics module) ----
extern int64_t totauth, totauthc, totauthf;
