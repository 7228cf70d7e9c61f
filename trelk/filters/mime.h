// Services of the MIME inspection (mime.cpp) beyond those in mfilter.h: the
// hooks the SMTP server's start-up sets, uudecoding and the fingerprint
// cache's entries.
#pragma once

#include <ctime>

struct CChan;

enum { FP_MAX = 10000 }; // entries of the fingerprint cache at most

// The session record of channel c (set by start-up).
extern CChan *(*mime_chan_hook)(int c);
// Writes the session's footer into the message file, in HTML form with html set.
extern void (*mime_footer_hook)(int c, int html);

// Decodes one uuencoded line: bytes, 0 none declared, -1 too long for size,
// -2 a character below blank or above 127, -4 the line ends early.
int decode_uu(const char *line, char *out, int size);

void cmd_store_fp(time_t when, const char *print, const char *name, int size);
int cmd_check_fp(const char *name, const char *print, int size);
// The attachment name stored with a fingerprint and size, or null.
const char *cmd_name_fp(const char *print, int size);
void cmd_flag_fp(const char *name, const char *print, int size);
