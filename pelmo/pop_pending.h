// Services of later work that the POP3 server calls: the user index, the
// greeting template, scheduled commands, statistics and profiling, the
// manager channel, the mailbox store and session close, bulletins.
// pop_pending.cpp holds their
// stand-ins until each module is built.
#pragma once

#include <string>

int users_init();
int save_userf();
void bull_init();
void bull_find();
void regular_init();
void regular_execute();
void pf_init();
void close_stats();
void online();
void access_rewrite();
void cmd_status(int c);
std::string fmt_welcome(const char *tmpl, int c); // "+OK " line with CR LF
void cmd_pelmoxtra(int c, char *rest, int flag);
void cmd_quit(int c);
void cmd_quit2(int c);
void pchan_close(int c);
void cmd_xpelmo(int c, char *rest);
void cmd_transaction(int c, const char *word, char *rest); // STAT..TOP
