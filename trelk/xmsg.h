// SMTP server logging entry. The caller sets the level and the call site
// (module number and line) immediately before each call; XMSG does both.
#pragma once

extern int msglvl;  // 1 info, 2 debug, 3..5 always; <= 0: reply to admin channel -level
extern int lm_file; // calling module number (0..49), -1: no copy rules
extern int lm_line; // calling source line

void xmsg(const char *format, ...) __attribute__((format(printf, 1, 2)));

// XMSG(level, module, fmt, ...): sets the call-site values and logs.
#define XMSG(lvl, mod, ...) \
    do { msglvl = (lvl); lm_file = (mod); lm_line = __LINE__; xmsg(__VA_ARGS__); } while (0)
