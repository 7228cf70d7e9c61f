// Stub session table for programs that link the POP-side library's full
// logger without the POP3 server: every record stays zero (state S_AUTH1,
// no user). A program with its own pchan does not pull this object in.
#include "pmtypes.h"

pop3chan pchan[POP_MAXCHAN];
