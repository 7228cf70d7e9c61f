// Line handlers of the SMTP server for the shared modules of pelmo/ that
// log (the language files, the lock module): the start-up passes them to
// lang_set_log and dotlock_set_log, and their lines go to xmsg through
// msgwrap (level 1, no copy rules).
#include "trelk/core/log.h"

void xmsg_line(const char *line) { msgwrap("%s", line); }

void xmsg_lang_line(int, const char *line) { msgwrap("%s", line); }
