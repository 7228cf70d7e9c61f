// Virtual-domain lines: the values of the key `vdomain` are never stored;
// they are derived from the domain blocks ("prefix X domain [drop_path]",
// one per suffix, to_ip and alias) for the programs that walk the virtual
// domains as one list.
#include <string>
#include <vector>

#include "ovc_internal.h"

// The derived lines, rebuilt whenever the store changes.
static std::vector<std::string> vd_lines;
static bool vd_ended_early = false; // a block without prefix cut the enumeration
static unsigned vd_gen = 0;

// First own value of key x in domain d, or null.
static const char *first(int x, int d)
{
    VN *h = ovc_head(x, d);
    return h ? h->v : nullptr;
}

// One line: prefix, X, name, then the drop path when there is one.
static std::string vd_line(const char *prefix, const char *x, const char *name, const char *drop)
{
    std::string l = std::string(prefix) + " " + x + " " + name + " ";
    if (drop) l += drop;
    return l;
}

// Appends the lines of one domain id; false when its prefix is missing.
static bool vd_domain(int d)
{
    const char *dom = first(D_DOMAIN, d);
    if (!dom) return true;
    const char *suffix = first(D_SUFFIX, d);
    const char *to_ip = first(D_TO_IP, d);
    if (to_ip && suffix && std::string(to_ip) == suffix) to_ip = nullptr;
    if (!suffix && !to_ip) return true;
    const char *prefix = first(D_PREFIX, d);
    if (!prefix) return false;
    const char *drop = first(M_DROPDIR, d);
    if (suffix) vd_lines.push_back(vd_line(prefix, suffix, dom, drop));
    if (to_ip) vd_lines.push_back(vd_line(prefix, to_ip, dom, drop));
    for (VN *a = ovc_head(D_ALIAS, d); a; a = a->n) {
        const char *name = a->v[0] ? a->v : "blank_alias";
        if (suffix) vd_lines.push_back(vd_line(prefix, suffix, name, drop));
        if (to_ip) vd_lines.push_back(vd_line(prefix, to_ip, name, drop));
    }
    return true;
}

// Rebuilds the derived lines when the store has changed since the last build.
static void vd_build()
{
    if (vd_gen == ovs.gen) return;
    vd_lines.clear();
    vd_ended_early = false;
    for (int d = 1; d < ovs.max_did && ovc_head(D_DOMAIN, d); d++) {
        if (!vd_domain(d)) {
            vd_ended_early = true;
            break;
        }
    }
    vd_gen = ovs.gen;
}

// Counts the lines of the domain blocks (a missing prefix does not stop the count).
int vdomain_count()
{
    if (!ovs.ready) return 0;
    int count = 0;
    for (int d = 1; d < ovs.max_did && ovc_head(D_DOMAIN, d); d++) {
        const char *suffix = first(D_SUFFIX, d);
        const char *to_ip = first(D_TO_IP, d);
        int per = 1;
        for (VN *a = ovc_head(D_ALIAS, d); a; a = a->n) per++;
        if (suffix) count += per;
        if (to_ip) count += per;
        if (suffix && to_ip && std::string(suffix) == to_ip) count -= per;
    }
    return count;
}

const char *vdomain_line(int n)
{
    if (!ovs.ready || n < 0) return nullptr;
    vd_build();
    if (n >= (int)vd_lines.size()) return nullptr;
    return vd_lines[n].c_str();
}
