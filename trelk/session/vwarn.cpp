// The virus warning of the SMTP server: when an outside checker given a
// fixed delay has removed an attachment, the message is accepted and
// dropped, and its sender is told which attachment was refused. The notice
// is written to the notice file of the pseudo channel 99999 and queued from
// the null sender. A warning never goes to the null sender, and only to a
// sender in a local domain or one who authenticated, so that forged
// senders get no mail from this server. Serves the outside-checker hand-off
// (extern_warn_hook, set by the program's start-up).
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "lang.h"
#include "chan.h"
#include "data.h"
#include "domains.h"
#include "eod.h"
#include "fwd.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "mfilter.h"
#include "monitor.h"
#include "notice.h"
#include "stats.h"
#include "xmsg.h"

namespace {

enum { NAME_MAX_SHOWN = 100 };

bool starts(const std::string &s, const char *head) { return s.compare(0, strlen(head), head) == 0; }

// The domain of an address (after the first '@', without '>').
std::string domain_of(const std::string &a)
{
    size_t at = a.find('@');
    if (at == std::string::npos) return "";
    std::string d = a.substr(at + 1);
    if (!d.empty() && d.back() == '>') d.pop_back();
    return d;
}

// Text from the message or the client, fit for one line of the notice.
std::string one_line(const std::string &s, size_t max)
{
    std::string out;
    for (char ch : s) {
        if (out.size() >= max) break;
        out += ((unsigned char)ch < 0x20 || ch == 0x7F) ? '_' : ch;
    }
    return out;
}

// A translated text with its values in place of its "%s" in order; the
// translation comes from a file, so it is never used as a format itself.
std::string fill(const char *english, const std::vector<std::string> &values)
{
    std::string t = lang_get(english);
    size_t from = 0;
    for (const std::string &v : values) {
        size_t p = t.find("%s", from);
        if (p == std::string::npos) break;
        t.replace(p, 2, v);
        from = p + v.size();
    }
    return t;
}

// The warning address without a source route, and without hops naming this host.
std::string unrouted(std::string to)
{
    if (starts(to, "<@") && ovc_true(M_NOROUTE)) {
        std::vector<char> bf(to.begin(), to.end());
        bf.push_back(0);
        remove_route(bf.data());
        to = bf.data();
    }
    while (starts(to, "<@")) {
        const char *hop = path_next(to.c_str());
        if (!hop[0] || !lib_isme(hop)) break;
        size_t e = to.find(',');
        if (e == std::string::npos) e = to.find(':');
        if (e == std::string::npos) break;
        to.erase(1, e);
    }
    return to;
}

// The address a record stands for in the notice.
std::string shown_rcpt(const fwddata *f)
{
    if (!f->rcpt.empty()) return f->rcpt;
    if (!f->orcpt.empty()) return f->orcpt;
    return f->path;
}

// "POSTMASTER@" and the first local recipient domain, else the server's.
std::string warning_sender(const Chan *ch)
{
    for (const fwddata *f = ch->fwdfirst; f; f = f->next) {
        if (f->rcpt.empty()) continue;
        bool repeats = false;
        for (const fwddata *n = f->next; n; n = n->next)
            if (strcasecmp(n->rcpt.c_str(), f->rcpt.c_str()) == 0) repeats = true;
        std::string d = domain_of(f->rcpt);
        if (!repeats && !d.empty() && lib_isme(d.c_str())) return "POSTMASTER@" + d;
    }
    return std::string("POSTMASTER@") + lib_domainname();
}

// The body of the notice: when, to whom, which attachment.
void write_body(FILE *f, const Chan *ch, const std::string &name)
{
    std::string subject = ch->hdr_subject.empty() ? "<blank>" : one_line(ch->hdr_subject, 400);
    if (!ch->hdr_date.empty())
        fputs(fill("On %s, you sent a message with the subject %s.\n", {one_line(ch->hdr_date, 100), subject})
                  .c_str(),
              f);
    else
        fputs(fill("On %s, this mail server received a message from you\nWith the subject %s.",
                   {smtp::rcvd_date(), subject})
                  .c_str(),
              f);
    fputs("\n", f);
    std::vector<std::string> listed;
    for (const fwddata *r = ch->fwdfirst; r; r = r->next) {
        std::string a = one_line(shown_rcpt(r), 400);
        bool seen = false;
        for (const std::string &l : listed) seen = seen || strcasecmp(l.c_str(), a.c_str()) == 0;
        if (!seen) listed.push_back(a);
    }
    fputs(lang_get(listed.size() > 1 ? "It was to the following addresses:\n" : "It was to the following address:\n"),
          f);
    for (const std::string &a : listed) fprintf(f, "%s\n", a.c_str());
    fputs(fill("The message contained an attachment called %s\nwhich was rejected by our virus scanner.\n",
               {one_line(name, NAME_MAX_SHOWN)})
              .c_str(),
          f);
    fputs(lang_get("We recommend you install a virus scanner with the latest updates and check your system.\n"), f);
    fputs("\n", f);
}

} // namespace

void cmd_virus_bounce(int c, const char *name)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    std::string to = ch->revpath;
    if (ovc_true(M_RETREV) && !ch->hdr_retpath.empty()) to = ch->hdr_retpath;
    if (to.empty() || to == "<>" || to.find('@') == std::string::npos) {
        XMSG(2, EOD_MODNUM, " in=%02d: No virus warning for the null sender", c);
        return;
    }
    std::string d = domain_of(unrouted(to));
    if (ch->authuser.empty() && (d.empty() || !lib_isme(d.c_str()))) {
        XMSG(2, EOD_MODNUM, " in=%02d: No virus warning to %s: neither local nor authenticated", c, to.c_str());
        return;
    }
    cmd_virus_bounce_notpl(c, to.c_str(), name ? name : "");
}

void cmd_virus_bounce_notpl(int c, const char *address, const char *name)
{
    Chan *ch = chan_get(c);
    if (!ch || !ch->fwdfirst) return;
    std::string to = unrouted(address);
    std::string dom = domain_of(to);
    lang_set(dom.empty() ? lib_domainname() : dom.c_str());
    char msgid[MSGID_BUF];
    get_msgid(msgid);
    const char *file = file_tmp(NOTICE_CHAN);
    FILE *f = fopenmonitor(__FILE__, __LINE__, file, "w");
    if (!f) {
        XMSG(4, EOD_MODNUM, " in=%02d: Unable to open message file for virus warning: %s", c, file);
        return;
    }
    fprintf(f, "From: %s\nTo: %s\nDate: %s\nMessage-ID: <%s>\nX-AutoResponder: mailer-daemon\nSubject: %s\n\n",
            warning_sender(ch).c_str(), to.c_str(), smtp::rcvd_date(), msgid,
            lang_get("Failed delivery (virus warning)"));
    write_body(f, ch, name);
    if (!notice_close(f)) {
        XMSG(4, EOD_MODNUM, " in=%02d: *** Error *** Unable to write message file %s for virus warning", c, file);
        unlink(file);
        return;
    }
    if (!notice_queue(c, file, to, msgid)) {
        XMSG(4, EOD_MODNUM, "*** Error *** no queue to take the virus warning to %s", to.c_str());
        return;
    }
    XMSG(2, EOD_MODNUM, " in=%02d: Virus warning about %s queued to %s", c, one_line(name, NAME_MAX_SHOWN).c_str(),
         to.c_str());
}
