// RCPT TO of the SMTP session. Checks the command and the recipient address
// step by step (each refusal with its own reply), applies the recipient
// limits, the tarpit, the block-list actions, the recipient bans, NOTIFY and
// ORCPT, source-route stripping, the configured forwards and domain users,
// and then hands a local recipient to recipient resolution or takes the
// relay decision for a recipient whose domain is not local. With
// delay_badrcpt a refused recipient is answered 250 and reported to the
// sender later through a delayed-DSN record.
#include "trelk/core/lib.h"
#include "rcpt.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "domains.h"
#include "domuser.h"
#include "fwd.h"
#include "iplist.h"
#include "maillib.h"
#include "mfilter.h"
#include "proto.h"
#include "resolve.h"
#include "tcp.h"
#include "verbs.h"
#include "virt.h"

namespace {

enum { TARPIT_MIN = 5, TARPIT_MAXWAIT = 60, PATH_PARTS = 100, SPLIT_BUF = 4096 };
enum { NOTIFY_ANY = NOTIFY_SUCCESS | NOTIFY_FAILURE | NOTIFY_DELAY };

const char *const WIERD = "Command rejected: wierd RCPT";

void reply(int c, const std::string &text) { tcp_write_s(c, text.c_str()); }

std::string peer_ip(int c)
{
    const char *ip = tcp_chan_ipnum(c);
    return ip ? ip : "";
}

bool starts(const std::string &s, const char *head) { return s.compare(0, strlen(head), head) == 0; }

// 1 when some value of the key equals word (any letter case).
bool holds_word(int key, const char *word)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr; i++)
        if (strcasecmp(v, word) == 0) return true;
    return false;
}

// 1 when some non-empty value of the key matches the domain (domain patterns).
bool any_dom(int key, const std::string &dom) { return lib_anyvalue(key, dom.c_str(), lib_matchdom); }

// Splits "first rest" at the first blank; false without a blank.
bool split_pair(const char *v, std::string &first, std::string &rest)
{
    const char *b = v ? strchr(v, ' ') : nullptr;
    if (!b) return false;
    first.assign(v, b - v);
    rest = b + 1;
    return true;
}

// The reply text after its code and without its line end, for the log.
std::string reply_body(const std::string &text)
{
    std::string s = text.size() > 4 ? text.substr(4) : text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// A refusal: the reply, the reason counted, and the log line (the reply's
// text when logtext is null).
void refuse(int c, const std::string &text, const char *reason, const char *logtext = nullptr)
{
    reply(c, text);
    fail_add(reason);
    if (logtext) XMSG(1, RCPTCMD_MODNUM, logtext, c);
    else XMSG(1, RCPTCMD_MODNUM, " in=%02d: %s", c, reply_body(text).c_str());
}

// A refusal answered 250: the failure text goes into a delayed-DSN record.
void delay_refusal(int c, Chan *ch, const std::string &recipient, const char *dsntext)
{
    reply(c, "250 Command RCPT accepted\r\n");
    XMSG(1, RCPTCMD_MODNUM, " in=%02d: delayed DSN for %s/%s", c, recipient.c_str(), ch->revpath.c_str());
    add_fwd_u(c, recipient.c_str(), dsntext, 0, 0, 1);
}

// A refusal that delay_badrcpt turns into a delayed DSN: logged either way.
void refuse_or_delay(int c, Chan *ch, const std::string &text, const char *reason, const char *logtext,
                     const std::string &recipient, const char *dsntext)
{
    fail_add(reason);
    XMSG(1, RCPTCMD_MODNUM, logtext, c, recipient.c_str());
    if (ovc_true(M_DELAY_BADRCPT)) delay_refusal(c, ch, recipient, dsntext);
    else reply(c, text);
}

// ---- Tarpit ----

// Holds the command when the session is past the tarpit start; true when held.
bool tarpit_hold(int c, Chan *ch, const std::string w[4])
{
    if (ch->notar || !ch->tarparam.empty()) return false;
    const char *v = ovc_getn(M_TARPIT, 0);
    if (!v || !*v) return false;
    int start = atoi(v);
    if (start < TARPIT_MIN) start = TARPIT_MIN;
    if (ch->rcptct <= start) return false;
    unsigned wait = (unsigned)(ch->rcptct - start) / 2 + 1;
    if (wait > TARPIT_MAXWAIT) wait = TARPIT_MAXWAIT;
    int now = (int)lib_timesec();
    tcp_pause(c, __FILE__, __LINE__);
    ch->wakeup = now + (int)wait;
    ch->tarparam.clear();
    for (int i = 0; i < 4; i++) ch->tarparam += w[i] + '\0';
    XMSG(1, RCPTCMD_MODNUM, " in=%02d: At %d a message from %s got stuck in the tarpit until %d seconds", c, now,
         peer_ip(c).c_str(), ch->wakeup);
    return true;
}

// Takes the four words of a held command back.
void tarpit_extract(int c, Chan *ch, std::string w[4])
{
    size_t at = 0;
    for (int i = 0; i < 4; i++) {
        size_t nul = ch->tarparam.find('\0', at);
        if (nul == std::string::npos) nul = ch->tarparam.size();
        w[i] = at < ch->tarparam.size() ? ch->tarparam.substr(at, nul - at) : "";
        at = nul + 1;
    }
    ch->tarparam.clear();
    XMSG(2, RCPTCMD_MODNUM, " in=%02d: RCPT extracted (%s) (%s) (%s) (%s) from tarparam", c, w[0].c_str(),
         w[1].c_str(), w[2].c_str(), w[3].c_str());
}

// ---- Path checks (steps 4 to 10) ----

// The path after "to:" (any case), without blanks before the closing bracket.
std::string path_of(const std::string &p1)
{
    std::string p = strncasecmp(p1.c_str(), "to:", 3) == 0 ? p1.substr(3) : "";
    while (p.size() >= 2 && p.compare(p.size() - 2, 2, " >") == 0) p.erase(p.size() - 2, 1);
    return p;
}

// Steps 7 to 9: the inner text of a well-bracketed path, or a refusal reply.
std::string bracket_fault(std::string &path, std::string &inner)
{
    if (path.empty()) return "501 Command RCPT expecting TO:<recipient>\r\n";
    if (path.size() > RCPT_PATHMAX) return "501 Command RCPT rejected. RCPT is too long\r\n";
    if (path[0] == '<') {
        size_t n = path.find_first_not_of(" \t", 1);
        path.erase(1, (n == std::string::npos ? path.size() : n) - 1);
    }
    if (ovc_true(M_FIXBRACKETS)) {
        std::vector<char> bf(path.begin(), path.end());
        bf.resize(path.size() + 3, 0);
        cmd_fixbrackets(bf.data());
        path = bf.data();
    }
    if (path.empty() || path[0] != '<') return "501 Command RCPT missing brackets\r\n";
    if (path.find('<', 1) != std::string::npos || path.back() != '>')
        return "501 Command RCPT mis-placed brackets\r\n";
    inner = path.substr(1, path.size() - 2);
    if (inner.find('>') != std::string::npos) return "501 Command RCPT unbalanced brackets\r\n";
    return "";
}

// Step 13: the form of the address, or a refusal reply (reason in *why).
std::string form_fault(const std::string &bracketed, const std::string &inner, const char **why)
{
    *why = WIERD;
    if (starts(inner, "@") && inner.find(':') == std::string::npos) return "501 Command RCPT no final recpient\r\n";
    if (!inner.empty() && inner.back() == '@') return "501 Command RCPT no final domain\r\n";
    if (inner.find(';') != std::string::npos) return "501 Command RCPT only one address per line permitted\r\n";
    if (!cmd_rfcvalid(bracketed.c_str())) {
        *why = "Command rejected: non-rfc822 RCPT";
        return "501 Command RCPT invalid TO address " + bracketed + "\r\n";
    }
    return "";
}

// ---- Block lists (step 15) ----

// The block-list action for this recipient: the transaction's hits with
// this recipient's exceptions. The exceptions are undone before returning,
// so they never reach a later recipient or transaction.
int rbl_for_recipient(int c, Chan *ch, const std::string &bare, std::string &rule)
{
    std::vector<int> kept;
    for (datalist *d = ch->rblrules; d; d = d->next) {
        kept.push_back(d->num1);
        if (d->num1 <= 0 || !d->string1) continue;
        if (lib_matchskipconf(M_RBL_EXCEPT_ENVELOPE, d->string1, bare.c_str(), 1) ||
            lib_matchskipconf(M_RBL_EXCEPT_RCPT, d->string1, bare.c_str(), 1))
            d->num1 = -d->num1;
    }
    int action = cmd_rblaction(c);
    rule = ch->rblrule ? ch->rblrule : "";
    size_t i = 0;
    for (datalist *d = ch->rblrules; d; d = d->next) d->num1 = kept[i++];
    cmd_rblaction(c);
    return action;
}

// Acts on the block-list action; true when the command ended here.
bool rbl_step(int c, Chan *ch, const std::string &bare)
{
    if (!ch->rblrules) return false;
    std::string rule;
    int action = rbl_for_recipient(c, ch, bare, rule);
    if (action == RBL_VANISH) {
        reply(c, "250 Command RCPT accepted\r\n");
        fail_add("Command rejected: RBL vanish requested");
        XMSG(1, RCPTCMD_MODNUM, " in=%02d: Command RCPT swallowed, RBL server sent it", c);
        return true;
    }
    if (action == RBL_REJECT) {
        refuse_or_delay(c, ch, "520 Command RCPT rejected. RBL rejection activated\r\n",
                        "Command rejected: RBL reject requested",
                        " in=%02d: Command RCPT rejected, sending server was on a RBL", ch->e_rcpt.crcpt,
                        "501 Delivery refused: your IP number is on a RBL");
        return true;
    }
    if (action == RBL_REDIRECT) {
        std::string to = rule;
        if (to.empty() || to[0] != '<') to = "<" + to + ">";
        reply(c, "250 Command RCPT accepted\r\n");
        add_fwd(c, to.c_str());
        fail_add("Command rejected: RBL forward requested");
        XMSG(1, RCPTCMD_MODNUM, " in=%02d: Command RCPT forwarding to %s, sending server was on a RBL", c,
             to.c_str());
        return true;
    }
    return false;
}

// ---- Parameters (step 16) ----

// NOTIFY, ORCPT on the second and third word and every word of the fourth.
bool params_ok(int c, const std::string w[4])
{
    if (!cmd_rcpt_param(c, w[1].c_str()) || !cmd_rcpt_param(c, w[2].c_str())) return false;
    const std::string &rest = w[3];
    size_t i = 0;
    while (i <= rest.size()) {
        size_t e = rest.find(' ', i);
        if (e == std::string::npos) e = rest.size();
        if (!cmd_rcpt_param(c, rest.substr(i, e - i).c_str())) return false;
        i = e + 1;
    }
    return true;
}

// NOTIFY=list into the flags; 1 go on, 0 replied.
int notify_param(int c, Chan *ch, const std::string &value)
{
    if (value.empty()) return reply(c, "501 NOTIFY requires a value\r\n"), 0;
    if (ch->e_rcpt.flags > 0) return reply(c, "501 Multiple NOTIFY commands are not permitted\r\n"), 0;
    size_t i = 0;
    while (i <= value.size()) {
        size_t e = value.find(',', i);
        if (e == std::string::npos) e = value.size();
        std::string word = value.substr(i, e - i);
        int bit = word == "never" ? NOTIFY_NEVER : word == "success" ? NOTIFY_SUCCESS
                                  : word == "failure" ? NOTIFY_FAILURE : word == "delay" ? NOTIFY_DELAY : 0;
        if (!bit) return reply(c, "501 Unknown NOTIFY value " + word + "\r\n"), 0;
        if ((bit == NOTIFY_NEVER && (ch->e_rcpt.flags & NOTIFY_ANY)) ||
            (bit != NOTIFY_NEVER && (ch->e_rcpt.flags & NOTIFY_NEVER)))
            return reply(c, "501 NOTIFY=NEVER cannot be used with other notify values\r\n"), 0;
        ch->e_rcpt.flags |= bit;
        i = e + 1;
    }
    return 1;
}

// ---- Source routes and the lead part (step 17) ----

// Strips the route (no_route) or the local hops of a routed address.
void strip_routes(std::string &addr)
{
    if (starts(addr, "<@") && ovc_true(M_NOROUTE)) {
        std::vector<char> bf(addr.begin(), addr.end());
        bf.push_back(0);
        remove_route(bf.data());
        addr = bf.data();
    }
    while (starts(addr, "<@")) {
        const char *hop = path_next(addr.c_str());
        if (!hop || !*hop || lib_isme(hop) == ISME_REMOTE) break;
        std::string before = addr;
        path_remove(addr);
        if (addr == before) break;
    }
}

// The first part of the path: the address, or the first remaining route host.
std::string lead_part(const std::string &addr)
{
    std::vector<char> bf((size_t)PATH_PARTS * (size_t)SPLIT_PATH_SLOT, 0);
    auto parts = reinterpret_cast<char (*)[SPLIT_PATH_SLOT]>(bf.data());
    int n = split_path(addr.c_str(), parts, PATH_PARTS);
    return n > 0 ? std::string(parts[0]) : addr;
}

// ---- Virus-scan choice (step 21) ----

void vscan_choice(Chan *ch, const std::string &domain)
{
    if (ch->domvscanskip == 2) return;
    if (any_dom(M_DOMVSCANDO, domain)) {
        ch->domvscanskip = 2;
        return;
    }
    int m = any_dom(M_DOMVSCANSKIP, domain) ? 1 : 0;
    const char *comb = ovc_getn(M_DOMVSCANCOMBINE, 0);
    if (comb && strcasecmp(comb, "or") == 0) ch->domvscanskip |= m;
    else ch->domvscanskip &= m;
}

// ---- Sender checks (step 27) ----

// The domain_block rule that refuses this sender for the recipient domain.
bool domain_blocked(const std::string &rdom, const std::string &sdom)
{
    const char *v;
    std::string rpat, spat;
    for (int i = 0; (v = ovc_getn(M_DOMBLOCK, i)) != nullptr; i++) {
        if (!split_pair(v, rpat, spat)) continue;
        if (lib_matchdom(rpat.c_str(), rdom.c_str()) && lib_matchdom(spat.c_str(), sdom.c_str())) return true;
    }
    return false;
}

// Refuses a sender that may not send here; true when refused.
bool sender_refused(int c, Chan *ch, const std::string &rdom)
{
    if (ch->revpath == "<>") return false;
    size_t at = ch->revpath.find('@');
    if (at == std::string::npos) {
        refuse(c, "551 Invalid FROM address (" + peer_ip(c) + ")\r\n", "Command rejected: wierd FROM",
               " in=%02d: Command RCPT NOT OK (wierd from)");
        return true;
    }
    std::string sdom = ch->revpath.substr(at + 1);
    if (!sdom.empty() && sdom.back() == '>') sdom.pop_back();
    if (!domain_blocked(rdom, sdom)) return false;
    refuse(c, "551 The destination domain is rejecting mail from you (" + peer_ip(c) + ")\r\n",
           "Command rejected: domain blocked", " in=%02d: Command RCPT NOT OK (blocked domain)");
    return true;
}

// ---- Relay decision ----

// The sender domain of the relay rules: after the last '@' that is not the
// first character, lower case; the HELO name without one.
std::string relay_sender_domain(const Chan *ch)
{
    const std::string &r = ch->revpath;
    size_t at = r.rfind('@');
    if (at == std::string::npos || at == 0) return ch->domain;
    std::string d = r.substr(at + 1);
    if (!d.empty() && d.back() == '>') d.pop_back();
    return lib_lower(d);
}

std::string strip_angles(const std::string &s)
{
    std::string t = s;
    if (!t.empty() && t[0] == '<') t.erase(0, 1);
    if (!t.empty() && t.back() == '>') t.pop_back();
    return t;
}

// Rule 1: the grant of an authenticated session, or null.
const char *rule_auth(const Chan *ch, const char **logline)
{
    if (ch->authstate != AUTH_SUCCESS && ch->authstate != AUTH_RLYSUCCESS) return nullptr;
    if (holds_word(M_AUTHALLOW, "relayparam")) {
        if (ch->authstate != AUTH_RLYSUCCESS) return nullptr;
        *logline = " in=%02d: Command RCPT OK (authenticated user. User %s)";
        return "250 Command RCPT OK (authenticated user)\r\n";
    }
    if (holds_word(M_AUTHALLOW, "relay") || holds_word(M_AUTHALLOW, "true")) {
        *logline = " in=%02d: Command RCPT OK (authenticated channel. User %s)";
        return "250 Command RCPT OK (authenticated channel)\r\n";
    }
    return nullptr;
}

// Rule 2: the recipient domain is one we relay to.
bool rule_relay_to(const std::string &dom)
{
    if (any_dom(M_RELAYTO, dom) || any_dom(M_DOMSUSPEND, dom)) return true;
    if (dom.empty() || !ovc_true(M_RELAYTOGATE)) return false;
    char target[GATE_TARGET] = "";
    return lib_gateget(target, dom.c_str()) == 1; // the catch-all "*" (2) does not grant
}

// Rule 3: forward_from and forward_from_and_ip.
bool rule_sender(int c, const Chan *ch)
{
    if (!fwd_has_value(M_FORWARDF) && !fwd_has_value(M_FORWARDFIP)) return false;
    std::string sdom = relay_sender_domain(ch);
    const char *v;
    for (int i = 0; (v = ovc_getn(M_FORWARDF, i)) != nullptr; i++)
        if (*v && (lib_matchdom(v, sdom.c_str()) || lib_matchaddr(v, ch->revpath.c_str()))) return true;
    std::string ip = peer_ip(c), pat, ippat, bare = strip_angles(ch->revpath);
    for (int i = 0; (v = ovc_getn(M_FORWARDFIP, i)) != nullptr; i++) {
        if (!split_pair(v, pat, ippat)) continue;
        bool who = pat.find('@') != std::string::npos ? lib_matchaddr(pat.c_str(), bare.c_str())
                                                      : lib_matchdom(pat.c_str(), sdom.c_str());
        if (who && lib_matchip(ippat.c_str(), ip.c_str())) return true;
    }
    return false;
}

// Rule 4: the client may relay (forward_from_ip, recent POP3 login, relay-check process).
bool rule_client(int c, const Chan *ch)
{
    bool ok = false;
    if (lib_matchipconf(M_FORWARDIP, peer_ip(c).c_str())) {
        XMSG(2, RCPTCMD_MODNUM, " in=%02d: Relaying permitted by forward_from_ip", c);
        ok = true;
    }
    if (ch->recentpop) {
        XMSG(2, RCPTCMD_MODNUM, " in=%02d: Relaying permitted by recentpop", c);
        ok = true;
    }
    if (ch->processrelay) {
        XMSG(2, RCPTCMD_MODNUM, " in=%02d: Relaying permitted by external process", c);
        ok = true;
    }
    return ok;
}

// Counts one answer of the RCPT (not for an answer of a finished lookup).
void count_answer(Chan *ch, int fromlookup)
{
    if (fromlookup) return;
    ch->nusers++;
    ch->upto++;
}

// Records an accepted remote recipient and replies when it is the first answer.
void relay_accept(int c, Chan *ch, const std::string &addr, int fromlookup, const char *text, const char *logline,
                  bool log_with_reply_only)
{
    add_fwd(c, addr.c_str());
    count_answer(ch, fromlookup);
    ch->rcpts++;
    ch->remrcpts++;
    bool first = ch->upto == 1;
    if (first) reply(c, text);
    if (first || !log_with_reply_only)
        XMSG(1, RCPTCMD_MODNUM, logline, c, ch->authuser.empty() ? "unknown" : ch->authuser.c_str());
}

// The refusal of a recipient without relay permission.
void relay_refuse(int c, Chan *ch, int fromlookup)
{
    count_answer(ch, fromlookup);
    fail_add("Command rejected: remote domain, no relaying");
    bool first = ch->upto == 1;
    if (ovc_true(M_DELAY_BADRCPT)) {
        if (first) reply(c, "250 Command RCPT accepted\r\n");
        XMSG(1, RCPTCMD_MODNUM, " in=%02d: delayed DSN for %s/%s", c, ch->e_rcpt.crcpt.c_str(), ch->revpath.c_str());
        add_fwd_u(c, ch->e_rcpt.crcpt.c_str(), "501 Recipient is not local, and you do not have relay permission",
                  0, 0, 1);
    } else if (first) {
        reply(c, "551 Command RCPT User not local and relaying not permitted from you (" + peer_ip(c) + ")\r\n");
    }
    XMSG(1, RCPTCMD_MODNUM, " in=%02d: Command RCPT NOT OK (no relaying permission)", c);
}

// ---- Address form (cmd_rfcvalid) ----

// Characters of an atom: printable ASCII without blanks and specials.
bool atom_char(unsigned char ch) { return ch > 32 && ch < 127 && !strchr("()<>@,;:\\\".[]", ch); }

// Reads an atom at s[i]; false when there is none.
bool read_atom(const std::string &s, size_t &i)
{
    size_t b = i;
    while (i < s.size() && atom_char((unsigned char)s[i])) i++;
    return i > b;
}

// Reads a quoted string at s[i] (backslash escapes a character).
bool read_quoted(const std::string &s, size_t &i)
{
    if (i >= s.size() || s[i] != '"') return false;
    for (i++; i < s.size(); i++) {
        unsigned char ch = (unsigned char)s[i];
        if (ch == '"') {
            i++;
            return true;
        }
        if (ch == '\\') {
            if (++i >= s.size() || (unsigned char)s[i] > 127) return false;
        } else if (ch > 127 || ch == '\r' || ch == '\n' || (ch < 32 && ch != '\t')) {
            return false;
        }
    }
    return false;
}

// Reads a domain: atoms or literals in square brackets joined by dots.
bool read_domain(const std::string &s, size_t &i)
{
    for (;;) {
        if (i < s.size() && s[i] == '[') {
            size_t close = s.find(']', i);
            if (close == std::string::npos) return false;
            for (size_t k = i + 1; k < close; k++) {
                unsigned char ch = (unsigned char)s[k];
                if (ch == '[' || ch == '\\' || ch < 32 || ch > 126) return false;
            }
            i = close + 1;
        } else if (!read_atom(s, i)) {
            return false;
        }
        if (i >= s.size() || s[i] != '.') return true;
        i++;
    }
}

// Reads a local part: atoms or quoted strings joined by dots.
bool read_local(const std::string &s, size_t &i)
{
    for (;;) {
        if (!(i < s.size() && s[i] == '"' ? read_quoted(s, i) : read_atom(s, i))) return false;
        if (i >= s.size() || s[i] != '.') return true;
        i++;
    }
}

} // namespace

int cmd_rfcvalid(const char *address)
{
    std::string a = address ? address : "";
    if (a.size() < 2 || a[0] != '<' || a.back() != '>') return 0;
    std::string s = a.substr(1, a.size() - 2);
    size_t i = 0;
    if (!s.empty() && s[0] == '@') { // source route: @dom,@dom:
        for (;;) {
            if (i >= s.size() || s[i] != '@') return 0;
            i++;
            if (!read_domain(s, i) || i >= s.size()) return 0;
            if (s[i] == ':') {
                i++;
                break;
            }
            if (s[i] != ',') return 0;
            i++;
        }
    }
    if (!read_local(s, i) || i >= s.size() || s[i] != '@') return 0;
    i++;
    return read_domain(s, i) && i == s.size();
}

void path_remove(std::string &path)
{
    size_t end = path.find(',');
    if (end == std::string::npos) end = path.find(':');
    if (end == std::string::npos || path.size() < 2) return;
    path.erase(1, end);
}

void cmd_rcpt_checkspaces(std::string &address)
{
    bool br = !address.empty() && address[0] == '<';
    std::string inner = br ? strip_angles(address) : address;
    size_t at = inner.rfind('@');
    std::string local = inner.substr(0, at), rest = at == std::string::npos ? "" : inner.substr(at);
    if (local.find(' ') == std::string::npos) return;
    if (local.size() >= 2 && local[0] == '"' && local.back() == '"') return; // already quoted
    std::string r = "\"" + local + "\"" + rest;
    if (br) r = "<" + r + ">";
    address = r.substr(0, RCPT_QUOTEDMAX);
}

int cmd_rcpt_param(int c, const char *param)
{
    Chan *ch = fwd_chan(c);
    if (!ch || !param || !*param) return 1;
    std::string p = lib_lower(param);
    size_t eq = p.find('=');
    std::string name = p.substr(0, eq), value = eq == std::string::npos ? "" : p.substr(eq + 1);
    if (name == "notify") return notify_param(c, ch, value);
    if (name != "orcpt") return 1;
    if (value.empty()) return reply(c, "501 ORCPT requires a value\r\n"), 0;
    if (!ch->e_rcpt.orcpt.empty()) return reply(c, "501 Multiple ORCPT commands are not permitted\r\n"), 0;
    ch->e_rcpt.orcpt = value;
    return 1;
}

void cmd_rcpt_getfallback(int c, const char *address)
{
    Chan *ch = fwd_chan(c);
    if (!ch || !address) return;
    std::string a = address;
    size_t at = a.find('@');
    std::string dom = at == std::string::npos ? a : a.substr(at + 1);
    const char *v;
    std::string pat, to;
    for (int i = 0; (v = ovc_getn(M_FALLBACK, i)) != nullptr; i++) {
        if (!split_pair(v, pat, to)) continue;
        if (!lib_matchdom(pat.c_str(), dom.c_str())) continue;
        to = strip_angles(to);
        if (to == a) return;
        if (!ch->fallback.empty()) ch->fallback += '\a';
        ch->fallback += "<" + to + ">";
        return;
    }
}

void cmd_rcpt_remote(int c, const char *address, const char *domain, int fromlookup)
{
    Chan *ch = fwd_chan(c);
    if (!ch || !address) return;
    std::string addr = address;
    if (addr.empty() || addr[0] != '<') addr = "<" + addr + ">";
    cmd_rcpt_checkspaces(addr);
    std::string dom = lib_lower(domain ? domain : "");
    const char *logline = nullptr;
    if (const char *text = rule_auth(ch, &logline)) {
        relay_accept(c, ch, addr, fromlookup, text, logline, false);
    } else if (rule_relay_to(dom)) {
        relay_accept(c, ch, addr, fromlookup, "250 Command RCPT (remote) OK\r\n",
                     " in=%02d: Command RCPT OK (relay_to allowed)", false);
    } else if (rule_sender(c, ch)) {
        relay_accept(c, ch, addr, fromlookup, "250 Command RCPT (non-local) OK\r\n",
                     " in=%02d: Command RCPT OK (forward_from allowed)", false);
    } else if (rule_client(c, ch)) {
        relay_accept(c, ch, addr, fromlookup, "250 Command RCPT OK\r\n", " in=%02d: Command RCPT OK (relaying allowed)",
                     true);
    } else {
        relay_refuse(c, ch, fromlookup);
    }
}

namespace {

// Steps of RCPT after its checks: copies and forwards of the configuration,
// domain users, the relay decision for a remote domain, the last refusals
// and the resolution of a local recipient.
void rcpt_resolve(int c, Chan *ch, const std::string &addr, const std::string &local, const std::string &domain,
                  const std::string &bracketed)
{
    donealiases_clear();
    do_conf_ccs(addr.c_str(), ch->revpath.c_str(), c);
    if (do_conf_fwds(addr.c_str(), ch->revpath.c_str(), c) > 0) return;

    const std::string who = local + "@" + domain;
    std::string real, drop;
    if (fwd_has_value(M_DOMUSER) && domuser_find(who.c_str(), real, drop)) {
        XMSG(1, RCPTCMD_MODNUM, " in=%02d: User %s is really domainuser %s (dropping as %s)", c, who.c_str(),
             real.c_str(), drop.c_str());
        ch->rcpts++;
        cmd_freedata(&ch->userfwds);
        ch->domdrop = drop;
        const char *lw = ovc_get(M_TRYLOWERUSR);
        user_lookup(real.c_str(), cmd_user_lookup_dom, c, lw && strcmp(lw, "always") == 0);
        return;
    }
    ch->authauto = ovc_true(M_AUTHAUTO) ? 1 : 0;
    if (lib_isme(domain.c_str()) == ISME_REMOTE && !ch->authauto) {
        cmd_rcpt_remote(c, addr.c_str(), domain.c_str(), 0);
        return;
    }
    if (addr.find('|') != std::string::npos) return refuse(c, "501 Command RCPT pipe not expected\r\n", WIERD);
    if (sender_refused(c, ch, domain)) return;
    if (local.find_first_of("/\\") != std::string::npos) {
        refuse_or_delay(c, ch, "550 Unknown local user\r\n", WIERD,
                        " in=%02d: Command RCPT NOT OK (stonewalled local user with \\ or / in the name)",
                        bracketed, "501 The recipient's name has an invalid character in it");
        return;
    }
    cmd_rcpt_getfallback(c, who.c_str());
    XMSG(2, RCPTCMD_MODNUM, " in=%02d: processing %s addr", c, who.c_str());
    ch->rcpts++;
    cmd_freedata(&ch->userfwds);
    process_rcpt(c, who.c_str());
}

} // namespace

void cmd_rcpt(int c, const char *p1, const char *p2, const char *p3, const char *p4)
{
    Chan *ch = fwd_chan(c);
    if (!ch) return;
    ch->rcptct++;
    std::string w[4] = {p1 ? p1 : "", p2 ? p2 : "", p3 ? p3 : "", p4 ? p4 : ""};
    if (tarpit_hold(c, ch, w)) return;
    if (!ch->tarparam.empty()) tarpit_extract(c, ch, w);
    ch->fallback.clear();
    std::string path = path_of(w[0]);

    const char *v = ovc_getn(M_MAXRCPTSSN, 0);
    if (v && atoi(v) > 0 && ch->rcptct > atoi(v)) {
        refuse(c, "503 Command RCPT rejected: Too many RCPTs from you this session\r\n",
               "Command rejected: Too many RCPTs this session",
               " in=%02d: Command RCPT rejected: Too many RCPTs this session");
        return;
    }
    if (ch->revpath.empty()) {
        refuse(c, "503 Command RCPT rejected: no vaild FROM:<sender> received\r\n", "Command rejected: untimely RCPT");
        cmd_addbadcom(c);
        return;
    }
    std::string inner;
    std::string fault = bracket_fault(path, inner);
    if (!fault.empty()) return refuse(c, fault, WIERD);
    if (inner.find('@') == std::string::npos) inner += std::string("@") + lib_domainname();
    const std::string bare = inner, bracketed = "<" + inner + ">";
    // The DSN data belong to this recipient from here on (delayed-DSN
    // records of the early refusals carry it too).
    ch->e_rcpt.flags = 0;
    ch->e_rcpt.orig = 1;
    ch->e_rcpt.orcpt.clear();
    ch->e_rcpt.crcpt = bracketed;

    ch->nomaxsize &= fwd_any_addr(M_NOMAXMSG, bare) ? 1 : 0;
    if (fwd_any_addr(M_BANRCPT, bare)) {
        refuse_or_delay(c, ch, "501 Command RCPT rejected: the sysadmin here has banned (" + bare + ")\r\n",
                        "Command rejected: banned RCPT", " in=%02d: Command RCPT rejected: %s is banned", bare,
                        "501 The sysadmin here has banned this address");
        return;
    }
    const char *why;
    fault = form_fault(bracketed, inner, &why);
    if (!fault.empty()) {
        if (why == WIERD) return refuse(c, fault, why);
        return refuse(c, fault, why, " in=%02d: Command RCPT invalid TO address");
    }
    v = ovc_getn(M_MAXRCPT, 0);
    if (v && *v && ch->rcpts >= atoi(v) && !lib_matchipconf(M_MAXRCPTXIP, peer_ip(c).c_str())) {
        refuse_or_delay(c, ch, "551 Too many RCPTs from you\r\n", "Command rejected: too many RCPTs",
                        " in=%02d: Command RCPT rejected too many RCPTs", bracketed,
                        "501 Too many recipients for this message");
        return;
    }
    if (rbl_step(c, ch, bare)) return;
    if (!params_ok(c, w)) return;

    std::string addr = bracketed;
    strip_routes(addr);
    std::string lead = lead_part(addr);
    if (lib_matchskipconf(M_BADRCPT, "reject", lead.c_str(), 1)) ch->rcptaction = 1;
    if (lib_matchskipconf(M_BADRCPT, "vanish", lead.c_str(), 1)) ch->rcptaction = 2;
    std::string rewritten;
    if (fwd_has_value(M_VIRTPRE) && virt_search(lead.c_str(), rewritten, 1)) {
        addr = rewritten;
        lead = lead_part(addr);
    }
    std::vector<char> ubf(SPLIT_BUF), dbf(SPLIT_BUF);
    split_domain(lead.substr(0, SPLIT_BUF - 1).c_str(), ubf.data(), dbf.data());
    const std::string local = ubf.data(), domain = lib_lower(dbf.data());
    vscan_choice(ch, domain);

    if (ovc_true(M_LOGCHAIN))
        XMSG(1, RCPTCMD_MODNUM, " in=%02d: Starting rcpt chain with %s (from %s)", c, local.c_str(), domain.c_str());
    ch->nusers = ch->upto = ch->goodusers = 0;
    ch->curruser = local;
    // The resolution is watched, so that an accepted recipient that comes
    // to nothing is reported to the sender.
    fwd_watch_rcpt(c);
    fwd_work_begin(c);
    rcpt_resolve(c, ch, addr, local, domain, bracketed);
    fwd_work_end(c);
}

void cmd_tarpit()
{
    int now = (int)lib_timesec();
    for (int c = 0; c < CHAN_MAX; c++) {
        Chan *ch = chans[c];
        if (!ch || ch->tarparam.empty() || ch->wakeup > now) continue;
        if (ch->state == C_CLOSED) { // the client left while held: nothing to replay
            ch->tarparam.clear();
            continue;
        }
        XMSG(1, RCPTCMD_MODNUM, " in=%02d: At %d, a message from %s got freed from the tarpit at %d seconds", c, now,
             peer_ip(c).c_str(), now);
        tcp_unpause(c);
        cmd_rcpt(c, "", "", "", "");
    }
}

void verb_rcpt(int c, const char *p1, const char *p2, const char *p3, const char *p4) { cmd_rcpt(c, p1, p2, p3, p4); }
