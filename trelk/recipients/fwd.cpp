// Recipient chain of a channel: adds local, special, delayed-DSN and remote
// records with the duplicate and DSN rules, keeps the answer counters and
// the done-aliases list of the current RCPT, and turns fallback targets into
// records. Serves RCPT, address processing, the user lookup and the filters.
#include "fwd.h"

#include <cstdlib>
#include <cstring>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "iplist.h"
#include "tcp.h"
#include "virt.h"
#include "xmsg.h"

datalist *alias1 = nullptr;

Chan *fwd_chan(int c) { return (c >= 0 && c < CHAN_MAX) ? chans[c] : nullptr; }

bool fwd_has_value(int key)
{
    const char *v = ovc_getn(key, 0);
    return v && *v;
}

bool fwd_any_addr(int key, const std::string &addr) { return lib_anyvalue(key, addr.c_str(), lib_matchaddr); }

namespace {

// Watch of the current RCPT of a channel (see fwd_watch_rcpt).
struct RcptWatch {
    bool on = false;       // an RCPT's resolution is being watched
    bool accepted = false; // its first answer accepted it
    bool produced = false; // some target (record, duplicate or delayed DSN) came of it
    int depth = 0;         // pieces of resolution work running now
    std::string rcpt;      // the watched RCPT (e_rcpt.crcpt)
};
ChanTable<RcptWatch> watches;

RcptWatch *watch_of(int c) { return (c >= 0 && c < CHAN_MAX) ? &watches[c] : nullptr; }

// Notes that the watched RCPT of channel c produced a target.
void note_produced(int c)
{
    if (RcptWatch *w = watch_of(c); w && w->on) w->produced = true;
}

// Text of the delayed DSN of an accepted RCPT that resolved to nothing.
const char *const NOTHING_TEXT = "550 The address resolves to no deliverable recipient";

// Ends the watch of channel c once its resolution is complete.
void settle(int c)
{
    RcptWatch *w = watch_of(c);
    Chan *ch = fwd_chan(c);
    if (!w || !w->on || !ch) return;
    if (ch->e_rcpt.crcpt != w->rcpt || ch->nusers == 0) {
        w->on = false; // the session was reset under the watch
        return;
    }
    if (ch->upto != ch->nusers) return;
    w->on = false;
    if (!w->accepted || w->produced) return;
    // The record reports it after the message like a delayed DSN; a null
    // sender gets no notification (the DSN writer skips "<>").
    if (ch->revpath.empty() || ch->revpath == "<>")
        XMSG(1, RCPT_MODNUM, " in=%02d: Command RCPT %s resolved to no deliverable recipient (null sender)", c,
             w->rcpt.c_str());
    else
        XMSG(1, RCPT_MODNUM, " in=%02d: Command RCPT %s resolved to no deliverable recipient, reported to %s", c,
             w->rcpt.c_str(), ch->revpath.c_str());
    add_fwd_u(c, w->rcpt.c_str(), NOTHING_TEXT, 0, 0, 1);
}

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
    // A program ("|...") or a file, which is always an absolute path; a
    // program may be given in double quotes.
    std::string u = t;
    if (u.size() >= 2 && u[0] == '"' && u.back() == '"') u = u.substr(1, u.size() - 2);
    if (!u.empty() && (u[0] == '|' || u[0] == '/')) {
        add_special_fallback(c, ch, u);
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
    if (!ch || !path) return;
    note_produced(c);
    if (local_duplicate(ch, path)) return;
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
    note_produced(c);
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
    if (++ch->upto != 1) return 0;
    fwd_note_accepted(c); // a directly settled target always accepts
    return 1;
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

void fwd_watch_rcpt(int c)
{
    Chan *ch = fwd_chan(c);
    RcptWatch *w = watch_of(c);
    if (!ch || !w) return;
    w->on = true;
    w->accepted = w->produced = false;
    w->rcpt = ch->e_rcpt.crcpt;
}

void fwd_note_accepted(int c)
{
    if (RcptWatch *w = watch_of(c); w && w->on) w->accepted = true;
}

void fwd_work_begin(int c)
{
    if (RcptWatch *w = watch_of(c)) w->depth++;
}

void fwd_work_end(int c)
{
    RcptWatch *w = watch_of(c);
    if (!w || w->depth <= 0) return;
    if (--w->depth == 0) settle(c);
}
