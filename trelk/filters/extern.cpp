// Hand-off of a received message to outside checkers: the scanner command
// run on every extracted file (or the whole message), an outside checker
// given a fixed delay, and the outside message processor that answers
// through a ready file. A hand-off has a number of its own, above every
// channel number: the message and envelope files are renamed to it for
// the hand-off and back at its end, so that an answer that comes too late
// never reaches a later message of the channel. Writes the hand-off files
// beside the message file, polls them every 2 seconds and hands the
// outcome back to the end-of-data chain. Every failure, and a check past
// the time limit, refuses the message for now.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "sysutil.h"
#include "chan.h"
#include "extern.h"
#include "fwd.h"
#include "maillib.h"
#include "mfilter.h"
#include "mime.h"
#include "orvane.h"
#include "tcp.h"
#include "virus.h"
#include "xmsg.h"

void (*extern_end_hook)(int c, const char *reply, const char *failrec) = nullptr;
void (*extern_virusdone_hook)(int c, const char *file, int verdict) = nullptr;
void (*extern_warn_hook)(int c, const char *name) = nullptr;
int (*extern_chancount_hook)() = nullptr;

namespace {

const char *const SCANFAIL = "470 Attempted virus scan failed. Please try again later";
const char *const PROCFAIL = "451 Command DATA External processor failed. Please try again later";
const char *const REJECTED = "Command rejected: DATA External daemon rejected message";
const char *const DELAYED = "Command delayed: DATA External check failed";

enum { MODE_READY = 0, MODE_VIRUS = 1, MODE_SCANNING = 2 };

struct handoff {
    int chan;
    int num;      // the number of its files ("m_<num>.tmp" and so on)
    int64_t mode; // MODE_*, or the due time of delay mode
    bool delay;
    std::string cmd;
    int64_t limit; // lib_timesec after which the hand-off fails
};

std::vector<handoff> external1;
int64_t lastpoll = 0;
int nextnum = 0; // the next hand-off number to try (from the channel count up)

const char *const HANDOFF_EXTS[] = {".vir", ".vi2", ".dly", ".dmn", ".rdy"};

// The file of hand-off number k with extension ext.
std::string work_name(int k, const char *ext)
{
    std::string t = file_tmp(k);
    return t.substr(0, t.size() - 4) + ext;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A free hand-off number: above every channel, not the notice file's,
// used by no other hand-off and with no message files left over; -1 none.
int take_number()
{
    int first = extern_chancount_hook ? extern_chancount_hook() : TCP_MINCHANS;
    if (nextnum < first || nextnum >= NOTICE_CHAN) nextnum = first;
    for (int tries = 0; tries < NOTICE_CHAN; tries++) {
        int k = nextnum++;
        if (nextnum >= NOTICE_CHAN) nextnum = first;
        bool used = false;
        for (const handoff &h : external1) used = used || h.num == k;
        if (!used && !exists(file_tmp(k)) && !exists(file_env(k))) return k;
    }
    return -1;
}

// Removes every hand-off file of number k (not the message files).
void remove_handoff_files(int k)
{
    for (const char *ext : HANDOFF_EXTS) unlink(work_name(k, ext).c_str());
}

int64_t time_limit()
{
    const char *v = ovc_getn(M_TCPTIMEOUTIN, 0);
    int t = v ? atoi(v) : atoi(ovc_get(M_TCPTIMEOUT));
    return t > 0 ? t : 300;
}

bool whole_message()
{
    const char *v = ovc_getn(M_EXTERNVIRUS, 0);
    return v && strstr(v, "$MESSAGE");
}

handoff *record(int c)
{
    for (handoff &h : external1)
        if (h.chan == c) return &h;
    return nullptr;
}

// Ends the hand-off: the message and envelope files go back to the
// channel's names, the channel goes on, and the chain delivers (reply
// null) or refuses.
void end(int c, const char *reply, const char *failrec)
{
    handoff *h = record(c);
    if (h) {
        int k = h->num;
        remove_handoff_files(k);
        std::string msg = file_tmp(k), env = file_env(k);
        bool back = rename(msg.c_str(), file_tmp(c)) == 0;
        if (!back && !reply) {
            XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** Cannot move %s back: %s", c, msg.c_str(), strerror(errno));
            reply = h->mode == MODE_READY && !h->delay ? PROCFAIL : SCANFAIL;
            failrec = DELAYED;
        }
        if (rename(env.c_str(), file_env(c)) != 0 && !reply) {
            XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** Cannot move %s back: %s", c, env.c_str(), strerror(errno));
            reply = SCANFAIL;
            failrec = DELAYED;
        }
    }
    cmd_externscrub(c);
    tcp_unpause(c);
    if (extern_end_hook) extern_end_hook(c, reply, failrec);
}

// Name for a reply: at most 100 characters, no control bytes.
std::string shown_name(const char *s)
{
    std::string out;
    for (; *s && out.size() < 100; s++)
        out += ((unsigned char)*s < 0x20 || *s == 0x7F) ? '_' : *s;
    return out;
}

// The attachment's name of an extracted file, from the fingerprint cache.
std::string attachment_name(const datalist *d)
{
    const char *n = cmd_name_fp(d->string2 ? d->string2 : "", d->num1);
    if (n && *n) return shown_name(n);
    const char *b = strrchr(d->string1, '/');
    return shown_name(b ? b + 1 : d->string1);
}

// Takes the next file line of the vir file; empty when none is left.
std::string take_file(int c, int k, bool *ok)
{
    *ok = true;
    std::string vir = work_name(k, ".vir"), vi2 = work_name(k, ".vi2");
    FILE *in = fopen(vir.c_str(), "re");
    if (!in) {
        *ok = false;
        return "";
    }
    int fd = open(vi2.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        if (fd >= 0) close(fd);
        fclose(in);
        *ok = false;
        return "";
    }
    char bf[4200];
    bool files = false;
    std::string taken;
    while (fgets(bf, sizeof bf, in)) {
        std::string line(bf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (files && taken.empty()) {
            // "|size fingerprint path": the path is everything after the second blank.
            size_t b1 = line.find(' '), b2 = b1 == std::string::npos ? b1 : line.find(' ', b1 + 1);
            if (line[0] == '|' && b2 != std::string::npos) {
                std::string size = line.substr(1, b1 - 1), print = line.substr(b1 + 1, b2 - b1 - 1);
                std::string path = line.substr(b2 + 1);
                if (strcasecmp(print.c_str(), "msg") != 0 && cmd_check_fp("", print.c_str(), atoi(size.c_str()))) {
                    unlink(path.c_str());
                    XMSG(1, MFILTER_MODNUM, " in=%02d: %s (size %s) was reported as infected by a previous scan", c,
                         path.c_str(), size.c_str());
                    continue;
                }
                taken = path;
            } else
                taken = line;
            continue;
        }
        if (line == "FILES:") files = true;
        fprintf(out, "%s\n", line.c_str());
    }
    fclose(in);
    if (fclose(out) != 0 || rename(vi2.c_str(), vir.c_str()) != 0) *ok = false;
    return taken;
}

// A finished scan for a channel whose completion nobody takes: failed.
void no_completion(int c, const char *file, int)
{
    XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** no completion for the virus scan of %s", c, file);
    if (record(c)) end(c, SCANFAIL, DELAYED);
}

// Hands a clean message to the processor, or delivers it.
void clean(int c, handoff *h, const char *from_ext)
{
    if (ovc_true(M_EXTERNPROC)) {
        if (rename(work_name(h->num, from_ext).c_str(), work_name(h->num, ".dmn").c_str()) != 0) {
            end(c, PROCFAIL, DELAYED);
            return;
        }
        // After a fixed delay the processor gets its whole time limit.
        if (h->delay) h->limit = lib_timesec() + time_limit();
        h->mode = MODE_READY;
        h->delay = false;
        return;
    }
    end(c, nullptr, nullptr);
}

// The last vanished extracted file, flagging each in the cache; null: none.
const datalist *vanished(int c, Chan *ch)
{
    const datalist *last = nullptr;
    for (const datalist *d = ch->attachedfiles; d; d = d->next) {
        if (access(d->string1, F_OK) == 0) {
            if (logmime) XMSG(2, MFILTER_MODNUM, " in=%02d: Extracted file %s remained after scan", c, d->string1);
            continue;
        }
        cmd_flag_fp("", d->string2 ? d->string2 : "", d->num1);
        last = d;
    }
    return last;
}

bool check_virus(handoff &h)
{
    int c = h.chan;
    Chan *ch = mime_chan_hook ? mime_chan_hook(c) : nullptr;
    if (!ch) return false;
    bool ok;
    std::string file = take_file(c, h.num, &ok);
    if (!ok) {
        end(c, SCANFAIL, DELAYED);
        return true;
    }
    if (!file.empty()) {
        const fwddata *r = ch->fwdfirst;
        std::string to = r ? (r->orcpt.empty() ? r->rcpt : r->orcpt) : "";
        std::string msg = file_tmp(h.num);
        if (!virus_start(c, h.cmd.c_str(), file.c_str(), msg.c_str(), ch->revpath.c_str(), to.c_str(), h.limit)) {
            end(c, SCANFAIL, DELAYED);
            return true;
        }
        h.mode = MODE_SCANNING;
        return false;
    }
    if (!exists(file_tmp(h.num))) {
        XMSG(1, MFILTER_MODNUM, " in=%02d: %s has vanished during virus scanning process", c, file_tmp(h.num));
        end(c, "571 This message has been rejected due to content", REJECTED);
        return true;
    }
    if (whole_message()) {
        XMSG(2, MFILTER_MODNUM, " in=%02d: Message scan finished, message appears to be clean", c);
    } else if (const datalist *d = vanished(c, ch)) {
        XMSG(1, MFILTER_MODNUM, " in=%02d: %s has vanished during virus scanning process", c, d->string1);
        std::string reply =
            "571 This message has been rejected due to its attachment: " + attachment_name(d) + " (possible virus)";
        end(c, reply.c_str(), REJECTED);
        return true;
    }
    clean(c, &h, ".vir");
    return !record(c);
}

bool check_delay(handoff &h)
{
    int c = h.chan;
    Chan *ch = mime_chan_hook ? mime_chan_hook(c) : nullptr;
    if (!ch) return false;
    if (!exists(file_tmp(h.num))) {
        end(c, "571 This message has been rejected due to content", REJECTED);
        return true;
    }
    for (const datalist *d = ch->attachedfiles; d; d = d->next)
        if (access(d->string1, F_OK) != 0) {
            // Accepted and dropped, as an outside checker with a delay
            // expects; the sender is told which attachment was refused.
            std::string name = attachment_name(d);
            XMSG(1, MFILTER_MODNUM, " in=%02d: %s has vanished during virus scanning process (attachment %s)", c,
                 d->string1, name.c_str());
            if (extern_warn_hook) extern_warn_hook(c, name.c_str());
            end(c, "250 Message accepted", REJECTED);
            return true;
        }
    clean(c, &h, ".dly");
    return !record(c);
}

bool check_ready(handoff &h)
{
    int c = h.chan;
    std::string rdy = work_name(h.num, ".rdy");
    int fd = open(rdy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char bf[1000];
    ssize_t n = read(fd, bf, sizeof bf - 1);
    close(fd);
    if (n <= 0) return false;
    bf[n] = 0;
    bf[strcspn(bf, "\r\n")] = 0;
    if (!bf[0]) return false;
    unlink(rdy.c_str());
    unlink(work_name(h.num, ".dmn").c_str());
    if (bf[0] == '4' || bf[0] == '5') {
        std::string reply;
        for (const char *p = bf; *p; p++) reply += ((unsigned char)*p < 0x20) ? ' ' : *p;
        end(c, reply.c_str(), REJECTED);
    } else if (strncmp(bf, "XXX ", 4) == 0) {
        std::string reply = std::string("250 ") + (bf + 4);
        end(c, reply.c_str(), "Command rejected: DATA External daemon vanished message");
    } else
        end(c, nullptr, nullptr);
    return true;
}

// One record; true when its hand-off ended.
bool check_one(handoff &h)
{
    int64_t now = lib_timesec();
    if (h.delay) return h.mode <= now && check_delay(h);
    if (now >= h.limit && h.mode != MODE_SCANNING) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: Hand-off timed out", h.chan);
        end(h.chan, h.mode == MODE_READY ? PROCFAIL : SCANFAIL, DELAYED);
        return true;
    }
    if (h.mode == MODE_READY) return check_ready(h);
    if (h.mode == MODE_VIRUS) return check_virus(h);
    return false;
}

} // namespace

// Writes the hand-off file of number k; false (errno kept) when it failed.
static bool write_handoff(int k, const Chan *ch, const char *ext)
{
    std::string path = work_name(k, ext);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        int e = errno;
        if (fd >= 0) close(fd);
        errno = e;
        return false;
    }
    fputs("USERS:\n", f);
    for (const fwddata *r = ch->fwdfirst; r; r = r->next)
        fprintf(f, "%s %s\n", r->path.empty() ? "null" : r->path.c_str(), r->uinfo.empty() ? "null" : r->uinfo.c_str());
    fputs("\nFILES:\n", f);
    if (strcmp(ext, ".vir") == 0 && whole_message())
        fprintf(f, "|msg msg %s\n", file_tmp(k));
    else
        for (const datalist *d = ch->attachedfiles; d; d = d->next)
            fprintf(f, "|%d %s %s\n", d->num1, d->string2 ? d->string2 : "", d->string1);
    bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad) {
        int e = errno;
        unlink(path.c_str());
        errno = e ? e : EIO;
        return false;
    }
    return true;
}

int cmd_externalise(int c, const char *ext, int64_t wake)
{
    Chan *ch = mime_chan_hook ? mime_chan_hook(c) : nullptr;
    if (!ch || record(c)) return 0;
    int k = take_number();
    if (k < 0) {
        errno = ENFILE;
        return 0;
    }
    remove_handoff_files(k); // a stale answer is no answer
    std::string msg = file_tmp(c), env = file_env(c);
    if (rename(msg.c_str(), file_tmp(k)) != 0) return 0;
    if (rename(env.c_str(), file_env(k)) != 0 || !write_handoff(k, ch, ext)) {
        int e = errno;
        rename(file_env(k), env.c_str());
        rename(file_tmp(k), msg.c_str());
        errno = e;
        return 0;
    }
    handoff h{c, k, MODE_READY, false, "", lib_timesec() + time_limit()};
    if (strcmp(ext, ".vir") == 0) {
        h.mode = MODE_VIRUS;
        h.cmd = ovc_getn(M_EXTERNVIRUS, 0);
    } else if (strcmp(ext, ".dly") == 0) {
        h.mode = wake;
        h.delay = true;
    }
    external1.insert(external1.begin(), h);
    XMSG(2, MFILTER_MODNUM, " in=%02d: Handed off as %s", c, work_name(k, ext).c_str());
    tcp_pause(c, __FILE__, __LINE__);
    lastpoll = 0; // the first look comes at the next tick
    return 1;
}

int cmd_externscandone(int c, const char *file, int verdict)
{
    handoff *h = record(c);
    if (!h || h->mode != MODE_SCANNING) return 0;
    lastpoll = 0; // the next file goes at the next tick
    if (verdict == VIRUS_INFECTED) {
        unlink(file); // the final pass finds it gone
        h->mode = MODE_VIRUS;
    } else if (verdict == VIRUS_CLEAN) {
        h->mode = MODE_VIRUS;
    } else {
        XMSG(4, MFILTER_MODNUM, " in=%02d: Virus scan of %s %s", c, file,
             verdict == VIRUS_TIMEDOUT ? "timed out" : "failed");
        end(c, SCANFAIL, DELAYED);
    }
    return 1;
}

void cmd_externcheck()
{
    // Also reaps scanners killed by a reset.
    virus_checkall(extern_virusdone_hook ? extern_virusdone_hook : no_completion);
    if (external1.empty()) return;
    int64_t now = lib_timesec();
    if (now - lastpoll < 2 && lastpoll != 0) return;
    lastpoll = now;
    bool again = true;
    while (again) {
        again = false;
        for (size_t i = 0; i < external1.size(); i++) {
            if (check_one(external1[i])) {
                again = true;
                break;
            }
        }
    }
}

void cmd_externscrub(int c)
{
    virus_scrub(c);
    for (size_t i = 0; i < external1.size();) {
        if (external1[i].chan != c) {
            i++;
            continue;
        }
        // What the hand-off still holds goes with the channel.
        int k = external1[i].num;
        remove_handoff_files(k);
        unlink(file_tmp(k));
        unlink(file_env(k));
        external1.erase(external1.begin() + i);
    }
}
