// Virtual user tables of the SMTP server: address, catch-all and plain
// domain entries read from the files of virtual_user_pre and
// virtual_user_post into hashed tables, searched by RCPT (pre) and by the
// user lookup (post), and the rule completion shared with the forwards.
#include "virt.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "trelk/core/lib.h"
#include "xmsg.h"

int precount = 0, postcount = 0;

namespace {

enum { VIRT_MODNUM = 41 }; // log module number of the virtual user tables

// Bucket lists, newest entry last (searched from the back, so the later
// line and the later file win among equal keys).
typedef std::vector<virt_entry> bucket_t;
bucket_t utable_pre[VIRT_BUCKETS], dtable_pre[VIRT_BUCKETS];
bucket_t utable_post[VIRT_BUCKETS], dtable_post[VIRT_BUCKETS];
bool nocase = false;

void clear_tables()
{
    for (int i = 0; i < VIRT_BUCKETS; i++) {
        utable_pre[i].clear();
        dtable_pre[i].clear();
        utable_post[i].clear();
        dtable_post[i].clear();
    }
    precount = postcount = 0;
}

// Key compare under the case rule.
bool same(const std::string &a, const std::string &b)
{
    return nocase ? strcasecmp(a.c_str(), b.c_str()) == 0 : a == b;
}

// Splits a table line into key and rule; false for a line that does not parse.
bool parse_line(std::string line, std::string &key, std::string &rule)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) return false;
    key = line.substr(0, tab);
    size_t r = line.find_first_not_of(" \t", tab);
    if (r == std::string::npos) return false;
    rule = line.substr(r);
    return true;
}

// Stores one entry in the tables of a stage; returns the bytes it holds.
size_t store_entry(const std::string &key, const std::string &rule, int pre)
{
    size_t at = key.find('@');
    bucket_t *tab;
    std::string hkey;
    if (at != std::string::npos && at > 0) {
        tab = pre ? utable_pre : utable_post;
        hkey = key.substr(0, at);
    } else {
        tab = pre ? dtable_pre : dtable_post;
        hkey = at == 0 ? key.substr(1) : key;
    }
    tab[virt_hash(hkey.c_str())].push_back(virt_entry{key, rule});
    (pre ? precount : postcount)++;
    return key.size() + rule.size();
}

// Reads one table file into a stage.
void virt_readaux(const char *file, int pre)
{
    FILE *f = fopen(file, "r");
    if (!f) {
        XMSG(4, VIRT_MODNUM, "** Error reading %s: %s", file, strerror(errno));
        return;
    }
    int entries = 0;
    size_t bytes = 0;
    char *buf = nullptr;
    size_t cap = 0;
    std::string key, rule;
    while (getline(&buf, &cap, f) >= 0) {
        if (!parse_line(buf, key, rule)) continue;
        bytes += store_entry(key, rule, pre);
        entries++;
    }
    free(buf);
    fclose(f);
    XMSG(1, VIRT_MODNUM, "** virtual user table %s: found %d entries, allocated %d bytes storage", file,
         entries, (int)bytes);
}

// Reads every file of both stages.
void virt_read()
{
    const char *v;
    for (int i = 0; (v = ovc_getn(M_VIRTPRE, i)) != nullptr; i++)
        if (*v) virt_readaux(v, 1);
    for (int i = 0; (v = ovc_getn(M_VIRTPOST, i)) != nullptr; i++)
        if (*v) virt_readaux(v, 0);
}

// The rule of the first entry that applies to user@dom, or null.
const std::string *find_rule(const std::string &addr, const std::string &user, const std::string &dom,
                             int pre)
{
    const bucket_t &ub = (pre ? utable_pre : utable_post)[virt_hash(user.c_str())];
    for (auto it = ub.rbegin(); it != ub.rend(); ++it)
        if (same(it->src, addr)) return &it->dest;
    const bucket_t &db = (pre ? dtable_pre : dtable_post)[virt_hash(dom.c_str())];
    for (auto it = db.rbegin(); it != db.rend(); ++it)
        if (it->src[0] == '@' && same(it->src.substr(1), dom)) return &it->dest;
    for (auto it = db.rbegin(); it != db.rend(); ++it)
        if (it->src[0] != '@' && same(it->src, dom)) return &it->dest;
    return nullptr;
}

} // namespace

int virt_hash(const char *s)
{
    unsigned h = 0;
    for (int i = 0; i < 3 && s[i]; i++) {
        unsigned char b = (unsigned char)s[i];
        if (nocase && b >= 'A' && b <= 'Z') b = (unsigned char)(b - 'A' + 'a');
        h = (h * 3 + b) % VIRT_BUCKETS;
    }
    return (int)h;
}

void virt_init()
{
    nocase = ovc_true(M_VIRTNOCASE);
    clear_tables();
    virt_read();
}

void virt_reread() { virt_init(); }

int virt_search(const char *address, std::string &result, int pre)
{
    std::string addr(address ? address : "");
    bool brackets = !addr.empty() && addr[0] == '<';
    if (brackets) {
        addr.erase(0, 1);
        if (!addr.empty() && addr.back() == '>') addr.pop_back();
    }
    if (addr.find('@') == std::string::npos) addr += std::string("@") + lib_domainname();
    size_t at = addr.find('@');
    const std::string *rule = find_rule(addr, addr.substr(0, at), addr.substr(at + 1), pre);
    if (!rule) return 0;
    std::string done;
    virt_apply(addr.c_str(), done, rule->c_str());
    result = brackets ? "<" + done + ">" : done;
    XMSG(1, VIRT_MODNUM, "** virtual table turned %s into %s", address, result.c_str());
    return 1;
}

void virt_apply(const char *address, std::string &result, const char *rule)
{
    std::string addr(address ? address : ""), r(rule ? rule : "");
    size_t at = addr.find('@');
    std::string user = addr.substr(0, at);
    std::string dom = at == std::string::npos ? std::string(lib_domainname()) : addr.substr(at + 1);
    result = r.compare(0, 3, "%1@") == 0 ? user + r.substr(2) : r;
    if (result.find('@') == std::string::npos) result += "@" + dom;
}
