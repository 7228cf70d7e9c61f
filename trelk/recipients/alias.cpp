// Alias dispatch between the legacy and the new format (use_old_alias),
// the reading of the list server's "lists.dat" that both formats share,
// with the refusal of list names that could leave the drop directory, and
// the alias branch of VRFY. Serves address processing, VRFY, housekeeping.
#include "alias.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ov_conf/ov_conf.h"
#include "spool_hash.h"
#include "maillib.h"
#include "trelk/core/lib.h"
#include "xmsg.h"

void alias_init(int flag)
{
    if (ovc_true(M_USEOLDALIAS)) alias_init_old(flag);
    else alias_init_new(flag);
}

void alias_reload(int64_t last, int check_removed)
{
    if (ovc_true(M_USEOLDALIAS)) alias_reload_old(last, check_removed);
    else alias_reload_new();
}

int get_alias(const char *user, std::string &result, const char *domain)
{
    if (ovc_true(M_USEOLDALIAS)) return get_alias_old(user, result, domain);
    return get_alias_new(user, result, domain);
}

int alias_listname_ok(const alias_list &l, const std::string &file)
{
    for (const std::string *s : {&l.name, &l.domain}) {
        bool ctl = std::any_of(s->begin(), s->end(), [](char c) { return (unsigned char)c < 32 || c == 127; });
        if (!ctl && s->find_first_of("/\\") == std::string::npos && s->find("..") == std::string::npos) continue;
        XMSG(4, ALIAS_MODNUM, "*** Error *** list (%s) domain (%s) in %s refused: not allowed in a path",
             l.name.c_str(), l.domain.c_str(), file.c_str());
        return 0;
    }
    return !l.name.empty();
}

int alias_listdrop(const std::string &dropdir, const alias_list &l, const char *suffix, std::string &path,
                   std::string &enc)
{
    const char *inv = ovc_get(M_INVALID_CHARS);
    path = list_droppath(dropdir, l.name, l.global ? "" : l.domain, suffix, inv, atoi(ovc_get(M_HASH)));
    enc = encode_invalid(l.name.c_str(), inv, 0);
    return !path.empty();
}

namespace {

std::string trim_right(std::string s, bool blanks)
{
    while (!s.empty() && ((unsigned char)s.back() < 32 || (blanks && s.back() == ' '))) s.pop_back();
    return s;
}

// Text after a keyword of length n and the blanks and tabs after it.
std::string after_word(const std::string &line, size_t n)
{
    size_t p = line.find_first_not_of(" \t", n);
    return p == std::string::npos ? "" : line.substr(p);
}

// 1 when line begins with word followed by a blank or tab.
bool keyword(const std::string &line, const char *word)
{
    size_t n = strlen(word);
    return line.compare(0, n, word) == 0 && line.size() > n && (line[n] == ' ' || line[n] == '\t');
}

// A "drop_path" line's directory, "/" appended; empty when none is given.
std::string drop_line(const std::string &line, int newform)
{
    std::string v = after_word(line, 9);
    if (newform) {
        while (!v.empty() && v.back() == '\n') v.pop_back();
    } else {
        v = v.substr(0, v.find_first_of(" \t"));
        v = v.substr(0, std::find_if(v.begin(), v.end(), [](char ch) { return (unsigned char)ch < 32; }) - v.begin());
    }
    if (v.empty()) return v;
    if (v.back() != '/' && (!newform || v.back() != '\\')) v += '/';
    return v;
}

// A "list" line: the name and, after "@", the domain.
alias_list list_line(const std::string &line)
{
    std::string n = trim_right(after_word(line, 4), false);
    alias_list l;
    size_t at = n.find('@');
    l.name = n.substr(0, at);
    if (at != std::string::npos) l.domain = n.substr(at + 1);
    l.at_domain = !l.domain.empty();
    return l;
}

// One line of "lists.dat", leading blanks (and control characters) skipped.
void lists_line(std::string line, int newform, std::string &dropdir, std::vector<alias_list> &lists)
{
    size_t p = 0;
    while (p < line.size() && ((unsigned char)line[p] <= 32)) {
        if (newform && line[p] != ' ' && line[p] != '\t') break;
        p++;
    }
    line.erase(0, p);
    if (newform && !line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty()) return;
    if (keyword(line, "drop_path")) {
        std::string d = drop_line(line, newform);
        if (!d.empty()) dropdir = d;
    } else if (keyword(line, "list")) {
        lists.push_back(list_line(line));
    } else if (keyword(line, "domain") && !lists.empty() && !lists.back().at_domain) {
        lists.back().domain = trim_right(after_word(line, 6), true);
    } else if (keyword(line, "list_global") && !lists.empty()) {
        lists.back().global = after_word(line, 11).find("true") != std::string::npos;
    }
}

// A relative directory made absolute against the working directory, the
// one delivery would write into: list targets are file targets, and a file
// target is always an absolute path.
std::string absolute_dir(const std::string &dir)
{
    if (dir.empty() || dir[0] == '/') return dir;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return dir;
    std::string d = dir.compare(0, 2, "./") == 0 ? dir.substr(2) : dir;
    std::string base = cwd;
    if (base.back() != '/') base += '/';
    return base + d;
}

} // namespace

int alias_readlists(const std::string &file, int newform, std::string &dropdir, std::vector<alias_list> &lists,
                    int64_t *mtime)
{
    FILE *f = fopen(file.c_str(), "r");
    if (!f) return 0;
    if (mtime) *mtime = file_mod(f);
    dropdir = ovc_get(M_DROPDIR);
    char *buf = nullptr;
    size_t cap = 0;
    while (getline(&buf, &cap, f) >= 0) lists_line(buf, newform, dropdir, lists);
    free(buf);
    fclose(f);
    const char *cd = ovc_get(M_CORVEL_DROP);
    if (cd && *cd) dropdir = cd;
    dropdir = absolute_dir(dropdir);
    return 1;
}

int alias_pick(alias_casepick &p, const std::string &name, const char *user, std::string &result)
{
    if (name != user) {
        if (p.mode == 2) return 0;
        if (p.mode == 0) {
            p.spelling = name;
            p.mode = 1;
            return 1;
        }
        return name == p.spelling;
    }
    if (p.spelling != user) result.clear();
    p.spelling = user;
    p.mode = 2;
    return 1;
}

// VRFY: the domain's aliases, then the global ones, then those of any domain.
int vrfy_alias(const char *user, const char *domain, char *target, int size)
{
    std::string r;
    if (!get_alias(user, r, domain) && !get_alias(user, r, nullptr) && !get_alias(user, r, "nocare")) return 0;
    snprintf(target, size, "%s", r.c_str());
    return 1;
}

