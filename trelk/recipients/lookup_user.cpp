// Local user lookup of the SMTP server: starts the lookup of a local
// address for the configured method (built-in, passwd walk, or the pool of
// external lookup processes) and processes every answer: the RCPT reply of
// the first answer, fallbacks and delayed DSNs for failures, the drop path,
// the user's attributes and forwards, and the local record. Serves address
// processing, RCPT (domain users) and the user forwards.
#include <grp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "spool_hash.h"
#include "chan.h"
#include "domains.h"
#include "domuser.h"
#include "fwd.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "lookup.h"
#include "proto.h"
#include "pwwalk.h"
#include "resolve.h"
#include "virt.h"

// These hooks start out null, and the code below tests each one before calling it, so a hook that
// is not set just switches its step off.
void (*resolve_rcpt_remote_hook)(int c, const char *address, const char *domain, int fromlookup) = nullptr;
int (*resolve_quotacheck_hook)(const char *drop) = nullptr;
void (*resolve_baduser_hook)(const char *s) = nullptr;

enum { PF_AUTHRESP = 8, PF_DROPCALC = 10 };
enum { METHOD_BUILTIN = LOOKUP_BUILTIN, METHOD_PASSWD = LOOKUP_PASSWD, METHOD_EXTERNAL = LOOKUP_EXTERNAL };

// The group lookup goes through this pointer, with the system's getgrnam as the default; mail_gid
// calls it, so another function can be put in its place.
struct group *(*lookup_getgrnam)(const char *) = getgrnam;

namespace {

// The configured lookup method: the pool's choice.
int method() { return lookup_method(); }

// Group id of the system group "mail" (0 when none).
int mail_gid()
{
    // answer_found falls back on this group when the identity word of an answer has no "/gid"
    // part.
    struct group *g = lookup_getgrnam("mail");
    return g ? (int)g->gr_gid : 0;
}

// Hands an answer made here to the callback the caller chose; domain-user
// answers go through cmd_user_lookup_dom whatever the method.
void answer_now(int c, user_answer_fn fn, const std::string &ans)
{
    // The plain route passes retry 0 even when the caller chose cmd_user_lookup_norm, so an answer
    // made in this process does not start a lower-case retry.
    if (fn == cmd_user_lookup_dom) cmd_user_lookup_dom(c, ans.c_str());
    else cmd_user_lookup(c, ans.c_str(), 0);
}

// The external request text for the address split into local part and domain.
std::string external_request(const Chan *ch, const std::string &addr, const std::string &luser,
                             const std::string &domain, int lwr)
{
    std::string req = "lookup ";
    bool plain = !ovc_true(M_AUTHDOM) && !ovc_true(M_AUTHAUTO) && !ovc_true(M_PRESERVEDOM);
    int cls = lib_isme(domain.c_str());
    std::string local = addr.substr(0, addr.find('@'));
    if (plain) req += luser;
    else if (!ovc_true(M_LEGACYAUTHDOM) || cls == ISME_VDOMAIN || cls == ISME_REMOTE) req += local + "@" + domain;
    else req += local;
    // Lower-casing comes before the sender is appended, so the mailfrom value keeps its own
    // capitals.
    if (lwr) req = lib_lower(req);
    const char *v;
    for (int i = 0; (v = ovc_getn(M_LOOKUPAPPEND, i)) != nullptr; i++)
        if (strcasecmp(v, "FROM") == 0 && !ch->revpath.empty()) req += " mailfrom=" + ch->revpath;
    return req;
}

// Words of an answer line: status, name, drop, identity, and the attribute text.
struct Answer {
    std::string status, name, drop, ident, attrs;
};

// Splits an answer at runs of blanks; the attribute text is everything
// after the blank that follows the identity word.
Answer split_answer(const std::string &a)
{
    Answer w;
    std::string *words[] = {&w.status, &w.name, &w.drop, &w.ident};
    size_t p = 0;
    // Blanks are skipped before every word but the first, so an answer that began with a blank
    // would give an empty status; cmd_user_lookup_real lets through only answers that begin with
    // "+" or "-".
    for (int i = 0; i < 4; i++) {
        while (i > 0 && p < a.size() && a[p] == ' ') p++;
        size_t e = a.find(' ', p);
        *words[i] = a.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? a.size() : e;
    }
    // p stands on the blank that ended the identity word, and just that one blank is dropped.
    // Without attributes p equals the length and attrs stays empty.
    if (p < a.size()) w.attrs = a.substr(p + 1);
    while (!w.ident.empty() && (w.ident.back() == '\n' || w.ident.back() == '\r')) w.ident.pop_back();
    while (!w.attrs.empty() && (w.attrs.back() == '\n' || w.attrs.back() == '\r')) w.attrs.pop_back();
    return w;
}

// Number of blanks in a text.
int count_blanks(const std::string &s)
{
    // Each blank counts, also those in a run, so the result is a quick lower test of the form and
    // not a count of words.
    int n = 0;
    for (char ch : s) n += ch == ' ';
    return n;
}

// The value of attribute name="..." (first occurrence); false when absent.
bool attribute(const std::string &attrs, const char *name, std::string &value)
{
    // The opening quote is part of the key, so an unquoted value counts as absent. Without a
    // closing quote the value runs to the end of the text. value is left untouched on false, which
    // lets answer_found use one variable for all its attributes.
    std::string key = std::string(name) + "=\"";
    size_t p = attrs.find(key);
    if (p == std::string::npos) return false;
    p += key.size();
    size_t q = attrs.find('"', p);
    value = attrs.substr(p, q == std::string::npos ? std::string::npos : q - p);
    return true;
}

// Reply and delayed-DSN helpers of the first answer.
void reply(int c, const std::string &text) { tcp_write_s(c, text.c_str()); }

// Accepts a failed RCPT for a delayed DSN carrying text.
void delayed_dsn(int c, Chan *ch, const char *text)
{
    // The sender sees an acceptance, and the record added with ignore 1 carries the failure text
    // in its uinfo. fwd_note_accepted is not called here, so the watch of the RCPT does not add a
    // second report of its own.
    reply(c, "250 Command RCPT accepted\r\n");
    XMSG(1, RESOLVE_MODNUM, " in=%02d: delayed DSN for %s/%s", c, ch->e_rcpt.crcpt.c_str(), ch->revpath.c_str());
    add_fwd_u(c, ch->e_rcpt.crcpt.c_str(), text, 0, 0, 1);
}

// Accepts the RCPT through its fallback targets.
void use_fallback(int c, const char *logline)
{
    // Acceptance is noted for the watch as well: if no fallback entry turns into a record, the end
    // of the work reports the RCPT to the sender instead of dropping it silently. logline must be
    // a format that takes the channel number alone.
    reply(c, "250 Command RCPT Address OK\r\n");
    fwd_note_accepted(c);
    add_fallbacks(c);
    XMSG(1, RESOLVE_MODNUM, logline, c);
}

// Step 2: an answer that is not understood.
void answer_invalid(int c, Chan *ch, const std::string &ans, bool first, bool delay)
{
    XMSG(1, RESOLVE_MODNUM, " in=%02d: Invalid authent response (%s)\n", c, ans.c_str());
    fail_add("Command failed: RCPT Invalid authent response");
    ch->curruser.clear();
    // An RCPT gets one reply, sent with its first answer. A later invalid answer is logged and
    // counted as a failure but sends nothing.
    if (!first) return;
    fail_add("Command failed: Bad authent response");
    // Fallback targets come before the delayed DSN, and that before the 450, which asks the client
    // to try again.
    if (!ch->fallback.empty()) {
        use_fallback(c, " in=%02d: Command RCPT OK (hit a fallback)");
        return;
    }
    if (delay) delayed_dsn(c, ch, "501 The user authentication on this system is down. Please try again later");
    else reply(c, "450 Command RCPT User " + ch->e_rcpt.crcpt + " not OK\r\n");
    XMSG(1, RESOLVE_MODNUM, " in=%02d: Command RCPT NOT OK (auth process talking garbage)", c);
}

// Step 4 after the retry: a failed or dead answer for name. Returns false
// when the answer was passed on to the relay decision (already resumed).
bool answer_failed(int c, Chan *ch, const std::string &name, bool dead, bool first, bool delay)
{
    // A dead lookup process says nothing about the user, so the bad-user hook is called only for a
    // real refusal. curruser is cleared in both cases.
    if (!ch->curruser.empty()) {
        if (!dead && resolve_baduser_hook) resolve_baduser_hook(ch->curruser.c_str());
        ch->curruser.clear();
    }
    if (!first) return true;
    // A dead answer is a temporary fault: it ends here with 450 or a delayed 401 text, before the
    // fallbacks and the remote handler are considered.
    if (dead) {
        fail_add("Command failed: RCPT Authent processes misbehaving");
        if (delay) delayed_dsn(c, ch, "401 The user authentication on this system is down. Please try again later");
        else reply(c, "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n");
        XMSG(1, RESOLVE_MODNUM, " in=%02d: Command RCPT NOT OK (auth process timedout or dead)", c);
        return true;
    }
    fail_add("Command failed: RCPT Unknown user");
    if (!ch->fallback.empty()) {
        use_fallback(c, " in=%02d: Command RCPT OK (got fallback address)");
        return true;
    }
    size_t at = name.find('@');
    // Under authauto a name that is unknown here may still belong to a remote domain. The name
    // must hold its domain for this, since the answer gives no other hint of it.
    if (ch->authauto && at != std::string::npos && resolve_rcpt_remote_hook) {
        std::string dom = lib_lower(name.substr(at + 1, name.find(' ', at) - at - 1));
        if (lib_isme(dom.c_str()) == ISME_REMOTE) {
            // Clearing the flag keeps a later failed answer from handing the same RCPT over a
            // second time.
            ch->authauto = 0;
            XMSG(1, RESOLVE_MODNUM, " in=%02d: Passing failed lookup for %s on to remote rcpt handler", c,
                 name.c_str());
            // This answer is already counted, so the channel is resumed before the remote handler
            // counts its own target. The false result tells cmd_user_lookup_real not to resume it
            // once more.
            fwd_answers_done(c);
            resolve_rcpt_remote_hook(c, name.c_str(), dom.c_str(), 1);
            return false;
        }
    }
    if (delay) delayed_dsn(c, ch, "501 Unknown recipient");
    else reply(c, "550 Command RCPT User " + ch->e_rcpt.crcpt + " not OK\r\n");
    XMSG(1, RESOLVE_MODNUM, " in=%02d: Command RCPT %s NOT OK (no such user)", c, ch->e_rcpt.crcpt.c_str());
    return true;
}

// Step 4.1: a failed answer for a name with capitals is asked again in
// lower case; true when the retry was started.
bool retry_lower(int c, Chan *ch, const std::string &name, int retry, bool dead)
{
    // The retry is on by default: only the exact value "false" switches it off, and an unset key
    // leaves it on.
    const char *lw = ovc_get(M_TRYLOWERUSR);
    if (!retry || dead || (lw && strcmp(lw, "false") == 0)) return false;
    size_t at = name.find('@');
    bool caps = false;
    // Only the part before "@" is searched for capitals; without "@" at is the largest size_t and
    // the whole name is searched.
    for (size_t i = 0; i < name.size() && i < at; i++) caps |= name[i] >= 'A' && name[i] <= 'Z';
    if (!caps) return false;
    // Both counts of the failed lookup are taken back because user_lookup counts a new one. With a
    // single lookup, nusers 1 and upto 1 return to 0 and 0, the retry makes nusers 1, and its
    // answer is again the first and sends the reply.
    ch->upto--;
    ch->nusers--;
    XMSG(1, RESOLVE_MODNUM, " in=%02d: Attempting lowercase lookup of %s", c, name.c_str());
    // cmd_user_lookup_lwr passes retry 0, which ends the chain after one retry; the last argument
    // makes the external request lower case.
    user_lookup(name.c_str(), cmd_user_lookup_lwr, c, 1);
    return true;
}

// Refuses a user for a stale last login or a recent quota hit.
void refuse_user(int c, Chan *ch, bool first, bool delay, const char *failtext, const std::string &text,
                 const char *logline)
{
    // logline must take the channel number and the RCPT address, in that order. With delay set the
    // given reply text is replaced by a 250 and a delayed DSN.
    ch->curruser.clear();
    if (first) {
        fail_add(failtext);
        if (delay) delayed_dsn(c, ch, "501 Unknown recipient");
        else reply(c, text);
    }
    XMSG(1, RESOLVE_MODNUM, logline, c, ch->e_rcpt.crcpt.c_str());
}

// check_last_login: true when the answer's user is stale (the answer was handled).
bool stale_user(int c, Chan *ch, const Answer &w, bool first, bool delay)
{
    // The value is a number of seconds, a blank and an action: "2592000 reject" refuses users
    // whose last login is 2592000 seconds ago or more. A missing or non-positive number turns the
    // check off.
    const char *v = ovc_getn(M_CHECKLASTLOGIN, 0);
    if (!v || !*v) return false;
    long secs = atol(v);
    const char *sp = strchr(v, ' ');
    std::string action = sp ? lib_lower(sp + 1) : "";
    if (secs <= 0) return false;
    std::string last;
    // A user without a lastlogin attribute counts as last seen at time 0 and so is stale under any
    // ordinary limit.
    long when = attribute(w.attrs, "lastlogin", last) ? atol(last.c_str()) : 0;
    if ((long)time(nullptr) - when < secs) return false;
    // Only the first six letters of the action are compared, in lower case; with any other action
    // the user is treated as not stale.
    bool vanish = action.compare(0, 6, "vanish") == 0, reject = action.compare(0, 6, "reject") == 0;
    if (!vanish && !reject) return false;
    // The 250 reply that goes with vanish claims success, so rcptaction must be set along with it.
    // With delay the sender gets a DSN instead and the field is left alone.
    if (vanish && first && !delay) ch->rcptaction = 2;
    refuse_user(c, ch, first, delay,
                vanish ? "Command failed: Vanishing message for stale user"
                       : "Command failed: Rejecting message for stale user",
                vanish ? "250 Command RCPT User " + ch->e_rcpt.crcpt + " good\r\n"
                       : "550 Command RCPT User " + ch->e_rcpt.crcpt + " not OK.\r\n",
                " in=%02d: Command RCPT %s NOT OK (user stale)");
    return true;
}

// Home directory of local in domain from the passwd walk; false without a record.
bool home_of(const std::string &local, const std::string &domain, std::string &home)
{
    // True with an empty home means that the record exists but names no directory, a case
    // home_drop handles apart from a missing record.
    std::string u = local;
    struct passwd *pw = mygetpwnam_s(u, domain.c_str(), nullptr);
    if (!pw) return false;
    home = pw->pw_dir ? pw->pw_dir : "";
    return true;
}

// A drop that begins with "~": the user's home directory in its place.
std::string home_drop(const std::string &drop, const std::string &local, const std::string &domain)
{
    std::string home;
    // For "~/mail" a home of "/home/bob" gives "/home/bob/mail", an empty home gives "/mail", and
    // no passwd record gives "mail".
    if (!home_of(local, domain, home)) return drop.size() > 2 ? drop.substr(2) : "";
    std::string d = home.empty() ? drop.substr(1) : home + drop.substr(1);
    // A bare "~/" would leave a slash at the end, to which suffixes such as ".mdir" and ".fwd"
    // would then be added.
    if (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

// Hashed sub-directories and the cleaned name below dir; empty on failure.
std::string hashed(const std::string &dir, const std::string &name, const std::string &prefix)
{
    // The buffers hold HASH_MAX characters and the terminator; a longer directory is refused here
    // because snprintf would silently cut it to a different path.
    if (dir.size() > HASH_MAX) return "";
    char d[HASH_MAX + 1], enc[HASH_MAX + 1] = "";
    snprintf(d, sizeof d, "%s", dir.c_str());
    const char *inv = ovc_get(M_INVALID_CHARS);
    // hash_new extends d by the sub-directories and puts the cleaned name into enc. An empty enc
    // counts as failure, since the result would otherwise name the directory itself.
    if (!hash_new(d, name.c_str(), inv ? inv : "", atoi(ovc_get(M_HASH)), 0, enc, 0) || !*enc) return "";
    std::string out = d;
    if (!out.empty() && out.back() != '/') out += '/';
    // The prefix goes directly before the name: "/drop/", "ab_" and "bob" give "/drop/ab_bob".
    if (ovc_true(M_DROPPRE)) out += prefix;
    return out + enc;
}

// Replaces the first occurrence of key in s by value.
void replace_first(std::string &s, const std::string &key, const std::string &value)
{
    size_t p = s.find(key);
    if (p != std::string::npos) s.replace(p, key.size(), value);
}

// Maildir form of a "config" drop.
std::string maildir_drop(const std::string &local, const std::string &domain)
{
    // lookup_config_drop calls this only after it has seen a non-empty M_MAILHOME; a null value
    // must not reach the string constructor.
    std::string base = ovc_getn(M_MAILHOME, 0);
    bool alt = false;
    const char *v;
    // Entries are "domain path", and the first one that matches wins, whereas in get_altdrop the
    // last one does.
    for (int i = 0; !alt && (v = ovc_getn(M_MAILALTHOME, i)) != nullptr; i++) {
        std::string s(v);
        size_t b = s.find(' ');
        if (b == std::string::npos || b + 1 >= s.size()) continue;
        if (lib_matchdom(s.substr(0, b).c_str(), domain.c_str())) {
            base = s.substr(b + 1);
            alt = true;
        }
    }
    std::string d;
    size_t p = base.find("$user");
    if (p != std::string::npos) {
        // The template is the whole path: nothing is added to it.
        size_t len = 5 + (p + 5 < base.size() && base[p + 5] == '$');
        // The five characters of "$user" are replaced, and a "$" right after them too: for bob
        // both "/home/$user/Maildir" and "/home/$user$/Maildir" become "/home/bob/Maildir".
        return base.replace(p, len, local);
    } else if (!base.empty() && base[0] == '~') {
        d = home_drop(base, local, domain);
    } else {
        std::string prefix, vdir;
        // get_vdomdrop is asked first so that prefix is filled even when an alternate home
        // matched; its directory replaces base only when none did.
        if (get_vdomdrop(domain.c_str(), prefix, vdir) && !alt) base = vdir;
        d = hashed(base, local, prefix);
        if (d.empty()) return "";
    }
    if (ovc_true(M_MDIRSUFFIX)) d += ".mdir";
    return d;
}

// The answer processing after the status checks: a "+" answer.
void answer_found(int c, Chan *ch, const Answer &w, bool first, bool delay, bool usefwd)
{
    // Works out drop, identity and forward file, then applies the checks that may refuse the user,
    // then the attributes, and only then replies and adds records. The refusing steps send their
    // own reply, so each of them has to return before the 250 below.
    std::string name = w.name;
    size_t at = name.find('@');
    std::string local = name.substr(0, at), domain;
    if (at != std::string::npos) {
        domain = lib_lower(name.substr(at + 1));
        // The answer names its domain, so the user is settled as local and a later failure is no
        // longer passed to the remote handler.
        ch->authauto = 0;
    } else if (!chandoms[c].empty()) {
        domain = lib_lower(chandoms[c]);
        XMSG(1, RESOLVE_MODNUM, " in=%02d: Lookup domain is %s", c, domain.c_str());
    } else {
        domain = lib_lower(lib_domainname());
    }
    smtp::pf_start(PF_DROPCALC);
    std::string drop;
    if (w.drop.compare(0, 6, "config") == 0) {
        // The rest of the word is the drop name: "configbob" passes "bob", and a bare "config"
        // passes an empty name, for which the local part is used.
        drop = lookup_config_drop(w.drop.substr(6), local, domain);
    } else {
        drop = w.drop;
        if (ovc_true(M_MAILDIR) && ovc_true(M_MDIRSUFFIX)) drop += ".mdir";
    }
    size_t slash = w.ident.find('/');
    int uid = atoi(w.ident.c_str());
    // "500/12" gives uid 500 and gid 12; "500" alone gives uid 500 and the gid of the mail group.
    int gid = slash == std::string::npos ? mail_gid() : atoi(w.ident.c_str() + slash + 1);
    std::string user = name, fwdfile = drop + ".fwd";
    // For the methods other than external, a passwd record overrides the identity of the answer,
    // so the 0/0 of a built-in answer is replaced when the user has one. A record without a home
    // keeps the forward file beside the drop.
    if (method() != METHOD_EXTERNAL && !ovc_true(M_NOFORWARD)) {
        std::string u = local;
        if (struct passwd *pw = mygetpwnam_s(u, domain.c_str(), nullptr)) {
            if (pw->pw_dir && *pw->pw_dir) fwdfile = std::string(pw->pw_dir) + "/.forward";
            user = pw->pw_name ? pw->pw_name : u;
            uid = (int)pw->pw_uid;
            gid = (int)pw->pw_gid;
        }
    }
    smtp::pf_end(PF_DROPCALC);
    // An empty drop means that no path could be built. It ends like an unknown user, fallbacks
    // included.
    if (drop.empty() || bad_localname(local)) {
        XMSG(1, RESOLVE_MODNUM, " in=%02d: %s is not a local user name that can have a drop", c, name.c_str());
        // The result can be ignored: a name with "@" has cleared authauto above, and the hand-over
        // to the remote handler needs both, so it cannot happen from here.
        answer_failed(c, ch, name, false, first, delay);
        return;
    }
    if (ovc_true(M_CACHEQUOTA) && resolve_quotacheck_hook && resolve_quotacheck_hook(drop.c_str())) {
        refuse_user(c, ch, first, delay, "Command failed: RCPT hit quota less than an hour ago",
                    "550 Command RCPT User " + ch->e_rcpt.crcpt + " isn't OK\r\n",
                    " in=%02d: Command RCPT %s NOT OK (user recently hit quota)");
        return;
    }
    int quota = 0, maxmsg = 0;
    std::string v;
    if (attribute(w.attrs, "group", v)) {
        XMSG(1, RESOLVE_MODNUM, " in=%02d: Got group=%s for user %s", c, v.c_str(), name.c_str());
        const char *g;
        for (int i = 0; (g = ovc_getn(M_GRPQUOTA, i)) != nullptr; i++) {
            std::string s(g);
            size_t b = s.find(' ');
            if (b == std::string::npos) continue;
            if (match_wild_s(s.substr(0, b).c_str(), v.c_str())) {
                // A group quota without a unit letter counts in units of 1024, so "500" gives
                // 512000, while the quota attribute below counts plain numbers as they are. The
                // first matching group pattern wins.
                quota = lookup_size(s.c_str() + b + 1, 1024);
                break;
            }
        }
    }
    if (stale_user(c, ch, w, first, delay)) return;
    if (attribute(w.attrs, "vscan", v)) {
        if (strncasecmp(v.c_str(), "true", 4) == 0) ch->gotvscan = 1;
        XMSG(1, RESOLVE_MODNUM, " in=%02d: User %s requested virus scan", c, name.c_str());
    }
    // A non-empty quota attribute replaces the group quota. The cap applies to this value alone
    // and takes effect only when it is smaller.
    if (attribute(w.attrs, "quota", v) && !v.empty()) {
        quota = lookup_size(v.c_str(), 1);
        const char *mq = ovc_getn(M_MAXAUTHQUOTA, 0);
        if (mq && *mq && (unsigned)lookup_size(mq, 1) < (unsigned)quota) {
            quota = lookup_size(mq, 1);
            XMSG(1, RESOLVE_MODNUM, " in=%02d: Got capped quota=%d for user %s", c, quota, name.c_str());
        } else {
            XMSG(1, RESOLVE_MODNUM, " in=%02d: Got quota=%d for user %s", c, quota, name.c_str());
        }
    }
    if (attribute(w.attrs, "maxmsgsize", v)) {
        maxmsg = v.empty() ? 0 : lookup_size(v.c_str(), 1);
        XMSG(1, RESOLVE_MODNUM, " in=%02d: Got maxmsgsize=%d for user %s", c, maxmsg, name.c_str());
    }
    bool keep = true;
    if (attribute(w.attrs, "fwd", v)) {
        cmd_adjustfwd(name.c_str(), v);
        // A result of 0 means that no local record is to be added; the RCPT is still accepted
        // below before the function returns.
        keep = process_fwdattr(c, v, local + "@" + domain, uid, gid) != 0;
    }
    if (first) {
        reply(c, "250 Command RCPT User found OK\r\n");
        fwd_note_accepted(c);
        XMSG(1, RESOLVE_MODNUM, " in=%02d: Command RCPT OK (local user exists)", c);
    }
    if (!keep) return;
    bool hasat = drop.find('@') != std::string::npos;
    if (hasat && drop.find_first_of("|/") == std::string::npos) {
        add_fwd(c, ("<" + drop + ">").c_str());
        return;
    }
    std::string uinfo = user + "*" + drop + "*" + fwdfile + "*" + std::to_string(uid) + "/" + std::to_string(gid);
    XMSG(1, RESOLVE_MODNUM, " in=%02d: Made userinfo=%s", c, uinfo.c_str());
    std::string rdom = ch->e_rcpt.crcpt.find('@') == std::string::npos ? "" : ch->e_rcpt.crcpt;
    if (!rdom.empty()) {
        rdom = lib_lower(rdom.substr(rdom.find('@') + 1));
        if (size_t gt = rdom.find('>'); gt != std::string::npos) rdom.erase(gt);
    }
    int done = usefwd ? process_userfwds(c, fwdfile.c_str(), uid, gid, rdom.c_str(), (local + "@" + domain).c_str())
                      : 0;
    // The local record is added only when the user's forwards were not processed or gave 0. Its
    // path is the name from the answer, which add_fwd_u compares to find duplicates.
    if (done == 0) add_fwd_u(c, name.c_str(), uinfo.c_str(), quota, maxmsg, 0);
}

} // namespace

// Returns 1 for a name that cannot have a drop. The suffixes belong to names of files kept beside
// drops: a user called "bob.fwd" would share a path with the forward file of bob. Capitals make no
// difference, so "bob.LOCK" is refused as well.
int bad_localname(const std::string &n)
{
    static const char *const suffixes[] = {".fwd", "_inf", ".lock", ".waiting", ".mdir",
                                           ".bin", ".old", ".new", ".x", ".flk"};
    if (n.empty() || n[0] == '.' || n.find_first_of("/\\") != std::string::npos) return 1;
    const std::string low = lib_lower(n);
    for (const char *s : suffixes) {
        size_t l = strlen(s);
        if (low.size() >= l && low.compare(low.size() - l, l, s) == 0) return 1;
    }
    return 0;
}

// "10k" gives 10240, and "5" gives 5 times nolettermul, which must be above zero because it is
// also a divisor. A letter other than k or m leaves the multiplier at 1, null counts as 0, and a
// minus sign is dropped.
int lookup_size(const char *text, int nolettermul)
{
    char *end = nullptr;
    long long n = strtoll(text ? text : "0", &end, 10);
    if (n < 0) n = -n;
    long long mul = 1;
    if (*end == 'k' || *end == 'K') mul = 1024;
    else if (*end == 'm' || *end == 'M') mul = 1048576;
    else if (!((*end >= 'a' && *end <= 'z') || (*end >= 'A' && *end <= 'Z'))) mul = nolettermul;
    // Dividing the limit avoids an overflow in the product: for "2048m" the limit is 2047, so the
    // result is INT_MAX.
    if (n > INT_MAX / mul) return INT_MAX;
    return (int)(n * mul);
}

void get_altdrop(std::string &dir, const char *domain)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(M_ALTDROP, i)) != nullptr; i++) {
        std::string s(v);
        size_t b = s.find(' ');
        if (b == std::string::npos || b + 1 >= s.size()) continue;
        // The loop goes on after a match, so the last matching entry decides. Without a match dir
        // keeps the value the caller gave it.
        if (lib_matchdom(s.substr(0, b).c_str(), domain)) dir = s.substr(b + 1);
    }
}

int get_vdomdrop(const char *domain, std::string &prefix, std::string &dir)
{
    char pref[VDOM_FIELD] = "", drop[VDOM_FIELD] = "";
    // On 0 neither output is touched; lookup_config_drop relies on this when it passes its own
    // base directory in.
    if (!domain || !lib_findvdom(domain, pref, drop)) return 0;
    dir = drop;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    prefix = pw_userprefix(domain);
    return 1;
}

std::string lookup_config_drop(const std::string &name, const std::string &local, const std::string &domain)
{
    if (ovc_true(M_MAILDIR) && fwd_has_value(M_MAILHOME)) return maildir_drop(local, domain);
    // The base directory comes from three sources, each overriding the one before: the general
    // drop directory, the alternate one for the domain, and that of a virtual domain.
    std::string base = ovc_getn(M_DROPDIR, 0) ? ovc_getn(M_DROPDIR, 0) : "";
    get_altdrop(base, domain.c_str());
    std::string prefix;
    get_vdomdrop(domain.c_str(), prefix, base);
    replace_first(base, "$user$", local);
    std::string d;
    if (!base.empty() && base[0] == '~') {
        d = home_drop(base, local, domain);
    } else {
        std::string dn = name;
        // Without a given name the local part is used, less the domain's prefix: "ab_bob" with
        // prefix "ab_" gives "bob". hashed may put the prefix back, and would otherwise double it.
        if (dn.empty()) dn = !prefix.empty() && local.compare(0, prefix.size(), prefix) == 0 ? local.substr(prefix.size()) : local;
        // The name can come from the drop word of an answer, so it is tested here apart from the
        // local part that answer_found tests.
        if (bad_localname(dn)) return "";
        d = hashed(base, dn, prefix);
        if (d.empty()) return "";
    }
    if (ovc_true(M_MAILDIR) && ovc_true(M_MDIRSUFFIX)) d += ".mdir";
    return d;
}

void user_lookup(const char *address, user_answer_fn fn, int c, int lwr)
{
    Chan *ch = fwd_chan(c);
    if (!ch || !address) return;
    // The channel stays paused until fwd_answers_done finds every answer in. The pause comes first
    // because some methods answer before this function returns.
    tcp_pause(c, __FILE__, __LINE__);
    std::string addr = address;
    if (fwd_has_value(M_VIRTPOST)) {
        std::string r;
        if (virt_search(address, r, 0)) addr = r;
    }
    // The lookup must be counted before any answer is made: cmd_user_lookup_real ignores an answer
    // while upto is not below nusers.
    fwd_count_lookup(c);
    size_t at = addr.find('@');
    // An address with two "@" is split at the second: "a@b@c" gives the local part "a@b" and the
    // domain "c".
    if (at != std::string::npos && addr.find('@', at + 1) != std::string::npos) at = addr.find('@', at + 1);
    std::string local = addr.substr(0, at);
    std::string domain = at == std::string::npos ? lib_domainname() : addr.substr(at + 1);
    if (lib_isme(domain.c_str()) == ISME_HOST && !ovc_true(M_PRESERVEDOM) && !ovc_true(M_AUTHAUTO))
        domain = lib_domainname();
    domain = lib_lower(domain);
    std::string luser = local;
    user_addprefix(luser, domain.c_str());
    int m = method();
    if (bad_localname(local)) {
        // Names of files beside a drop, or names that climb out of the
        // drop directory, are never asked for.
        chandoms[c] = domain;
        XMSG(1, RESOLVE_MODNUM, " in=%02d: %s is not a valid local user name", c, addr.c_str());
        // Even a refusal made here goes through the normal answer path, so that the counters, the
        // RCPT reply and the resuming of the channel all take place.
        answer_now(c, fn, "-ERR User not found");
        return;
    }
    if (m == METHOD_BUILTIN) {
        chandoms[c] = domain;
        std::string ans = "+OK " + addr + " config" + local + " 0/0";
        XMSG(1, RESOLVE_MODNUM, " in=%02d: sending quindle lookup %s to cmd_user_lookup", c, ans.c_str());
        answer_now(c, fn, ans);
        return;
    }
    if (m != METHOD_EXTERNAL) {
        chandoms[c] = domain;
        int plen = 0;
        std::string u = luser;
        struct passwd *pw = mygetpwnam_s(u, domain.c_str(), &plen);
        if (!pw) {
            XMSG(1, RESOLVE_MODNUM, " in=%02d: could not get unix passwd for %s (Password struct NULL)", c,
                 luser.c_str());
            answer_now(c, fn, "-ERR User not found");
            return;
        }
        // plen characters of prefix are cut from the name for the drop word: "ab_bob" with plen 3
        // gives "configbob".
        std::string found = (int)u.size() >= plen ? u.substr(plen) : u;
        std::string ans = "+OK " + addr + " config" + found + " " + std::to_string((int)pw->pw_uid) + "/" +
                          std::to_string((int)pw->pw_gid);
        if (ans.size() > 999) ans.resize(999);
        XMSG(1, RESOLVE_MODNUM, " in=%02d: sending unix lookup %s to cmd_user_lookup", c, ans.c_str());
        answer_now(c, fn, ans);
        return;
    }
    std::string req = external_request(ch, addr, luser, domain, lwr);
    XMSG(1, RESOLVE_MODNUM, " in=%02d: sending %s to external lookup", c, req.c_str());
    // A refused ask (full queue) is answered by the pool on its next pass.
    user_lookup_que(req.c_str(), fn, c, domain.c_str());
}

void cmd_user_lookup(int c, const char *answer, int retry)
{
    smtp::pf_start(PF_AUTHRESP);
    // Answers can nest, since a lookup started while one is processed may be answered at once. The
    // depth count makes the watch settle only when the outermost call ends, after all records have
    // been added.
    fwd_work_begin(c);
    cmd_user_lookup_real(c, answer, retry);
    fwd_work_end(c);
    smtp::pf_end(PF_AUTHRESP);
}

// Answers that arrive through this callback may cause one lower-case retry.
void cmd_user_lookup_norm(int c, const char *answer) { cmd_user_lookup(c, answer, 1); }

void cmd_user_lookup_lwr(int c, const char *answer) { cmd_user_lookup(c, answer, 0); }

void cmd_user_lookup_dom(int c, const char *answer)
{
    Chan *ch = fwd_chan(c);
    std::string a(answer ? answer : "");
    // With the drop name "bob__example.com", "+OK bob configbob 0/0" becomes "+OK bob
    // configbob__example.com 0/0". Failed answers pass unchanged.
    if (ch && !ch->domdrop.empty() && !a.empty() && a[0] != '-') {
        std::string b = domuser_answer(a, ch->domdrop);
        if (b != a) {
            a = b;
            XMSG(1, RESOLVE_MODNUM, " in=%02d: domainuser %s translates to user %s", c, ch->e_rcpt.crcpt.c_str(),
                 a.c_str());
        }
    }
    // No retry is allowed here because it would answer through cmd_user_lookup_lwr, which does not
    // put in the drop name.
    cmd_user_lookup(c, a.c_str(), 0);
}

void cmd_user_lookup_real(int c, const char *answer, int retry)
{
    Chan *ch = fwd_chan(c);
    if (!ch) return;
    std::string ans(answer ? answer : "");
    while (!ans.empty() && (ans.back() == '\n' || ans.back() == '\r')) ans.pop_back();
    if (ch->upto >= ch->nusers) {
        // No lookup of this channel is outstanding: the answer belongs to
        // an earlier session or RCPT and must not act on this one.
        XMSG(1, RESOLVE_MODNUM, " in=%02d: Ignoring lookup answer with no lookup outstanding (%s)", c, ans.c_str());
        return;
    }
    bool delay = ovc_true(M_DELAY_BADRCPT) != 0;
    bool usefwd = ovc_true(M_USERFWD) != 0;
    XMSG(1, RESOLVE_MODNUM, " in=%02d: user lookup info %s\n", c, ans.c_str());
    // The answer is counted before it is judged, so exactly one answer of the RCPT, good or bad,
    // is the first and sends the reply.
    bool first = fwd_count_answer(c) != 0;
    // Three blanks are the least that four words need; "-ERR User not found" has just three and
    // passes as a proper failure.
    if (ans.empty() || (ans[0] != '+' && ans[0] != '-') || count_blanks(ans) < 3) {
        answer_invalid(c, ch, ans, first, delay);
        fwd_answers_done(c);
        return;
    }
    Answer w = split_answer(ans);
    if (ans[0] == '-') {
        bool dead = ans.compare(0, 5, "-DEAD") == 0;
        // After a retry the channel is not resumed here, since the answer to the new lookup does
        // that itself.
        if (retry_lower(c, ch, w.name, retry, dead)) return;
        if (!answer_failed(c, ch, w.name, dead, first, delay)) return;
        fwd_answers_done(c);
        return;
    }
    answer_found(c, ch, w, first, delay, usefwd);
    // All ways out of answer_found lead here. Forwards that started lookups of their own have
    // raised nusers, so the channel then stays paused until those are answered too.
    fwd_answers_done(c);
}
