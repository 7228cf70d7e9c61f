// Legacy alias tables: every alias file, the domain alias files and the
// list aliases are merged into the copy file "aliases.ovl" in the work
// directory; memory holds only an index of 1024 buckets of line offsets.
// Also the change test that rebuilds the copy when a source file changed.
// Serves get_alias for address processing, VRFY and the manager.
#include "alias.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <unistd.h>

#include "ov_conf/ov_conf.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "monitor.h"
#include "xmsg.h"

int founddl = 0;

namespace {

// One index record: scope (empty for global) and offset of the line.
struct hash_entry {
    std::string dom;
    long offset;
};
// One source file: configured value and the time it was read (-1: unreadable).
struct file_record {
    std::string name;
    int64_t lasttime;
};

std::vector<hash_entry> hash_table[ALIAS_BUCKETS]; // newest record last
std::vector<file_record> first_file;

void add_chain(int bucket, long offset, const std::string &dom) { hash_table[bucket].push_back({dom, offset}); }
void free_chain(int bucket) { hash_table[bucket].clear(); }

const file_record *alias_findrecord(const std::string &name)
{
    for (const auto &r : first_file)
        if (r.name == name) return &r;
    return nullptr;
}

void alias_addrecord(const std::string &name, int64_t t) { first_file.push_back({name, t}); }

// Cleans an alias line: blanks outside quotes and trailing control characters go.
std::string clean(const std::string &line)
{
    std::vector<char> b(line.begin(), line.end());
    b.push_back(0);
    smtp::strip_spaces(b.data());
    std::string s(b.data());
    while (!s.empty() && (unsigned char)s.back() >= 1 && (unsigned char)s.back() < 32) s.pop_back();
    return s;
}

// State of reading one alias file into the copy.
struct reader {
    FILE *copy;
    std::string scope;
    bool open;
};

// Handles one line of an alias file (legacy syntax).
void read_line(reader &r, const std::string &line)
{
    if (line[0] == '#') {
        if (r.open) fputs("\r\n", r.copy);
        r.open = false;
        return;
    }
    bool cont = line[0] == ' ' || line[0] == '\t';
    std::string s = clean(line);
    if (s.empty() || (cont && !r.open)) return;
    if (cont) {
        fputs(s.c_str(), r.copy);
        return;
    }
    size_t colon = s.find(':');
    if (colon == std::string::npos) return;
    if (r.open) fputs("\r\n", r.copy);
    long off = ftell(r.copy);
    fputs(s.c_str(), r.copy);
    add_chain(hash_number(s.substr(0, colon).c_str()), off, r.scope);
    r.open = true;
}

// Reads one alias file into the copy with a scope; 1 when read.
int alias_readfile(const std::string &path, FILE *copy, const std::string &scope)
{
    XMSG(4, ALIAS_MODNUM, "** Loading alias file (%s) domain (%s)", path.c_str(),
         scope.empty() ? "none" : scope.c_str());
    if (path.empty()) return 0;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        XMSG(4, ALIAS_MODNUM, "*** ERROR *** Cannot open alias file %s:%s", path.c_str(), strerror(errno));
        return 0;
    }
    reader r{copy, scope, false};
    char *buf = nullptr;
    size_t cap = 0;
    while (getline(&buf, &cap, f) >= 0)
        if (buf[0]) read_line(r, buf);
    free(buf);
    fclose(f);
    return 1;
}

// Writes and indexes one entry line "name:target" after a line break.
void write_entry(FILE *copy, const std::string &name, const std::string &target, const std::string &scope)
{
    fputs("\r\n", copy);
    long off = ftell(copy);
    fprintf(copy, "%s:%s", name.c_str(), target.c_str());
    add_chain(hash_number(name.c_str()), off, scope);
}

// Adds the list aliases of "lists.dat" and the list robot.
void alias_corvel(FILE *copy)
{
    const char *cp = ovc_get(M_CORVEL_PATH);
    if (!cp || !*cp) return;
    std::string file = std::string(cp) + "lists.dat", dropdir;
    std::vector<alias_list> lists;
    if (!alias_readlists(file, 0, dropdir, lists)) {
        XMSG(4, ALIAS_MODNUM, "** Couldn't open %s: %s", file.c_str(), strerror(errno));
        founddl = 0;
        return;
    }
    founddl = 1;
    XMSG(1, ALIAS_MODNUM, "** Opened %s", file.c_str());
    std::string p, r, b, e;
    for (const auto &l : lists) {
        if (!alias_listname_ok(l, file) || !alias_listdrop(dropdir, l, "", p, e) ||
            !alias_listdrop(dropdir, l, "-request", r, e) || !alias_listdrop(dropdir, l, "-bounce", b, e))
            continue;
        write_entry(copy, l.name, p, l.domain);
        write_entry(copy, l.name + "-request", r, l.domain);
        write_entry(copy, l.name + "-bounce", b, l.domain);
    }
    const char *robot = ovc_get(M_CORVEL_ROBOT);
    alias_list cmd{"listserv", "", false, false};
    if (robot && *robot && alias_listdrop(dropdir, cmd, "", p, e)) write_entry(copy, robot, p, "");
    fputs("\r\n", copy);
}

// The blank-separated words of a value.
std::vector<std::string> words(const std::string &v)
{
    std::vector<std::string> out;
    size_t p = 0;
    while ((p = v.find_first_not_of(' ', p)) != std::string::npos) {
        size_t e = v.find(' ', p);
        out.push_back(v.substr(p, e == std::string::npos ? e : e - p));
        p = e;
    }
    return out;
}

// Reads the configured alias files into the copy.
void read_sources(FILE *copy)
{
    const char *v;
    int64_t now = (int64_t)time(nullptr);
    for (int i = 0; (v = ovc_getn(M_FILE_ALIAS, i)) != nullptr; i++) {
        if (!*v || alias_findrecord(v)) continue;
        if (i > 0) fputs("\r\n", copy);
        alias_addrecord(v, alias_readfile(v, copy, "") ? now : -1);
    }
    for (int i = 0; (v = ovc_getn(M_ALIASDOM, i)) != nullptr; i++) {
        std::string val(v);
        size_t b = val.find(' ');
        if (b == std::string::npos || alias_findrecord(val)) continue;
        std::vector<std::string> w = words(val);
        fputs("\r\n", copy);
        alias_addrecord(val, alias_readfile(w.size() > 1 ? w[1] : "", copy, w[0]) ? now : -1);
    }
}

void free_index()
{
    for (int i = 0; i < ALIAS_BUCKETS; i++) free_chain(i);
}

} // namespace

std::string alias_copyname() { return std::string(ovc_get(M_WORK)) + "aliases.ovl"; }

int hash_number(const char *name)
{
    int h = 0;
    for (int i = 0; name[i] && i < 4095; i++) {
        signed char c = (signed char)tolower((unsigned char)name[i]);
        h = 3 * h + abs((int)c);
        while (h > 1023) h -= 1024;
    }
    return h;
}

void alias_init_old(int flag)
{
    (void)flag; // the records are released on every build
    first_file.clear();
    free_index();
    std::string name = alias_copyname(), tmp = name + ".tmp";
    FILE *copy = fopen_nofollow(tmp.c_str(), "wb", PERM_WORK);
    if (!copy) {
        XMSG(4, ALIAS_MODNUM, "*** Error *** cannot open copy of alias file (%s):%s", tmp.c_str(), strerror(errno));
        return;
    }
    const char *admin = ovc_getn(M_SYSADMIN, 0);
    fprintf(copy, "Postmaster:%s\r\n", admin ? admin : "");
    add_chain(hash_number("Postmaster"), 0, "");
    read_sources(copy);
    alias_corvel(copy);
    bool bad = ferror(copy) != 0;
    if (fclose(copy) != 0 || bad || rename(tmp.c_str(), name.c_str()) != 0) {
        XMSG(4, ALIAS_MODNUM, "*** Error *** cannot open copy of alias file (%s):%s", name.c_str(), strerror(errno));
        unlink(tmp.c_str());
        free_index();
    }
}

int alias_findconfig(const char *name)
{
    const char *v;
    std::string n(name), inner = " " + n + " ";
    for (int i = 0; (v = ovc_getn(M_FILE_ALIAS, i)) != nullptr; i++)
        if (n == v) return 1;
    for (int i = 0; (v = ovc_getn(M_ALIASDOM, i)) != nullptr; i++)
        if (n == v || strstr(v, inner.c_str())) return 2;
    return 0;
}

namespace {

// Modification time of a file; -1 when it cannot be opened.
int64_t open_mtime(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    int64_t t = file_mod(f);
    fclose(f);
    return t;
}

// 1 when the source file of a configured value changed since it was read.
bool source_changed(const std::string &value, const std::string &path)
{
    const file_record *r = alias_findrecord(value);
    if (!r) return true;
    int64_t t = open_mtime(path);
    return t >= 0 ? t >= r->lasttime : r->lasttime != -1;
}

// 1 when a configured alias file or domain alias file changed.
bool sources_changed(int check_removed)
{
    if (check_removed)
        for (const auto &r : first_file)
            if (!alias_findconfig(r.name.c_str())) return true;
    const char *v;
    for (int i = 0; (v = ovc_getn(M_FILE_ALIAS, i)) != nullptr; i++)
        if (*v && source_changed(v, v)) return true;
    for (int i = 0; (v = ovc_getn(M_ALIASDOM, i)) != nullptr; i++) {
        std::vector<std::string> w = words(v);
        if (strchr(v, ' ') && source_changed(v, w.size() > 1 ? w[1] : "")) return true;
    }
    return false;
}

} // namespace

void alias_reload_old(int64_t last, int check_removed)
{
    bool changed = sources_changed(check_removed);
    int found = 0;
    const char *cp = ovc_get(M_CORVEL_PATH);
    if (cp && *cp) {
        int64_t t = open_mtime(std::string(cp) + "lists.dat");
        if (t >= 0) {
            found = 1;
            if (t >= last) changed = true;
        }
    }
    if (!changed && found == founddl) return;
    free_index();
    founddl = found;
    alias_init(1);
}

namespace {

// Reads the copy line at an offset; false when it has no ":".
bool read_entry(FILE *f, long off, std::string &name, std::string &targets)
{
    if (fseek(f, off, SEEK_SET) != 0) return false;
    std::string line;
    int ch;
    while ((ch = fgetc(f)) != EOF && ch != '\n') line += (char)ch;
    while (!line.empty() && (unsigned char)line.back() < 32) line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    name = line.substr(0, colon);
    size_t t = line.find_first_not_of(" \t", colon + 1);
    targets = t == std::string::npos ? "" : line.substr(t);
    return true;
}

// 1 when an index record's scope fits the lookup domain.
bool scope_fits(const std::string &scope, const char *domain)
{
    if (!domain) return scope.empty();
    if (strcmp(domain, "nocare") == 0) return true;
    return !scope.empty() && lib_matchdom(scope.c_str(), domain);
}

// Appends the domain suffix of a three-word alias_file_domain value.
void add_suffix(std::string &result)
{
    size_t at = result.find('@');
    if (at == std::string::npos) return;
    std::string dom = result.substr(at + 1);
    if (dom.find('.') != std::string::npos) return;
    const char *v;
    for (int i = 0; (v = ovc_getn(M_ALIASDOM, i)) != nullptr; i++) {
        std::vector<std::string> w = words(v);
        if (w.size() < 3 || w[2].empty() || !lib_matchdom(w[0].c_str(), dom.c_str())) continue;
        result += (w[2][0] == '.' ? "" : ".") + w[2];
        return;
    }
}

} // namespace

int get_alias_old(const char *xuser, std::string &result, const char *xdomain)
{
    std::string user(xuser ? xuser : ""), dom;
    if (strcasecmp(user.c_str(), "Postmaster") == 0) user = "Postmaster";
    result.clear();
    if (xdomain) {
        dom = xdomain;
        for (char &ch : dom) ch = (char)tolower((unsigned char)ch);
    }
    const char *domain = xdomain ? dom.c_str() : nullptr;
    const auto &bucket = hash_table[hash_number(user.c_str())];
    if (bucket.empty()) return 0;
    std::string copyname = alias_copyname();
    FILE *f = fopen(copyname.c_str(), "rb");
    if (!f) {
        XMSG(4, ALIAS_MODNUM, "** Couldn't open aliasfile %s", copyname.c_str());
        return 0;
    }
    alias_casepick p{"", 0};
    std::string name, targets;
    for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) {
        if (!read_entry(f, it->offset, name, targets)) continue;
        if (strcasecmp(name.c_str(), user.c_str()) != 0 || !scope_fits(it->dom, domain)) continue;
        if (!alias_pick(p, name, user.c_str(), result)) continue;
        if (!result.empty()) result += ",";
        result += targets;
    }
    fclose(f);
    add_suffix(result);
    return result.empty() ? 0 : 1;
}
