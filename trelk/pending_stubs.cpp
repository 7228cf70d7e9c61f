// Do-nothing stand-ins for the modules of pending.h (mail bombs, archives,
// spool intake), linked by the SMTP server until those modules are written:
// no pair is a bomb, nothing is archived, the spool is never read.
#include "trelk/pending.h"

int bomb_cacheadd(const char *, const char *) { return 1; }

void bomb_hit(int, const char *, const char *) {}

void bomb_crunch() {}

void archive_out(int) {}

void archive_check() {}

int que_scanspool() { return 0; }
