// SMTP server services handed to the libraries above their providers: the
// connection engine (trelk_tcp), the external lookup pool (trelk_children)
// and the resolver (trelk_dns). Each is a table of entry points that the
// program's start-up (trelk_wire) fills with the provider's table; a unit
// test or fuzzer installs its recorders in its own set-up. The callers keep
// the entry points' names (tcp_write, user_lookup_que, mx_lookup_que...):
// those are defined once here and call through the installed table. A call
// through an entry nobody installed logs which one and aborts: no caller
// goes on with a made-up answer.
// Also the channel tables and time-outs the upper layers read, defined here
// and sized and kept by the engine.
#pragma once

#include <cstdint>

struct datalist;

// Line callback of an outgoing channel and more-output callback: fn(p1, line).
typedef void (*tcp_fn)(int p1, const char *line);
// Result callback of a resolver lookup: fn(tag, result).
typedef void (*mx_fn)(int tag, const char *result);

// ---- The connection engine (declared with their texts in tcp.h) ----
struct engine_ops {
    int (*write)(int c, const char *data, int len, int loud);
    int (*write_bf)(int c);
    void (*cork)(int c, int on);
    void (*pause)(int c, const char *file, int line);
    void (*unpause)(int c);
    void (*close)(int c);
    void (*close_slow)(int c);
    void (*closesend)(int c);
    void (*doclose)(int c);
    void (*disable)(int c);
    int (*isopen)(int c);
    int (*peer_gone)(int c);
    const char *(*chan_ipnum)(int c);
    const char *(*chan_ipus)(int c);
    const char *(*chan_ipname)(int c);
    void (*chan_show)(int c);
    datalist *(*getrules)(int c);
    int (*line_end)(int c);
    int (*open)(const char *dst_name, tcp_fn fn, int p1, int xport);
    void (*sending)(int c, tcp_fn fn, int n);
    int (*ssl_init)(int c, int isserver, char *reason);
    void (*addsleepy)(const char *ip);
    int (*checksleepy)(const char *ip);
};
extern engine_ops trelk_engine;

// ---- The external lookup pool (declared with their texts in lookup.h) ----
struct lookup_ops {
    int (*method)();
    int (*que)(const char *ask, void (*fn)(int, const char *), int c, const char *domain);
};
extern lookup_ops trelk_lookup;

// ---- The resolver (declared with their texts in dns.h) ----
struct resolver_ops {
    int (*lookup_que)(const char *name, mx_fn fn, int tag, int nocache, int type);
    void (*freechan)(int tag);
    void (*age)(int force);
    // What the engine's loop drives (called through svc_need, see below):
    // the background tick, the number of lookup sockets, the socket of
    // one (-1: none) and the close of one whose socket failed.
    void (*bkgnd)();
    int (*get_nhandle)();
    int (*get_handle)(int x);
    void (*close_slot)(int x);
};
extern resolver_ops trelk_resolver;

// Logs that entry name was called with nothing installed, and aborts.
[[noreturn]] void svc_unwired(const char *name);
// The installed entry f, or svc_unwired(name) when there is none.
template <class F> F svc_need(F f, const char *name)
{
    if (!f) svc_unwired(name);
    return f;
}

// ---- Channel tables and time-outs of the engine that upper layers read ----
// Indexed by channel number, tcp_tablesize entries each (tcp.h tells what
// they hold); allocated by the engine's tcp_tables_init.
extern int tcp_tablesize;
extern int *chan_state;
extern uint8_t *chan_used;
extern int64_t *chan_time;
extern char **chan_outbf;
extern int *chan_outlen;
extern tcp_fn *chan_fn;
extern int *chan_p1;
// Time-outs of incoming and outgoing channels in seconds (tcp_readtimeouts).
extern int tcp_timeout_in, tcp_timeout_out;
