// The hand-off to outside checkers (extern.cpp) as the end-of-data chain
// meets it; its other services are in mfilter.h.
#pragma once

// Continues the chain at the end of a hand-off: reply null delivers the
// message; otherwise the message is refused with reply, failrec noted.
extern void (*extern_end_hook)(int c, const char *reply, const char *failrec);
