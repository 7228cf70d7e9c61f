// DATA reception of the SMTP session. cmd_data answers DATA and opens the
// channel's work file with the server's Received header; cmd_dodata takes
// every message line: size limit and truncation, header captures and
// stripping, loop markers, content inspection, the lines added at the end
// of the header block, and at the real end of data (CR LF "." CR LF only)
// the daily-log records and the hand-over to the end-of-data chain. A
// message holding a bare CR or LF is refused at its real end. Also the
// footer choice and copy, the loop alert, the truncation notice and the
// envelope file.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "lang.h"
#include "chan.h"
#include "data.h"
#include "domains.h"
#include "fwd.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "mfilter.h"
#include "notice.h"
#include "proto.h"
#include "tcp.h"
#include "verbs.h" // cmd_findfooter_hook

void (*cmd_enddata_hook)(int c) = nullptr;
int (*que_add_hook)(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int copy, int flags,
                    const char *envid, const char *msgid) = nullptr;

namespace {

enum { RCVD_MAX = 1023, HDRNAME_MAX = 251, MSGID_MAX = 200, TRUNC_KEEP = 20, DASHES = 64 };

// Line-end state of each channel's message: the previous line ended with
// CR LF (so a "." line may end the data), it was a piece of an over-long
// line (so this line is its rest), and a bare CR or LF was seen.
ChanTable<char> prev_crlf;
ChanTable<char> prev_piece;
ChanTable<char> bare_seen;
// The current header line of each channel's message is a client's
// envelope line (see client_envelope_line).
ChanTable<char> drop_env;

// The first value of a key, null when it has none or it is empty.
const char *first(int key)
{
    const char *v = ovc_getn(key, 0);
    return (v && *v) ? v : nullptr;
}

// The first value of a key as a number, dflt without one.
int first_num(int key, int dflt)
{
    const char *v = first(key);
    return v ? atoi(v) : dflt;
}

bool starts(const char *s, const char *head) { return strncmp(s, head, strlen(head)) == 0; }

// A translated text with its one number or text put in place of the first
// "%d" or "%s"; the translation comes from a file, so it is never used as a
// format of its own.
std::string fill(const char *english, const std::string &value)
{
    std::string t = lang_get(english);
    size_t p = t.find("%d");
    size_t q = t.find("%s");
    if (q != std::string::npos && (p == std::string::npos || q < p)) p = q;
    if (p != std::string::npos) t.replace(p, 2, value);
    return t;
}

// Closes the work file of ch; 0 when the close reported an error.
int close_work(Chan *ch)
{
    if (!ch->f) return 1;
    int r = fclosemonitor(__FILE__, __LINE__, ch->f);
    ch->f = nullptr;
    return r == 0;
}

// Ends the work files of channel c, unlogged (chan_remove_msgfiles).
void remove_work(int c) { chan_remove_msgfiles(c, nullptr, 0); }

// The domain of an address (text after the first '@', without '>').
std::string addr_domain(const std::string &a)
{
    size_t at = a.find('@');
    if (at == std::string::npos) return "";
    std::string d = a.substr(at + 1);
    if (!d.empty() && d.back() == '>') d.pop_back();
    return d;
}

// Counts a transaction as rejected in the statistics (once).
void count_rejected(Chan *ch)
{
    if (ch->ctstate > 0) totrej++;
    ch->ctstate = 0;
}

// ---- Received header ----

// $RCPT: the ORCPT of the first record, " and others" when a later one differs.
std::string rcpt_macro(const Chan *ch)
{
    const fwddata *f = ch->fwdfirst;
    if (!f) return "(unknown)";
    std::string s = f->orcpt.empty() ? "(unknown)" : f->orcpt;
    for (const fwddata *n = f->next; n; n = n->next)
        if (n->orcpt != f->orcpt) return s + " and others";
    return s;
}

// The value of one template macro at t (advances t), or false when none starts there.
bool macro(int c, const Chan *ch, const char *&t, std::string &out)
{
    struct M {
        const char *name;
        int id;
    };
    static const M macros[] = {{"$REMOTE", 0}, {"$LOCAL", 1}, {"$DATE", 2}, {"$RCPT", 3}, {"$FROM", 4}};
    for (const M &m : macros) {
        if (!starts(t, m.name)) continue;
        t += strlen(m.name);
        const char *ip = tcp_chan_ipnum(c);
        switch (m.id) {
        case 0:
            out = ch->domain;
            if (!lib_matchipconf(M_HIDEIP, ip)) out += std::string(" ([") + ip + "])";
            break;
        case 1: out = lib_domainname(); break;
        case 2: out = smtp::rcvd_date(); break;
        case 3: out = rcpt_macro(ch); break;
        default: out = ch->revpath.empty() ? "<>" : ch->revpath; break;
        }
        return true;
    }
    return false;
}

// 1 when some value of key matches text (match_wild_s).
int any_match(int key, const char *text)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr; i++)
        if (match_wild_s(v, text)) return 1;
    return 0;
}

// ---- Header block ----

// 1 when a header line with this name is not stored.
bool stripped(const std::string &name)
{
    if (strcasecmp(name.c_str(), "X-UIDL") == 0) return true;
    std::string ln = lib_lower(name);
    const char *v;
    for (int i = 0; (v = ovc_getn(M_STRIPHEADERX, i)) != nullptr; i++)
        if (match_wild_s(lib_lower(v).c_str(), ln.c_str())) return false;
    bool have_except = ovc_getn(M_STRIPHEADERX, 0) != nullptr;
    for (int i = 0; (v = ovc_getn(M_STRIPHEADER, i)) != nullptr; i++) {
        if (strcmp(v, "*") == 0 && !have_except) continue;
        if (match_wild_s(lib_lower(v).c_str(), ln.c_str())) return true;
    }
    return false;
}

// The value of a header line after its name and blanks ("" when none).
std::string header_value(const char *line, size_t namelen)
{
    const char *p = line + namelen;
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// Keeps the first value of the captured headers.
void capture(Chan *ch, const char *line)
{
    if (ch->msgid.empty() && strncasecmp(line, "Message-ID: ", 12) == 0) {
        std::string v = header_value(line, 12);
        if (v.size() >= MSGID_MAX) {
            v.resize(MSGID_MAX);
            if (v[0] == '<') v[MSGID_MAX - 1] = '>';
        }
        ch->msgid = v;
    }
    struct H {
        const char *name;
        std::string Chan::*field;
    };
    static const H heads[] = {{"From:", &Chan::hdr_from},
                              {"Subject:", &Chan::hdr_subject},
                              {"Date:", &Chan::hdr_date},
                              {"Return-Path:", &Chan::hdr_retpath}};
    for (const H &h : heads) {
        std::string &f = ch->*h.field;
        if (!f.empty() || !starts(line, h.name)) continue;
        f = header_value(line, strlen(h.name));
        if (h.field == &Chan::hdr_retpath && !f.empty() && f[0] != '<') f = "<" + f + ">";
    }
}

// Appends a line to the end of a datalist (kept header lines stay in order).
void append_data(datalist **head, const char *s)
{
    datalist *d = new datalist{};
    d->string1 = strdup(s);
    while (*head) head = &(*head)->next;
    *head = d;
}

// 1 when a header line's name is named by copy_header_to_body.
int copied_to_body(const std::string &name)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(M_COPYHEADER, i)) != nullptr; i++)
        if (strncmp(name.c_str(), v, name.size()) == 0) return 1;
    return 0;
}

// The MIME, uuencode and content inspection of one message line.
void inspect_line(int c, Chan *ch, const char *line)
{
    if (ch->gothdr && !line[0]) mime_endheader(c); // once the header section has ended
    if (!ch->gothdr)
        mime_checkline(c, line, 0);
    else if (ch->mimeinfo)
        mime_checkline(c, line, 1);
    else if (ovc_true(M_UUDECODE))
        uu_checkline(c, line);
    else
        uu_checkname(c, line);
}

// The lines written just before the empty line that ends the header block.
void end_of_header(Chan *ch)
{
    if (!ch->footer.empty()) fputs("X-TRELKFooter: true\n", ch->f);
    if (!ch->gotxr) {
        const fwddata *one = nullptr;
        int n = 0;
        for (const fwddata *f = ch->fwdfirst; f; f = f->next)
            if (!f->orcpt.empty() || !f->rcpt.empty()) {
                one = f;
                n++;
            }
        if (n == 1) fprintf(ch->f, "X-Rcpt-To: %s\n", one->orcpt.empty() ? one->rcpt.c_str() : one->orcpt.c_str());
    }
    if (ch->rblaction == RBL_HEADER && ch->rblrule && *ch->rblrule && !ch->gotrbl) fprintf(ch->f, "%s\n", ch->rblrule);
}

// 1 when a line that does not start with a blank is no header line.
bool malformed(const char *line)
{
    if (line[0] == ' ' || line[0] == '\t') return false;
    const unsigned char *p = (const unsigned char *)line;
    while (*p && *p != ':' && *p != ' ' && *p >= 0x20 && *p != 0x7F && *p < 0x80) p++;
    return !(*p == ':' && p != (const unsigned char *)line);
}

// Ends the header block before a line that is no header line: the lines
// that close the header block, then the empty line, which the inspection
// sees as if the client had sent it. The line itself is then body text.
void end_before_body_line(int c, Chan *ch)
{
    end_of_header(ch);
    ch->gothdr = 1;
    inspect_line(c, ch, "");
    fputs("\n", ch->f);
}

// True when a header line is one that the server writes to carry the
// envelope to programs and drops (X-Rcpt-To:, Return-Path:), or the
// continuation or cut-off rest of one: those of a client are never
// stored, so that only the server's own reach the readers.
bool client_envelope_line(int c, const char *line, bool rest)
{
    if (!rest && line[0] != ' ' && line[0] != '\t')
        drop_env[c] = strncasecmp(line, "X-Rcpt-To:", 10) == 0 || strncasecmp(line, "Return-Path:", 12) == 0;
    return drop_env[c];
}

// Header-block work on one line (captures, markers, loop counting). Sets
// *skip when the line is not to be stored. A line that is no header line
// ends the header block (or, with reject_bad_header, fails the message).
void header_work(int c, Chan *ch, const char *line, int loopmax, bool *skip)
{
    if (malformed(line)) {
        if (ovc_true(M_REJBADHDR)) {
            ch->failed = 2;
        } else if (ch->f) {
            end_before_body_line(c, ch);
            return;
        }
    }
    const char *colon = strchr(line, ':');
    std::string name = colon ? std::string(line, colon - line) : "";
    if (colon && name.size() < HDRNAME_MAX && stripped(name)) *skip = true;
    capture(ch, line);
    if (starts(line, "X-TRELKFooter:")) ch->footer.clear();
    if (ch->rblaction == RBL_HEADER && ch->rblrule && *ch->rblrule && starts(line, ch->rblrule)) ch->gotrbl = 1;
    if (colon && copied_to_body(name)) append_data(&ch->shunthdrs, line);
    if (starts(line, "Received:")) ch->rcvd++;
    if (cmd_chkloop(line) == 0) {
        ch->takedata++;
        if (ch->takedata == loopmax) cmd_alertloop(c);
    }
}

// ---- Daily log ----

// The multi-line "received" record written at DATA.
void log_received_start(int c, Chan *ch)
{
    XMSG(5, DATA_MODNUM, " in=%02d: Incoming message from %s (%s)...", c, ch->revpath.c_str(), tcp_chan_ipnum(c));
    if (ch->rblaction == RBL_VANISH) XMSG(5, DATA_MODNUM, " in=%02d:                    RBL vanish active", c);
    int n = std::max(1, first_num(M_MAXOTHER, 20));
    int i = 0;
    for (const fwddata *f = ch->fwdfirst; f && i < n; f = f->next, i++)
        XMSG(5, DATA_MODNUM, " in=%02d: (%02dth)            to %s%s", c, i, f->path.c_str(),
             f->archive ? " (archiving)" : "");
}

// The "received" records written at the end of data (S bytes).
void log_received_end(int c, Chan *ch, long s)
{
    if (ovc_true(M_ONELINESTAT)) {
        bool authed = !ch->authuser.empty() && (ch->authstate == AUTH_SUCCESS || ch->authstate == AUTH_RLYSUCCESS ||
                                                ch->authstate == AUTH_NORLYSUCCESS);
        std::string au = ch->authuser.empty() ? "(unknown)" : ch->authuser;
        for (const fwddata *f = ch->fwdfirst; f; f = f->next)
            XMSG(5, DATA_MODNUM, "received date %s from %s to %s rcpt %s size %09d msgid %s ipnum %s%s auth %s",
                 log_date(), ch->revpath.c_str(), f->path.c_str(), f->rcpt.empty() ? "<unknown>" : f->rcpt.c_str(),
                 (int)s, ch->msgid.empty() ? "(unknown)" : ch->msgid.c_str(), tcp_chan_ipnum(c),
                 authed ? (" authenticated " + ch->authuser).c_str() : "", au.c_str());
        return;
    }
    if (s >= 2049)
        XMSG(5, DATA_MODNUM, " in=%02d: Received incoming message (%d kbytes)", c, (int)(s / 1024));
    else if (s >= 1)
        XMSG(5, DATA_MODNUM, " in=%02d: Received incoming message (%d bytes)", c, (int)s);
    else
        XMSG(5, DATA_MODNUM, " in=%02d: Received incoming message (*error*... bad data file)", c);
}

// ---- End of data ----

// Refuses a message that held a bare CR or LF; the session goes on.
void refuse_bare(int c, Chan *ch)
{
    close_work(ch);
    remove_work(c);
    count_rejected(ch);
    XMSG(4, DATA_MODNUM, " in=%02d: Message refused: bare CR or LF in message data", c);
    fail_add("Command rejected: DATA bare CR or LF in message data");
    cmd_reply(c, "550 Message refused: bare CR or LF in message data\r\n");
    chan_clear(c, 1);
}

// Writes out the work file's buffer; a failure counts as a failed write.
// The work file is no stored copy (the drops and queue files made from it
// are synced before the reply, and a start removes work files left over),
// so it is not synced.
void sync_work(int c, Chan *ch)
{
    if (!ch->f || ch->failed == 1) return;
    if (fflush(ch->f) == 0) return;
    ch->failed = 1;
    XMSG(4, DATA_MODNUM, " in=%02d: Failed to write data to %s:%s", c, file_tmp(c), strerror(errno));
}

// The real end of data: no-body marker, daily log, hand-over to the chain.
void end_of_data(int c, Chan *ch, long s)
{
    if (bare_seen[c]) {
        refuse_bare(c, ch);
        return;
    }
    if (!ch->gothdr && ch->f) {
        fputs("\n[This message had no body]\n", ch->f);
        XMSG(1, DATA_MODNUM, " in=%02d: Got a message with no body. Giving it one", c);
    }
    log_received_end(c, ch, s);
    ch->msgsize = (int)s;
    sync_work(c, ch);
    // The end-of-data chain module sets the hook (cmd_enddata); it sends the
    // final reply and ends the transaction.
    if (cmd_enddata_hook) cmd_enddata_hook(c);
}

// Notes how this line ended; true when it is the real end of data.
// *rest is set when the line is the rest of an over-long line's piece.
bool note_line_end(int c, const char *line, bool *rest)
{
    int end = tcp_line_end(c);
    bool real = end == TCP_EOL_CRLF && prev_crlf[c] && strcmp(line, ".") == 0;
    if (end == TCP_EOL_LF || strchr(line, '\r')) bare_seen[c] = true;
    *rest = prev_piece[c];
    prev_crlf[c] = end == TCP_EOL_CRLF;
    prev_piece[c] = end == TCP_EOL_NONE;
    return real;
}

// Size of the work file so far (0 when none is open).
long work_size(Chan *ch)
{
    if (!ch->f) return 0;
    long s = ftell(ch->f);
    return s < 0 ? 0 : s;
}

// ---- Notices ----

// Closes a written notice; false (logged as an error, file removed) when a
// write or the close failed: nothing half-written is queued. Not synced:
// its queue copy is.
bool notice_written(int c, FILE *f, const char *file, const char *what)
{
    if (notice_close(f)) return true;
    XMSG(4, DATA_MODNUM, " in=%02d: *** Error *** Unable to write message file %s for %s: %s", c, file, what,
         filemsg());
    unlink(file);
    return false;
}

// Queues the notice file of channel c's message to one recipient; the file goes.
void queue_notice(int c, const char *file, const std::string &to, const char *msgid)
{
    if (!notice_queue(c, file, to, msgid))
        XMSG(4, DATA_MODNUM, "*** Error *** no queue to take the notice to %s", to.c_str());
}

// Removes the first hop of a source-routed path in place.
void drop_first_hop(std::string &p)
{
    size_t e = p.find(',');
    if (e == std::string::npos) e = p.find(':');
    if (e == std::string::npos) return;
    p.erase(1, e);
}

// A notice recipient with its leading source route stripped as RCPT does.
std::string strip_route(std::string to)
{
    if (starts(to.c_str(), "<@") && ovc_true(M_NOROUTE)) {
        std::vector<char> bf(to.begin(), to.end());
        bf.push_back(0);
        remove_route(bf.data());
        to = bf.data();
    }
    while (starts(to.c_str(), "<@")) {
        const char *hop = path_next(to.c_str());
        if (!hop[0] || !lib_isme(hop)) break;
        std::string before = to;
        drop_first_hop(to);
        if (to == before) break;
    }
    return to;
}

// "POSTMASTER@" and the first local recipient domain, else the primary domain.
std::string notice_sender(const Chan *ch)
{
    for (const fwddata *f = ch->fwdfirst; f; f = f->next) {
        if (f->rcpt.empty()) continue;
        bool unique = true;
        for (const fwddata *n = f->next; n; n = n->next)
            if (strcasecmp(n->rcpt.c_str(), f->rcpt.c_str()) == 0) unique = false;
        std::string d = addr_domain(f->rcpt);
        if (unique && !d.empty() && lib_isme(d.c_str())) return "POSTMASTER@" + d;
    }
    return std::string("POSTMASTER@") + lib_domainname();
}

// The address a truncation notice lists for a record.
std::string notice_addr(const fwddata *f)
{
    if (!f->orcpt.empty() && !f->rcpt.empty()) return f->orcpt;
    if (!f->rcpt.empty()) return f->rcpt;
    if (!f->orcpt.empty()) return f->orcpt;
    return f->path;
}

// The header lines of a server notice.
void notice_head(FILE *f, const std::string &from, const std::string &to, const char *msgid, const char *subject)
{
    fprintf(f, "From: %s\nTo: %s\nDate: %s\nMessage-ID: <%s>\nX-AutoResponder: mailer-daemon\nSubject: %s\n\n",
            from.c_str(), to.c_str(), smtp::rcvd_date(), msgid, lang_get(subject));
}

} // namespace

// ---- DATA ----

void cmd_data(int c)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    ch->rcvd = ch->filterhit = ch->failed = ch->gothdr = ch->gotxr = ch->gotrbl = 0;
    close_work(ch);
    remove_work(c);
    if (ch->mailaction == 1 || ch->mailaction == 2 || ch->rcptaction == 1 || ch->rcptaction == 2) {
        cmd_clearfwds(ch->fwdfirst);
        ch->fwdfirst = nullptr;
    }
    if (ch->revpath.empty()) {
        fail_add("Command rejected: DATA no valid from field");
        cmd_reply(c, "503 Command DATA rejected: no valid from field\r\n");
        cmd_addbadcom(c);
        return;
    }
    if (!ch->fwdfirst && !ch->hackchan && ch->rblaction != RBL_VANISH && ch->mailaction != 2 &&
        ch->rcptaction != 2) {
        fail_add("Command rejected: DATA no valid rcpt fields");
        cmd_reply(c, "503 Command DATA rejected: no valid rcpt fields\r\n");
        cmd_addbadcom(c);
        return;
    }
    const char *path = file_tmp(c);
    // The channel's emptied file when it has one, opened without a
    // truncation (which would have ext4 start writing the message out at its
    // close); else the open creates one.
    bool spare = chan_spare_ready(c) && rename(file_spare(c), path) == 0;
    ch->f = fopenmonitor(__FILE__, __LINE__, path, spare ? "r+b" : "wb");
    struct stat sst;
    if (ch->f && spare && (fstat(fileno(ch->f), &sst) != 0 || sst.st_size != 0) && ftruncate(fileno(ch->f), 0) != 0) {
        fclosemonitor(__FILE__, __LINE__, ch->f);
        ch->f = nullptr;
    }
    if (!ch->f) {
        XMSG(4, DATA_MODNUM, " in=%02d: Cannot open file %s:%s", c, path, strerror(errno));
        fail_add("Command delayed: DATA couldn't open file");
        cmd_reply(c, std::string("452 Command DATA Cannot open output file (") + path + ")\r\n");
        return;
    }
    ch->workfiles |= WORK_MSG;
    setvbuf(ch->f, nullptr, _IOFBF, 32768);
    // A seek tells the stream its position, so that the size read after
    // every message line (work_size) needs no system call.
    fseek(ch->f, 0, SEEK_SET);
    int lim = fromip_add(tcp_chan_ipname(c), tcp_chan_ipnum(c), 0, 1);
    if (lim == 1 || lim == 2) {
        close_work(ch);
        remove_work(c);
        XMSG(4, DATA_MODNUM, " in=%02d: Rejected message from %s: fromip_max%s limit reached", c, tcp_chan_ipname(c),
             lim == 2 ? "_remote" : "");
        fail_add("Command rejected: DATA fromip_max limit hit");
        cmd_reply(c, std::string("412 Command DATA Too many ") + (lim == 2 ? "remote " : "") +
                     "messages from your domain this hour\r\n");
        return;
    }
    if (!ovc_true(M_ONELINESTAT)) log_received_start(c, ch);
    if (!any_match(M_STRIPHEADER, "Received") || any_match(M_STRIPHEADERX, "Received"))
        fprintf(ch->f, "Received: %s\n", cmd_rcvdline(c).c_str());
    ch->state = C_DATA;
    ch->takedata = 1;
    prev_crlf[c] = true; // the DATA command's own line end starts the data
    prev_piece[c] = false;
    bare_seen[c] = false;
    drop_env[c] = false;
    cmd_reply(c, (ch->bitflags & 1) ? "354 Command DATA Start 8BITMIME mail input; end with <CRLF>.<CRLF>\r\n"
                                : "354 Command DATA Start mail input; end with <CRLF>.<CRLF>\r\n");
}

std::string cmd_rcvdline(int c)
{
    Chan *ch = chan_get(c);
    if (!ch) return "";
    const char *tpl = first(M_RCVDTPL);
    if (!tpl) tpl = "from $REMOTE by $LOCAL ; $DATE";
    std::string out, m;
    for (const char *t = tpl; *t;) {
        if (*t == '$' && macro(c, ch, t, m)) {
            out += m;
        } else {
            out += *t++;
        }
    }
    if (out.size() > RCVD_MAX) out.resize(RCVD_MAX);
    return out;
}

// ---- Message lines ----

void cmd_dodata(int c, const char *line)
{
    Chan *ch = chan_get(c);
    if (!ch || !line) return;
    bool rest = false;
    bool real_end = note_line_end(c, line, &rest);
    if (!line[0] && !ch->gothdr && ch->f) {
        end_of_header(ch);
        ch->gothdr = 1;
    }
    if (real_end) {
        end_of_data(c, ch, work_size(ch));
        return;
    }
    if (ch->takedata == 0 || ch->failed == 1 || !ch->f) return;
    long s = work_size(ch);
    int maxk = ch->nomaxsize == 1 ? DATA_MAXMSG_NOLIMIT : first_num(M_MAXMSG, 2048);
    if (maxk < s / 1024) {
        ch->takedata = 0;
        do_truncdata(c, maxk);
        return;
    }
    // A client's envelope line is still examined (its Return-Path may
    // name where notices go), only not stored.
    bool skip = !ch->gothdr && client_envelope_line(c, line, rest);
    if (!ch->gothdr && ch->takedata > 0) {
        int loopmax = first_num(M_SELFRCVD, 3);
        if (ch->takedata < loopmax) header_work(c, ch, line, loopmax, &skip);
    }
    inspect_line(c, ch, line);
    // The rest of a cut line was never dot-stuffed by the client: stuffed
    // here, so that the writers' removal of one leading dot keeps its dot.
    const char *stuff = rest && line[0] == '.' ? "." : "";
    if (!skip && fprintf(ch->f, "%s%s\n", stuff, line) < 0) {
        ch->failed = 1;
        XMSG(4, DATA_MODNUM, " in=%02d: Failed to write data to %s:%s", c, file_tmp(c), strerror(errno));
        return;
    }
    if (filter_on && strlen(line) > 2) {
        char text[256] = "";
        int h = filter_checkline(line, ch->gothdr, text);
        if (h && abs(h) > abs(ch->filterhit)) {
            ch->filterhit = h;
            snprintf(ch->filterdat, sizeof ch->filterdat, "%s", text);
        }
    }
}

// ---- Loop markers and the loop alert ----

int cmd_chkloop(const char *line)
{
    if (!line || !starts(line, "Received: from ")) return 1;
    // Words after "from ": host, "by", host.
    std::vector<std::string> w;
    const char *p = line + 15;
    for (int i = 0; i < 3; i++) {
        const char *b = strchr(p, ' ');
        w.push_back(b ? std::string(p, b - p) : std::string(p));
        if (!b) break;
        p = b + 1;
    }
    if (w.size() < 3 || w[0].empty() || w[0] != w[2]) return 1;
    return w[0] == lib_domainname() ? 0 : 1;
}

void cmd_alertloop(int c)
{
    Chan *ch = chan_get(c);
    const std::string to = lib_sysadmin_addr();
    if (to.empty()) {
        XMSG(3, DATA_MODNUM, " in=%02d: Possible loop message found, but no sysadmin to contact", c);
        return;
    }
    const char *file = file_tmp(NOTICE_CHAN);
    FILE *f = fopenmonitor(__FILE__, __LINE__, file, "w");
    if (!f) {
        XMSG(4, DATA_MODNUM, " in=%02d: Unable to open message file for messageloop warning!", c);
        return;
    }
    std::string dom = addr_domain(to);
    lang_set(dom.empty() ? lib_domainname() : dom.c_str());
    char msgid[MSGID_BUF];
    get_msgid(msgid);
    notice_head(f, std::string("POSTMASTER@") + lib_domainname(), to, msgid, "Possible message loop");
    const char *mr = first(M_MAXRCVD);
    fputs(fill("A possible message loop has been found.\nThe most likely cause of this is that DNS records for one "
               "of the following\naddresses points to this machine, but trelk has not been configured to "
               "recognise it as local\n\nIt is also possible that a robot has ended up talking to itself,\nvia "
               "misconfigured forwarding rules\n\nCheck the 'Received' headers of the attached message. If they "
               "seem to be in order\n\nyou should increase the max_rcvd setting in the config file. It is "
               "currently %s.\n\n",
               mr ? mr : "30")
              .c_str(),
          f);
    for (const fwddata *r = ch ? ch->fwdfirst : nullptr; r; r = r->next) {
        if (r->rcpt.empty())
            fprintf(f, "%s: no further info available\n", r->path.c_str());
        else
            fprintf(f, "%s: to = %s, from = %s\n", r->path.c_str(), r->rcpt.c_str(), ch->revpath.c_str());
    }
    fputs("\n", f);
    if (!notice_written(c, f, file, "messageloop warning")) return;
    queue_notice(c, file, to, msgid);
}

// ---- Truncation ----

void do_truncdata(int c, int maxk)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    XMSG(1, DATA_MODNUM, " in=%02d: Incoming message too big (%d)...ignoring subsequent lines", c, maxk);
    close_work(ch);
    std::string tmp = file_tmp(c);
    std::string aside = smtp::file_work("newfie.tmp");
    if (rename(tmp.c_str(), aside.c_str()) != 0) {
        ch->failed = 1;
        XMSG(4, DATA_MODNUM, " in=%02d: Failed to write data to %s:%s", c, tmp.c_str(), strerror(errno));
        return;
    }
    ch->f = fopenmonitor(__FILE__, __LINE__, tmp.c_str(), "wb");
    FILE *in = fopenmonitor(__FILE__, __LINE__, aside.c_str(), "rb");
    if (!ch->f) {
        ch->failed = 1;
        XMSG(4, DATA_MODNUM, " in=%02d: Failed to write data to %s:%s", c, tmp.c_str(), strerror(errno));
    } else {
        char bf[4096];
        for (int i = 0; in && i < TRUNC_KEEP && fgets(bf, sizeof bf, in); i++) fputs(bf, ch->f);
        lang_set("");
        std::string dash(DASHES, '-');
        fprintf(ch->f, "\n%s\n", dash.c_str());
        fputs(fill("This message has been truncated, as it exceeded the maximum size\nof %dk as specified by the "
                   "system administrator.\nThe sender of this message has been notified of the problem.\n",
                   std::to_string(maxk))
                  .c_str(),
              ch->f);
        fprintf(ch->f, "%s\n\n", dash.c_str());
    }
    if (in) fclosemonitor(__FILE__, __LINE__, in);
    unlink(aside.c_str());
    do_truncbounce(c, maxk);
}

void do_truncbounce(int c, int maxk)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    std::vector<const fwddata *> listed;
    for (const fwddata *f = ch->fwdfirst; f; f = f->next)
        if (!(f->flags & NOTIFY_NEVER)) listed.push_back(f);
    if (listed.empty()) return;
    // A message from the null sender never gets a notice: it would go nowhere
    // or start a loop of notices between servers.
    if (ch->revpath.empty() || ch->revpath == "<>") return;
    std::string to = ch->revpath;
    if (ovc_true(M_RETREV) && !ch->hdr_retpath.empty()) to = ch->hdr_retpath;
    if (to == "<>") return;
    to = strip_route(to);
    const char *file = file_tmp(NOTICE_CHAN);
    FILE *f = fopenmonitor(__FILE__, __LINE__, file, "w");
    if (!f) {
        XMSG(4, DATA_MODNUM, " in=%02d: Unable to open message file for truncation warning!", c);
        return;
    }
    std::string dom = addr_domain(to);
    lang_set(dom.c_str());
    char msgid[MSGID_BUF];
    get_msgid(msgid);
    notice_head(f, notice_sender(ch), to, msgid, "Failed delivery");
    fputs(lang_get(listed.size() > 1 ? "Your message could not be delivered to the following addresses:\n"
                                     : "Your message could not be delivered to the following address:\n"),
          f);
    for (const fwddata *r : listed) fprintf(f, "%s\n", notice_addr(r).c_str());
    fputs(fill("It exceeded the maximum message size of %dk as set by the system admininstrator.\n",
               std::to_string(maxk))
              .c_str(),
          f);
    fputs("\n", f);
    if (!notice_written(c, f, file, "truncation warning")) return;
    queue_notice(c, file, to, msgid);
}

// ---- Footers ----

void cmd_findfooter(int c)
{
    Chan *ch = chan_get(c);
    if (!ch || !ovc_getn(M_ADDFOOTER, 0)) return;
    std::string dom = lib_lower(addr_domain(ch->revpath));
    std::string chosen, dflt;
    const char *v;
    for (int i = 0; chosen.empty() && (v = ovc_getn(M_ADDFOOTER, i)) != nullptr; i++) {
        const char *b = strchr(v, ' ');
        std::string file = b ? std::string(v, b - v) : std::string(v);
        if (!file.empty() && file[0] != '/' && file[0] != '\\') file = std::string(ovc_get(M_PATH)) + file;
        std::string pats = b ? b + 1 : "";
        bool stop = false;
        for (size_t p = 0; p < pats.size() && !stop;) {
            size_t e = pats.find_first_of(" \t,", p);
            std::string pat = pats.substr(p, e == std::string::npos ? std::string::npos : e - p);
            p = e == std::string::npos ? pats.size() : e + 1;
            if (pat.empty()) continue;
            if (strcasecmp(pat.c_str(), "default") == 0) {
                if (dflt.empty()) dflt = file;
                if (dom.empty()) stop = true;
            } else if (!dom.empty() && lib_matchdom(pat.c_str(), dom.c_str())) {
                chosen = file;
                stop = true;
            }
        }
        if (stop && chosen.empty()) break;
    }
    ch->footer = chosen.empty() ? dflt : chosen;
    const char *shown = dom.empty() ? "(blank)" : dom.c_str();
    if (ch->footer.empty())
        XMSG(2, DATA_MODNUM, " in=%02d: New message with domain %s found no matching footers", c, shown);
    else
        XMSG(2, DATA_MODNUM, " in=%02d: New message with domain %s found footer %s", c, shown, ch->footer.c_str());
}

void cmd_addfooter(int c, int addbr)
{
    Chan *ch = chan_get(c);
    if (!ch || !ch->f || ch->footer.empty()) return;
    FILE *in = fopenmonitor(__FILE__, __LINE__, ch->footer.c_str(), "r");
    if (!in) return;
    char bf[2048];
    while (fgets(bf, sizeof bf, in)) {
        size_t n = strlen(bf);
        while (n && (bf[n - 1] == '\n' || bf[n - 1] == '\r')) bf[--n] = 0;
        fprintf(ch->f, "%s%s\n", bf, addbr ? "<BR>" : "");
    }
    fclosemonitor(__FILE__, __LINE__, in);
}

// ---- Envelope file ----

void cmd_createenv(int c)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    const char *path = file_env(c);
    ch->workfiles |= WORK_ENV;
    FILE *f = fopenmonitor(__FILE__, __LINE__, path, "w");
    if (!f) {
        XMSG(4, DATA_MODNUM, " in=%02d: Couldn't open %s to write: %s", c, path, strerror(errno));
        return;
    }
    if (!ch->revpath.empty()) fprintf(f, "From: %s\n", ch->revpath.c_str());
    for (const fwddata *r = ch->fwdfirst; r; r = r->next)
        if (!r->rcpt.empty()) fprintf(f, "To: %s\n", r->rcpt.c_str());
    // Like the work file a temporary the next start removes: not synced.
    fclosemonitor(__FILE__, __LINE__, f);
}

// ---- Wiring ----

void verb_data(int c, const char *, const char *, const char *, const char *) { cmd_data(c); }

