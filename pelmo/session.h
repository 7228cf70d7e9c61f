// The logged-in POP session: post-login checks and per-user locks
// (session.cpp), transaction commands and their resumable output
// (trans.cpp), QUIT and the ways a session closes (commit.cpp). Declared
// here for the command dispatch and the connection engine.
#pragma once

#include "pmtypes.h"

// session.cpp
void session_init();                 // once at start-up: recent-login records
int other_checks(int c, int flag);   // 1 in, 0 refused, -1 slave, -2 locked
// After a slave's burst: the store loaded, with the per-user locks already
// held (1 in, 0 refused and answered, -2 locked, -1 mail left in the drop
// goes to a takeover child, which answers); a refusal frees the locks.
int session_take_drop(int c, int flag);
// Ends the login of session c (in S_SLVWAIT) with the result of its
// takeover child: loads the indexes the child wrote and answers as the
// inline takeover does (after_slave: as the slave's finishing step does),
// or refuses and frees the per-user locks; a locked drop goes back to
// S_LCKWAIT for the retry.
void session_drop_taken(int c, int flag, bool after_slave, int check, int burst_ok, const char *why);
void login_retry(int c);             // S_LCKWAIT: the checks once more
int set_drop_dir(pop3chan *p);       // drop path from the configuration; 1 set
// The store directory base and encoded name that store_dir builds on
// (bin_path, or the home directory for "~"); 1 set.
int set_user_bindir(pop3chan &p);
int dupl_user(int c);
int cur_user(const char *name);
void free_user_lock(int c);
int access_add(int c);

// trans.cpp
int check_corruption(int c, int m);
void cmd_retr_chunk(int c);
void trans_incmd(int c);
int gcons();       // successful logins
void inc_gcons();

// commit.cpp
// Purge, compaction and index rewrites of a loaded store; 1 when both
// indexes were written.
int store_commit(pop3chan &p);
