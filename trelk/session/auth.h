// SMTP authentication: the AUTH verb with the PLAIN, LOGIN and CRAM-MD5
// mechanisms, the continuation lines of LOGIN and CRAM-MD5, and the check
// of a user name and password against the configured user-lookup method
// (the system passwd file, checked here, or the external authenticator,
// reached through the lookup pool). Served to the dispatcher's verb table
// and, through cmd_authline_hook, to its routing of continuation lines.
#pragma once

#include <shadow.h>

enum { AUTH_MODNUM = 32 };

// The AUTH verb: mechanism and optional initial response.
void cmd_auth(int c, const char *mechanism, const char *initial, const char *p3);
// Continuation lines while authstate is AUTH_REQNAME, AUTH_REQPASS or AUTH_REQCRAM.
void cmd_authgotuser(int c, const char *line);
void cmd_authgotpass(int c, const char *line);
void cmd_authgotcram(int c, const char *line);
// Starts the check of user and password; the channel is paused until
// cmd_check_done runs.
void cmd_check(int c, const char *user, const char *password);
// Completion of a check: "+OK ..." success, "-ERR ..." failure, anything
// else a temporary failure. The lookup pool's callback for external checks.
void cmd_check_done(int c, const char *reply);

// The shadow database of the passwd method; tests point it elsewhere.
extern struct spwd *(*auth_getspnam)(const char *); // getspnam

// Entry of the dispatcher's verb table (cmd_fn form), given to the
// dispatcher by the program's start-up (cmd_setverb).
void verb_auth(int c, const char *p1, const char *p2, const char *p3, const char *p4);
// The session layer's hooks of this module, set by the program's start-up:
// a continuation line of an AUTH exchange (cmd_authline_hook) and the reset
// of a channel's pending check (part of lookup_flush_hook).
void auth_line(int c, const char *line);
void auth_flush(int c);
// The loop's tick: sends the failure replies whose delay is over.
void auth_tick();
// A connection of channel c begins or ends: its session count goes.
void auth_chan_reset(int c);
