// Server-side folders of a POP session (folders.cpp): the XPELMO command
// and its subcommands, the folder lookup and the folder index files.
#pragma once

#include <cstdio>

#include "store.h"

void cmd_xpelmo(int c, char *rest);
void cmd_flist(int c);
void cmd_fmove(int c, char *rest);
void cmd_fset(int c, char *rest);
void cmd_fdele(int c, char *rest);
// The id of the named folder, created in the first free slot; -1 on failure.
int get_fldr_id(pop3chan *p, const char *name);
// Writes "fldrs.idx" from the session's folder table; 1 on success.
int put_fidx(pop3chan *p);
// Opens (creating when missing) the index of folder id and reads its header.
FILE *fmidx_open(pop3chan *p, int id, pop::msghdr *h);
