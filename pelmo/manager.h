// The POP3 server's manager command channel (manager.cpp): the challenge
// of XTRAUTH, the checks of PELMOXTRA (address, proof, lock-out), the
// command table, the on-line state, the connection commands, the
// configuration listing, the reload and the status report. cmd_pelmoxtra,
// online and cmd_status are declared with the start-up's services
// (pop_pending.h). Used by the command dispatch, the start-up, the
// background work and the scheduled commands.
#pragma once

#include <cstdint>

// A fresh challenge for XTRAUTH from the system's random source: above 0
// and below 2^31. The session keeps it until one PELMOXTRA uses it.
int xtra_challenge();
// XTRAUTH: a fresh challenge for channel c (counted among its address's
// manager connections; refused when the address has four).
namespace pop {
void cmd_xtrauth(int c);
} // namespace pop
// The second tick: held manager lines whose pause is over are answered,
// connections holding a challenge unanswered for 10 s are closed.
void manager_tick();

// On-line state: USER is refused with offline_msg while off line.
namespace pop {
void offline(const char *reason);
} // namespace pop
using pop::offline; // the SMTP server has its own
int test_online();
const char *offline_msg(); // "" while on line

// Connections.
int cmd_abort(const char *name); // 1 when a session of that user was closed
int cmd_abort_chan(int n);       // 1 when channel n was closed
void listcurrent(int c);
void list_config(int c);
// 1 when the configuration key row holds a secret that listings mask.
int config_secret(int row);

// Applies a configuration combined into "<file>_temp" (result -1: the
// combination failed and the file itself is read).
void do_reload(int result);
// One time slice of a reload whose combination is under way; the
// connection engine calls it after every pass.
void reload_step();

// Lock-out of wrong manager proofs, by client address and for all
// addresses together: 20 failures from one address within an hour (100
// from all) bar it (everybody) for ten minutes.
int manager_barred(const char *ip); // 1 while barred
void manager_failed(const char *ip);
void manager_passed(const char *ip); // a command passed: the address starts afresh

// Seconds clock of the lock-out (tests may replace it).
extern int64_t (*manager_clock)();
// Forgets every recorded manager password failure (tests).
void manager_reset_failures();
