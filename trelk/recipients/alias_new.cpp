// New-format alias tables: every alias file becomes an in-memory table of
// 1024 buckets with the list of domain scopes it serves, and the list
// aliases of "lists.dat" go into one table per list domain. Rebuilt from
// scratch on every reload. Serves get_alias when use_old_alias is false.
#include "alias.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "xmsg.h"

namespace {

struct alias_entry {
    std::string name;
    std::string alias;
};

// One table: its file (none for list aliases), scopes and entries.
struct alias_file {
    std::string filename;
    int64_t modtime;
    std::vector<std::string> domains;               // newest scope first
    std::list<alias_entry> store;                   // owns the entries
    std::vector<alias_entry *> aliases[ALIAS_BUCKETS]; // newest entry last
};

std::list<alias_file> first_file;   // alias-file tables, newest first
std::list<alias_file> alias_corvel; // list-alias tables, newest first

// Handles one line of an alias file; gives the entry being built or null.
alias_entry *alias_process_line_new(std::string line, alias_file &t, alias_entry *cur)
{
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty() || line[0] == '#') return cur;
    if (line[0] == ' ' || line[0] == '\t') {
        size_t p = line.find_first_not_of(" \t");
        if (cur && p != std::string::npos) cur->alias += ", " + line.substr(p);
        return cur;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return nullptr;
    size_t p = line.find_first_not_of(" \t", colon + 1);
    t.store.push_back({line.substr(0, colon), p == std::string::npos ? "" : line.substr(p)});
    alias_entry *e = &t.store.back();
    t.aliases[alias_hash_new(e->name.c_str())].push_back(e);
    return e;
}

// Reads one alias file into a table for the scope (a file is read once).
void alias_readfile_new(const std::string &path, const std::string &domain)
{
    for (auto &t : first_file)
        if (t.filename == path) {
            t.domains.insert(t.domains.begin(), domain);
            return;
        }
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        XMSG(4, ALIAS_MODNUM, "***ERROR*** Could not open alias file %s to read. %s", path.c_str(), strerror(errno));
        return;
    }
    first_file.emplace_front();
    alias_file &t = first_file.front();
    t.filename = path;
    t.domains.push_back(domain);
    t.modtime = file_mod(f);
    char *buf = nullptr;
    size_t cap = 0;
    alias_entry *cur = nullptr;
    while (getline(&buf, &cap, f) >= 0) cur = alias_process_line_new(buf, t, cur);
    free(buf);
    fclose(f);
}

// Adds one list-alias line to the table of its domain.
alias_entry *alias_add_listalias_new(const std::string &line, const std::string &domain, int64_t modtime)
{
    alias_file *t = nullptr;
    for (auto &x : alias_corvel)
        if (!x.domains.empty() && x.domains.front() == domain) t = &x;
    if (!t) {
        alias_corvel.emplace_front();
        t = &alias_corvel.front();
        t->domains.push_back(domain);
        t->modtime = modtime;
    }
    return alias_process_line_new(line, *t, nullptr);
}

// Builds the list-alias tables from "lists.dat".
void alias_corvel_new()
{
    const char *cp = ovc_get(M_CORVEL_PATH);
    if (!cp || !*cp) return;
    std::string file = std::string(cp) + "lists.dat", dropdir;
    std::vector<alias_list> lists;
    int64_t mt = 0;
    if (!alias_readlists(file, 1, dropdir, lists, &mt)) {
        XMSG(4, ALIAS_MODNUM, "** Couldn't open %s to read: %s", file.c_str(), strerror(errno));
        return;
    }
    std::string p, r, b, e;
    for (const auto &l : lists) {
        if (!alias_listname_ok(l, file) || !alias_listdrop(dropdir, l, "", p, e) ||
            !alias_listdrop(dropdir, l, "-request", r, e) || !alias_listdrop(dropdir, l, "-bounce", b, e))
            continue;
        std::string d = l.domain.empty() ? "hostdomains" : lib_lower(l.domain);
        alias_add_listalias_new(e + ":" + p, d, mt);
        alias_add_listalias_new(e + "-request:" + r, d, mt);
        alias_add_listalias_new(e + "-bounce:" + b, d, mt);
    }
    const char *robot = ovc_get(M_CORVEL_ROBOT);
    alias_list cmd{"listserv", "", false, false};
    if (robot && *robot && alias_listdrop(dropdir, cmd, "", p, e))
        alias_add_listalias_new(std::string(robot) + ":" + p, "hostdomains", mt);
}

// 1 when one of a table's scopes fits the lookup domain.
bool table_fits(const alias_file &t, const char *domain)
{
    for (const auto &s : t.domains) {
        if (!domain) {
            if (s == "hostdomains") return true;
        } else if (strcmp(domain, "nocare") == 0) {
            return true;
        } else if (s != "hostdomains" && lib_matchdom(s.c_str(), domain)) {
            return true;
        }
    }
    return false;
}

// Collects the targets of name from the applicable tables of a list.
void collect(const std::list<alias_file> &tables, const char *name, const char *domain, std::string &result)
{
    alias_casepick p{"", 0};
    int b = alias_hash_new(name);
    for (const auto &t : tables) {
        if (!table_fits(t, domain)) continue;
        for (auto it = t.aliases[b].rbegin(); it != t.aliases[b].rend(); ++it) {
            const alias_entry *e = *it;
            if (strcasecmp(e->name.c_str(), name) != 0 || !alias_pick(p, e->name, name, result)) continue;
            if (!result.empty()) result += ", ";
            result += e->alias;
        }
    }
}

} // namespace

int alias_hash_new(const char *name)
{
    unsigned h = 0;
    for (int i = 0; i < 3 && name[i]; i++) h = 31 * h + (unsigned)(int)(signed char)tolower((unsigned char)name[i]);
    return (int)(h & (ALIAS_BUCKETS - 1));
}

void alias_init_new(int flag)
{
    (void)flag; // existing tables are always released first
    first_file.clear();
    alias_corvel.clear();
    const char *v;
    for (int i = 0; (v = ovc_getn(M_FILE_ALIAS, i)) != nullptr; i++)
        if (*v) alias_readfile_new(v, "hostdomains");
    for (int i = 0; (v = ovc_getn(M_ALIASDOM, i)) != nullptr; i++) {
        const char *b = strchr(v, ' ');
        if (!b || b == v || !b[1]) continue;
        alias_readfile_new(b + 1, lib_lower(std::string(v, b - v)));
    }
    alias_corvel_new();
}

void alias_reload_new() { alias_init_new(1); }

int get_alias_new(const char *name, std::string &result, const char *xdomain)
{
    std::string dom = lib_lower(xdomain ? xdomain : "");
    const char *domain = xdomain ? dom.c_str() : nullptr;
    result.clear();
    collect(first_file, name, domain, result);
    if (!result.empty()) return 1;
    collect(alias_corvel, name, domain, result);
    return result.empty() ? 0 : 1;
}
