// Process-wide values and entry points of the POP3 server shared by its
// modules: start-up values (pelmo.cpp), the connection engine and its
// background work (tcp.cpp), the session record and dispatch (cmd.cpp) and
// the login commands (login.cpp). Names the other servers' engines also
// have are in namespace pop, so no two libraries of the suite define one.
#pragma once

#include <cstdint>

#include "pelmo.h"

// pelmo.cpp
extern char pelmoini[128];
extern char port[20];
extern int64_t start_time;
extern int64_t shutdown_time;
extern int mail_gid;
extern volatile int hup_pending; // set by the hang-up signal; the loop reloads
int pelmo_main(int argc, char **argv); // start-up, then the loop
int lport();
const char *get_log_filename(int n);
void pelmo_shutdown(); // orderly shutdown; does not return
int pelmo_reload();    // re-reads the configuration after a hang-up
namespace pop {
int write_pidf();
int remove_pidf();
} // namespace pop

// tcp.cpp: connection engine.
namespace pop {
void tcp_startup();
} // namespace pop
namespace pop {
void tcp_init(int fd);
} // namespace pop
using pop::tcp_init; // the SMTP server's engine has its own
void tcp_set_maxchans();
int tcp_get_maxchans();
namespace pop {
void tcp_wait();
void tcp_wait_pass(); // one pass of the loop: waits at most 100 ms, serves, runs the background work
} // namespace pop
// Takes a connected socket as a connection accepted from peer_ip (admission
// checks, greeting); its channel, -1 when none is free. For harnesses that
// drive the engine pass by pass.
int tcp_attach(int fd, const char *peer_ip);
namespace pop {
void tcp_close(int c);
} // namespace pop
// A channel slot without a socket for internal manager calls (replies
// written to it are dropped); -1 when none is free. Released with
// tcp_chan_release.
namespace pop {
int tcp_getchan();
} // namespace pop
using pop::tcp_getchan; // the SMTP server's engine has its own
void tcp_chan_release(int c);
namespace pop {
int tcp_write_s(int c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tcp_timeout(int c);
} // namespace pop
using pop::tcp_write_s; // the SMTP server has its own
using pop::tcp_timeout;
extern const char pelmo_version[]; // the server's version, as its start-up line shows it
void tcp_set_state(int c, int state); // a channel's T_* state (resumable commands, pools releasing a session)
void tcp_sleep(int c, int seconds);
// Holds what is written to channel c until tcp_release_output reaches
// until (a write of the user index made durable); reading, commands and
// time-outs go on, the replies wait in order.
void tcp_hold_output(int c, int64_t until);
void tcp_release_output(int64_t done);
int tcp_active_chans();
int tcp_busy_chans();
namespace pop {
int tcp_isopen(int c);
} // namespace pop
int tcp_generation(int c);        // the connection now on an open channel, 0 when closed
namespace pop {
int tcp_peer_gone(int c);         // closes a waiting session whose client hung up; 1 when gone
} // namespace pop
const char *tcp_ip_num(int c);
const char *tcp_to(int c);
namespace pop {
void tcp_background();
} // namespace pop
namespace pop {
int tcp_nchan();              // channels in use, the highest open one plus one
} // namespace pop
using pop::tcp_nchan; // the SMTP server's engine has its own
int tcp_peak_chans();         // the highest channel count so far
int tcp_idle_left(int c);     // seconds until the channel's idle time-out
void tcp_stop_listen();       // closes the listening socket (shutdown)
int tcp_pop_timeout();
enum { T_CLOSED = 0, T_WAITCMD, T_SLEEP, T_NEXTCMD, T_INCMD, T_CLOSING, T_EAGAIN, T_INAUTH };

// Refusal counters.
enum { BCON_AUTHENT_ERROR, BCON_BAD_PASSWORD, BCON_MISC, BCON_BURST_ERROR, BCON_BANNED_IP,
       BCON_MAX_SESSIONS, BCON_MAX_CHANNELS, BCON_ALREADY_CONNECTED, BCON_DISABLED,
       BCON_MAILDROP_ERROR, BCON_ADD_USER, BCON_INVALID_USERNAME_LENGTH,
       BCON_AUTHENT_PARAMS_FAILED, BCON_INVALID_USERNAME_POSSIBLE_HACK,
       BCON_SET_DROP_DIR_FAILED, BCON_NUM };
void inc_bcons(int i);
int bcons(int i);
int bcons_total();
const char *get_bcon_reason(int i);

// cmd.cpp: session record and dispatch.
void cmd_init_pchan(pop3chan *p);
void init_pchan(int c);
void do_cmd(int c, char *line);
void tcp_incmd(int c);
void cmd_capa(int c);
namespace pop {
void cmd_starttls(int c);
} // namespace pop
int cmd_nbinf(); // sessions whose bin file the dispatcher saw opened

// login.cpp
void cmd_user(int c, char *rest);
void cmd_pass(int c, char *rest);
// Failed-login table: 1 when the address and user are barred for now;
// pass_fail_add records one refused password.
int pass_fail_recent(const char *ip, const char *user);
void pass_fail_add(const char *ip, const char *user);
// The login after a password accepted by an external authenticator: the
// post-login work of PASS. 1 logged in, -1 the drop goes to a slave, -2 the
// drop is locked, 0 refused (the client has been answered).
int pass_accepted(int c);
extern int64_t (*login_clock)(); // seconds clock of the table; tests may replace it
