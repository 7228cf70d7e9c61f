// Internal helpers shared by the session-layer modules (chan, cmd_event,
// screen, relaycheck, dispatch, limits, badip); not for other modules.
#pragma once

#include <string>

#include "chan.h"

// The first value of a key (domain, then global, then default); null when empty.
const char *conf_value(int key);
// The channel number as "%02d".
std::string two_digits(int c);
// Kills and forgets the relay-check child of channel c (no completion).
void cmd_relaycheck_scrub(int c);
// True while the command line being handled follows an AUTH command or an
// AUTH challenge: it may hold credentials, so it is never echoed or logged.
bool cmd_line_secret(int c);
// Notes that such a line was no command and was answered without being
// shown: the line after it is treated the same way.
void cmd_note_withheld(int c);
