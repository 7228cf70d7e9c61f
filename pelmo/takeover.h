// Takeovers of a session's drop away from the POP3 server's loop: a drop
// that holds mail for the store (or a working copy, a maildir entry, a
// bulletin due) and that no slave takes is taken over and burst by a child
// of the server running the same store code (mdrop_check, mdrop_burst),
// while the loop serves the other sessions. The session waits in
// S_SLVWAIT (channel T_INCMD) until the child's result comes back; the
// server then loads the indexes the child wrote and answers as an inline
// burst would. A user stays busy, with its per-user locks held, until its
// child has ended, even when the client has gone. Serves the login
// (session.cpp) and the slave pool's finishing step.
#pragma once

#include <poll.h>
#include <vector>

#include "pmtypes.h"

// The slavechan value of a session whose drop a takeover child works on.
enum { TKO_SLOT = -2 };

// True when taking over the session's drop would copy anything into the
// store: a drop, working copy or legacy working copy with bytes, a maildir
// entry or a bulletin due, or a drop still to be made (or that is no
// plain file: the check refuses it). Without it a login only loads the
// indexes.
bool tko_wanted(const pop3chan *p);
// Starts (or queues behind the running ones) the takeover of session c's
// drop and puts the session in S_SLVWAIT / T_INCMD. after_slave: the
// finishing step after a slave's burst (answered as that is). 0 when no
// child could be started (nothing changed: the caller works inline).
int tko_start(int c, int flag, bool after_slave);
// 1 while a takeover child works (or waits to work) on the user's drop.
int tko_user_busy(const char *user);
// Keeps the per-user locks of session c (the ".flk" descriptor and, when
// x_path is not empty, the cross-server dot lock) until the session's
// takeover child ends; false when no child works for c (nothing kept).
bool tko_keep_locks(int c, int flk_fd, const char *x_path);
// The result pipes of the running children, watched for reading.
void tko_pollfds(std::vector<pollfd> &v);
// Takes the results that came in, starts queued takeovers, reaps.
void tko_poll();
// Children running or queued (tests, status).
int tko_count();
