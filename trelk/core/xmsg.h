// SMTP server logging entry. The caller sets the level and the call site
// (module number and line) immediately before each call; XMSG does both,
// and leaves a line that nothing would show unformatted (its arguments are
// not even evaluated).
#pragma once

extern int msglvl;  // 1 info, 2 debug, 3..5 always; <= 0: reply to admin channel -level
extern int lm_file; // calling module number (0..49), -1: no copy rules
extern int lm_line; // calling source line

void xmsg(const char *format, ...) __attribute__((format(printf, 1, 2)));
// 1 when a line of this level is wanted: a reply, a level that the main log
// takes, or any level while copy rules are configured.
int xmsg_wanted(int lvl);
// A line left out: only its format text enters the ring of recent lines.
void xmsg_skipped(const char *format);

#define XMSG_FORMAT_(format, ...) (format)
// XMSG(level, module, fmt, ...): sets the call-site values and logs.
#define XMSG(lvl, mod, ...)                                                                  \
    do {                                                                                     \
        int xmsg_lvl_ = (lvl);                                                               \
        if (xmsg_wanted(xmsg_lvl_)) {                                                        \
            msglvl = xmsg_lvl_;                                                              \
            lm_file = (mod);                                                                 \
            lm_line = __LINE__;                                                              \
            xmsg(__VA_ARGS__);                                                               \
        } else {                                                                             \
            xmsg_skipped(XMSG_FORMAT_(__VA_ARGS__, ""));                                     \
        }                                                                                    \
    } while (0)
