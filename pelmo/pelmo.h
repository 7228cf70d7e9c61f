// Services of the POP3 server that the POP-side shared library calls:
// virtual-domain tables, session time-out, the slave and authenticator
// pools, the authentication cache, profiling hooks, channel state and
// output, and the host name. The POP3 server defines them; the other
// POP-side programs and the tests link the stub forms (pelmo_popstubs).
#pragma once

#include "pmtypes.h"

// Virtual domains and per-domain password files.
int init_vdm();                 // empties and sizes the tables; 1 or 0
int vpath_add(char *line);      // one vdomain_passwd value; may cut line
int add_vdomain(char *line);    // one derived vdomain line; 1 added, 0 refused

// Time-outs and pools, re-read at every configuration load.
void tcp_init_poptimeout();
int schan_init(int n); // n: slave slots that exist already
int achan_init(int n); // n: authenticator slots that exist already
int acache_init();

// Profiling hooks around measured operation i (0 to 55), and the host
// name; the SMTP server has its own forms (namespace smtp).
namespace pop {
void pf_start(int i);
void pf_end(int i);
const char *tcp_hostname(); // at most 190 characters; "" when unknown
} // namespace pop

// Channels.
int tcp_state(int channel);
const char *tcp_ip_name(int channel);
int tcp_write(int channel, const char *data, int length);
void tcp_write_noerrors(int flag);
extern int nusers; // users in the POP3 server's user index
