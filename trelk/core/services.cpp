// SMTP server services handed over at start-up (see services.h): the tables
// of the connection engine, the lookup pool and the resolver, the entry
// points by their usual names that call through them, and the channel
// tables and time-outs the engine keeps for the layers above it. Serves
// every SMTP library above the core; filled by trelk_wire.
#include "services.h"

#include <cstdio>
#include <cstdlib>

#include "dns.h"
#include "lookup.h"
#include "tcp.h"
#include "xmsg.h"

enum { MOD_SERVICES = 7 };

engine_ops trelk_engine{};
lookup_ops trelk_lookup{};
resolver_ops trelk_resolver{};

int tcp_tablesize = 0;
int *chan_state = nullptr;
uint8_t *chan_used = nullptr;
int64_t *chan_time = nullptr;
char **chan_outbf = nullptr;
int *chan_outlen = nullptr;
tcp_fn *chan_fn = nullptr;
int *chan_p1 = nullptr;
int tcp_timeout_in = 300, tcp_timeout_out = 300;

// A call through an entry the start-up did not install: a wiring fault, so
// it is logged with the entry's name and the program stops.
void svc_unwired(const char *name)
{
    fprintf(stderr, "trelk: %s called, but no service was installed for it\n", name);
    XMSG(4, MOD_SERVICES, "%s called, but no service was installed for it\n", name);
    abort();
}

// ---- Connection engine ----
int tcp_write(int c, const char *data, int len, int loud) { return svc_need(trelk_engine.write, "tcp_write")(c, data, len, loud); }
int tcp_write_bf(int c) { return svc_need(trelk_engine.write_bf, "tcp_write_bf")(c); }
void tcp_cork(int c, int on) { svc_need(trelk_engine.cork, "tcp_cork")(c, on); }
void tcp_pause(int c, const char *file, int line) { svc_need(trelk_engine.pause, "tcp_pause")(c, file, line); }
void tcp_unpause(int c) { svc_need(trelk_engine.unpause, "tcp_unpause")(c); }
void tcp_close(int c) { svc_need(trelk_engine.close, "tcp_close")(c); }
void tcp_close_slow(int c) { svc_need(trelk_engine.close_slow, "tcp_close_slow")(c); }
void tcp_closesend(int c) { svc_need(trelk_engine.closesend, "tcp_closesend")(c); }
void tcp_doclose(int c) { svc_need(trelk_engine.doclose, "tcp_doclose")(c); }
void tcp_disable(int c) { svc_need(trelk_engine.disable, "tcp_disable")(c); }
int tcp_isopen(int c) { return svc_need(trelk_engine.isopen, "tcp_isopen")(c); }
int tcp_peer_gone(int c) { return svc_need(trelk_engine.peer_gone, "tcp_peer_gone")(c); }
const char *tcp_chan_ipnum(int c) { return svc_need(trelk_engine.chan_ipnum, "tcp_chan_ipnum")(c); }
const char *tcp_chan_ipus(int c) { return svc_need(trelk_engine.chan_ipus, "tcp_chan_ipus")(c); }
const char *tcp_chan_ipname(int c) { return svc_need(trelk_engine.chan_ipname, "tcp_chan_ipname")(c); }
void tcp_chan_show(int c) { svc_need(trelk_engine.chan_show, "tcp_chan_show")(c); }
datalist *tcp_getrules(int c) { return svc_need(trelk_engine.getrules, "tcp_getrules")(c); }
int tcp_line_end(int c) { return svc_need(trelk_engine.line_end, "tcp_line_end")(c); }
int tcp_open(const char *dst_name, tcp_fn fn, int p1, int xport)
{
    return svc_need(trelk_engine.open, "tcp_open")(dst_name, fn, p1, xport);
}
void tcp_sending(int c, tcp_fn fn, int n) { svc_need(trelk_engine.sending, "tcp_sending")(c, fn, n); }
int tcp_ssl_init(int c, int isserver, char *reason)
{
    return svc_need(trelk_engine.ssl_init, "tcp_ssl_init")(c, isserver, reason);
}
void tcp_addsleepy(const char *ip) { svc_need(trelk_engine.addsleepy, "tcp_addsleepy")(ip); }
int tcp_checksleepy(const char *ip) { return svc_need(trelk_engine.checksleepy, "tcp_checksleepy")(ip); }

// ---- External lookup pool ----
int lookup_method() { return svc_need(trelk_lookup.method, "lookup_method")(); }
int user_lookup_que(const char *ask, void (*fn)(int, const char *), int c, const char *domain)
{
    return svc_need(trelk_lookup.que, "user_lookup_que")(ask, fn, c, domain);
}

// ---- Resolver ----
int mx_lookup_que(const char *name, mx_fn fn, int tag, int nocache, int type)
{
    return svc_need(trelk_resolver.lookup_que, "mx_lookup_que")(name, fn, tag, nocache, type);
}
void mx_freechan(int tag) { svc_need(trelk_resolver.freechan, "mx_freechan")(tag); }
void mxc_age(int force) { svc_need(trelk_resolver.age, "mxc_age")(force); }
