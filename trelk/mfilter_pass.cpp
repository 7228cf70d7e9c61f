// Pass-through message-filter services for the SMTP server: no message
// filter rules, so every message goes on unchanged. MIME inspection and
// the content filter are in mime.cpp and filter.cpp, the virus robot in
// vrobot.cpp, the scanner runner and the hand-offs in virus.cpp and
// extern.cpp, the process runner in process.cpp.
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
