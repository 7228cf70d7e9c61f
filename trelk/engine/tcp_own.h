// The connection engine's own entry points behind the names tcp.h gives the
// layers above (tcp_write, tcp_pause...). They reach those layers only as
// the table tcp_engine_ops, which the start-up installs as trelk_engine;
// the engine's modules call them directly.
#pragma once

#include "tcp.h"

int eng_write(int c, const char *data, int len, int loud);
int eng_write_bf(int c);
void eng_cork(int c, int on);
void eng_pause(int c, const char *file, int line);
void eng_unpause(int c);
void eng_close(int c);
void eng_close_slow(int c);
void eng_closesend(int c);
void eng_doclose(int c);
void eng_disable(int c);
int eng_isopen(int c);
int eng_peer_gone(int c);
const char *eng_chan_ipnum(int c);
const char *eng_chan_ipus(int c);
const char *eng_chan_ipname(int c);
void eng_chan_show(int c);
datalist *eng_getrules(int c);
int eng_line_end(int c);
int eng_open(const char *dst_name, tcp_fn fn, int p1, int xport);
void eng_sending(int c, tcp_fn fn, int n);
int eng_ssl_init(int c, int isserver, char *reason);
void eng_addsleepy(const char *ip);
int eng_checksleepy(const char *ip);
