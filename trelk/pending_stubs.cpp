// Do-nothing stand-in for the spool intake of pending.h, linked by the SMTP
// server until that module is written: the spool is never read.
#include "trelk/pending.h"

int que_scanspool() { return 0; }
int que_readraw(const char *, const char *, const char *) { return 0; }
int trelk_send_file(const char *, const char *) { return 0; }
int que_scanin(const char *, int) { return 0; }
