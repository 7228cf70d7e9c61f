// Services of the POP3 server's modules that its engine and sessions call:
// the user index, the greeting template, scheduled commands, statistics and
// profiling, the manager channel, the mailbox store and session close,
// bulletins.
#pragma once

#include <string>

#include "prof.h"    // profiling slots (prof.cpp)
#include "regular.h" // scheduled manager commands (regular.cpp)

int users_init(); // users.cpp
int save_userf(); // users.cpp
int bull_init(); // the bulletins of the mailbox store (store.h)
int bull_find();
// Session statistics (stats.cpp): the day's statistics file and totals.
void log_stats(int c); // one line for a session that reached the transaction state
void close_stats();
void flush_stats();
void get_stats(int *msgs, double *kbytes);
const char *mmmdd();   // "Dec05" for the local date
void online(); // manager.cpp
void access_rewrite();
void cmd_status(int c); // manager.cpp; c -1: to the log
std::string fmt_welcome(const char *tmpl, int c); // "+OK " line with CR LF (welcome.cpp)
void cmd_pelmoxtra(int c, char *rest, int flag); // manager.cpp; flag 1: a scheduled command, 2: a line held for its address's pause
// Built in commit.cpp and trans.cpp (session.h has their helpers).
namespace pop {
void cmd_quit(int c);
} // namespace pop
void cmd_quit2(int c);
void pchan_close(int c);
void cmd_transaction(int c, const char *word, char *rest); // STAT..TOP
void trans_forget(int c); // drops the message sizes measured for the session on c
