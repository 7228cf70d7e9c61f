// POP virtual domains (see vdomain.h). The tables are rebuilt at every
// configuration load through init_vdm, vpath_add and add_vdomain, which the
// configuration loader calls through the program's pop_env.
#include "vdomain.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "wild.h"

namespace {

// The fields are the first four words of a configuration line, in that order. prefix goes before
// the separator in login names, key is what get_vdn and check_vdsufix compare with, and drop is
// the drop directory.
struct vdom {
    std::string prefix, key, domain, drop;
};
struct vpath {
    std::string domain, path;
};

std::vector<vdom> gvdms;
std::vector<vpath> vpaths;
// Limit that gvdms and vpaths each have on their own. It is 0 until init_vdm runs, so nothing can
// be added before that.
size_t max_vds = 0;
// 0 means not read yet; vdm_sep fills it on first use.
int sep_char = 0;

// Index of the entry whose prefix equals the text before the first
// separator (cut mode), or -1; *after receives the text after it.
int cut_find(const char *login, const char **after)
{
    // *after is set as soon as a separator is found, even when no prefix matches, and stays
    // untouched without one. get_vdn_dom tells the two -1 results apart by this.
    const char *s = strchr(login, vdm_sep());
    if (!s) return -1;
    *after = s + 1;
    std::string pre(login, s - login);
    for (size_t i = 0; i < gvdms.size(); i++)
        if (gvdms[i].prefix == pre) return (int)i;
    return -1;
}

// Splits a line into words at blanks, tabs, CR and LF.
std::vector<std::string> words(const char *line)
{
    std::vector<std::string> w;
    std::string cur;
    for (const char *p = line;; p++) {
        // The end of the string also closes a word, so the last one is stored before the loop
        // ends. Runs of blanks give no empty words.
        if (*p == 0 || strchr(" \t\r\n", *p)) {
            if (!cur.empty()) w.push_back(cur);
            cur.clear();
            if (*p == 0) break;
        } else {
            cur += *p;
        }
    }
    return w;
}

} // namespace

int vdm_sep()
{
    if (!sep_char) {
        const char *s = ovc_get(M_VDOMSEP);
        sep_char = (s && *s) ? (unsigned char)*s : '_';
    }
    return sep_char;
}

int vdm_count() { return (int)gvdms.size(); }

// The pointers lead into the table and hold only until it is next changed by init_vdm or
// add_vdomain.
int vdm_entry(int i, const char **prefix, const char **drop)
{
    if (i < 0 || i >= (int)gvdms.size()) return 0;
    *prefix = gvdms[(size_t)i].prefix.c_str();
    *drop = gvdms[(size_t)i].drop.c_str();
    return 1;
}

int init_vdm()
{
    gvdms.clear();
    vpaths.clear();
    int n = atoi(ovc_get(M_MAX_VDOMAINS));
    // A negative or non-numeric setting becomes 0, which leaves both tables empty.
    max_vds = n > 0 ? (size_t)n : 0;
    log_debug("initialising %d virtual domains", (int)max_vds);
    return 1;
}

int vpath_add(char *line)
{
    // An empty line or a full table counts as success here, while add_vdomain logs both and
    // returns 0.
    if (!line || !*line || vpaths.size() >= max_vds) return 1;
    std::vector<std::string> w = words(line);
    if (w.size() < 2) {
        log_info("Invalid vdomain_passwd line (%s)", line);
        return 0;
    }
    vpaths.push_back({w[0], w[1]});
    return 1;
}

int add_vdomain(char *line)
{
    if (gvdms.size() >= max_vds) {
        log_error("Too many virtual domains ignoring line: %s", line ? line : "");
        return 0;
    }
    if (!line || !*line) {
        log_error("Faulty vdomain line ignored. blank or null");
        return 0;
    }
    std::vector<std::string> w = words(line);
    if (w.size() < 3) {
        log_error("Faulty vdomain line ignored = %s", line);
        return 0;
    }
    // With the separator, a 64-character prefix leaves 14 of the 79 characters of a user name for
    // the user's own part.
    if (w[0].size() > 64) {
        log_error("VDM prefix too long %s truncated to 64 chars", w[0].c_str());
        w[0].resize(64);
    }
    // Without a fourth word the domain takes the general drop directory as it is set at load time.
    std::string drop = (w.size() > 3 && !w[3].empty()) ? w[3] : ovc_get(M_DROPDIR);
    gvdms.push_back({w[0], w[1], w[2], drop});
    return 1;
}

const char *vpath_get(const char *domain)
{
    for (const vpath &v : vpaths)
        if (strcmpnc(v.domain.c_str(), domain) == 0) return v.path.c_str();
    return "";
}

// Tries the whole prefixes in table order, so a prefix may itself contain the separator: with '_'
// and prefix "a_b", "a_b_joe" gives "joe", where cut_find would look for "a". The first match
// wins, so "a" listed earlier would give "b_joe". The outputs may be null and are set only on a
// match.
int vdm_scan(const char *login, char *domain, const char **real, int *index)
{
    if (!ovc_true(C_VDOMAIN_SCAN)) return 0;
    int sep = vdm_sep();
    for (size_t i = 0; i < gvdms.size(); i++) {
        const std::string &p = gvdms[i].prefix;
        if (strncmp(login, p.c_str(), p.size()) == 0 && login[p.size()] == sep) {
            if (domain) strcpy(domain, gvdms[i].domain.c_str());
            if (real) *real = login + p.size() + 1;
            if (index) *index = (int)i;
            log_debug("SEP OK Found vdomain (%s) (%s)\n", p.c_str(), gvdms[i].domain.c_str());
            log_debug("REAL USER (%s)\n", login + p.size() + 1);
            return 1;
        }
    }
    return 0;
}

// The result is in a static buffer that the next call overwrites. A login with an unknown prefix
// comes back whole, and login_name relies on this to see whether a name carries a domain's prefix.
const char *vdm(const char *login)
{
    static char bf[256];
    const char *real = login;
    int idx;
    if (!gvdms.empty() && !vdm_scan(login, nullptr, &real, &idx)) {
        // The prefix is stripped only when it names a configured domain.
        const char *after = nullptr;
        real = cut_find(login, &after) >= 0 ? after : login;
    }
    ncpy(bf, real, sizeof bf - 1);
    return bf;
}

// Returns either the caller's own pointer or the static buffer of vdm, so the result must not
// outlive either.
const char *vdm1(const char *login)
{
    const char *dp = ovc_get(M_DROPPRE);
    if (!dp || !*dp || strcmpnc(dp, "true") == 0) return login;
    return vdm(login);
}

// Returns "" when no domain is found. real is written only if the login has a separator and
// domains are configured; with an unknown prefix it receives the whole login.
const char *get_vdn_dom(const char *login, char *real)
{
    static char dom[512];
    dom[0] = 0;
    if (gvdms.empty()) return dom;
    const char *r = nullptr;
    int idx;
    if (vdm_scan(login, dom, &r, &idx)) {
        ncpy(real, r, 79);
        return dom;
    }
    const char *after = nullptr;
    int i = cut_find(login, &after);
    if (!after) return dom;
    ncpy(real, i >= 0 ? after : login, 79);
    if (i >= 0) ncpy(dom, gvdms[i].domain.c_str(), sizeof dom - 1);
    return dom;
}

const char *get_vdn_name(const char *login)
{
    static char bf[128];
    if (!ovc_true(M_AUTHDOM)) return ncpy(bf, login, 127);
    std::string dom;
    char scanned[512];
    const char *r;
    int idx;
    if (gvdms.empty() || !strchr(login, vdm_sep())) {
        dom = ovc_get(C_PELMO_HOST);
    } else if (vdm_scan(login, scanned, &r, &idx)) {
        dom = scanned;
    } else {
        const char *after;
        int i = cut_find(login, &after);
        if (i >= 0) {
            dom = gvdms[i].domain;
        } else {
            log_debug("No match for {%s} searched %d", login, (int)gvdms.size());
            dom = ovc_getn(M_DOMAIN, 0) ? ovc_getn(M_DOMAIN, 0) : "";
        }
    }
    std::string out = std::string(vdm(login)) + "@" + dom;
    return ncpy(bf, out.c_str(), 127);
}

const char *get_vdn(const char *address)
{
    static char bf[80];
    bf[0] = 0;
    for (const vdom &v : gvdms)
        if (v.key == address) {
            // add_vdomain limits the prefix to 64 characters, so with separator and terminator it
            // needs at most 66 of the 80 bytes.
            snprintf(bf, sizeof bf, "%s%c", v.prefix.c_str(), vdm_sep());
            return bf;
        }
    if (!gvdms.empty()) log_debug("No match for {%s} searched %d", address, (int)gvdms.size());
    return bf;
}

int check_vdsufix(char *user)
{
    size_t ul = strlen(user);
    for (const vdom &v : gvdms) {
        const char *hit = v.key.empty() ? nullptr : strstr(user, v.key.c_str());
        if (!hit || (size_t)(hit - user) + v.key.size() != ul) continue;
        std::string name(user, hit - user);
        log_debug("suffix_matched %s->%s{%s%c}", user, v.domain.c_str(), v.prefix.c_str(), vdm_sep());
        // Built apart from user, which is the source of the name and is then overwritten in place;
        // the caller's buffer must hold 80 bytes.
        std::string out = v.prefix + (char)vdm_sep() + name;
        if (out.size() >= 79) {
            out.resize(79);
            log_info("vdm prefix + username too long truncated to {%s}", out.c_str());
        }
        ncpy(user, out.c_str(), 79);
        return 1;
    }
    return 0;
}

const char *get_vdrop(const char *login)
{
    const char *after;
    int i = -1;
    // i stays -1 when neither lookup finds a domain, which leads to the general drop directory
    // below.
    if (!gvdms.empty() && !vdm_scan(login, nullptr, &after, &i)) i = cut_find(login, &after);
    if (i >= 0) return gvdms[i].drop.c_str();
    if (!gvdms.empty()) log_debug("No match for {%s} searched %d", login, (int)gvdms.size());
    return ovc_get(M_DROPDIR);
}

// Returns 0 and leaves address untouched when the login's domain does not match pattern. On
// success address receives up to 511 characters, so it needs 512 bytes.
int get_email_address(const char *login, const char *pattern, char *address)
{
    const char *s = strchr(login, vdm_sep());
    std::string out;
    if (s) {
        char real[80];
        std::string dom = get_vdn_dom(login, real);
        if (!match_wild(pattern, dom.c_str())) return 0;
        out = std::string(s + 1) + "@" + dom;
    } else {
        const char *host = ovc_get(C_PELMO_HOST);
        if (!match_wild(pattern, host)) return 0;
        out = std::string(login) + "@" + host;
    }
    ncpy(address, out.c_str(), 511);
    return 1;
}

// The domain must match exactly, including case. Without a match user stays as it was;
// resolve_user and login_name compare it with a copy to learn whether a prefix was added.
void add_vprefix(char *user, const char *domain)
{
    for (const vdom &v : gvdms)
        if (v.domain == domain) {
            std::string out = v.prefix + (char)vdm_sep() + user;
            log_debug("Adding prefix %s%c for drop user %s@%s", v.prefix.c_str(), vdm_sep(), user, domain);
            ncpy(user, out.c_str(), 79);
            return;
        }
}

// domain is used as the pattern, so it may hold wildcards. After the virtual domains the first
// M_DOMAIN entry is tried, if there is one.
int check_vdomain_exists(const char *domain)
{
    for (const vdom &v : gvdms)
        if (match_wild(domain, v.domain.c_str())) return 1;
    const char *h = ovc_getn(M_DOMAIN, 0);
    return h && match_wild(domain, h);
}
