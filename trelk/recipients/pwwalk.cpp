// Passwd-file walk of the SMTP server: compares user names against the
// system passwd file (falling back on the user database when the walk is
// not conclusive) or against a virtual domain's own passwd file, whose
// records take the uid and gid of the file's owner (each such file parsed
// once per change into an index); and the virtual-domain
// user prefix. Serves the user lookup, AUTH, VRFY and program deliveries.
#include "pwwalk.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "xmsg.h"

const char *pw_sysfile = "/etc/passwd";
struct passwd *(*pw_getpwnam)(const char *) = getpwnam;

namespace {

enum { PW_MODNUM = 42 }; // log module number of the passwd walk

// The static record of per-domain files and the strings it points at.
struct passwd vrec;
std::string vname, vpass, vhome, vempty;

void point_record()
{
    vrec.pw_name = vname.data();
    vrec.pw_passwd = vpass.data();
    vrec.pw_dir = vhome.data();
    vrec.pw_gecos = vempty.data();
    vrec.pw_shell = vempty.data();
}

// The per-domain passwd file of a domain; empty for the system file.
std::string domain_file(const std::string &dom)
{
    std::string file;
    const char *v;
    for (int i = 0; (v = ovc_getn(M_VDOMPASS, i)) != nullptr; i++) {
        const char *b = strchr(v, ' ');
        if (!b) continue;
        if (strncasecmp(v, dom.c_str(), b - v) == 0 && dom.size() == (size_t)(b - v)) file = b + 1 + strspn(b + 1, " ");
    }
    return file;
}

// Splits a passwd line into its ":"-separated fields.
std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> out;
    size_t s = 0;
    for (;;) {
        size_t c = line.find(':', s);
        out.push_back(line.substr(s, c == std::string::npos ? c : c - s));
        if (c == std::string::npos) return out;
        s = c + 1;
    }
}

// A per-domain passwd file parsed once per change: its records with all
// seven fields in file order, and the first record of every name as written
// and in lower case. The file is stat'ed on each lookup and parsed again
// when its identity, size, modification or change time differ.
struct vrecord {
    std::string name, pass, home;
    int line; // lines before it in the file
};
struct vindex {
    bool ok = false; // the file was read
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {}, ctime {};
    uid_t uid = 0;
    gid_t gid = 0;
    int lines = 0;
    std::vector<vrecord> recs;
    std::unordered_map<std::string, size_t> exact, folded;
};
std::map<std::string, vindex> vindexes;

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file changed within the last two seconds may change again without a
// visible difference in its times (they advance in coarse steps), so such a
// file is read again on every lookup until it has settled.
bool index_current(const vindex &x, const struct stat &st)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - st.st_mtim.tv_sec < 2 || now.tv_sec - st.st_ctim.tv_sec < 2) return false;
    return x.ok && x.dev == st.st_dev && x.ino == st.st_ino && x.size == st.st_size &&
           same_time(x.mtime, st.st_mtim) && same_time(x.ctime, st.st_ctim);
}

// Fields of one line: the name and, with all seven fields, password and home.
bool parse_vline(char *line, vrecord &r)
{
    line[strcspn(line, "\r\n")] = 0;
    char *f[7];
    int n = 0;
    for (char *p = line; n < 7; n++) {
        f[n] = p;
        char *colon = strchr(p, ':');
        if (!colon) {
            n++;
            break;
        }
        *colon = 0;
        p = colon + 1;
    }
    if (n < 7) return false;
    r.name = f[0];
    r.pass = f[1];
    r.home = strcmp(f[5], "-1") == 0 ? "" : f[5];
    return true;
}

// Reads an open per-domain file into x.
void index_file(vindex &x, FILE *f)
{
    x.recs.clear();
    x.exact.clear();
    x.folded.clear();
    x.lines = 0;
    char *buf = nullptr;
    size_t cap = 0;
    for (; getline(&buf, &cap, f) >= 0; x.lines++) {
        vrecord r;
        if (!parse_vline(buf, r)) continue;
        r.line = x.lines;
        size_t k = x.recs.size();
        x.exact.emplace(r.name, k);
        x.folded.emplace(lib_lower(r.name), k);
        x.recs.push_back(std::move(r));
    }
    free(buf);
}

// The index of a per-domain file, brought up to date; null when unreadable.
const vindex *vfile_index(const std::string &file)
{
    vindex &x = vindexes[file];
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        x.ok = false;
        return nullptr;
    }
    if (index_current(x, st)) return &x;
    FILE *f = fopen(file.c_str(), "re");
    if (!f) {
        x.ok = false;
        return nullptr;
    }
    if (fstat(fileno(f), &st) != 0) st = {};
    index_file(x, f);
    fclose(f);
    x.ok = true;
    x.dev = st.st_dev;
    x.ino = st.st_ino;
    x.size = st.st_size;
    x.mtime = st.st_mtim;
    x.ctime = st.st_ctim;
    x.uid = st.st_uid;
    x.gid = st.st_gid;
    return &x;
}

// Walk state of one lookup.
struct walk {
    bool vfile, exact;
    int hits, misses;
    struct passwd *rec;
};

bool names_equal(const walk &w, const std::string &a, const std::string &b)
{
    return w.exact ? a == b : strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Handles one line of the walk; false when the walk ends.
bool walk_line(walk &w, std::string line, const std::string &name)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::vector<std::string> f = fields(line);
    if (!names_equal(w, f[0], name) || (w.vfile && f.size() < 7)) {
        w.misses++;
        return true;
    }
    if (++w.hits > 1) return false;
    if (!w.vfile) {
        w.rec = pw_getpwnam(f[0].c_str());
        return true;
    }
    vname = f[0];
    vpass = f[1];
    vhome = f[5] == "-1" ? "" : f[5];
    point_record();
    w.rec = &vrec;
    return true;
}

// Walks an open passwd file for name.
void walk_file(walk &w, FILE *f, const std::string &name)
{
    char *buf = nullptr;
    size_t cap = 0;
    while (getline(&buf, &cap, f) >= 0)
        if (!walk_line(w, buf, name)) break;
    free(buf);
}

// Adjusts the name for the domain's prefix; gives the prefix length reported.
int apply_prefix(std::string &name, const std::string &pref, bool vfile, bool exact)
{
    if (pref.empty()) return 0;
    bool has = name.size() >= pref.size() &&
               (exact ? name.compare(0, pref.size(), pref) == 0
                      : strncasecmp(name.c_str(), pref.c_str(), pref.size()) == 0);
    if (vfile) {
        if (has) name.erase(0, pref.size());
        return 0;
    }
    if (!has) name = pref + name;
    return (int)pref.size();
}

// Looks name up in the index of a per-domain file; the first record wins.
struct passwd *vfile_lookup(walk &w, const std::string &file, const std::string &name, const std::string &dom,
                            int plen, std::string &user)
{
    const vindex *x = vfile_index(file);
    if (!x) return nullptr;
    vrec.pw_uid = x->uid;
    vrec.pw_gid = x->gid;
    const auto &map = w.exact ? x->exact : x->folded;
    auto it = map.find(w.exact ? name : lib_lower(name));
    if (it != map.end()) {
        const vrecord &r = x->recs[it->second];
        w.hits = 1;
        w.misses = r.line;
        vname = r.name;
        vpass = r.pass;
        vhome = r.home;
        point_record();
        w.rec = &vrec;
    } else {
        w.misses = x->lines;
    }
    XMSG(1, PW_MODNUM, "** %spassword walk for %s@%s found %d hits and %d misses (prefix is %d chars)", "vdomain ",
         name.c_str(), dom.c_str(), w.hits, w.misses, plen);
    if (w.rec) user = w.rec->pw_name;
    return w.rec;
}

} // namespace

std::string pw_userprefix(const char *domain)
{
    char pref[VDOM_FIELD] = "";
    if (!domain || !lib_findvdom(domain, pref, nullptr)) return "";
    const char *sep = ovc_getn(M_VDOMSEP, 0);
    return std::string(pref) + (sep && *sep ? sep : "_");
}

void user_addprefix(std::string &user, const char *domain)
{
    if (domain && lib_isme(domain) == ISME_VDOMAIN) user = pw_userprefix(domain) + user;
}

struct passwd *mygetpwnam_s(std::string &user, const char *domain, int *prefixlen)
{
    if (prefixlen) *prefixlen = 0;
    vname = user;
    vpass.clear();
    point_record();
    std::string dom = lib_lower(domain ? domain : lib_domainname());
    walk w{false, ovc_true(M_UNIXCASE) != 0, 0, 0, nullptr};
    std::string file = domain_file(dom);
    w.vfile = !file.empty();
    if (!w.vfile) file = pw_sysfile;
    std::string name = user;
    int plen = apply_prefix(name, pw_userprefix(dom.c_str()), w.vfile, w.exact);
    if (prefixlen) *prefixlen = plen;
    if (w.vfile) return vfile_lookup(w, file, name, dom, plen, user);
    FILE *f = fopen(file.c_str(), "r");
    if (!f) {
        if (w.vfile) return nullptr;
        XMSG(1, PW_MODNUM, "** couldn't open %s, using plain old getpwnam", file.c_str());
        return pw_getpwnam(name.c_str());
    }
    struct stat st;
    if (w.vfile && fstat(fileno(f), &st) == 0) {
        vrec.pw_uid = st.st_uid;
        vrec.pw_gid = st.st_gid;
    }
    walk_file(w, f, name);
    fclose(f);
    XMSG(1, PW_MODNUM, "** %spassword walk for %s@%s found %d hits and %d misses (prefix is %d chars)",
         w.vfile ? "vdomain " : "", name.c_str(), dom.c_str(), w.hits, w.misses, plen);
    if (!w.vfile && w.hits != 1) {
        w.rec = pw_getpwnam(name.c_str());
        XMSG(1, PW_MODNUM, "** Checked user (%s) using getpwnam as our password walk failed %p\n", name.c_str(),
             (void *)w.rec);
        if (!w.rec) w.rec = pw_getpwnam(lib_lower(name).c_str());
    }
    if (w.rec) user = w.rec->pw_name;
    return w.rec;
}

struct passwd *mygetpwnam(char *user, const char *domain, int *prefixlen)
{
    if (!user) {
        vname.clear();
        vpass.clear();
        vhome.clear();
        point_record();
        if (prefixlen) *prefixlen = 0;
        return nullptr;
    }
    std::string u(user);
    struct passwd *pw = mygetpwnam_s(u, domain, prefixlen);
    if (!pw) return nullptr;
    if (u.size() >= PW_USERBUF) return nullptr; // a cut name would name another user
    memcpy(user, u.c_str(), u.size() + 1);
    return pw;
}

// VRFY: 1 with the passwd name of user at domain.
int vrfy_passwd(const char *user, const char *domain, char *name, int size)
{
    std::string u(user ? user : "");
    if (!mygetpwnam_s(u, domain, nullptr) || (int)u.size() >= size) return 0;
    snprintf(name, size, "%s", u.c_str());
    return 1;
}

