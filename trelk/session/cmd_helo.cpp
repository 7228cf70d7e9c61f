// HELO, EHLO and HELP of the SMTP session: HELO/EHLO name the client once
// per session (resetting the record and noting a recent POP3 login from the
// peer), EHLO announces the extensions as configured, HELP prints its fixed
// texts. Called by the dispatcher's verb table.
#include <strings.h>

#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "domains.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "proto.h"
#include "verbs.h"
#include "verbs_int.h"

namespace {

// "%s. Hello %s (%s)" or "%s. Hello %s" when the peer's name is the name given.
std::string hello_text(int c, const std::string &name)
{
    const char *peer = tcp_chan_ipname(c);
    std::string s = cmd_hosttext(c) + ". Hello " + name;
    if (peer && name != peer) s += std::string(" (") + peer + ")";
    return s;
}

// Records the client's name: full reset, recent-login check, lower-case name.
void record_name(int c, const std::string &name)
{
    chan_clear(c, 0);
    Chan *ch = verb_chan(c);
    if (!ch) return;
    std::string ip = verb_peerip(c);
    ch->recentpop = cmd_recentpop(c, ip.c_str());
    ch->domain = lib_lower(name);
}

// 1 when one auth_hide value hides AUTH from this peer.
int auth_hidden(int c, const Chan *ch)
{
    std::string ip = verb_peerip(c);
    bool fwd_seen = false;
    const char *v;
    for (int i = 0; (v = ovc_getn(M_HIDEAUTH, i)) != nullptr; i++) {
        if (strcasecmp(v, "recentpop") == 0 || strcasecmp(v, "recent_pop") == 0) {
            if (ch->recentpop) return 1;
            continue;
        }
        if (!fwd_seen && strcasecmp(v, "forwardfromip") == 0) {
            fwd_seen = true;
            if (lib_matchipconf(M_FORWARDIP, ip.c_str())) return 1;
            continue;
        }
        if (lib_matchip(v, ip.c_str())) return 1;
    }
    return 0;
}

// The "250-SIZE" line, or "" when no size is announced.
std::string size_line()
{
    if (!ovc_true(M_SHOWSIZE)) return "";
    const char *v = ovc_get(M_MAXMSG);
    if (!v || !*v) return "";
    long long kb = strtoll(v, nullptr, 10);
    if (kb < 0) kb = 0;
    if (kb > (1LL << 52)) kb = 1LL << 52; // keeps the product inside 64 bits
    if (kb * 1024 <= 0) return "";
    return "250-SIZE " + std::to_string(kb * 1024) + "\r\n";
}

// The whole EHLO reply after the greeting line.
std::string ehlo_extensions(int c, const Chan *ch)
{
    std::string r = "250-ETRN\r\n250-DSN\r\n250-XSELF\r\n";
    if (ovc_true(M_SHOW8BIT) || verb_hasvalue(M_SHOWEHLO, "8bit")) r += "250-8BITMIME\r\n";
    if (verb_hasvalue(M_SHOWEHLO, "vrfy")) r += "250-VRFY\r\n";
    int offered = ovc_getn(M_AUTHALLOW, 0) != nullptr || verb_hasvalue(M_SHOWEHLO, "auth");
    if (offered && !auth_hidden(c, ch))
        r += std::string("250-AUTH PLAIN LOGIN") + (ovc_true(M_SHOWCRAM) ? " CRAM-MD5" : "") + "\r\n";
    r += size_line();
    return r + "250 HELP\r\n";
}

struct HelpTopic {
    const char *topic;
    std::vector<const char *> lines; // without "214-" and the line end
};

// The HELP texts; "TRELK" stands for the server's name.
const std::vector<HelpTopic> &help_table()
{
    static const std::vector<HelpTopic> t = {
        {"", {"Available commands:", "    HELO    EHLO    MAIL    RCPT    DATA", "    RSET    NOOP    QUIT    HELP    VRFY",
              "    AUTH    ETRN", "For information on a specific command, type \"HELP <command>\"."}},
        {"HELO", {"HELO <hostname>", "Lets TRELK know who you are."}},
        {"EHLO", {"EHLO <hostname>", "Lets TRELK know who you are, and that you are happy with ESMTP."}},
        {"MAIL", {"MAIL FROM:<sender>", "Identifies the originator of the current SMTP transaction."}},
        {"RCPT", {"RCPT TO:<recipient>", "Adds the given recipient to the list of destinations for",
                  "the current SMTP transaction."}},
        {"AUTH", {"AUTH", "Initiate a SASL authenticated transaction"}},
        {"DATA", {"DATA", "The text following a DATA command will be used as the body of the",
                  "message. A single dot will let the server know when it's done."}},
        {"RSET", {"RSET", "Resets the current transaction. All MAIL and RCPT entries will be forgotten."}},
        {"NOOP", {"NOOP", "No operation. Does nothing at all."}},
        {"QUIT", {"QUIT", "Terminate the connection, aborting any incomplete transactions."}},
        {"HELP", {"HELP [topic]", "Displays help for the given topic, or a topic summary if none is given."}},
        {"VRFY", {"VRFY <username>", "Verifies whether or not a message addressed to <username>",
                  "would be delivered locally."}},
        {"ETRN", {"ETRN <domainname>", "Queues any pending messages to <anyuser@domainname>."}},
    };
    return t;
}

// One help line with the server's name neutral under hideself.
std::string help_line(const char *text)
{
    std::string s = text;
    size_t p = s.find("Lets TRELK");
    if (hideself && p != std::string::npos) s.replace(p, 10, "Lets the SMTP server");
    return "214-" + s + "\r\n";
}

} // namespace

std::string cmd_hosttext(int c)
{
    char dom[VDOM_FIELD] = "";
    const char *us = tcp_chan_ipus(c);
    if (us && lib_find_ipvdomain(us, dom) && dom[0]) return dom;
    const char *h = lib_domainname();
    return h ? h : "";
}

void cmd_helo(int c, const char *name)
{
    Chan *ch = verb_chan(c);
    if (!ch) return;
    if (!ch->domain.empty()) {
        XMSG(1, VERBS_MODNUM, " in=%02d: Got second HELO name", c);
        verb_reply(c, "503 " + cmd_hosttext(c) + " duplicate HELO\r\n");
        return;
    }
    std::string n = name ? name : "";
    bool blank = n.empty();
    if (blank) {
        XMSG(1, VERBS_MODNUM, " in=%02d: Got blank HELO name", c);
        n = verb_peerip(c);
        verb_reply(c, "251 OK, then. I'll call you " + n + "\r\n");
    }
    record_name(c, n);
    if (!blank) verb_reply(c, "250 " + hello_text(c, n) + "\r\n");
}

void cmd_ehlo(int c, const char *name)
{
    Chan *ch = verb_chan(c);
    if (!ch) return;
    if (!ch->domain.empty()) {
        XMSG(1, VERBS_MODNUM, " in=%02d: Got second EHLO name", c);
        verb_reply(c, "503 " + ch->domain + ", you've already said EHLO or HELO\r\n");
        return;
    }
    std::string n = name ? name : "";
    if (n.empty()) {
        // One reply only: the EHLO reply itself names the peer IP.
        XMSG(1, VERBS_MODNUM, " in=%02d: Got blank EHLO name", c);
        n = verb_peerip(c);
    }
    record_name(c, n);
    verb_reply(c, "250-" + hello_text(c, n) + "\r\n" + ehlo_extensions(c, ch));
}

void cmd_help(int c, const char *topic)
{
    std::string t = topic ? topic : "";
    for (char &ch : t) ch = (char)toupper((unsigned char)ch);
    for (const HelpTopic &h : help_table()) {
        if (t != h.topic) continue;
        std::string r;
        for (const char *l : h.lines) r += help_line(l);
        verb_reply(c, r + "214 OK\r\n");
        return;
    }
    verb_reply(c, "501 No HELP available for topic \"" + t + "\"\r\n");
}

void verb_helo(int c, const char *p1, const char *, const char *, const char *) { cmd_helo(c, p1); }
void verb_ehlo(int c, const char *p1, const char *, const char *, const char *) { cmd_ehlo(c, p1); }
void verb_help(int c, const char *p1, const char *, const char *, const char *) { cmd_help(c, p1); }
