// Recent POP3 login check of the SMTP server: asks the recent-login module
// whether an IP address logged in to the POP3 server within forward_window
// seconds, which exempts it from block lists and bans and lets it relay.
// Serves admission, connection screening, HELO/EHLO and the relay decision.
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "ov_conf/ov_conf.h"
#include "recent.h"
#include "chan.h"
#include "trelk/core/lib.h"
#include "proto.h"

namespace {

bool recent_ready = false;
int64_t last_trim = 0;

// Routes the recent-login module's messages to the logger (debug level).
void recent_msg(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string s = sys_vformat(format, ap);
    va_end(ap);
    XMSG(2, SESSION_MODNUM, "%s", s.c_str());
}

// Initialises the module on the first call, trims it at most once a minute after.
void recent_prepare()
{
    int64_t now = lib_timesec();
    if (recent_ready) {
        if (now - last_trim > 60) {
            last_trim = now;
            recent_idle(0);
        }
        return;
    }
    const char *dir = ovc_getn(M_RECENT_DIRECTORY, 0);
    if (!dir || !*dir) dir = ovc_get(M_WORK);
    int window = atoi(ovc_get(M_FORWINDOW));
    if (window <= 4) window = 120;
    recent_init(dir, atoi(ovc_get(M_RECENT_ID)), 0, window, recent_msg);
    recent_ready = true;
    last_trim = now;
}

} // namespace

int cmd_recentpop(int c, const char *ip)
{
    if (!ovc_true(M_FORUSER) || !ip) return 0;
    recent_prepare();
    if (recent_ok(ip)) {
        XMSG(2, SESSION_MODNUM, " in=%02d: (%s) is recent", c, ip);
        return 1;
    }
    XMSG(2, SESSION_MODNUM, " in=%02d: ip (%s) is not recent", c, ip);
    return 0;
}
