// Pass-through message-filter services for the SMTP server: no message
// filter rules and no virus robot, so every message goes on unchanged.
// MIME inspection and the content filter are in mime.cpp and filter.cpp,
// the scanner runner and the hand-offs in virus.cpp and extern.cpp, the
// process runner in process.cpp.
#include "trelk/mfilter.h"
#include "trelk/xmsg.h"

namespace {
dfilter_sink filter_emsg_sink = nullptr;
dfilter_sink filter_imsg_sink = nullptr;
} // namespace

void dfilter_emsg(dfilter_sink sink) { filter_emsg_sink = sink; }

void dfilter_imsg(dfilter_sink sink) { filter_imsg_sink = sink; }

// No rules can be compiled: every message passes.
int mfilter_reject(int, const char *, fwddata *, char *reason, const char *, const char *, int)
{
    if (reason) reason[0] = 0;
    return 0;
}

int mfilter_reload() { return 0; }

// Tells the manager channel, in its final line, that no rules file could be compiled.
void mfilter_test(int c, const char *, const char *rfile)
{
    XMSG(-c, MFILTER_MODNUM, "-ERR Compile of (%s) failed (%s)", rfile ? rfile : "mfilter.rul",
         "message filter rules are not supported by this server");
}

void cmd_vrobot_start() {}

void cmd_vrobot_kill() {}

// No robot runs: the message is handed on at once as clean.
void (*vrobot_catch_hook)(int c, const char *verdict) = nullptr;

void cmd_vrobot_throw(int c)
{
    if (vrobot_catch_hook) vrobot_catch_hook(c, nullptr);
    else XMSG(4, MFILTER_MODNUM, "*** Error *** in=%02d: no end-of-data chain to take the message", c);
}

void cmd_vrobot_scrub(int) {}

void cmd_vrobot_background() {}

