// Recipient chain of a channel: adds local, special, delayed-DSN and remote
// records with the duplicate and DSN rules, keeps the answer counters and
// the done-aliases list of the current RCPT, and turns fallback targets into
// records. Serves RCPT, address processing, the user lookup and the filters.
#include "trelk/fwd.h"

#include <cstdlib>
#include <cstring>

#include "ov_conf/ov_conf.h"
#include "trelk/chan.h"
#include "trelk/iplist.h"
#include "trelk/tcp.h"
#include "trelk/virt.h"
#include "trelk/xmsg.h"

datalist *alias1 = nullptr;

Chan *fwd_chan(int c) { return (c >= 0 && c < CHAN_MAX) ? chans[c] : nullptr; }

bool fwd_has_value(int key)
{
    const char *v = ovc_getn(key, 0);
    return v && *v;
}

bool fwd_any_addr(int key, const std::string &addr) { return lib_anyvalue(key, addr.c_str(), lib_matchaddr); }

namespace {

// The text without one leading "<" and one trailing ">".
std::string strip_angles(const std::string &s)
{
    std::string t = s;
    if (!t.empty() && t[0] == '<') t.erase(0, 1);
    if (!t.empty() && t.back() == '>') t.pop_back();
    return t;
}

// Filter-skip bit of a local or special path: 1 neither list, 2 filter_skip, 4 filter_skip_onlyif.
int filter_class_bit(const char *path)
{
    std::string p = strip_angles(path);
    int cls = 0;
    if (fwd_any_addr(M_FILTERSKIP, p)) cls = 1;
    if (fwd_any_addr(M_FILTERONLY, p)) cls = 2;
    return 1 << cls;
}

// A new record carrying the RCPT's ORCPT and address, at the head of the chain.
fwddata *push_record(Chan *ch, const char *path)
{
    fwddata *f = new fwddata{};
    f->path = path;
    f->orcpt = ch->e_rcpt.orcpt;
    f->rcpt = ch->e_rcpt.crcpt;
    f->next = ch->fwdfirst;
    ch->fwdfirst = f;
    return f;
}

// Duplicate test of add_fwd_u.
bool local_duplicate(const Chan *ch, const char *path)
{
    bool allowdup = ovc_true(M_ALLOWDUP);
    for (const fwddata *f = ch->fwdfirst; f; f = f->next) {
        if (f->path != path) continue;
        if (!allowdup || f->rcpt == ch->e_rcpt.crcpt) return true;
    }
    return false;
}

// Adds one special fallback target (quotes already removed).
void add_special_fallback(int c, Chan *ch, const std::string &target)
{
    int id = 0;
    if (target[0] != '|' && fwd_has_value(M_FILEUID)) {
        id = atoi(ovc_get(M_FILEUID));
        if (id == -1) return;
        if (id < 0) id = 0;
    }
    std::string who = strip_angles(ch->e_rcpt.crcpt);
    std::string uinfo = "xspecial " + who + " " + std::to_string(id) + "/" + std::to_string(id) + " " + target;
    std::string path = "<" + target + ">";
    add_fwd_u(c, path.c_str(), uinfo.c_str(), 0, 0, 0);
    XMSG(1, RCPT_MODNUM, " in=%02d: adding special fallback address %s", c, path.c_str());
}

// Turns one fallback entry "<target>" into a record.
void add_one_fallback(int c, Chan *ch, const std::string &entry)
{
    std::string t = strip_angles(entry);
    if (t.empty()) return;
    bool special = t[0] == '|' || (t.size() > 1 && t[0] == '"' && t[1] == '|') ||
                   t.find_first_of("/\\") != std::string::npos;
    if (special) {
        if (t.size() >= 2 && t[0] == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
        if (!t.empty()) add_special_fallback(c, ch, t);
        return;
    }
    std::string done;
    virt_apply(strip_angles(ch->e_rcpt.crcpt).c_str(), done, t.c_str());
    std::string path = "<" + done + ">";
    XMSG(1, RCPT_MODNUM, " in=%02d: adding fallback address %s", c, path.c_str());
    add_fwd(c, path.c_str());
}

} // namespace

void add_fwd_u(int c, const char *path, const char *uinfo, int quota, int maxmsg, int ignore)
{
    Chan *ch = fwd_chan(c);
    if (!ch || !path || local_duplicate(ch, path)) return;
    fwddata *f = push_record(ch, path);
    if (ch->e_rcpt.orig == 1) {
        f->archive = (!fwd_has_value(M_ARCINUSER) || fwd_any_addr(M_ARCINUSER, ch->e_rcpt.crcpt)) ? 1 : 0;
        f->flags = ch->e_rcpt.flags;
        ch->e_rcpt.orig = 0;
    }
    f->uinfo = uinfo ? uinfo : "";
    f->cur = ignore;
    f->rty = ignore ? 1 : 0;
    f->quota = quota;
    f->maxmsg = maxmsg;
    if (ovc_true(M_LOGCHAIN))
        XMSG(1, RCPT_MODNUM, " in=%02d: Adding %s to rcpt chain (uinfo=%s)", c, path, uinfo ? uinfo : "null");
    ch->filterusrs |= filter_class_bit(path);
}

int add_fwd(int c, const char *path)
{
    Chan *ch = fwd_chan(c);
    if (!ch || !path) return 0;
    for (const fwddata *f = ch->fwdfirst; f; f = f->next)
        if (f->path == path) return 0;
    fwddata *f = push_record(ch, path);
    f->flags = ch->e_rcpt.flags;
    ch->e_rcpt.orig = 0;
    if (ovc_true(M_LOGCHAIN)) XMSG(1, RCPT_MODNUM, " in=%02d: Adding %s to rcpt chain", c, path);
    return 0;
}

void fwd_freechain(fwddata *chain)
{
    while (chain) {
        fwddata *next = chain->next;
        delete chain;
        chain = next;
    }
}

// The done-aliases key "name@domain".
static std::string done_key(const char *name, const char *domain)
{
    return std::string(name ? name : "") + "@" + (domain ? domain : "");
}

int donealiases_check(const char *name, const char *domain)
{
    std::string key = done_key(name, domain);
    for (const datalist *d = alias1; d; d = d->next)
        if (d->string1 && key == d->string1) return 1;
    return 0;
}

void donealiases_add(const char *name, const char *domain)
{
    cmd_adddatastring(&alias1, done_key(name, domain).c_str());
}

void donealiases_clear() { cmd_freedata(&alias1); }

void add_fallbacks(int c)
{
    Chan *ch = fwd_chan(c);
    if (!ch) return;
    const std::string list = ch->fallback; // records may be added while walking
    size_t start = 0;
    while (start <= list.size()) {
        size_t bel = list.find('\a', start);
        if (bel == std::string::npos) bel = list.size();
        add_one_fallback(c, ch, list.substr(start, bel - start));
        start = bel + 1;
    }
}

int fwd_count_direct(int c)
{
    Chan *ch = fwd_chan(c);
    if (!ch) return 0;
    ch->nusers++;
    ch->goodusers++;
    return ++ch->upto == 1;
}

void fwd_count_lookup(int c)
{
    if (Chan *ch = fwd_chan(c)) ch->nusers++;
}

int fwd_count_answer(int c)
{
    Chan *ch = fwd_chan(c);
    return ch && ++ch->upto == 1;
}

int fwd_answers_done(int c)
{
    Chan *ch = fwd_chan(c);
    if (!ch || ch->upto != ch->nusers) return 0;
    tcp_unpause(c);
    return 1;
}
