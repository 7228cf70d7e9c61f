// MAIL FROM of the SMTP session (SOML and SAML alike): checks the disk space
// of the work directory, the form of the reverse path, the administrator's
// bans and the ESMTP parameters BODY, RET, ENVID and SIZE, then records the
// sender, the sender actions and the block-list exceptions of the new
// transaction. Also the free-space guard (shared with local delivery) and
// the bracket fixer (shared with RCPT).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "iplist.h"
#include "proto.h"
#include "verbs.h"
#include "verbs_int.h"

void (*nagadmin_dfull_hook)(const char *path) = nullptr;
void (*cmd_findfooter_hook)(int c) = nullptr;

namespace {

enum { BF_BODY = 0x80, BF_8BIT = 0x01, BF_RETFULL = 0x02, BF_RETHDRS = 0x04 };

int64_t last_fnag = 0; // time of the last disk-full notice

// The reverse path of "FROM:..." (case kept), without blanks before the ">".
std::string sender_text(const char *p1)
{
    std::string p = p1 ? p1 : "";
    std::string a = strncasecmp(p.c_str(), "from:", 5) == 0 ? p.substr(5) : "";
    while (a.size() >= 2 && a.compare(a.size() - 2, 2, " >") == 0) a.erase(a.size() - 2, 1);
    return a;
}

// The address without its angle brackets.
std::string bare(const std::string &a)
{
    std::string s = a;
    if (!s.empty() && s[0] == '<') s.erase(0, 1);
    if (!s.empty() && s.back() == '>') s.pop_back();
    return s;
}

// 1 when the bare address matches a ban_mailfrom pattern.
int banned(const std::string &b)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(M_BANFROM, i)) != nullptr; i++)
        if (lib_matchaddr(v, b.c_str())) return 1;
    return 0;
}

// Reply to a badly quoted address, or "".
std::string quote_fault(const std::string &a)
{
    int quotes = 0;
    for (char ch : a) {
        if (ch == '"') quotes++;
        if (ch != '@') continue;
        if (quotes % 2) return "501 Command MAIL rejected: unbalanced quotes in (" + a + ")\r\n";
        quotes = 0;
    }
    if (quotes && a.find('@') != std::string::npos)
        return "501 Command MAIL rejected: quotes are not allowed in the domain name\r\n";
    return "";
}

// Reply to a badly formed or banned address, or ""; fixes the brackets when asked.
std::string address_fault(std::string &a, const char **why)
{
    *why = "Command rejected: wierd FROM";
    if (a.empty()) return "501 Command MAIL expecting FROM:<revpath>\r\n";
    if (ovc_true(M_FIXBRACKETS)) {
        std::vector<char> bf(a.begin(), a.end());
        bf.resize(a.size() + 3, 0);
        cmd_fixbrackets(bf.data());
        a = bf.data();
    }
    if (a[0] != '<') return "501 Command MAIL missing brackets\r\n";
    if (a.back() != '>' || a.find('<', 1) != std::string::npos || a.find('>') != a.size() - 1)
        return "501 Command MAIL unbalanced brackets\r\n";
    if (a.find('@') == std::string::npos) return "501 Command MAIL no '@' found\r\n";
    if (banned(bare(a))) {
        *why = "Command rejected: banned FROM";
        return "501 Command MAIL rejected: the sysadmin here has banned (" + a + ")\r\n";
    }
    std::string q = quote_fault(a);
    if (!q.empty()) return q;
    if (a.compare(0, 2, "<@") == 0 && a.find(':') == std::string::npos) return "501 Command MAIL no actual sender\r\n";
    if (a.find("@>") != std::string::npos) return "501 Command MAIL no sender domain\r\n";
    return "";
}

// Disables the block-list hits whose zone excepts this sender; derives the action again.
void sender_exceptions(int c, Chan *ch, const std::string &b)
{
    for (datalist *d = ch->rblrules; d; d = d->next) {
        if (d->num1 <= 1 || !d->string1) continue;
        if (lib_matchskipconf(M_RBL_EXCEPT_ENVELOPE, d->string1, b.c_str(), 1) ||
            lib_matchskipconf(M_RBL_EXCEPT_MAIL, d->string1, b.c_str(), 1))
            d->num1 = -d->num1;
    }
    cmd_rblaction(c);
}

// The parameters of p2, p3 and every word of p4, in order; 0 after a refusal.
int check_params(int c, const char *p2, const char *p3, const char *p4)
{
    if (!cmd_mail_param(c, p2) || !cmd_mail_param(c, p3)) return 0;
    std::string rest = p4 ? p4 : "";
    size_t i = 0;
    while (i <= rest.size()) {
        size_t e = rest.find(' ', i);
        if (e == std::string::npos) e = rest.size();
        if (!cmd_mail_param(c, rest.substr(i, e - i).c_str())) return 0;
        i = e + 1;
    }
    return 1;
}

// The sender's domain for the virus-scan rules.
std::string sender_domain(const std::string &revpath)
{
    if (revpath == "<>") {
        const char *h = lib_domainname();
        return h ? h : "";
    }
    size_t at = revpath.rfind('@');
    std::string d = at == std::string::npos ? "" : revpath.substr(at + 1);
    if (!d.empty() && d.back() == '>') d.pop_back();
    return d;
}

// Steps after the 250 reply: sender actions, transaction fields, footer, statistics.
void record_sender(int c, Chan *ch, const std::string &revpath)
{
    ch->mailaction = 0;
    if (lib_matchskipconf(M_BADMAIL, "reject", revpath.c_str(), 1)) ch->mailaction = 1;
    if (lib_matchskipconf(M_BADMAIL, "vanish", revpath.c_str(), 1)) ch->mailaction = 2;
    ch->revpath = revpath;
    ch->rcpts = 0;
    ch->gotvscan = 0;
    ch->domvscanskip = verb_vscan_start();
    std::string dom = sender_domain(revpath);
    const char *v;
    for (int i = 0; (v = ovc_getn(M_DOMVSCANDO, i)) != nullptr; i++)
        if (lib_matchdom(v, dom.c_str())) {
            ch->domvscanskip = 2;
            break;
        }
    ch->remrcpts = 0;
    if (cmd_findfooter_hook) cmd_findfooter_hook(c);
    if (ch->ctstate == 0) totrcv++;
    ch->ctstate = 1;
}

// A refusal: the error history text and the reply.
void refuse(int c, const char *why, const std::string &reply)
{
    fail_add(why);
    verb_reply(c, reply);
}

// BODY=value.
int param_body(int c, Chan *ch, const std::string &v)
{
    int f = ch->bitflags;
    if (strcasecmp(v.c_str(), "7BIT") == 0) {
        if ((f & BF_BODY) && (f & BF_8BIT)) return verb_reply(c, "501 Conflicting BODY values\r\n"), 0;
        ch->bitflags |= BF_BODY;
        return 1;
    }
    if (strcasecmp(v.c_str(), "8BITMIME") == 0) {
        if ((f & BF_BODY) && !(f & BF_8BIT)) return verb_reply(c, "501 Conflicting BODY values\r\n"), 0;
        ch->bitflags |= BF_BODY | BF_8BIT;
        return 1;
    }
    if (v.find(',') != std::string::npos) verb_reply(c, "501 BODY cannot take multiple values\r\n");
    else verb_reply(c, "501 Unknown BODY value " + v + "\r\n");
    return 0;
}

// RET=value.
int param_ret(int c, Chan *ch, const std::string &v)
{
    int mine = 0, other = 0;
    if (strcasecmp(v.c_str(), "FULL") == 0) mine = BF_RETFULL, other = BF_RETHDRS;
    else if (strcasecmp(v.c_str(), "HDRS") == 0) mine = BF_RETHDRS, other = BF_RETFULL;
    if (!mine) {
        if (v.find(',') != std::string::npos) verb_reply(c, "501 RET cannot take multiple values\r\n");
        else verb_reply(c, "501 Unknown RET value " + v + "\r\n");
        return 0;
    }
    if (ch->bitflags & other) return verb_reply(c, "501 Conflicting RET values\r\n"), 0;
    ch->bitflags |= mine;
    return 1;
}

// ENVID=value.
int param_envid(int c, Chan *ch, const std::string &v)
{
    if (ch->envid.empty()) ch->envid = v;
    else if (ch->envid != v) return verb_reply(c, "501 Multiple ENVIDs not permitted\r\n"), 0;
    return 1;
}

// SIZE=value, compared with max_msgsize in 64-bit arithmetic.
int param_size(int c, const std::string &v)
{
    long long size = strtoll(v.c_str(), nullptr, 10);
    const char *m = ovc_get(M_MAXMSG);
    if (size < 0 || !m || !*m) return 1;
    long long kb = strtoll(m, nullptr, 10);
    if (kb < 0 || kb > (1LL << 52)) return 1;
    if (kb * 1024 < size) return verb_reply(c, "551 Sorry, your message is too large.\r\n"), 0;
    return 1;
}

} // namespace

void cmd_fixbrackets(char *addr)
{
    if (!addr || addr[0] == '<') return;
    std::string s = addr;
    size_t cut = s.size();
    bool quoted = false;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '"') quoted = !quoted;
        if (s[i] == ' ' && !quoted) {
            cut = i;
            break;
        }
    }
    std::string r = "<" + s.substr(0, cut) + ">" + s.substr(cut);
    memcpy(addr, r.c_str(), r.size() + 1);
}

int cmd_mail_param(int c, const char *param)
{
    Chan *ch = verb_chan(c);
    if (!ch || !param || !*param) return 1;
    std::string p = param;
    size_t eq = p.find('=');
    std::string key = p.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : p.substr(eq + 1);
    const char *k = key.c_str();
    bool body = !strcasecmp(k, "BODY"), ret = !strcasecmp(k, "RET"), envid = !strcasecmp(k, "ENVID"),
         size = !strcasecmp(k, "SIZE");
    if (!body && !ret && !envid && !size) return 1;
    if (v.empty()) {
        for (char &x : key) x = (char)toupper((unsigned char)x);
        verb_reply(c, "501 " + key + " requires a value\r\n");
        return 0;
    }
    if (body) return param_body(c, ch, v);
    if (ret) return param_ret(c, ch, v);
    if (envid) return param_envid(c, ch, v);
    return param_size(c, v);
}

// Free kilobytes of the file system holding the directory of path (-1 when
// it cannot be asked). A figure is used for at most FREESPACE_TTL_MS: every
// MAIL and every delivery asks, and a statfs each time cost the loop three
// calls per message. The file systems are those of the file's directory,
// which is the file's own for every file the guard is asked about (drops
// are opened without following links).
static int64_t freespace_of(const char *path)
{
    static std::unordered_map<std::string, int64_t> known;
    static int64_t since = -1; // when the figures in known were asked
    int64_t now = lib_msecs();
    if (since < 0 || now - since >= FREESPACE_TTL_MS || known.size() > 4096) {
        known.clear();
        since = now;
    }
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
    auto it = known.find(dir);
    if (it != known.end()) return it->second;
    int64_t kb = smtp::lib_freespace(dir.c_str());
    if (kb >= 0) known.emplace(dir, kb);
    return kb;
}

int cmd_checkfreespace(const char *path)
{
    const char *ms = ovc_get(M_MINSPACE);
    int64_t min = (ms && *ms) ? (int64_t)atoll(ms) * 1024 : 4096;
    int64_t freekb = freespace_of(path);
    if (freekb < 0) freekb = min;
    if (freekb < min) {
        int64_t now = lib_timesec();
        const char *rt = ovc_get(M_NAGTIME);
        int64_t remind = (rt && *rt) ? atoll(rt) : 3600;
        if (now - last_fnag > remind) {
            last_fnag = now;
            if (nagadmin_dfull_hook) nagadmin_dfull_hook(path);
            XMSG(4, VERBS_MODNUM, "*** Warning *** Available disk space for %s (%lld) is less the the minimum setting (%lld)",
                 path, (long long)freekb, (long long)min);
        }
    }
    if (freekb < min * 4 / 10) {
        XMSG(4, VERBS_MODNUM, "*** Error *** Available disk space critically low. Refusing all incoming connections");
        return 0;
    }
    return 1;
}

void cmd_mail(int c, const char *p1, const char *p2, const char *p3, const char *p4)
{
    Chan *ch = verb_chan(c);
    if (!ch) return;
    if (ch->domain.empty()) {
        XMSG(1, VERBS_MODNUM, " in=%02d: Premature MAIL\n", c);
        refuse(c, "Command rejected: premature FROM", "503 FROM not permitted before HELO/EHLO\r\n");
        cmd_addbadcom(c);
        return;
    }
    std::string ovl = std::string(ovc_get(M_WORK)) + "aliases.ovl";
    if (!cmd_checkfreespace(ovl.c_str())) {
        refuse(c, "Connection refused: low diskspace", "432 space critically low, refusing all transactions for now\r\n");
        return;
    }
    if (!ch->revpath.empty()) {
        XMSG(1, VERBS_MODNUM, " in=%02d: Got duplicate reverse path %s\n", c, ch->revpath.c_str());
        refuse(c, "Command rejected: more than one FROM", "501 Duplicate FROM\r\n");
        return;
    }
    verb_newtransaction(c);
    std::string a = sender_text(p1);
    if (a == "<>") {
        if (ovc_true(M_FAILBOUNCE)) {
            refuse(c, "Command rejected: Bounces currently being rejected",
                   "501 Command MAIL Sorry, not interested in bounces right now\r\n");
            return;
        }
    } else {
        const char *why;
        std::string fault = address_fault(a, &why);
        if (!fault.empty()) return refuse(c, why, fault);
        sender_exceptions(c, ch, bare(a));
    }
    if (!check_params(c, p2, p3, p4)) return;
    verb_reply(c, "250 Command MAIL OK\r\n");
    record_sender(c, ch, a);
}

void verb_mail(int c, const char *p1, const char *p2, const char *p3, const char *p4) { cmd_mail(c, p1, p2, p3, p4); }
