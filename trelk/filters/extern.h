// The hand-off to outside checkers (extern.cpp) as the end-of-data chain
// meets it; its other services are in mfilter.h.
#pragma once

// Continues the chain at the end of a hand-off: reply null delivers the
// message; otherwise the message is refused with reply, failrec noted.
extern void (*extern_end_hook)(int c, const char *reply, const char *failrec);
// A scanner run for c's hand-off has ended (verdict VIRUS_*, virus.h):
// cmd_virusdone of the end-of-data module, set by the program's start-up.
extern void (*extern_virusdone_hook)(int c, const char *file, int verdict);
// An outside checker with a delay removed an attachment of c's message:
// the sender's virus warning (cmd_virus_bounce), set by the start-up.
extern void (*extern_warn_hook)(int c, const char *name);
// The number of channels of the session tables (hand-off numbers lie above
// every channel), set by the program's start-up.
extern int (*extern_chancount_hook)();
// Takes a finished scan into c's hand-off: the next file, or the end of a
// failed scan. 0 when c has no hand-off waiting for a scan.
int cmd_externscandone(int c, const char *file, int verdict);
