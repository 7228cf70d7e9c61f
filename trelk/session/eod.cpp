// End-of-data chain of the SMTP session. At the final "." of a message it
// finishes the work file, applies the verdicts gathered while the data came
// in (close and write failures, self loops, MX loops with the loop store,
// bad headers, banned attachments, the content filter, with spam dumps),
// then runs the outside stages with the channel paused: the message process
// (with a time limit), the message filter, the virus robot and the outside
// hand-offs, and finally end-of-message processing. Every final reply ends
// the transaction keeping only the authentication.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <unordered_map>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "data.h"
#include "eod.h"
#include "extern.h"
#include "filter.h"
#include "fwd.h"
#include "maillib.h"
#include "mfilter.h"
#include "notice.h"
#include "proto.h"
#include "tcp.h"
#include "verbs.h" // nagadmin_dfull_hook

namespace {

enum { RCVD_LOW = 4, RCVD_HIGH = 64, RCPTTO_MAX = 1021, REASON_BUF = 4096, DELAY_MIN = 10 };

// The first value of a key, null when it has none or it is empty.
const char *first(int key)
{
    const char *v = ovc_getn(key, 0);
    return (v && *v) ? v : nullptr;
}

// True when s begins with head, ignoring letter case.
bool starts_nc(const char *s, const char *head) { return strncasecmp(s, head, strlen(head)) == 0; }

// Counts the transaction as rejected (once).
void count_rejected(Chan *ch)
{
    if (ch->ctstate > 0) totrej++;
    ch->ctstate = 0;
}

// Counts the transaction as incomplete (once).
void count_incomplete(Chan *ch)
{
    if (ch->ctstate > 0) totinc++;
    ch->ctstate = 0;
}

// Channels whose message is in the outside stages (message process, filter,
// virus robot, hand-offs): paused, nothing delivered yet.
std::set<int> in_stages;

// Final replies held, channel paused, until the channel's notices are on disk.
std::unordered_map<int, std::string> held_replies;

// The channel's notices are queued: its held final reply goes out.
void notices_done(int c)
{
    auto it = held_replies.find(c);
    if (it == held_replies.end()) return;
    std::string text = std::move(it->second);
    held_replies.erase(it);
    if (!tcp_isopen(c)) return; // the client went away meanwhile: its teardown follows
    tcp_unpause(c);
    cmd_reply(c, text + "\r\n");
}

// The final reply, held with the channel paused while notices caused by
// the message are still being queued.
void final_reply(int c, const std::string &text)
{
    if (notice_inflight(c) == 0 || !tcp_isopen(c)) {
        cmd_reply(c, text + "\r\n");
        return;
    }
    held_replies[c] = text;
    tcp_pause(c, __FILE__, __LINE__);
    notice_after(c, notices_done);
}

// The final reply: the text, the work files removed, the transaction ended.
void finish(int c, const std::string &text)
{
    in_stages.erase(c);
    final_reply(c, text);
    chan_remove_msgfiles(c, __FILE__, __LINE__);
    chan_clear(c, 1);
}

// A refusal: counted, the reason noted, the final reply sent.
void refuse(int c, Chan *ch, bool incomplete, const char *reason, const std::string &text)
{
    if (incomplete) count_incomplete(ch);
    else count_rejected(ch);
    fail_add(reason);
    finish(c, text);
}

// Appends the work file to every spam_dump file behind its separator line.
void spam_dumps(int c)
{
    std::string delim = std::string("From SpamDump  ") + from_date();
    const char *v;
    for (int i = 0; (v = ovc_getn(M_SPAMDUMP, i)) != nullptr; i++)
        if (*v) lib_concat(file_tmp(c), v, delim.c_str());
}

// The daily-log records of a filtered message (rule made positive, text).
void log_filtered(int c, Chan *ch, const char *kind, int rule, const char *text)
{
    if (!ovc_true(M_ONELINESTAT)) {
        const char *what = strcmp(kind, "attachmemt") == 0 ? "attachment rule" : "rule";
        XMSG(5, EOD_MODNUM, " in=%02d: Rejected message from %s due to %s %d (%s)", c, ch->revpath.c_str(), what,
             rule, text);
        return;
    }
    for (const fwddata *f = ch->fwdfirst; f; f = f->next)
        XMSG(5, EOD_MODNUM,
             "filtered date %s from %s to %s rcpt %s size %09d msgid %s ipnum %s auth %s %s rule %d (%s)",
             log_date(), ch->revpath.c_str(), f->path.c_str(), f->rcpt.empty() ? "<unknown>" : f->rcpt.c_str(),
             ch->msgsize, ch->msgid.empty() ? "(unknown)" : ch->msgid.c_str(), tcp_chan_ipnum(c),
             ch->authuser.empty() ? "(unknown)" : ch->authuser.c_str(), kind, rule, text);
}

// Appends the footer and the copied header lines and closes the file;
// false when any of that failed. Not synced: the stored copies made from it
// are, before the reply.
bool close_work(int c, Chan *ch)
{
    if (!ch->f) return true;
    if (ch->rcvd == 0 && !ch->mimeinfo) cmd_addfooter(c, 0);
    for (datalist *d = ch->shunthdrs; d; d = d->next)
        if (d->string1) fprintf(ch->f, "%s\n", d->string1);
    cmd_freedata(&ch->shunthdrs);
    bool ok = fflush(ch->f) == 0;
    ok = fclosemonitor(__FILE__, __LINE__, ch->f) == 0 && ok;
    ch->f = nullptr;
    return ok;
}

// True when a reader of the envelope file may run for the message: the
// message process, the virus robot or an outside checker or processor.
// Without one the file is not written.
bool envelope_read()
{
    return (first(M_MSGPROCESS) && first(M_MSGPROCESSACTION)) || first(M_VROBOT) || first(M_EXTERNVIRUS) ||
           ovc_true(M_EXTERNPROC);
}

// max_rcvd held between 4 and 64.
int rcvd_limit()
{
    const char *v = first(M_MAXRCVD);
    int r = v ? atoi(v) : 30;
    if (r < RCVD_LOW) r = RCVD_LOW;
    if (r > RCVD_HIGH) r = RCVD_HIGH;
    return r;
}

// The verdicts known at the final "."; true when one of them answered.
bool early_verdicts(int c, Chan *ch)
{
    const char *sr = first(M_SELFRCVD);
    if (ch->takedata == (sr ? atoi(sr) : 3)) {
        XMSG(1, EOD_MODNUM, " in=%02d: Possible loop message", c);
        refuse(c, ch, false, "Command rejected: Found self->self loop", "501 Command DATA found looping message");
        return true;
    }
    if (ch->rcvd > rcvd_limit()) {
        cmd_alertloop(c);
        count_rejected(ch);
        XMSG(1, EOD_MODNUM, " in=%02d: Possible MX loop message", c);
        fail_add("Command rejected: Found possible MX loop");
        final_reply(c, "501 Command DATA found possible MX loop");
        cmd_storeloop(file_tmp(c));
        dupremove(file_env(c), __FILE__, __LINE__);
        chan_clear(c, 1);
        return true;
    }
    if (ch->failed == 1) {
        refuse(c, ch, true, "Command delayed: DATA couldn't write all data",
               std::string("452 Command DATA Cannot write all data to (") + file_tmp(c) + ")");
        return true;
    }
    if (ch->failed == 2 && ovc_true(M_REJBADHDR)) {
        refuse(c, ch, false, "Command rejected: DATA found invalid header line",
               "570 This message appears to have an invalid header line");
        return true;
    }
    return false;
}

// Banned attachments and the content filter; true when the message was refused.
bool filter_verdicts(int c, Chan *ch)
{
    if (ch->mimebadattach >= 0) {
        int rule = abs(ch->mimebadattach);
        count_rejected(ch);
        fail_add("Command rejected: DATA failed attachment restrictions");
        log_filtered(c, ch, "attachmemt", rule, cmd_attrulestring(ch->mimebadattach));
        spam_dumps(c);
        finish(c, "570 Command DATA Message rejected due to presence of banned attachment");
        return true;
    }
    if (ch->mimetoodeep && (filter_on || ovc_getn(M_EXTRACTMIME, 0))) {
        count_rejected(ch);
        fail_add("Command rejected: DATA failed message filters");
        log_filtered(c, ch, "filter", 0, "MIME nesting too deep");
        finish(c, "570 Command DATA Message rejected due to content");
        return true;
    }
    if (ch->filterhit < 0 && ch->filterusrs != 0 && ch->filterusrs != 1 && ch->filterusrs != 5) ch->filterhit = 0;
    if (ch->filterhit < 0) {
        count_rejected(ch);
        fail_add("Command rejected: DATA failed message filters");
        log_filtered(c, ch, "filter", -ch->filterhit, ch->filterdat);
        spam_dumps(c);
        finish(c, "570 Command DATA Message rejected due to content");
        return true;
    }
    return false;
}

// The incoming idle time-out that bounds the message process.
int64_t process_time_limit()
{
    if (tcp_timeout_in > 0) return tcp_timeout_in;
    const char *v = first(M_TCPTIMEOUTIN);
    int t = v ? atoi(v) : atoi(ovc_get(M_TCPTIMEOUT));
    return t > 0 ? t : 300;
}

// The first word of a command line as the process runner takes it: quotes
// keep blanks inside a word, double quotes around the whole word go.
std::string command_program(const std::string &cmd)
{
    size_t i = cmd.find_first_not_of(' ');
    if (i == std::string::npos) return "";
    std::string w;
    while (i < cmd.size() && cmd[i] != ' ') {
        char q = cmd[i];
        size_t e = (q == '"' || q == '\'' || q == '`') ? cmd.find(q, i + 1) : std::string::npos;
        if (e == std::string::npos) {
            w += cmd[i++];
        } else {
            w.append(cmd, i, e - i + 1);
            i = e + 1;
        }
    }
    if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
    return w;
}

// Replaces every "$FILE" by path, dropping one '$' right after it.
std::string expand_file(const std::string &cmd, const std::string &path)
{
    std::string out;
    for (size_t i = 0; i < cmd.size();) {
        if (cmd.compare(i, 5, "$FILE") == 0) {
            out += path;
            i += 5;
            if (i < cmd.size() && cmd[i] == '$') i++;
        } else {
            out += cmd[i++];
        }
    }
    return out;
}

// The recipients joined by ", ", stopping before one that would pass 1021 characters.
std::string rcptto_text(const Chan *ch)
{
    std::string s;
    for (const fwddata *f = ch->fwdfirst; f; f = f->next) {
        std::string add = (s.empty() ? "" : ", ") + f->rcpt;
        if (s.size() + add.size() > RCPTTO_MAX) break;
        s += add;
    }
    return s;
}

// The action of message_process_action for an exit code ("accept" by default).
std::string process_action(int code)
{
    std::string action = "accept";
    const char *v;
    for (int i = 0; (v = ovc_getn(M_MSGPROCESSACTION, i)) != nullptr; i++) {
        const char *b = strchr(v, ' ');
        if (!b) continue;
        std::string key(v, b - v);
        if (key == "*") action = b + 1;
        else if (atoi(key.c_str()) == code) return b + 1;
    }
    return action;
}

// 1 when the action is the word "vanish".
bool is_vanish(const std::string &a) { return strcasecmp(a.c_str(), "vanish") == 0; }

// The message filter rules; true when they refused the message.
bool message_filter(int c, Chan *ch)
{
    char reason[REASON_BUF] = "";
    if (!mfilter_reject(c, file_tmp(c), ch->fwdfirst, reason, tcp_chan_ipnum(c), ch->revpath.c_str(),
                        ovc_true(M_SPAMTAIL)))
        return false;
    if (strncmp(reason, "451 ", 4) == 0) { // the rules could not decide: the client tries again
        XMSG(4, EOD_MODNUM, " in=%02d: Message filter could not decide (%.100s)", c, reason);
        refuse(c, ch, true, "Command delayed: DATA MFilter could not decide", reason);
        return true;
    }
    count_rejected(ch);
    fail_add("Command rejected: MFilter rejected message");
    if (strncmp(reason, "999 ", 4) == 0) {
        XMSG(4, EOD_MODNUM, " in=%02d: Message filter hit. Bitbucketing message (%.100s)", c, reason);
        finish(c, "250 Message delivered OK");
    } else {
        XMSG(4, EOD_MODNUM, " in=%02d: Message filter hit. Rejecting message (%.100s)", c, reason);
        char bf[256];
        snprintf(bf, sizeof bf, "570 MFilter (%.200s)", reason);
        finish(c, bf);
    }
    return true;
}

// True unless require_user_vscan leaves the message unscanned or the domain skips scans.
bool scan_wanted(const Chan *ch, bool skip_any)
{
    if (ovc_true(M_REQVSCAN) && ch->gotvscan == 0) return false;
    return skip_any ? ch->domvscanskip == 0 : ch->domvscanskip != 1;
}

// The outside virus checker and processor; true when a hand-off took the message.
bool handoffs(int c, Chan *ch)
{
    const char *vc = first(M_EXTERNVIRUS);
    bool whole = vc && strstr(vc, "$MESSAGE") && !starts_nc(vc, "delay ");
    if (vc && ch->mimeextractfail && scan_wanted(ch, true)) {
        XMSG(4, EOD_MODNUM, " in=%02d: An attachment could not be extracted for the virus checker", c);
        refuse(c, ch, true, "Command delayed: DATA External check failed",
               "470 Attempted virus scan failed. Please try again later");
        return true;
    }
    if (vc && (ch->attachedfiles || whole) && scan_wanted(ch, true)) {
        int64_t wake = 0;
        const char *ext = ".vir";
        if (starts_nc(vc, "delay ")) {
            int n = atoi(vc + 6);
            wake = lib_timesec() + (n <= 3 ? DELAY_MIN : n);
            ext = ".dly";
        }
        if (cmd_externalise(c, ext, wake)) {
            XMSG(2, EOD_MODNUM, " in=%02d: Successfully externalised channel for virus checker", c);
            return true;
        }
        XMSG(4, EOD_MODNUM, " in=%02d: Couldn't externalise channel for virus checker: %s", c, strerror(errno));
        refuse(c, ch, true, "Command delayed: DATA External check failed",
               "470 Attempted virus scan failed. Please try again later");
        return true;
    }
    if (ovc_true(M_EXTERNPROC)) {
        if (cmd_externalise(c, ".dmn", 0)) {
            XMSG(2, EOD_MODNUM, " in=%02d: Successfully externalised channel", c);
            return true;
        }
        XMSG(4, EOD_MODNUM, " in=%02d: Couldn't externalise channel: %s", c, strerror(errno));
        refuse(c, ch, true, "Command delayed: DATA External check failed",
               "451 Command DATA External processor failed. Please try again later");
        return true;
    }
    return false;
}

// Set while process_start runs: a completion called from inside it means
// the child never started, which the caller answers itself.
bool starting = false;

// Completion of the message process (ignored while it is being started).
void msgprocess_done(int c, int code)
{
    if (!starting) cmd_msgprocess_catch(c, code == PROCESS_NOSTART ? EOD_PROCESS_NORUN : code);
}

// The final reply once delivery and queueing are over.
void delivered(int c, const EomOutcome &o)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    if (!tcp_isopen(c)) { // the client went away meanwhile: its teardown follows
        XMSG(2, EOD_MODNUM, " in=%02d: Delivery over after the connection closed", c);
        if (o.retry) count_incomplete(ch);
        else if (ch->ctstate > 0) totleak++;
        ch->ctstate = 0;
        chan_remove_msgfiles(c, __FILE__, __LINE__);
        chan_clear(c, 1);
        return;
    }
    tcp_unpause(c);
    if (o.retry) {
        count_incomplete(ch);
        fail_add("Command delayed: DATA Delivery failed");
        finish(c, "450 Command DATA Delivery failed. Please try again");
        return;
    }
    if (ch->ctstate > 0) totleak++;
    ch->ctstate = 0;
    finish(c, "250 Command DATA Processed mail data Ok");
}

// Delivery and queueing with the channel paused until the mail is on
// disk, then the final reply.
void deliver_and_reply(int c, Chan *)
{
    in_stages.erase(c);
    tcp_pause(c, __FILE__, __LINE__);
    eom_start(c, delivered);
}

} // namespace

// ---- The chain ----

void cmd_enddata(int c)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    ch->state = C_NORM;
    if (!close_work(c, ch)) {
        XMSG(4, EOD_MODNUM, " in=%02d: DATA couldn't close file:%s", c, file_tmp(c));
        refuse(c, ch, true, "Command delayed: DATA couldn't close file",
               std::string("451 Command DATA Cannot close (") + file_tmp(c) + ")");
        return;
    }
    if (early_verdicts(c, ch) || filter_verdicts(c, ch)) return;
    const char *name = tcp_chan_ipname(c);
    fromip_add(name, tcp_chan_ipnum(c), ch->rcpts, 0);
    fromip_add(name, tcp_chan_ipnum(c), ch->remrcpts, 1);
    XMSG(4, EOD_MODNUM, " in=%02d: End of data from domain %s (%s) (chan %d) (%d rcvd)", c, ch->domain.c_str(),
         tcp_chan_ipnum(c), c, ch->rcvd);
    if (envelope_read()) cmd_createenv(c);
    tcp_pause(c, __FILE__, __LINE__);
    in_stages.insert(c);
    if (first(M_MSGPROCESS) && first(M_MSGPROCESSACTION)) cmd_msgprocess_throw(c);
    else cmd_msgprocess_catch(c, -1);
}

void cmd_msgprocess_throw(int c)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    std::string cmd = expand_file(first(M_MSGPROCESS) ? first(M_MSGPROCESS) : "", file_tmp(c));
    // A program that cannot be run would otherwise look like a clean exit.
    std::string prog = command_program(cmd);
    struct stat st;
    if (prog.empty() || stat(prog.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(prog.c_str(), X_OK) != 0) {
        XMSG(4, EOD_MODNUM, " in=%02d: *** Error *** Cannot run message process %s", c, prog.c_str());
        cmd_msgprocess_catch(c, EOD_PROCESS_NORUN);
        return;
    }
    std::string rcptto = rcptto_text(ch);
    datalist rcpt{0, 0, (char *)"RCPTTO", (char *)rcptto.c_str(), nullptr};
    datalist from{0, 0, (char *)"MAILFROM", (char *)ch->revpath.c_str(), &rcpt};
    starting = true;
    int started = process_start(c, 0, cmd.c_str(), msgprocess_done, &from);
    starting = false;
    if (started) {
        process_limit(c, lib_timesec() + process_time_limit());
        return;
    }
    // A child that did not start is a failure, not a clean exit.
    cmd_msgprocess_catch(c, EOD_PROCESS_NORUN);
}

void cmd_msgprocess_catch(int c, int code)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    tcp_unpause(c);
    if (code == PROCESS_TIMEDOUT || code == EOD_PROCESS_NORUN) {
        bool timeout = code == PROCESS_TIMEDOUT;
        XMSG(4, EOD_MODNUM, " in=%02d: Message process %s", c, timeout ? "timed out" : "could not be run");
        refuse(c, ch, true, "Command delayed: DATA Message processor failed",
               "451 Command DATA Message processor failed. Please try again later");
        return;
    }
    XMSG(2, EOD_MODNUM, " in=%02d: Got exit code from message process: %d", c, code);
    std::string action = process_action(code);
    if (is_vanish(action)) {
        refuse(c, ch, false, "Command rejected: DATA Message processor vanished message", "250 Message accepted");
        return;
    }
    if (starts_nc(action.c_str(), "reject")) {
        size_t b = action.find(' ');
        std::string text = b == std::string::npos ? "Message rejected due to system policy" : action.substr(b + 1);
        refuse(c, ch, false, "Command rejected: DATA Message processor rejected message", "570 " + text);
        return;
    }
    if (message_filter(c, ch)) return;
    tcp_pause(c, __FILE__, __LINE__);
    if (scan_wanted(ch, false)) cmd_vrobot_throw(c);
    else cmd_vrobot_catch(c, nullptr);
}

void cmd_vrobot_catch(int c, const char *verdict)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    tcp_unpause(c);
    if (verdict) {
        const char *sp = verdict;
        while (*sp && *sp != ' ') sp++;
        std::string word(verdict, sp - verdict);
        const char *info = *sp && sp[1] ? sp + 1 : "(no info)";
        auto is = [&](const char *w) { return !word.empty() && strncasecmp(word.c_str(), w, strlen(w)) == 0; };
        if (is("MODIFIED")) {
            XMSG(1, EOD_MODNUM, " in=%02d: virus robot disinfected message: %s", c, info);
            fail_add("Command accepted: DATA Virus robot MODIFIED message");
        } else if (is("TEMPFAIL")) {
            XMSG(4, EOD_MODNUM, " in=%02d: virus robot failed: %s", c, info);
            refuse(c, ch, false, "Command rejected: DATA Virus robot failed",
                   "470 Attempted virus scan failed. Please try again later");
            return;
        } else if (is("DISCARD")) {
            XMSG(4, EOD_MODNUM, " in=%02d: virus robot discarded: %s", c, info);
            refuse(c, ch, false, "Command accepted: DATA Virus robot MODIFIED message",
                   "250 Message successfully actioned");
            return;
        } else if (is("REJECT")) {
            const char *text = *sp && sp[1] ? sp + 1 : "";
            XMSG(4, EOD_MODNUM, " in=%02d: virus robot rejected message: %s", c, text);
            refuse(c, ch, false, "Command rejected: DATA Virus robot rejected message",
                   std::string("570 Message rejected due to possible virus ") + text);
            return;
        }
    }
    if (handoffs(c, ch)) return;
    deliver_and_reply(c, ch);
}

void cmd_extern_end(int c, const char *reply, const char *failrec)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    if (!reply) {
        deliver_and_reply(c, ch);
        return;
    }
    bool later = reply[0] == '4';
    refuse(c, ch, later, failrec ? failrec : "Command rejected: DATA External daemon rejected message", reply);
}

void eod_watch_stages()
{
    for (auto it = in_stages.begin(); it != in_stages.end();) {
        int c = *it++;
        Chan *ch = chan_get(c);
        if (!ch || !tcp_isopen(c)) {
            in_stages.erase(c);
            continue;
        }
        if (!tcp_peer_gone(c)) continue;
        // The client gave up before the final reply: it will send the
        // message again, so this copy is not delivered. Closing the
        // channel resets it, which ends the stage's children and removes
        // its work and hand-off files.
        in_stages.erase(c);
        XMSG(4, EOD_MODNUM, " in=%02d: Client closed the connection before the final reply, message abandoned", c);
        count_incomplete(ch);
        fail_add("Command delayed: DATA Client closed the connection");
        chan_remove_msgfiles(c, __FILE__, __LINE__);
        chan_clear(c, 1);
        tcp_unpause(c);
        tcp_doclose(c);
    }
}

// ---- Loop store, rule texts, scan completion ----

void cmd_storeloop(const char *path)
{
    auto name = [](int n) {
        char bf[32];
        snprintf(bf, sizeof bf, "loop%02d.ded", n);
        return std::string(smtp::file_work(bf));
    };
    std::string last = name(LOOP_KEEP);
    if (lib_file_exists(last.c_str())) unlink(last.c_str());
    for (int n = LOOP_KEEP; n >= 2; n--) {
        std::string older = name(n - 1);
        if (lib_file_exists(older.c_str())) rename(older.c_str(), name(n).c_str());
    }
    if (rename(path, name(1).c_str()) != 0)
        XMSG(4, EOD_MODNUM, "*** Error *** Cannot move %s into the loop store: %s", path, strerror(errno));
}

const char *cmd_attrulestring(int rule) { return filter_attachdesc(rule); }

void cmd_virusdone(int c, const char *file, int verdict)
{
    if (cmd_externscandone(c, file, verdict))
        XMSG(1, EOD_MODNUM, " in=%02d: Virus scan for %s finished", c, file);
    else
        XMSG(4, EOD_MODNUM, " in=%02d: Got an unexpected 'virus scan finished' message", c);
}

