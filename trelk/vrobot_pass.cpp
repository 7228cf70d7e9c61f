// Pass-through virus-robot services for the SMTP server: no robot runs, so
// every message goes on unchanged. MIME inspection and the content filter
// are in mime.cpp and filter.cpp, the message filter rules in
// dfilter_compile.cpp and dfilter_run.cpp, the scanner runner and the
// hand-offs in virus.cpp and extern.cpp, the process runner in process.cpp.
#include "trelk/mfilter.h"
#include "trelk/xmsg.h"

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

