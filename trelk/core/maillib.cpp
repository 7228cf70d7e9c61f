// Mail library of the SMTP server: work-file names, the gateway table, the
// VRFY answer, next hops of SMTP paths, MX list hosts, the configuration
// checks of start-up and reload and the legacy block-list conversion.
#include "maillib.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "mfilter.h"
#include "xmsg.h"

// All three hooks start out null and user_find tests each before calling it, so VRFY still gets an
// answer when none is installed. A nonzero result means the hook handled the query; the alias and
// passwd hooks then leave their text in the caller's buffer of size bytes.
int (*vrfy_alias_hook)(const char *user, const char *domain, char *target, int size) = nullptr;
int (*vrfy_passwd_hook)(const char *user, const char *domain, char *name, int size) = nullptr;
int (*vrfy_lookup_hook)(int c, const char *request, const char *domain) = nullptr;

namespace {

enum { PATH_MAX_TEXT = 4095, NAME_BUF = 4096 };

// The order is fixed: lib_checkoldrbl takes index 0 for the MAPS keys and index 1 for the ORBS
// keys.
const char *const legacy_zone[2] = {"blackholes.mail-abuse.org", "relays.orbs.org"};

// The M_WORK value and the name are joined with nothing between them, so the setting has to end in
// its own path separator. fmt must consume exactly one int.
const char *work_name(char *bf, size_t size, const char *fmt, int n)
{
    char name[64];
    snprintf(name, sizeof name, fmt, n);
    snprintf(bf, size, "%s%s", ovc_get(M_WORK), name);
    return bf;
}

// Splits a "pattern target" value; false without a blank.
bool gate_split(const char *v, std::string &pat, std::string &target)
{
    const char *b = strchr(v, ' ');
    if (!b) return false;
    // Only the first blank splits, so later blanks stay in the target. Without a blank, pat and
    // target keep the values of the previous call.
    pat.assign(v, b - v);
    target = b + 1;
    return true;
}

// The user part ends up in a one-line reply or in a blank-separated lookup request, where a blank
// or a line break would change the structure. The cast keeps bytes above 127 valid for iscntrl.
bool bad_user_text(const char *u)
{
    for (; *u; u++)
        if (*u == ' ' || iscntrl((unsigned char)*u)) return true;
    return false;
}

// 1 when a value of a comma-list key equals s.
bool key_has(int key, const std::string &s)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr; i++)
        if (s == v) return true;
    return false;
}

// A gateway target that would deliver back into this server.
bool gate_loops(const std::string &target)
{
    size_t colon = target.find(':');
    std::string host = target.substr(0, colon);
    // A target without a port means 25. Ports are compared as text, so "mail.example.org:2525"
    // counts as a loop only if a M_SMTP_PORT value reads exactly "2525" and the host test below
    // also holds.
    std::string port = colon == std::string::npos ? "25" : target.substr(colon + 1);
    if (!key_has(M_SMTP_PORT, port)) return false;
    return lib_isme(host.c_str()) != ISME_REMOTE || host.rfind("127.0.0.", 0) == 0;
}

void rbl_add(int key, const std::string &v, const char *keyname)
{
    ovc_putn(key, v.c_str());
    XMSG(4, MAIL_MODNUM, "Adding %s %s", keyname, v.c_str());
}

// Appends zone (and a blank and v) to the key for every value of the legacy key.
void rbl_convert(int legacy, int key, const char *keyname, const char *zone)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(legacy, i)) != nullptr; i++) rbl_add(key, std::string(zone) + " " + v, keyname);
}

// A legacy value is an action word; the zone is added under the key of that action. The comparison
// is case-sensitive and other words are skipped silently.
void rbl_action(int legacy, const char *zone)
{
    static const struct { const char *word; int key; const char *name; } acts[] = {
        {"vanish", M_RBL_VANISH, "rbl_vanish"}, {"reject", M_RBL_REJECT, "rbl_reject"}, {"ban", M_RBL_BAN, "rbl_ban"}};
    const char *v;
    for (int i = 0; (v = ovc_getn(legacy, i)) != nullptr; i++)
        for (auto &a : acts)
            if (strcmp(v, a.word) == 0) {
                ovc_putn(a.key, zone);
                XMSG(4, MAIL_MODNUM, "Adding %s %s", a.name, zone);
            }
}

// The next hop of a path: the first route host or the domain after the
// first unquoted '@'; false when the path has none.
bool next_hop(const std::string &p, std::string &hop)
{
    size_t close = p.rfind('>');
    if (p.empty() || p[0] != '<' || close == std::string::npos) return false;
    std::string in = p.substr(1, close - 1);
    // The null path "<>" is valid: the result is true and hop stays empty, which lets path_next
    // tell it from a malformed path.
    if (in.empty()) return true;
    // In a source route the first host is the next hop: "<@a,@b:joe@c>" gives "a", and
    // "<@a:joe@c>" gives "a" by way of the colon.
    if (in[0] == '@') {
        size_t end = in.find(',');
        if (end == std::string::npos) end = in.find(':');
        if (end == std::string::npos) return false;
        hop = in.substr(1, end - 1);
        return true;
    }
    bool quoted = false;
    for (size_t i = 0; i < in.size(); i++) {
        // Inside quotes a backslash hides the following character, so an escaped quote does not
        // end the quoted part. For <"x@y"@c.org> the first '@' is passed over and the hop is
        // "c.org".
        if (quoted && in[i] == '\\') i++;
        else if (in[i] == '"') quoted = !quoted;
        else if (in[i] == '@' && !quoted) {
            hop = in.substr(i + 1);
            return true;
        }
    }
    return false;
}

} // namespace

// Each of the file name functions has its own static buffer: a file_tmp result survives a call of
// file_env but not another call of file_tmp. Copy the name if it must last longer.
const char *file_tmp(int n)
{
    static char bf[4200];
    return work_name(bf, sizeof bf, "m_%d.tmp", n);
}

const char *file_env(int n)
{
    static char bf[4200];
    return work_name(bf, sizeof bf, "m_%d.env", n);
}

const char *file_spare(int n)
{
    static char bf[4200];
    return work_name(bf, sizeof bf, "w_%d.spare", n);
}

// A null name yields the bare M_WORK value.
const char *smtp::file_work(const char *name)
{
    static char bf[4200];
    snprintf(bf, sizeof bf, "%s%s", ovc_get(M_WORK), name ? name : "");
    return bf;
}

// Edits the path in place and returns the same pointer: "<@a,@b:joe@c>" becomes "<joe@c>". A path
// without a route, or with nothing after the colon, comes back unchanged, as does null.
char *remove_route(char *path)
{
    if (!path || strncmp(path, "<@", 2) != 0) return path;
    char *colon = strchr(path, ':');
    if (!colon || colon[1] == '>' || colon[1] == 0) return path;
    // Source and destination overlap, hence memmove; the extra byte carries the terminator along.
    memmove(path + 1, colon + 1, strlen(colon + 1) + 1);
    return path;
}

// Works in two modes. An empty src is filled with the gateway target for dst; a given src is
// checked against the targets configured for dst. The result is 0 for no match, 2 when the
// deciding pattern is "*", otherwise 1. To be filled, src needs room for GATE_TARGET bytes.
int lib_gateget(char *src, const char *dst)
{
    if (!*src && !*dst) return 1;
    // The mode is settled before the loop because src is no longer empty after the first match.
    bool fill = !*src;
    if (!fill && strcmp(src, dst) == 0) return 1;
    int result = 0;
    const char *v;
    std::string pat, target;
    for (int i = 0; (v = ovc_getn(M_GATEWAY, i)) != nullptr; i++) {
        if (!gate_split(v, pat, target) || !lib_matchdom(pat.c_str(), dst)) continue;
        // The loop does not stop at a match, so the last matching entry decides both src and the
        // result. With "*.org a" before "* b", a name matching both gets "b" and 2.
        if (fill) ncpy(src, target.c_str(), GATE_TARGET - 1);
        else if (target != src) continue;
        result = pat == "*" ? 2 : 1;
    }
    return result;
}

void user_find_request(const char *user, const char *domain, char *out, int size)
{
    std::string u(user);
    if (ovc_true(M_LOWERUSER))
        for (char &ch : u) ch = (char)tolower((unsigned char)ch);
    std::string req = "lookup " + u;
    bool pres = ovc_true(M_PRESERVEDOM), autoh = ovc_true(M_AUTHAUTO);
    int cls = lib_isme(domain);
    // The domain is sent only if one of three settings asks for it, and with M_LEGACYAUTHDOM only
    // for virtual domains. A host domain is replaced by the server's main name unless
    // M_PRESERVEDOM or M_AUTHAUTO keeps it as given.
    if ((ovc_true(M_AUTHDOM) || autoh || pres) && (!ovc_true(M_LEGACYAUTHDOM) || cls == ISME_VDOMAIN))
        req += std::string("@") + (cls == ISME_HOST && !pres && !autoh ? lib_domainname() : domain);
    snprintf(out, size, "%s", req.c_str());
}

// Builds an answer line for user_find_reply, where a leading '?' means the rest is final text and
// a lone '?' means no match. Aliases are tried before the lookup method, except with "quindle",
// which echoes the address without asking any hook.
void user_find(int c, const char *srch)
{
    std::string addr(srch ? srch : "");
    if (addr.find('@') == std::string::npos) addr += std::string("@") + lib_domainname();
    char user[NAME_BUF], dom[NAME_BUF], bf[2 * NAME_BUF + 8];
    split_domain(addr.c_str(), user, dom);
    // A user part with blanks or control characters is never looked up.
    if (bad_user_text(user)) return user_find_ret(c, "?");
    snprintf(bf, sizeof bf, "?<%s@%s>", user, dom);
    std::string method = ovc_get(M_LOOKUP);
    if (method == "quindle") return user_find_ret(c, bf);
    char found[NAME_BUF];
    if (vrfy_alias_hook && vrfy_alias_hook(user, dom, found, sizeof found)) {
        snprintf(bf, sizeof bf, "?<%s>", found);
    } else if (method == "unix_user") {
        if (vrfy_passwd_hook && vrfy_passwd_hook(user, dom, found, sizeof found))
            snprintf(bf, sizeof bf, "?<%s@%s>", found, dom);
        else snprintf(bf, sizeof bf, "?");
    } else if (method == "external") {
        user_find_request(user, dom, bf, sizeof bf);
        // Once the hook has accepted the request nothing is sent here; sending an answer as well
        // would give the client two replies to one VRFY.
        if (vrfy_lookup_hook && vrfy_lookup_hook(c, bf, dom)) return;
        // No pool to ask, or its queue is full: nothing is confirmed.
        snprintf(bf, sizeof bf, "?");
    }
    user_find_ret(c, bf);
}

void user_find_reply(const char *s, char *out, int size)
{
    static const char nomatch[] = "550 String does not match anything.\r\n";
    if (s[0] == '?') {
        if (s[1]) snprintf(out, size, "250 %s\r\n", s + 1);
        else snprintf(out, size, "%s", nomatch);
        return;
    }
    const char *blank = strchr(s, ' ');
    // Here s is a lookup result such as "+OK joe more": the second word is the user, giving "250
    // <joe@" plus the main domain and ">". A leading '-' or a missing second word means no match.
    if (s[0] == '-' || !blank) {
        snprintf(out, size, "%s", nomatch);
        return;
    }
    std::string who(blank + 1);
    who = who.substr(0, who.find(' '));
    if (who.find('@') != std::string::npos) snprintf(out, size, "250 <%s>\r\n", who.c_str());
    else snprintf(out, size, "250 <%s@%s>\r\n", who.c_str(), lib_domainname());
}

void user_find_ret(int c, const char *s)
{
    char out[VRFY_ANSWER + 16];
    user_find_reply(s, out, sizeof out);
    // The text goes through "%s" because an address may contain percent signs.
    tcp_printf(c, "%s", out);
}

// Returns an empty string both for "<>" and for an invalid path; only the latter is logged. The
// static buffer is overwritten by the next call.
const char *path_next(const char *s)
{
    static char bf[PATH_MAX_TEXT + 1];
    bf[0] = 0;
    std::string p(s ? s : ""), hop;
    p = p.substr(0, PATH_MAX_TEXT);
    if (next_hop(p, hop)) {
        ncpy(bf, hop.c_str(), PATH_MAX_TEXT);
        return bf;
    }
    XMSG(4, MAIL_MODNUM, "*** Error *** Invalid next address in %s", p.c_str());
    return bf;
}

const char *mx_get(const char *mx, int upto)
{
    static char bf[PATH_MAX_TEXT + 1];
    bf[0] = 0;
    // Hosts count from 1 and smaller numbers mean the first: in "a b c", 0 and 1 give "a", 2 gives
    // "b" and 4 gives an empty string.
    if (upto < 2) upto = 1;
    const char *p = mx ? mx : "";
    for (int n = 1; *p; n++) {
        p += strspn(p, " ");
        size_t len = strcspn(p, " ");
        if (!len) break;
        if (n == upto) {
            ncpy(bf, std::string(p, len).c_str(), PATH_MAX_TEXT);
            break;
        }
        p += len;
    }
    return bf;
}

int lib_removehostvdom()
{
    const char *v;
    for (int i = 0; (v = ovc_getn(M_VDOMAIN, i)) != nullptr; i++) {
        std::string line(v);
        size_t b1 = line.find(' '), b2 = b1 == std::string::npos ? b1 : line.find(' ', b1 + 1);
        size_t b3 = b2 == std::string::npos ? b2 : line.find(' ', b2 + 1);
        // The domain is the third word and needs a blank after it: "x y c.org z" yields "c.org".
        // Shorter values are skipped.
        if (b3 == std::string::npos) continue;
        std::string vdom = line.substr(b2 + 1, b3 - b2 - 1);
        const char *h;
        for (int n = 0; (h = ovc_getn(M_DOMAIN, n)) != nullptr;) {
            if (!match_wild_s(h, vdom.c_str())) {
                n++;
                continue;
            }
            if (ovc_true(M_DIEONHOSTVD)) return 2;
            // n stays put after a removal, since the next entry moves into this index.
            ovc_removen(M_DOMAIN, n);
        }
    }
    return 0;
}

void lib_checkgateways()
{
    // The loop test asks the host-domain table, so it must reflect the configuration.
    lib_prepdomtable(1);
    bool removed = true;
    while (removed) {
        removed = false;
        const char *v;
        std::string pat, target;
        for (int i = 0; (v = ovc_getn(M_GATEWAY, i)) != nullptr; i++) {
            if (!gate_split(v, pat, target) || !gate_loops(target)) continue;
            std::string host = target.substr(0, target.find(':'));
            XMSG(3, MAIL_MODNUM, "*** Error *** mis-used gateway command %s %s", pat.c_str(), host.c_str());
            ovc_removen(M_GATEWAY, i);
            removed = true;
            // The removal changes the list being walked, so the scan starts over until a full pass
            // removes nothing.
            break;
        }
    }
}

int lib_checkvarious()
{
    int bad = 0;
    const char *v;
    for (int i = 0; (v = ovc_getn(M_DROPDIR, i)) != nullptr; i++)
        if (strchr(v + (*v ? 1 : 0), '~')) {
            printf("** Invalid character in drop_path setting %s\n", v);
            bad = 1;
        }
    if (bad) return 1;
    // Host domains are pruned before the gateway check, which builds its domain table from what is
    // left. A result of 2 from here does not skip that check.
    int r = lib_removehostvdom();
    lib_checkgateways();
    return r;
}

void lib_checkoldrbl()
{
    rbl_action(M_MAPS, legacy_zone[0]);
    rbl_action(M_ORBS, legacy_zone[1]);
    const char *v;
    for (int i = 0; (v = ovc_getn(M_RBLEXCEPT, i)) != nullptr; i++)
        rbl_add(M_RBL_EXCEPT_IP, std::string("* ") + v, "rbl_except_ip");
    rbl_convert(M_MAPSEXCEPT, M_RBL_EXCEPT_IP, "rbl_except_ip", legacy_zone[0]);
    rbl_convert(M_ORBSEXCEPT, M_RBL_EXCEPT_IP, "rbl_except_ip", legacy_zone[1]);
    rbl_convert(M_MAPSRCPT, M_RBL_EXCEPT_RCPT, "rbl_except_rcpt", legacy_zone[0]);
    rbl_convert(M_ORBSRCPT, M_RBL_EXCEPT_RCPT, "rbl_except_rcpt", legacy_zone[1]);
    rbl_convert(M_MAPSMAIL, M_RBL_EXCEPT_MAIL, "rbl_except_mail", legacy_zone[0]);
    rbl_convert(M_ORBSMAIL, M_RBL_EXCEPT_MAIL, "rbl_except_mail", legacy_zone[1]);
    rbl_convert(M_MAPSENVELOPE, M_RBL_EXCEPT_ENVELOPE, "rbl_except_envelope", legacy_zone[0]);
    rbl_convert(M_ORBSENVELOPE, M_RBL_EXCEPT_ENVELOPE, "rbl_except_envelope", legacy_zone[1]);
}

std::string lib_sysadmin_addr()
{
    const char *admin = ovc_getn(M_SYSADMIN, 0);
    if (!admin || !*admin) return "";
    std::string addr = admin;
    if (addr[0] != '<') addr = "<" + addr;
    if (addr.back() != '>') addr += ">";
    return addr;
}
