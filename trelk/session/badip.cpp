// Bad-IP tally of the SMTP server: counts, per client address, the
// connections refused for a ban or an exceeded hourly allowance, lists them
// for the manager's "showbad" command and writes "badip.cmd", a packet-filter
// command that blocks the worst 400 addresses (never run by the server).
#include <algorithm>
#include <cstdio>
#include <forward_list>
#include <string>
#include <vector>

#include "chan.h"
#include "trelk/core/lib.h"
#include "mfilter.h"
#include "proto.h"

namespace {

enum { BAD_BUCKETS = 1000, BAD_WORST = 400 };

struct BADIP {
    std::string ip;
    int n;
};
typedef BADIP Badip;

std::forward_list<Badip> bads[BAD_BUCKETS];

bool badip_cmp(const Badip *a, const Badip *b) { return a->n > b->n; }

// Writes the block command for the first 400 records; 0 when it cannot be created.
int write_cmdfile(const char *path, const std::vector<const Badip *> &all)
{
    FILE *f = fopenmonitor(__FILE__, __LINE__, path, "w");
    if (!f) return 0;
    fputs("ipsecpol -w REG -p \"block worst\" -r \"worst mail\" -n BLOCK -f ", f);
    for (size_t i = 0; i < all.size() && i < BAD_WORST; i++) fprintf(f, "[%s+0:25:TCP] ", all[i]->ip.c_str());
    fclosemonitor(__FILE__, __LINE__, f);
    return 1;
}

} // namespace

int badip_add(const char *ip)
{
    if (!ip) return 0;
    auto &b = bads[lib_str_hash(ip, BAD_BUCKETS)];
    for (Badip &r : b)
        if (r.ip == ip) {
            r.n++;
            return 1;
        }
    b.push_front(Badip{ip, 1});
    return 0;
}

int badip_count(const char *ip)
{
    if (!ip) return 0;
    for (const Badip &r : bads[lib_str_hash(ip, BAD_BUCKETS)])
        if (r.ip == ip) return r.n;
    return 0;
}

void badip_reset()
{
    for (auto &b : bads) b.clear();
}

int badip_show(int c)
{
    XMSG(-c, SESSION_MODNUM, "Bad ip addresses\n");
    std::vector<const Badip *> all;
    for (const auto &b : bads)
        for (const Badip &r : b) all.push_back(&r);
    if (all.empty()) return 1;
    std::sort(all.begin(), all.end(), badip_cmp);
    for (const Badip *r : all) XMSG(-c, SESSION_MODNUM, "%d %s\n", r->n, r->ip.c_str());
    std::string path = smtp::file_work("badip.cmd");
    XMSG(-c, SESSION_MODNUM, "Wrote %s\n", path.c_str());
    return write_cmdfile(path.c_str(), all);
}
