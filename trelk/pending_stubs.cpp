// Do-nothing stand-ins for the modules of pending.h not written yet
// (archives, spool intake), linked by the SMTP server until those modules
// are written: nothing is archived, the spool is never read.
#include "trelk/pending.h"

void archive_out(int) {}

void archive_check() {}

int que_scanspool() { return 0; }
