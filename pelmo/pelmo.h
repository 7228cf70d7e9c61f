// Services of the POP3 server that it hands to the POP-side libraries in
// its pop_env (popenv.h, installed by pelmo_install_services): session
// time-out, the slave and authenticator pools, the authentication cache,
// profiling hooks, channel state and output, and the user count; the
// virtual-domain tables are vdomain.h's.
#pragma once

#include "pmtypes.h"
#include "vdomain.h"

// Time-outs and pools, re-read at every configuration load.
void tcp_init_poptimeout();
int schan_init(int n); // n: slave slots that exist already
int achan_init(int n); // n: authenticator slots that exist already
int acache_init();

// Profiling hooks around measured operation i (0 to 55); the SMTP server
// has its own forms (namespace smtp).
namespace pop {
void pf_start(int i);
void pf_end(int i);
} // namespace pop

// Channels.
int tcp_state(int channel);
const char *tcp_ip_name(int channel);
namespace pop {
int tcp_write(int channel, const char *data, int length);
} // namespace pop
using pop::tcp_write; // the other engines have their own
void tcp_write_noerrors(int flag);
extern int nusers; // users in the POP3 server's user index

// The session table, one record per channel (defined in cmd.cpp); the
// POP-side libraries reach it through popenv.h.
extern pop3chan pchan[POP_MAXCHAN];

// Hands the server's services, its logger and its session table to the
// POP-side libraries (popenv_install); the first thing the server does.
void pelmo_install_services();
