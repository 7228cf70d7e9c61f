// IP, domain and address list matching for the SMTP server's configuration
// lists, the fast per-key tables of ban_ip and forward_from_ip, the
// IP-literal test and message ids.
#include "iplist.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "trelk/core/lib.h"

namespace {

// Tests IP numbers, domains and addresses against the values of a configuration key, and makes
// message ids. A key's IP test goes through a table of its own once lib_prepfastmatchipconf has
// built one, and otherwise walks the values. Plain IPs are hashed by last number into heads 0 to
// 255, while patterns share head 256, which is walked when no plain entry fits. Domain and address
// tests first try a class keyword, answered by lib_isme, and then fall back to wildcards. The
// tables are shared state that stays as built until it is prepared again, so new configuration
// values need a rebuild.
enum { FAST_HEADS = 257, FAST_PATTERNS = 256 };

struct fastipmatch_head {
    int setting;
    std::vector<std::string> entries[FAST_HEADS]; // newest first
};

// Held by pointer, so a table found by fast_find stays in place when the vector grows.
std::vector<std::unique_ptr<fastipmatch_head>> fasttables;

std::string trim_blanks(const std::string &s)
{
    // For a text of blanks both searches give npos; b is tested before the substr, which would
    // throw on it.
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Splits a dotted text into its fields.
std::vector<std::string> dot_fields(const std::string &s)
{
    // N dots give N+1 fields, and an empty text gives one empty field.
    std::vector<std::string> f;
    size_t start = 0, d;
    while ((d = s.find('.', start)) != std::string::npos) {
        f.push_back(s.substr(start, d - start));
        start = d + 1;
    }
    f.push_back(s.substr(start));
    return f;
}

bool all_digits(const std::string &s)
{
    // An empty field is refused here because atoi would turn it into 0 and let it match a real 0.
    if (s.empty()) return false;
    for (char c : s)
        if (!isdigit((unsigned char)c)) return false;
    return true;
}

// One range field: "*", a number, or low-high with empty ends 0 and 255.
bool range_field(const std::string &pat, int v)
{
    if (pat == "*") return true;
    // The first dash splits the field: "10-20" takes 10 to 20, "-20" takes 0 to 20 and "10-" takes
    // 10 to 255. In "1-2-3" the upper end is "2-3", which is not a number, so it never matches.
    size_t dash = pat.find('-');
    if (dash == std::string::npos) return all_digits(pat) && atoi(pat.c_str()) == v;
    std::string lo = pat.substr(0, dash), hi = pat.substr(dash + 1);
    if ((!lo.empty() && !all_digits(lo)) || (!hi.empty() && !all_digits(hi))) return false;
    return v >= (lo.empty() ? 0 : atoi(lo.c_str())) && v <= (hi.empty() ? 255 : atoi(hi.c_str()));
}

// Range pattern: four dot-separated fields against the IP's first four numbers.
bool range_match(const std::string &pat, const std::string &rawip)
{
    std::string ip = trim_blanks(rawip);
    if (pat.find("..") != std::string::npos || ip.find("..") != std::string::npos) return false;
    std::vector<std::string> pf = dot_fields(pat), ipf = dot_fields(ip);
    if (pf.size() < 4 || ipf.size() < 4) return false;
    for (int i = 0; i < 4; i++)
        if (!all_digits(ipf[i]) || !range_field(pf[i], atoi(ipf[i].c_str()))) return false;
    return true;
}

// Bucket of a plain value or of a tested IP: the number after the last '.'.
int fast_head(const char *s)
{
    const char *d = strrchr(s, '.');
    int n = atoi(d ? d + 1 : (*s ? s + 1 : s));
    // Folds the number into 0 to 255 even when atoi gives a negative one: 25 stays 25, 300 becomes
    // 44 and -1 becomes 255. Entry and tested IP must be hashed alike, or the lookup searches the
    // wrong head.
    return ((n % 256) + 256) % 256;
}

fastipmatch_head *fast_find(int setting)
{
    for (auto &t : fasttables)
        if (t->setting == setting) return t.get();
    return nullptr;
}

// Keyword class test of lib_matchdom; -1 when wild is not a keyword.
int keyword_match(const std::string &kw, const char *dom)
{
    // Other words leave here before the class lookup. The comparison is exact, so callers pass kw
    // in lower case.
    if (kw != "remote" && kw != "local" && kw != "hostdomains" && kw != "vdomains") return -1;
    int cls = lib_isme(dom);
    if (kw == "remote") return cls == ISME_REMOTE;
    if (kw == "local") return cls != ISME_REMOTE;
    if (kw == "hostdomains") return cls == ISME_PRIMARY || cls == ISME_HOST;
    return cls == ISME_VDOMAIN;
}

std::string strip_angles(const char *s)
{
    // Each end is handled by itself, so a lone '<' or '>' is removed too.
    std::string r(s);
    if (!r.empty() && r[0] == '<') r.erase(0, 1);
    if (!r.empty() && r.back() == '>') r.pop_back();
    return r;
}

// Tests one entry of a keyed list with the test chosen by type.
int entry_match(const std::string &entry, const char *string, int type)
{
    if (type == 0) return lib_matchip(entry.c_str(), string);
    if (type == 1) return lib_matchaddr(entry.c_str(), string);
    return match_wild_s(entry.c_str(), string);
}

} // namespace

int lib_matchip(const char *xwild, const char *ip)
{
    if (!xwild || !ip) return 0;
    if (*xwild == '!') return !lib_matchip(xwild + 1, ip);
    // One dash anywhere makes the whole pattern a range pattern, which then needs all four fields.
    if (strchr(xwild, '-')) return range_match(xwild, ip) ? 1 : 0;
    return match_wild_s(xwild, ip) ? 1 : 0;
}

int lib_matchipconf(int setting, const char *ip)
{
    if (fast_find(setting)) return lib_fastmatchipconf(setting, ip);
    const char *v;
    for (int i = 0; (v = ovc_getn(setting, i)) != nullptr; i++)
        if (lib_matchip(v, ip)) return 1;
    return 0;
}

// Drops the tables of all keys; until a key is prepared again, lib_matchipconf walks its values
// directly.
void lib_prepfastmatchip(int) { fasttables.clear(); }

void lib_prepfastmatchipconf(int setting, int)
{
    fastipmatch_head *t = fast_find(setting);
    // A key that already has a table reuses it, so preparing it twice makes no second one.
    if (!t) {
        fasttables.push_back(std::make_unique<fastipmatch_head>());
        t = fasttables.back().get();
        t->setting = setting;
    }
    for (auto &h : t->entries) h.clear();
    const char *v;
    for (int i = 0; (v = ovc_getn(setting, i)) != nullptr; i++) {
        bool pattern = strchr(v, '*') || strchr(v, '-');
        std::vector<std::string> &h = t->entries[pattern ? FAST_PATTERNS : fast_head(v)];
        h.insert(h.begin(), v);
    }
}

int lib_fastmatchipconf(int setting, const char *ip)
{
    fastipmatch_head *t = fast_find(setting);
    if (!t || !ip) return 0;
    // Plain entries are compared as text, so only the same spelling of the IP matches.
    for (const std::string &e : t->entries[fast_head(ip)])
        if (e == ip) return 1;
    for (const std::string &e : t->entries[FAST_PATTERNS])
        if (lib_matchip(e.c_str(), ip)) return 1;
    return 0;
}

int lib_matchdom(const char *wild, const char *xdom)
{
    if (!wild || !xdom) return 0;
    std::string dom(xdom);
    if (!dom.empty() && dom.back() == '.') dom.pop_back();
    std::string w = lib_lower(wild);
    // A domain pattern spelled like a keyword is always read as the keyword; only -1 goes on to
    // the wildcard match.
    int k = keyword_match(w, dom.c_str());
    if (k >= 0) return k;
    return match_wild_s(w.c_str(), lib_lower(dom).c_str()) ? 1 : 0;
}

int lib_matchaddr(const char *xwild, const char *xaddr)
{
    if (!xwild || !xaddr || !*xwild || !*xaddr) return 0;
    std::string w = strip_angles(xwild), a = strip_angles(xaddr);
    // The pattern is cut at its last '@', the address at its first. The keyword path needs text
    // after the '@' without a star, as in "bob@local".
    size_t at = w.rfind('@');
    if (at != std::string::npos && at + 1 < w.size()) {
        std::string wdom = lib_lower(w.substr(at + 1));
        if (wdom.find('*') == std::string::npos) {
            std::string user = w.substr(0, at);
            size_t aat = a.find('@');
            // An address without a domain has no class: it matches no keyword.
            int k = keyword_match(wdom, aat == std::string::npos ? "" : a.substr(aat + 1).c_str());
            // The second test is needed because lib_isme classes an empty domain as remote, which
            // would let "bob@remote" match a bare "bob".
            if (k == 0 || (k > 0 && aat == std::string::npos)) return 0;
            // The class has settled the domain, so only the user parts are left to compare.
            if (k > 0) return match_wild_s(user.c_str(), a.substr(0, aat).c_str()) ? 1 : 0;
        }
    }
    return match_wild_s(w.c_str(), a.c_str()) ? 1 : 0;
}

int lib_matchskipconf(int setting, const char *first, const char *string, int type)
{
    if (!first || !string) return 0;
    const char *v;
    for (int i = 0; (v = ovc_getn(setting, i)) != nullptr; i++) {
        // A value reads "name entry,entry"; one without a blank has no entries and is skipped.
        // Later values with a matching name are still tried when this one fails.
        const char *blank = strchr(v, ' ');
        if (!blank) continue;
        std::string name(v, blank - v);
        if (!match_wild_s(name.c_str(), first)) continue;
        std::string entries(blank + 1);
        size_t start = 0;
        for (;;) {
            size_t comma = entries.find(',', start);
            // For the last entry comma is npos, and the oversized count makes substr run to the
            // end of the text.
            if (entry_match(entries.substr(start, comma - start), string, type)) return 1;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return 0;
}

int lib_isip(const char *s)
{
    if (!s) return 0;
    if (*s == '[') s++;
    size_t n = strlen(s);
    if (n && s[n - 1] == ']') n--;
    // Refusing a dot at either end here also keeps the look at s[i + 1] below inside the text.
    if (n == 0 || s[0] == '.' || s[n - 1] == '.') return 0;
    int dots = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '.') {
            if (s[i + 1] == '.') return 0;
            dots++;
        } else if (!isdigit((unsigned char)s[i])) {
            return 0;
        }
    }
    // Only the shape counts: digits and exactly three dots, with no empty field.
    return dots == 3;
}

void get_msgid(char *bf)
{
    static time_t last = 0;
    static int seq = 0;
    time_t now = time(nullptr);
    // Numbers the ids made within one second, starting again at 1 in a new one. The third call at
    // time 1700000000 gives "170000000003@" and the suffix; %02d is a minimum width, so number 100
    // takes three digits.
    seq = now == last ? seq + 1 : 1;
    last = now;
    const char *suffix = ovc_get(M_MSGID);
    snprintf(bf, MSGID_BUF, "%ld%02d@%s", (long)now, seq, *suffix ? suffix : lib_domainname());
}

int lib_anyvalue(int key, const char *text, int (*match)(const char *pattern, const char *text))
{
    const char *v;
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr; i++)
        if (*v && match(v, text)) return 1;
    return 0;
}
