// Address processing of the SMTP server: turns one recipient text into
// records of the channel's recipient chain (program and file targets,
// remote redirections, alias expansions with include files, or a local user
// lookup), and applies the configured carbon-copy and forward rules. Called
// by RCPT, by alias and forward expansion and by users' forward files.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "alias.h"
#include "chan.h"
#include "domains.h"
#include "fwd.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "proto.h"
#include "resolve.h"
#include "virt.h"
#include "wildrep.h"

enum { PF_ADDRESS = 9, INCLUDE_LINE = 4095 };

namespace {

// Step 1 of process_address: leading blanks, one enclosing quote pair and
// trailing blanks removed; empty when the text resolves to nothing.
std::string clean_target(const char *address)
{
    std::string t(address ? address : "");
    size_t s = t.find_first_not_of(' ');
    t = s == std::string::npos ? "" : t.substr(s);
    if (t == "\"\"") return "";
    if (t.size() >= 2 && t[0] == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// A cleaned text that names a program ("|...") or a file. A file target is
// always an absolute path: a relative one would be written as root into
// whatever directory the server runs in, so such a text is an address.
bool special_text(const std::string &t) { return !t.empty() && (t[0] == '|' || t[0] == '/'); }

// The RCPT's domain: after "@", closing bracket removed, lower case; empty without "@".
std::string rcpt_domain(const Chan *ch)
{
    const std::string &r = ch->e_rcpt.crcpt;
    size_t at = r.find('@');
    if (at == std::string::npos) return "";
    std::string d = r.substr(at + 1);
    size_t gt = d.find('>');
    if (gt != std::string::npos) d.erase(gt);
    return lib_lower(d);
}

// Writes the RCPT reply when a counted answer was the first one.
void reply_first(int c, bool first, const char *reply, const char *logline)
{
    if (!first) return;
    tcp_write_s(c, reply);
    XMSG(1, RESOLVE_MODNUM, logline, c);
}

// Step 2: a program or file target.
void do_special(int c, Chan *ch, const std::string &text, int uid, int gid, const char *source)
{
    reply_first(c, fwd_count_direct(c) != 0, "250 Command RCPT  OK\r\n",
                " in=%02d: Command RCPT OK (special delivery accepted)");
    if (text.find('|') == std::string::npos) {
        const char *v = ovc_getn(M_FILEUID, 0);
        if (v && *v) {
            int id = atoi(v);
            if (id == -1) return;
            if (id < 0) id = 0;
            uid = gid = id;
        }
    }
    std::string target = text;
    std::string dom = rcpt_domain(ch);
    if (ch->e_rcpt.crcpt.find('@') != std::string::npos) {
        std::string suffix = "|" + dom;
        if (target.find(suffix) == std::string::npos) target += suffix;
    }
    std::string uinfo = "xspecial " + std::string(source ? source : "") + " " + std::to_string(uid) + "/" +
                        std::to_string(gid) + " " + target;
    std::string path = "<" + text + ">";
    XMSG(1, RESOLVE_MODNUM, " in=%02d: process_address adding %s to fwdpath", c, uinfo.c_str());
    add_fwd_u(c, path.c_str(), uinfo.c_str(), 0, 0, 0);
}

// 1 when some value of key has a first word that matches the domain.
bool domain_rule_matches(int key, const std::string &domain)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr; i++) {
        std::string w(v);
        size_t b = w.find_first_of(" \t");
        if (b != std::string::npos) w.erase(b);
        if (!w.empty() && lib_matchdom(w.c_str(), domain.c_str())) return true;
    }
    return false;
}

// Step 5: the alias targets of name (domain empty: domain-less aliases).
bool find_alias(const std::string &name, const std::string &domain, int cls, std::string &targets)
{
    if (domain.empty()) return get_alias(name.c_str(), targets, nullptr) != 0;
    if (get_alias(name.c_str(), targets, domain.c_str())) return true;
    if (cls == ISME_VDOMAIN) return false;
    if (domain_rule_matches(M_ALIASDOM, domain) && !ovc_true(M_ALIASFALL)) return false;
    if (domain_rule_matches(M_FALLBACK, domain) && !ovc_true(M_ALIASFB)) return false;
    return get_alias(name.c_str(), targets, nullptr) != 0;
}

// Steps 7 and 9: the lookup of name@domain with the configured case rule.
void start_lookup(int c, const std::string &name, const std::string &domain)
{
    std::string who = name + "@" + domain;
    const char *lw = ovc_get(M_TRYLOWERUSR);
    if (lw && strcmp(lw, "always") == 0) user_lookup(who.c_str(), cmd_user_lookup_lwr, c, 1);
    else user_lookup(who.c_str(), cmd_user_lookup_norm, c, 0);
}

// Steps 9 and 10: a member that is not a self-alias, made into a target.
// Only a bare member beginning with "|" (a program) or "/" (a file) is a
// special target; any other member, and every member in double quotes
// (which stand for the text between them), is an address.
void alias_member(int c, std::string m, const std::string &domain, bool addat, int uid, int gid,
                  const std::string &address)
{
    size_t s = 0;
    while (s < m.size() && m[s] >= 1 && m[s] <= 32) s++;
    m.erase(0, s);
    while (!m.empty() && (unsigned char)m.back() <= 32) m.pop_back();
    if (m.empty()) return;
    if (m[0] == '|' || m[0] == '/') {
        process_address((m + "|" + domain).c_str(), c, uid, gid, address.c_str());
        return;
    }
    if (m[0] == '"' && m.size() >= 2 && m.back() == '"') m = m.substr(1, m.size() - 2);
    if (m.empty()) return;
    if (addat && m.find('@') == std::string::npos) m += "@" + domain;
    process_address_addr(m.c_str(), c, uid, gid, address.c_str());
}

// Steps 8 to 10: expands the alias targets of name@domain.
void do_alias(int c, Chan *ch, const std::string &address, const std::string &name, const std::string &domain,
              int cls, std::string targets, int uid, int gid, const char *source)
{
    if (targets.find('@') == std::string::npos)
        XMSG(1, RESOLVE_MODNUM, " in=%02d: got alias (%s)@%s for %s", c, targets.c_str(), domain.c_str(),
             address.c_str());
    else XMSG(1, RESOLVE_MODNUM, " in=%02d: got alias (%s) for %s", c, targets.c_str(), address.c_str());
    if (donealiases_check(name.c_str(), domain.c_str())) {
        XMSG(1, RESOLVE_MODNUM, " in=%02d: process_address already done alias %s", c, name.c_str());
        return;
    }
    donealiases_add(name.c_str(), domain.c_str());
    if (fwd_count_direct(c)) {
        tcp_write_s(c, "250 Command RCPT User found OK\r\n");
        XMSG(1, RESOLVE_MODNUM, " in=%02d: Command RCPT OK (got aliases)", c);
        ch->hackchan = 1;
    }
    XMSG(1, RESOLVE_MODNUM, " in=%02d: process_address crunching alias %s", c, name.c_str());
    bool vdom = cls == ISME_VDOMAIN;
    for (;;) {
        size_t sep = targets.find(',');
        if (sep == std::string::npos) sep = targets.find(';');
        if (sep == std::string::npos) break;
        std::string m = targets.substr(0, sep);
        targets.erase(0, sep + 1);
        size_t s = 0;
        while (s < m.size() && m[s] >= 1 && m[s] <= 32) s++;
        m.erase(0, s);
        XMSG(1, RESOLVE_MODNUM, " in=%02d: alias pulled off (%s), remaining (%s)", c, m.c_str(), targets.c_str());
        if (m.empty()) continue;
        if (m == name || m == address) {
            XMSG(1, RESOLVE_MODNUM, " in=%02d: process_address sending self-aliased user_lookup for %s", c,
                 name.c_str());
            start_lookup(c, name, domain);
            continue;
        }
        alias_member(c, m, domain, vdom, uid, gid, address);
    }
    XMSG(1, RESOLVE_MODNUM, " in=%02d: alias left with (%s)", c, targets.c_str());
    if (targets.empty()) return;
    if (targets.compare(0, 9, ":include:") == 0) {
        process_aliasfwds(c, targets.c_str() + 9, source);
        return;
    }
    if (targets == name) {
        XMSG(1, RESOLVE_MODNUM, " in=%02d: process_address sending self-aliased user_lookup for %s", c,
             name.c_str());
        start_lookup(c, name, domain);
        return;
    }
    alias_member(c, targets, domain, true, uid, gid, address);
}

// Domain part of a target: the last "@" found scanning back from the end,
// stopping at a double quote; npos when there is none.
size_t domain_at(const std::string &t)
{
    for (size_t i = t.size(); i-- > 0;) {
        if (t[i] == '"') return std::string::npos;
        if (t[i] == '@') return i;
    }
    return std::string::npos;
}

// The logic of process_address; addronly keeps the text from being taken
// as a program or file target.
void resolve_text(const char *address, int c, int uid, int gid, const char *source, bool addronly)
{
    Chan *ch = fwd_chan(c);
    if (!ch) return;
    std::string t = clean_target(address);
    if (t.empty()) return;
    XMSG(1, RESOLVE_MODNUM, " in=%02d: process_address (%s) (%d/%d)", c, t.c_str(), uid, gid);
    if (!addronly && special_text(t)) {
        do_special(c, ch, t, uid, gid, source);
        return;
    }
    size_t at = domain_at(t);
    std::string name = t, domain;
    int cls = ISME_PRIMARY;
    if (at != std::string::npos) {
        domain = t.substr(at + 1);
        cls = lib_isme(domain.c_str());
        if (cls == ISME_REMOTE && !ch->authauto) {
            reply_first(c, fwd_count_direct(c) != 0, "250 Command RCPT User OK\r\n",
                        " in=%02d: Command RCPT OK (redirection to remote user)");
            std::string path = "<" + t + ">";
            XMSG(1, RESOLVE_MODNUM, " in=%02d: process_address adding %s to fwdpath", c, path.c_str());
            add_fwd(c, path.c_str());
            return;
        }
        name = t.substr(0, at);
    }
    std::string targets;
    bool found = find_alias(name, domain, cls, targets);
    if (domain.empty()) domain = lib_domainname();
    if (!found) {
        XMSG(1, RESOLVE_MODNUM, " in=%02d: process_address sending user_lookup for %s", c, t.c_str());
        start_lookup(c, name, domain);
        return;
    }
    do_alias(c, ch, t, name, domain, cls, targets, uid, gid, source);
}

// One target of a configured rule: the text and whether it was filled in
// from the recipient or sender (then it is an address only).
struct RuleTarget {
    std::string text;
    bool addronly;
};

// Splits a target list at commas outside double quotes; false when the
// text ends inside quotes (the open last target is left out).
bool split_targets(const std::string &text, std::vector<std::string> &out)
{
    bool quoted = false;
    std::string cur;
    for (char ch : text) {
        if (ch == '"') quoted = !quoted;
        if (ch == ',' && !quoted) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += ch;
    }
    if (quoted) return false;
    out.push_back(cur);
    return true;
}

// A prepared recipient or sender: no leading "<", cut at the first ">", lower case.
std::string prepare_addr(const char *a)
{
    std::string s(a ? a : "");
    if (!s.empty() && s[0] == '<') s.erase(0, 1);
    size_t gt = s.find('>');
    if (gt != std::string::npos) s.erase(gt);
    return lib_lower(s);
}

// A parsed forward or carbon-copy value.
struct Rule {
    bool wild = false;
    int priority = 50;
    std::string pattern, targets;
};

// Reads "$WILD ", "@priority" (when withprio), the pattern and the targets;
// false when the value has no targets.
bool parse_rule(const char *v, bool withwild, bool withprio, Rule &r)
{
    std::string s(v ? v : "");
    char sep = s.find(' ') != std::string::npos ? ' ' : '\t';
    if (withwild && s.compare(0, 6, "$WILD ") == 0) {
        r.wild = true;
        s.erase(0, 6);
    }
    auto skip = [&s]() {
        size_t k = s.find_first_not_of(" \t");
        s = k == std::string::npos ? "" : s.substr(k);
    };
    auto word = [&s, sep, &skip]() {
        size_t b = s.find(sep);
        std::string w = s.substr(0, b);
        s = b == std::string::npos ? "" : s.substr(b + 1);
        skip();
        return w;
    };
    skip();
    if (withprio && !s.empty() && s[0] == '@') {
        r.priority = atoi(word().c_str() + 1);
        if (r.priority < 0) r.priority = 0;
    }
    r.pattern = lib_lower(word());
    r.targets = s;
    return !r.pattern.empty() && !r.targets.empty();
}

// Rewrites the targets of a matched rule against addr: targets naming a
// program or file stay as they are (configured text); the others are
// filled by wildcard replacement or completed, and become addresses only.
bool rewrite_targets(const Rule &r, const std::string &addr, bool ccstyle, std::vector<RuleTarget> &out, int c)
{
    std::vector<std::string> parts;
    bool closed = split_targets(r.targets, parts);
    if (!closed) XMSG(1, RESOLVE_MODNUM, " in=%02d: No close-quotes for forward rule (%s)", c, r.targets.c_str());
    for (const std::string &p : parts) {
        std::string t = clean_target(p.c_str());
        bool special = ccstyle ? (!t.empty() && (t[0] == '|' || t.find_first_of("/\\") != std::string::npos))
                               : p.find_first_of("|/") != std::string::npos;
        if (special || t.empty()) {
            out.push_back({p, false});
            continue;
        }
        std::string done;
        if (r.wild) {
            char bf[WILDREP_RESULTMAX + 1];
            wildrep(addr.c_str(), r.pattern.c_str(), t.c_str(), bf);
            done = bf;
        } else {
            virt_apply(addr.c_str(), done, t.c_str());
        }
        out.push_back({done, true});
    }
    return closed;
}

// Processes the rewritten targets of one rule; number of targets.
int apply_targets(const std::vector<RuleTarget> &ts, int c, const char *rcpt)
{
    for (const RuleTarget &t : ts) {
        if (t.addronly) process_address_addr(t.text.c_str(), c, 0, 0, rcpt);
        else process_address(t.text.c_str(), c, 0, 0, rcpt);
    }
    return (int)ts.size();
}

// A matched forward rule waiting for the priority decision.
struct Candidate {
    int priority;
    std::vector<RuleTarget> targets;
};

// Collects the forward candidates of key matched against addr.
void collect_fwds(int key, bool onfrom, const std::string &addr, int c, std::vector<Candidate> &cands)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr; i++) {
        Rule r;
        if (!*v || !parse_rule(v, !onfrom, true, r)) continue;
        if (addr.empty() || !lib_matchaddr(r.pattern.c_str(), addr.c_str())) continue;
        XMSG(1, RESOLVE_MODNUM,
             onfrom ? " in=%02d: config file forwarding on from command matched %s to %s (to %s) priority %d"
                    : " in=%02d: config file forwarding command matched %s to %s (to %s) priority %d",
             c, addr.c_str(), r.pattern.c_str(), r.targets.c_str(), r.priority);
        Candidate cand{r.priority, {}};
        rewrite_targets(r, addr, false, cand.targets, c);
        cands.push_back(cand);
    }
}

// Applies every carbon-copy rule of key that matches addr; targets processed.
int apply_ccs(int key, bool onfrom, const std::string &addr, int c, const char *rcpt)
{
    int n = 0;
    const char *v;
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr; i++) {
        Rule r;
        if (!*v || !parse_rule(v, true, false, r)) continue;
        if (addr.empty() || !lib_matchaddr(r.pattern.c_str(), addr.c_str())) continue;
        XMSG(1, RESOLVE_MODNUM,
             onfrom ? " in=%02d: config file cc forwarding on from command matched %s to %s"
                    : " in=%02d: config file cc forwarding command matched %s to %s",
             c, addr.c_str(), r.targets.c_str());
        std::vector<RuleTarget> ts;
        rewrite_targets(r, addr, true, ts, c);
        n += apply_targets(ts, c, rcpt);
    }
    return n;
}

// Lines of an include file may name programs or files only when the file
// is owned by root and writable by nobody else.
bool include_trusted(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

void process_address(const char *address, int c, int uid, int gid, const char *source)
{
    smtp::pf_start(PF_ADDRESS);
    process_address_real(address, c, uid, gid, source);
    smtp::pf_end(PF_ADDRESS);
}

void process_address_real(const char *address, int c, int uid, int gid, const char *source)
{
    resolve_text(address, c, uid, gid, source, false);
}

void process_address_addr(const char *address, int c, int uid, int gid, const char *source)
{
    smtp::pf_start(PF_ADDRESS);
    resolve_text(address, c, uid, gid, source, true);
    smtp::pf_end(PF_ADDRESS);
}

void process_rcpt(int c, const char *address) { process_address_addr(address, c, 0, 0, address); }

int cmd_add_forward(const char *text, int c, int uid, int gid, const char *source)
{
    std::vector<std::string> parts;
    if (!split_targets(text ? text : "", parts))
        XMSG(1, RESOLVE_MODNUM, " in=%02d: No close-quotes for forward rule (%s)", c, text);
    for (const std::string &p : parts) process_address(p.c_str(), c, uid, gid, source);
    return (int)parts.size();
}

int do_conf_fwds(const char *rcpt, const char *sender, int c)
{
    std::vector<Candidate> cands;
    collect_fwds(M_FORWARD, false, prepare_addr(rcpt), c, cands);
    collect_fwds(M_FORWARDWHENFROM, true, prepare_addr(sender), c, cands);
    if (cands.empty()) return 0;
    int best = 0;
    for (const Candidate &k : cands) best = k.priority > best ? k.priority : best;
    int n = 0;
    for (size_t i = cands.size(); i-- > 0;)
        if (cands[i].priority == best) n += apply_targets(cands[i].targets, c, rcpt);
    return n;
}

int do_conf_ccs(const char *rcpt, const char *sender, int c)
{
    int n = apply_ccs(M_FORWARDCC, false, prepare_addr(rcpt), c, rcpt);
    return n + apply_ccs(M_FORWARDWHENFROMCC, true, prepare_addr(sender), c, rcpt);
}

void process_aliasfwds(int c, const char *fname, const char *source)
{
    FILE *f = fopenmonitor(__FILE__, __LINE__, fname, "r");
    if (!f) {
        XMSG(1, RESOLVE_MODNUM, " in=%02d: Cannot open alias include file %s:%s", c, fname, filemsg());
        return;
    }
    bool trusted = include_trusted(f);
    char line[INCLUDE_LINE + 1];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        if (!strchr(line, '|')) smtp::strip_spaces(line);
        strip_brackets(line);
        if (!trusted && special_text(clean_target(line))) {
            XMSG(1, RESOLVE_MODNUM,
                 " in=%02d: Skipping program or file target %s of alias include file %s (not owned by root or "
                 "writable by others)",
                 c, line, fname);
            continue;
        }
        XMSG(1, RESOLVE_MODNUM, " in=%02d: forwarding to %s, from alias includefile %s", c, line, fname);
        process_address(line, c, 0, 0, source);
    }
    fclosemonitor(__FILE__, __LINE__, f);
}
