// Host-domain and virtual-domain tables. Host domains are hashed on their
// first two characters (patterns starting with '*' in a list of their own);
// virtual domains likewise, with a second index by the first number of the
// domain's IP. Rebuilt from the configuration at start-up and reload.
#include "domains.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "stats.h"

namespace {

enum { DOM_HEADS = 257, DOM_WILDHEAD = 256, VDOM_HEADS = 256, PF_ISME = 11 };

// One host domain: primary flag, wildcard flag and the lower-cased name.
struct domentry {
    int num1;
    int num2;
    std::string string1;
};

struct vdomlist {
    std::string domain, suffixip, prefix, drop;
    int isip;
};

std::vector<domentry> domtable[DOM_HEADS]; // newest first in each head
std::vector<vdomlist> vdoms;               // every virtual domain, in configuration order
std::vector<size_t> vdomtable[VDOM_HEADS]; // indexes into vdoms
std::vector<size_t> vdomtableip[VDOM_HEADS];

int name_hash(const std::string &s)
{
    if (s.empty()) return 0;
    unsigned c0 = (unsigned char)s[0], c1 = s.size() > 1 ? (unsigned char)s[1] : 0;
    return (int)((c0 * c1) % 256);
}

// Head of a host-domain name: the wildcard head when it starts with '*' in either place.
int dom_head(const std::string &s)
{
    if ((!s.empty() && s[0] == '*') || (s.size() > 1 && s[1] == '*')) return DOM_WILDHEAD;
    return name_hash(s);
}

// Head of an IP in the IP index: its first number, negative taken as 0.
int ip_head(const std::string &ip)
{
    int n = atoi(ip.c_str());
    return n < 0 ? 0 : n % 256;
}

// Splits a vdomain value into its four fields; false with fewer than three blanks.
bool vdom_parse(const char *v, vdomlist &d)
{
    std::string s(v);
    size_t b1 = s.find(' '), b2, b3;
    if (b1 == std::string::npos || (b2 = s.find(' ', b1 + 1)) == std::string::npos ||
        (b3 = s.find(' ', b2 + 1)) == std::string::npos)
        return false;
    d.prefix = s.substr(0, b1);
    d.suffixip = s.substr(b1 + 1, b2 - b1 - 1);
    d.domain = lib_lower(s.substr(b2 + 1, b3 - b2 - 1));
    d.drop = s.substr(b3 + 1);
    d.isip = lib_isip(d.suffixip.c_str());
    return true;
}

bool dom_walk(int head, const std::string &name, int *cls)
{
    for (const domentry &e : domtable[head]) {
        bool hit = e.num2 ? match_wild_s(e.string1.c_str(), name.c_str()) : e.string1 == name;
        if (hit) {
            *cls = e.num1 ? ISME_PRIMARY : ISME_HOST;
            return true;
        }
    }
    return false;
}

const vdomlist *vdom_find(const std::string &name)
{
    for (size_t i : vdomtable[name_hash(name)])
        if (vdoms[i].domain == name) return &vdoms[i];
    return nullptr;
}

void copy_field(char *dst, const std::string &src)
{
    if (dst) ncpy(dst, src.c_str(), VDOM_FIELD - 1);
}

// The host domain's name as classified: trailing dot, brackets, case, line feed.
std::string isme_name(const char *xhost)
{
    std::string s(xhost);
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (lib_isip(s.c_str())) {
        if (!s.empty() && s[0] == '[') s.erase(0, 1);
        if (!s.empty() && s.back() == ']') s.pop_back();
    }
    s = lib_lower(s);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

} // namespace

void lib_adddomtable(const char *dom, int isfirst)
{
    std::string s = lib_lower(dom ? dom : "");
    if (lib_isip(s.c_str())) {
        if (!s.empty() && s[0] == '[') s.erase(0, 1);
        if (!s.empty() && s.back() == ']') s.pop_back();
    }
    domentry e{isfirst ? 1 : 0, s.find('*') != std::string::npos ? 1 : 0, s};
    std::vector<domentry> &head = domtable[dom_head(s)];
    head.insert(head.begin(), e);
}

void lib_prepdomtable(int)
{
    for (auto &h : domtable) h.clear();
    for (auto &h : vdomtable) h.clear();
    for (auto &h : vdomtableip) h.clear();
    vdoms.clear();
    const char *v;
    for (int i = 0; (v = ovc_getn(M_DOMAIN, i)) != nullptr; i++) lib_adddomtable(v, i == 0);
    for (int i = 0; (v = ovc_getn(M_VDOMAIN, i)) != nullptr; i++) {
        vdomlist d;
        if (!vdom_parse(v, d)) continue;
        vdoms.push_back(d);
        vdomtable[name_hash(d.domain)].push_back(vdoms.size() - 1);
        if (d.isip) vdomtableip[ip_head(d.suffixip)].push_back(vdoms.size() - 1);
    }
}

int lib_isme(const char *xhost)
{
    if (!xhost || !*xhost) return ISME_REMOTE;
    smtp::pf_start(PF_ISME);
    std::string name = isme_name(xhost);
    int cls = ISME_REMOTE;
    if (!dom_walk(name_hash(name), name, &cls) && !dom_walk(DOM_WILDHEAD, name, &cls) && vdom_find(name))
        cls = ISME_VDOMAIN;
    smtp::pf_end(PF_ISME);
    return cls;
}

int lib_findvdom(const char *xdom, char *pref, char *drop)
{
    const vdomlist *d = vdom_find(lib_lower(xdom ? xdom : ""));
    if (!d) return 0;
    copy_field(pref, d->prefix);
    copy_field(drop, d->drop);
    return 1;
}

int lib_find_ipvdomain(const char *xip, char *dom)
{
    if (!xip || !strchr(xip, '.')) return 0;
    for (size_t i : vdomtableip[ip_head(xip)]) {
        if (vdoms[i].suffixip != xip) continue;
        copy_field(dom, vdoms[i].domain);
        return 1;
    }
    return 0;
}

const char *lib_domainname()
{
    const char *v = ovc_get(M_DOMAIN);
    return *v ? v : "127.0.0.1";
}
