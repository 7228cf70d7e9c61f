// External authentication of the POP3 server (authent_method "external"):
// a pool of authenticator processes (authent_process, authent_number) that
// answer "check" and "lookup" lines over pipes, the queue of sessions that
// wait in T_INAUTH, the non-blocking dispatch and poll run by the
// connection engine's background work, time-outs, restarts, and a cache of
// accepted answers (salted password digests, a few minutes' life, never
// APOP). Used by PASS (ext_pass), start-up, reload and shutdown.
#pragma once

#include <cstdint>

enum { A_INVALID = 0, A_IDLE = 1, A_LOOKUP = 2, A_CHECK = 3, A_EXIT = 4 };
enum { ACHAN_ABUF = 1000, ACHAN_QUEUE = 1024, ACACHE_TTL = 300 };

// 1 when authent_method is external.
int ext_auth_on();
// PASS (and APOP) with the external method: answers from the cache, or
// queues the session in T_INAUTH for the authenticators; refuses names and
// passwords with blanks or control characters before any request.
void ext_pass(int c, const char *pass);

// Pool (sizes after each configuration load; never shrinks).
int achan_init(int n);
int achan_first();
int achan_que(int chan);
int achan_nque();
int achan_spawn();
void achan_poll();
int achan_lookup(char *drop, const char *name, int *uid);
// The manager's AUTH: text goes to a process of its own, whose answer
// lines are relayed to manager channel chan by achan_poll up to the first
// "+OK", "-ERR" or "-DEAD" line (ten seconds at most). 0 when no process
// could be started (the channel has been answered).
int achan_extra(int chan, const char *text);
int achan_extra_pending(); // exchanges under way (tests)
void achan_kill(int slot);
void achan_exit_all();
int achan_stats(int *max, int *idle);
int achan_status(int slot); // A_* of a slot (tests)
int achan_pid(int slot);    // process id of a slot, 0 when none (tests)
int check_authent_params(int chan, const char *attributes);
char **allenv();

// Answer cache.
int acache_init();
int acache_check(const char *name, const char *password, char *drop, int *uid, const char **attributes);
void acache_add(const char *name, const char *password, const char *drop, int uid, const char *attributes);
int acache_status();
extern int64_t (*acache_clock)(); // seconds clock of the cache (tests)
