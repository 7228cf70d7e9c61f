// The manager's look into address resolution and the content filter: the
// recipient test "rcpt" (gateways, aliases, then the configured lookup
// method, asked in the background for the external helpers), the listing
// of the session's own recipient chain and the listing of the content
// filter rules. Serves the command table of the remote administration.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ov_conf/ov_conf.h"
#include "ov_conf/ovc_keyenum.h"
#include "admin.h"
#include "alias.h"
#include "chan.h"
#include "domains.h"
#include "filter.h"
#include "fwd.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "lookup.h"
#include "maillib.h"
#include "pwwalk.h"
#include "tcp.h"
#include "xmsg.h"

namespace {

// Answers manager commands with text lines sent through line(). A recipient address is split and
// tried in a fixed order: a remote domain ends with its gateway or itself, an alias ends with its
// targets, and what is left goes to cmd_ctlrcpt. Direct and background lookups both finish in
// cmd_ctlrcpt_ret, so one parser turns either kind of answer into the reply. A filter request
// shows a single rule when its argument is a number, and otherwise searches the header, body and
// attachment rules by pattern.
enum { SHOW_MAX = 500, ATTACH_FLOOR = 450, PATTERN_MAX = 200, NAME_BUF = 4096 };

// The attribute has the compiler check the arguments against the format. GCC takes it on a
// declaration but not on a definition, hence the separate line.
void line(int c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void line(int c, const char *format, ...)
{
    char bf[2048];
    va_list ap;
    va_start(ap, format);
    // Text beyond 2047 characters is cut here. The result then goes out through "%s", so a percent
    // sign in a rule or address is not read as a format.
    vsnprintf(bf, sizeof bf, format, ap);
    va_end(ap);
    XMSG(-c, ADMIN_MODNUM, "%s", bf);
}

const char *case_text(int nc) { return nc ? " (case insensitive)" : " (case sensitive)"; }

const std::string DASHES(49, '-');

// 1 when some value of key has a first word that matches the domain.
bool first_word_matches(int key, const std::string &domain)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr; i++) {
        std::string w(v);
        // Without a blank, find_first_of gives npos and the whole value is kept. A value that
        // begins with a blank yields an empty word and is skipped.
        w = w.substr(0, w.find_first_of(" \t"));
        if (!w.empty() && lib_matchdom(w.c_str(), domain.c_str())) return true;
    }
    return false;
}

// The alias targets of user at a local domain, as address processing
// finds them: the domain's own, else the global ones where they apply.
bool rcpt_alias(const std::string &user, const std::string &dom, int cls, std::string &targets)
{
    if (get_alias(user.c_str(), targets, dom.c_str())) return true;
    // A virtual domain stops at its own aliases; the global ones are for other local domains.
    if (cls == ISME_VDOMAIN) return false;
    // With M_ALIASFALL off, a domain listed under M_ALIASDOM gets no global aliases. M_ALIASFB
    // decides the same for domains listed under M_FALLBACK.
    if (!ovc_true(M_ALIASFALL) && first_word_matches(M_ALIASDOM, dom)) return false;
    if (!ovc_true(M_ALIASFB) && first_word_matches(M_FALLBACK, dom)) return false;
    return get_alias(user.c_str(), targets, nullptr) != 0;
}

// Shows the first rule numbered num: header rules, body rules, attachments.
void show_rule(int c, int num)
{
    for (int i = 0; i < FILTER_HLISTS; i++)
        for (const filter_rule_view &r : filter_hlist(i))
            if (r.num == num)
                return line(c, "%4d: %s %s \"%s\"%s", r.num, r.accept ? "accept" : "reject", r.part, r.rule,
                            case_text(r.nc));
    for (int i = 0; i < FILTER_BLISTS; i++)
        for (const filter_rule_view &r : filter_blist(i))
            if (r.num == num) return line(c, "%4d: reject body %s%s", r.num, r.rule, case_text(r.nc));
    for (const attachmentfilter *a = attach1; a; a = a->next)
        if (a->rulenum == num)
            return line(c, "%4d: %s attachment %s%s", a->rulenum, a->accept ? "accept" : "reject", a->string,
                        case_text(a->nocase));
    line(c, "There does not appear to be a rule with that number");
}

bool any_rule()
{
    if (attach1) return true;
    for (int i = 0; i < FILTER_HLISTS; i++)
        if (!filter_hlist(i).empty()) return true;
    for (int i = 0; i < FILTER_BLISTS; i++)
        if (!filter_blist(i).empty()) return true;
    return false;
}

void cut_note(int c)
{
    line(c, "%s", "");
    line(c, "Only the first %d filters could be shown", SHOW_MAX);
}

// Lists the rules whose pattern text matches pat, within the limits.
void show_matching(int c, const std::string &pat)
{
    line(c, "\nActive Filters");
    line(c, "%s", DASHES.c_str());
    if (!any_rule()) {
        line(c, "None");
        line(c, "%s", DASHES.c_str());
        return;
    }
    int shown = 0;
    for (int i = 0; i < FILTER_HLISTS; i++) {
        for (const filter_rule_view &r : filter_hlist(i))
            if (match_wild_s(pat.c_str(), r.rule)) {
                line(c, "%4d: %s %s %s%s", r.num, r.accept ? "accept" : "reject", r.part, r.rule, case_text(r.nc));
                shown++;
            }
        // The limit is tested after a complete list, so the list that crosses it is still printed
        // whole. Crossing it here ends the listing, while crossing it in the body rules leaves
        // only that loop and the attachments still follow.
        if (shown > SHOW_MAX) {
            cut_note(c);
            line(c, "%s", DASHES.c_str());
            return;
        }
    }
    for (int i = 0; i < FILTER_BLISTS; i++) {
        for (const filter_rule_view &r : filter_blist(i))
            if (match_wild_s(pat.c_str(), r.rule)) {
                line(c, "%4d: reject body %s%s", r.num, r.rule, case_text(r.nc));
                shown++;
            }
        if (shown > SHOW_MAX) {
            cut_note(c);
            break;
        }
    }
    // Lowering the count keeps room for attachment rules after a long listing: 480 shown lines
    // become 450, and the 51st matching attachment raises that to 501, which prints the note and
    // stops.
    if (shown > ATTACH_FLOOR) shown = ATTACH_FLOOR;
    for (const attachmentfilter *a = attach1; a; a = a->next) {
        if (!match_wild_s(pat.c_str(), a->string)) continue;
        line(c, "%4d: %s attachment %s%s", a->rulenum, a->accept ? "accept" : "reject", a->string,
             case_text(a->nocase));
        if (++shown > SHOW_MAX) {
            cut_note(c);
            break;
        }
    }
    line(c, "%s", DASHES.c_str());
}

bool all_digits(const char *s)
{
    // A missing or empty argument is not a number, so show_filters turns it into "*" and lists the
    // rules of every kind.
    if (!s || !*s) return false;
    for (; *s; s++)
        if (!isdigit((unsigned char)*s)) return false;
    return true;
}

} // namespace

void show_filters(int c, const char *arg)
{
    if (all_digits(arg)) return show_rule(c, atoi(arg));
    std::string pat = arg && *arg ? arg : "*";
    // A pattern with its own '*' is used as typed, up to PATTERN_MAX characters; plain text
    // becomes a substring search, so "spam" turns into "*spam*".
    if (pat.find('*') != std::string::npos) pat = pat.substr(0, PATTERN_MAX);
    else pat = "*" + pat + "*";
    show_matching(c, pat);
}

void cmd_ctlrcpt_ret(int c, const char *answer)
{
    tcp_unpause(c);
    std::string a = answer ? answer : "";
    if (a.size() > 1 && a[0] == '?') return line(c, "+OK local delivery to %s", a.c_str() + 1);
    size_t blank = a.find(' ');
    if (!a.empty() && a[0] != '-' && blank != std::string::npos) {
        std::string who = a.substr(blank + 1);
        who = who.substr(0, who.find(' '));
        return line(c, "+OK local delivery to %s", who.c_str());
    }
    line(c, "-ERR String does not match anything.");
}

void cmd_ctlrcpt(int c, const char *user, const char *domain)
{
    int method = lookup_method();
    if (method == LOOKUP_BUILTIN) return cmd_ctlrcpt_ret(c, ("?" + std::string(user) + "@" + domain).c_str());
    if (method == LOOKUP_PASSWD) {
        char name[NAME_BUF] = "";
        bool found = vrfy_passwd(user, domain, name, sizeof name) != 0;
        // An unknown account is passed on as a lone "?", which cmd_ctlrcpt_ret reports as no
        // match.
        return cmd_ctlrcpt_ret(c, found ? (std::string("?") + name).c_str() : "?");
    }
    char req[2 * NAME_BUF + 16];
    user_find_request(user, domain, req, sizeof req);
    std::string ask = req;
    Chan *ch = chan_get(c);
    const char *v;
    for (int i = 0; (v = ovc_getn(M_LOOKUPAPPEND, i)) != nullptr; i++)
        if (strcasecmp(v, "FROM") == 0 && ch && !ch->revpath.empty()) ask += " mailfrom=" + ch->revpath;
    // The pause comes before the request is queued because the callback, cmd_ctlrcpt_ret, is what
    // lifts it.
    tcp_pause(c, __FILE__, __LINE__);
    // A refused ask is answered by the pool on its next pass.
    user_lookup_que(ask.c_str(), cmd_ctlrcpt_ret, c, domain);
}

void admin_rcpt(int c, const char *a1)
{
    std::string addr = a1 ? a1 : "";
    if (addr.find('@') == std::string::npos) addr += std::string("@") + lib_domainname();
    static char user[NAME_BUF], dom[NAME_BUF];
    // The buffers are static and still hold the previous address, so both are emptied before the
    // split.
    user[0] = dom[0] = 0;
    split_domain(addr.c_str(), user, dom);
    int cls = lib_isme(dom);
    if (cls == ISME_REMOTE) {
        char target[GATE_TARGET] = "";
        bool gate = lib_gateget(target, dom) != 0 && *target;
        return line(c, "+OK remote delivery to %s@%s", user, gate ? target : dom);
    }
    std::string targets;
    // A virtual domain without a matching alias is not refused here; it goes on to the lookup
    // method like any other local domain.
    if (rcpt_alias(user, dom, cls, targets))
        return line(c, cls == ISME_VDOMAIN ? "+OK local vdomain delivery to %s" : "+OK local delivery to %s",
                    targets.c_str());
    cmd_ctlrcpt(c, user, dom);
}

void admin_currentrcpts(int c)
{
    Chan *ch = chan_get(c);
    line(c, "+DATA");
    // A channel without a session record is treated like an empty chain, so the reply keeps its
    // +DATA and +OK frame.
    const fwddata *f = ch ? ch->fwdfirst : nullptr;
    if (!f) line(c, "No valid address");
    for (; f; f = f->next) line(c, "%s: %s", f->path.c_str(), f->uinfo.empty() ? "(remote address)" : f->uinfo.c_str());
    line(c, "+OK");
}
