// SMTP server connection engine: the numbered channel table shared by
// incoming sessions, outgoing deliveries and log subscribers, the single
// poll loop that serves them with the lookup pool and the resolver, the
// admission of incoming connections (limits, reverse lookup, block lists),
// and channel I/O with line assembly. Served to the session layer (events
// through cmd_event), outbound delivery (tcp_open and line callbacks), the
// manager commands and the start-up code.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "datalist.h"
#include "services.h"

// Sizes of the channel table and its buffers. The table itself is sized at
// start-up (tcp_tables_init) from tcp_max and the descriptor bound.
enum {
    TCP_MINCHANS = 2000, // smallest channel table
    TCP_MAXCHANS = 60000, // largest: channel numbers stay below the hand-off
                          // numbers above them and the notices' 99999
    TCP_NLISTEN = 20,    // listening sockets
    TCP_EMERGENCY = 4,   // slots 0..3: emergency slots, local peers only
    TCP_OUTBF = 10002,   // output queue buffer
    TCP_OUTMAX = 9999,   // bytes that may be queued
    TCP_INBF = 4098,     // input window buffer
    TCP_INMAX = 4096,    // bytes of input the window holds
    TCP_LONGLINE = 4088, // an unended line longer than this is cut
    TCP_SETBITS = 256,   // descriptor bound when the open-file limit cannot be read
    TCP_FDMAX = 1048576, // highest descriptor bound the engine asks for
    TCP_TAGBASE = 10000, // resolver tag of a channel: channel + TCP_TAGBASE
    TCP_MODNUM = 1       // source-module number of the engine in log calls
};

// Channel states.
enum { T_CLOSED = 0, T_WAITCMD = 1, T_NEXTCMD = 2, T_INCMD = 3, T_CLOSING = 4, T_EAGAIN = 5, T_PAUSED = 6 };

// Events delivered to the session layer.
enum { CE_LINE = 0, CE_CONNECT = 1, CE_CLOSE = 2, CE_BACKGROUND = 3 };

// Use of a slot (chan_used).
enum { TCP_FREE = 0, TCP_OUT = 1, TCP_IN = 2 };

// The line callback tcp_fn, the tables and time-outs read by the layers
// above and the entry-point table engine_ops are in services.h.

// ---- Per-channel tables (indexed by channel number, tcp_tablesize entries) ----
// The output queue and the input window of a channel are allocated while
// they hold bytes (an idle incoming channel keeps neither); an outgoing
// channel keeps its output queue while it is in use. The three address
// texts are allocated on the slot's first use and kept. The tables the
// layers above read (chan_state, chan_used, chan_time, chan_outbf,
// chan_outlen, chan_fn, chan_p1) and tcp_tablesize are in services.h.
extern int *chan;
extern int *chan_oldstate;
extern char **chan_inbf;
extern int *chan_inlen;
extern char **chan_ipnum;  // 60 bytes
extern char **chan_ipus;   // 60 bytes
extern char **chan_ipname; // 200 bytes
extern struct sockaddr_in *chan_sin;
extern datalist **chan_rblserver; // zone being looked up (in rbllist)
extern datalist **chan_rblrules;  // matched rules, owned by the channel
extern int64_t *chan_close_slow;
extern tcp_fn *chan_sendfn;
extern int *chan_sendp1;
extern std::string *chan_pauseinfo; // "file:line" of the pauser

// ---- Engine-wide values ----
// High-water mark of the table (the resolver already owns the name nchan).
extern int tcp_nchan;
extern int x_listens[TCP_NLISTEN];
extern int num_listen;
extern int tcp_timeout; // tcp_timeout_in and tcp_timeout_out: services.h
extern int snooze;
extern int werrno;
extern datalist *rbllist;
// Frees a datalist chain of the engine (records made with new, texts with strdup).
void dl_free(datalist *d);
// Zero-wait readability test of one descriptor: 1 readable, 0 not, -1 for
// a descriptor that is not open.
int tcp_fdready(int fd);

// Services the engine calls in modules that register themselves at start-up
// (null: the module is not present and its step is skipped).
struct TcpHooks {
    void (*misc_background)();          // housekeeping tick
    void (*send_background)();          // outbound delivery tick
    tcp_fn send_step;                   // outbound client's step function
    int (*send_isfree)(int n);          // 1 when outbound slot n holds no connection
    // Adds the lookup-pool pipes to be watched for reading (the busy ones).
    void (*lookup_pollfds)(std::vector<struct pollfd> &fds);
    int (*lookup_get_nspawn)();         // number of lookup-pool slots
    int (*lookup_get_handle)(int slot); // read pipe of a lookup-pool slot
    void (*spawn_kill)(int slot);       // kills one lookup process
    int (*lookup_idle)();               // serves the pool; 1 when it did work
    void (*robot_tryemall)();           // feeds and ends robots
    int (*sync_handle)();               // the sync helper's result pipe (-1: none)
    void (*sync_pass)();                // finished syncs and deliveries due again
    int (*timed_work)();                // 1 while work waits on a timer of milliseconds
};
extern TcpHooks tcp_hooks;

// The session layer's entry points, given to the engine by the program's
// start-up (in trelk: cmd_event, cmd_getchanstate, cmd_recentpop and
// cmd_authfollows below).
struct TcpSession {
    void (*event)(int c, const char *cmdline, int special); // the four CE_ events
    int (*chanstate)(int c);              // 1 commands, 2 body, 3 header block, 4 closed
    int (*recentpop)(int c, const char *ip); // 1 after a recent POP3 login from ip
    int (*authfollows)(int c);            // 1 when the next command line may hold credentials
    // 1 while work on channel c's behalf (a delivery or queue write of its
    // message) is under way: its close waits until the work is over.
    int (*busy)(int c);
};
extern TcpSession tcp_session;

// ---- Provided by the session layer ----
void cmd_event(int c, const char *cmdline, int special);
int cmd_getchanstate(int c);               // 1 commands, 2 body, 3 header block, 4 closed
// 1 when the next command line of channel c follows an AUTH command or an
// AUTH exchange line, whatever its outcome: it may hold credentials.
int cmd_authfollows(int c);
int cmd_recentpop(int c, const char *ip);  // 1 after a recent POP3 login from ip

// ---- Engine (tcp_engine.cpp) ----
// The engine's entry points for the layers above, installed as trelk_engine
// by the start-up. The names below that the table covers (tcp_write,
// tcp_pause...) are defined in the core and call through trelk_engine.
extern const engine_ops tcp_engine_ops;
void tcp_assertchan(int c, const char *file, int line);
#define assertchan(c) tcp_assertchan((c), __FILE__, __LINE__)
// Sizes the channel tables for n channels (between TCP_MINCHANS and
// TCP_MAXCHANS); the tables of a running engine are never resized.
void tcp_tables_init(int n);
// The table size the configuration asks for: tcp_max and its slack, bounded
// by the descriptor bound.
int tcp_tables_want();
void tcp_startup();
void tcp_init();
int tcp_listen(int port, int gotent);
int mygetdtablesize();
int tcp_max_chans();
int tcp_getchan(int use);
int tcp_chan_init(int i, int use);
int tcp_open(const char *dst_name, tcp_fn fn, int p1, int xport);
int tcp_getaddr(const char *name, struct sockaddr_in *sin);
[[noreturn]] void tcp_wait();
int tcp_wait_pass();  // one pass of the loop; returns 1 when select succeeded
void tcp_readtimeouts();
void tcp_background();
void tcp_close(int c);
void tcp_close_slow(int c);
void tcp_closesend(int c);
void tcp_disable(int c);
void tcp_doclose(int c);
int tcp_except(int c);
void tcp_pause(int c, const char *file, int line);
void tcp_unpause(int c);
void tcp_sending(int c, tcp_fn fn, int n);
int tcp_isopen(int c);
// 1 when the peer of channel c has closed the connection (or it failed), looked at without reading.
int tcp_peer_gone(int c);
int tcp_isclosing(int c);
int tcp_isblocked(int c);
const char *tcp_chan_ipnum(int c);
const char *tcp_chan_ipus(int c);
const char *tcp_chan_ipname(int c);
const char *tcp_realname(int c);
const char *tcp_statename(int state);
void tcp_chan_show(int c);

// ---- Admission (tcp_admit.cpp) ----
void tcp_newchan_all(int listen);
void tcp_newchan(int listen);
void tcp_getrevname(const char *ip, int c);
void tcp_gotname(int n, const char *name);
void tcp_gotname_cb(int tag, const char *name);
void rbl_lookup(int c, const char *line);
void rbl_lookup_cb(int tag, const char *line);
void tcp_newconnection(int c, int event);
datalist *tcp_getrules(int c);
int tcp_toomany(const char *ip, int skip);
void tcp_addsleepy(const char *ip);
int tcp_checksleepy(const char *ip);
void tcp_clearsleepy();
void rbl_init();
void dns_add(const char *name, const char *ipnum, int isok);
int dns_find_addr(const char *ipnum);
int dns_find_name(const char *name);
int dns_ageok(int i, int isreverse);
const char *dns_cache_name(int i); // name of cache entry i

// ---- Channel I/O and line assembly (tcp_io.cpp) ----
int tcp_write(int c, const char *data, int len, int loud);
int tcp_write_bf(int c);
// Holds back partial segments of an outgoing message body until it is
// written whole (on), then sends what is held at once (off).
void tcp_cork(int c, int on);
int tcp_read(int c, char *bf, int sz);
void tcp_doread(int c);
void tcp_nextcmd(int c);
int tcp_errbusy();
void tcp_lasterror();
void tcp_perror(const char *s);
void wsock_error(const char *s);
void tcp_setblock(int c, int t);
void tcp_setblockraw(int fd, int t);
int dupsocket(int af, int type, int protocol);
int dupaccept(int s, struct sockaddr *addr, socklen_t *addrlen);
namespace smtp {
const char *tcp_hostname();
} // namespace smtp
const char *tcp_get_tcpin(int c);
int tcp_ssl_setkey(const char *pkeyfile, const char *keyfile);
int tcp_ssl_init(int c, int isserver, char *reason);
int tcp_ssl_socket_write(int c, const char *bf, int len);
int tcp_ssl_socket_read(int c, char *bf, int len);
int tcp_ssl_pending(int c);
int tcp_ssl_socket_close(int c);
// Masked form of an incoming line for protocol-data logs and dumps ("" when
// the line is shown as it is): AUTH lines, the line after an AUTH step
// (cmd_authfollows) and the manager verb's password.
const char *tcp_maskline(int c, const char *line);
void tcp_io_reset(int c); // forgets the line state of a new connection
void tcp_io_tables(int n); // sizes the line-state tables with the channel table
// The output queue of channel c, allocated when it has none.
char *tcp_outbuf(int c);
// Frees the output queue and input window of channel c where they hold no
// bytes (an outgoing channel that is open keeps its output queue).
void tcp_release_bufs(int c);
// How the line channel c is delivering right now was ended: CR LF, a bare
// LF (the CR before LF is taken off, any other CR stays in the line), or no
// line end at all (a piece of an over-long line). Message reception needs it
// to tell the real end of data from a "." reached through a bare LF.
enum { TCP_EOL_LF = 0, TCP_EOL_CRLF = 1, TCP_EOL_NONE = 2 };
int tcp_line_end(int c);
