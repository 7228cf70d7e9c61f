// Connection screening of the SMTP session layer: decides whether a new
// connection is admitted (offline mode, hourly limits, bans, reverse
// lookup, block-list bans), prepares the session record, turns block-list
// hits into the action in force, and sends the welcome once the optional
// relay-check process has answered. Serves cmd_event, MAIL and RCPT.
#include <strings.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "domains.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "proto.h"
#include "session_int.h"

namespace {

struct Peer {
    std::string ip;
    std::string name;
};

// Splits "ip name" at the first blank; without a blank the name is the IP.
Peer split_peer(const char *text)
{
    Peer p;
    const char *b = strchr(text, ' ');
    p.ip = b ? std::string(text, b - text) : std::string(text);
    p.name = b ? std::string(b + 1) : p.ip;
    return p;
}

// 1 when a value of the key equals word (case-insensitive when nocase).
int key_holds(int key, const char *word, int nocase)
{
    for (int i = 0;; i++) {
        const char *v = ovc_getn(key, i);
        if (!v) return 0;
        if (nocase ? strcasecmp(v, word) == 0 : strcmp(v, word) == 0) return 1;
    }
}

// 1 when a non-empty value of the key matches text as a wildcard pattern.
int key_wild(int key, const char *text)
{
    for (int i = 0;; i++) {
        const char *v = ovc_getn(key, i);
        if (!v) return 0;
        if (*v && match_wild(v, text)) return 1;
    }
}

// Ends a refused connection with a reply (none when reply is empty).
void refuse(int c, const char *failtext, const std::string &reply)
{
    fail_add(failtext);
    if (!reply.empty()) cmd_reply(c, reply);
    tcp_close(c);
}

// Offline mode: only 127.0.0.1 is served. 1 when refused.
int check_offline(int c, const Peer &p)
{
    if (!offline || p.ip == "127.0.0.1") return 0;
    XMSG(1, SESSION_MODNUM, " in=%02d: Refusing connection from {%s} (offline)", c, p.ip.c_str());
    refuse(c, hideself ? "Connection refused: SMTP server is offline" : "Connection refused: TRELK is offline",
           sys_format("451 Sorry {%s}, this server is currently offline\r\n", p.name.c_str()));
    return 1;
}

// Hourly per-client allowance. 1 when refused.
int check_hourly(int c, const Peer &p)
{
    if (!ovc_true(M_FROMIPDROP)) return 0;
    int r = fromip_add(p.name.c_str(), p.ip.c_str(), 0, 0);
    if (r <= 0) return 0;
    const char *word = r == 2 ? "remote " : "";
    XMSG(1, SESSION_MODNUM, " in=%02d: Refusing connection from {%s} (too many %sRCPTs this hour)", c, p.ip.c_str(),
         word);
    badip_add(p.ip.c_str());
    refuse(c, "Connection refused: Too many RCPTs this hour",
           sys_format("451 Sorry {%s}, you have sent too many %smessages through this server lately\r\n", p.name.c_str(),
               word));
    return 1;
}

// Banned IP or banned name. 1 when refused (answered, or closed slowly).
int check_bans(int c, const Peer &p, int recent)
{
    int listed = lib_matchipconf(M_IPBAN, p.ip.c_str()) && !lib_matchipconf(M_IPBANX, p.ip.c_str());
    const char *failtext = nullptr;
    if (listed && !(recent && key_holds(M_IPBANX, "recentpop", 0))) {
        XMSG(1, SESSION_MODNUM, " in=%02d: Refusing connection from {%s} (banned ip number)", c, p.ip.c_str());
        badip_add(p.ip.c_str());
        failtext = "Connection refused: banned IP number";
    } else if (!listed && key_wild(M_REVNAMEBAN, p.name.c_str()) && !key_wild(M_REVNAMEBANX, p.name.c_str())) {
        XMSG(1, SESSION_MODNUM, " in=%02d: Refusing connection from {%s} (reverse lookup failed)", c,
             p.name.c_str());
        failtext = "Connection refused: banned IP name";
    }
    if (!failtext) return 0;
    if (ovc_true(M_REJECT_SLOW)) {
        fail_add(failtext);
        tcp_close_slow(c);
    } else {
        refuse(c, failtext, sys_format("551 You have no permission to connect {%s}, Goodbye\r\n", p.name.c_str()));
    }
    return 1;
}

// A peer without a reverse name. 1 when refused.
int check_reverse(int c, const Peer &p)
{
    if (!ovc_true(M_LOOKUP_NAMES) || p.name != p.ip) return 0;
    XMSG(1, SESSION_MODNUM, " in=%02d: Reverse Name lookup failed for {%s}", c, p.name.c_str());
    if (!ovc_true(M_REJECTNOREV)) return 0;
    refuse(c, "Connection refused: reverse lookup failed",
           sys_format("551 Connection refused, reverse lookup on you failed {%s}, Goodbye\r\n", p.name.c_str()));
    return 1;
}

// Block-list bans. 1 when refused.
int check_rbl(int c, const Peer &p, const datalist *hits)
{
    if (!hits) return 0;
    if (lib_isme(p.ip.c_str()) || lib_isme(p.name.c_str()))
        XMSG(4, SESSION_MODNUM, "*** Warning *** This server appears to be on the %s RBL list.",
             hits->string1 ? hits->string1 : "");
    for (const datalist *d = hits; d; d = d->next) {
        if (d->num1 != RBL_BAN) continue;
        const char *zone = d->string1 ? d->string1 : "";
        refuse(c, "Connection refused: server found in RBL database",
               sys_format("551 Connection refused. Your ip number %s was found on the %s RBL database\r\n", p.ip.c_str(),
                   zone));
        XMSG(1, SESSION_MODNUM, " in=%02d: Refusing connection from {%s} (%s RBL hit)", c, p.name.c_str(), zone);
        return 1;
    }
    return 0;
}

// Prepares the record of an admitted session.
void admit(int c, const Peer &p, int recent, const datalist *hits)
{
    chan_init(c);
    Chan *ch = chans[c];
    if (recent && key_holds(M_TAREXCEPT, "recent_pop", 1)) ch->notar = 1;
    cmd_freedata(&ch->rblrules);
    ch->rblrules = cmd_copydata(hits);
    cmd_rblaction(c);
    ch->reqtls = lib_matchipconf(M_REQSSL, p.ip.c_str()) && !lib_matchipconf(M_REQSSLX, p.ip.c_str());
}

} // namespace

void cmd_newconnection(int c, const char *peertext, const datalist *rblrules)
{
    ncon++;
    if (c < 0 || c >= CHAN_MAX) return;
    Peer p = split_peer(peertext ? peertext : "");
    if (check_offline(c, p) || check_hourly(c, p)) return;
    int recent = cmd_recentpop(c, p.ip.c_str());
    if (check_bans(c, p, recent) || check_reverse(c, p) || check_rbl(c, p, rblrules)) return;
    admit(c, p, recent, rblrules);
    tcp_pause(c, __FILE__, __LINE__);
    if (conf_value(M_RELAYCHECKPROCESS)) cmd_relayprocess_throw(c);
    else cmd_relayprocess_catch(c, 0);
}

int cmd_rblaction(int c)
{
    Chan *ch = chan_get(c);
    if (!ch) return 0;
    int action = 0;
    const char *rule = nullptr;
    for (datalist *d = ch->rblrules; d; d = d->next) {
        if (d->num1 == RBL_BAN) d->num1 = -RBL_BAN;
        if (d->num1 == RBL_VANISH) {
            action = RBL_VANISH;
            rule = nullptr;
            break;
        }
        if (d->num1 > 0) {
            action = d->num1;
            rule = d->string2;
        }
    }
    ch->rblaction = action;
    ch->rblrule = rule;
    return action;
}
