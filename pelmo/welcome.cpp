// The POP3 server's greeting line: the template of pop_welcome (with the
// APOP stamp the connection engine appends) with its "$" macros expanded
// for one connection. Serves the connection engine when it accepts a peer.
#include <cstring>
#include <string>

#include "lib.h"
#include "log.h"
#include "orvanev.h"
#include "ov_conf/ov_conf.h"
#include "pelmo.h"
#include "pop_pending.h"
#include "server.h"

namespace {

enum { WELCOME_MAX = 511 };

// The text of macro name for channel c; false when the macro is unknown
// or has no value (the "$" then stays as it is).
bool macro_text(const std::string &name, int c, std::string &out)
{
    if (name == "DATE") out = pop::rcvd_date();
    else if (name == "HOST") out = ovc_get(M_DOMAIN) ? ovc_get(M_DOMAIN) : "";
    else if (name == "ADMIN") {
        const char *a = ovc_getn(M_SYSADMIN, 0);
        if (!a || !*a) return false;
        out = a;
    } else if (name == "VERSION") out = ORVANE_VERSION;
    else if (name == "WHOIP") out = tcp_ip_num(c);
    else if (name == "WHONAME") out = tcp_ip_name(c);
    else return false;
    return true;
}

} // namespace

std::string fmt_welcome(const char *tmpl, int c)
{
    if (c < 0 || c >= POP_MAXCHAN) {
        log_error("invalid channel for welcome message generation: {%d}", c);
        return "";
    }
    static const char *const names[] = {"DATE", "HOST", "ADMIN", "VERSION", "WHOIP", "WHONAME"};
    std::string t(tmpl ? tmpl : "", 0, WELCOME_MAX), out = "+OK ";
    for (size_t i = 0; i < t.size(); i++) {
        std::string text;
        const char *hit = nullptr;
        if (t[i] == '$')
            for (const char *n : names)
                if (t.compare(i + 1, strlen(n), n) == 0 && macro_text(n, c, text)) {
                    hit = n;
                    break;
                }
        if (!hit) {
            out += t[i];
            continue;
        }
        // Inserted text is not scanned again; control characters (a peer
        // name comes from the DNS) never reach the client.
        for (char ch : text)
            if ((unsigned char)ch >= ' ' && ch != 0x7f) out += ch;
        i += strlen(hit);
    }
    if (out.size() > WELCOME_MAX - 2) out.resize(WELCOME_MAX - 2);
    return out + "\r\n";
}
