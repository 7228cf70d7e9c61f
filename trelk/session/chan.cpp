// Session records of the SMTP server: one Chan per channel number,
// allocated on the first admitted connection and reset (never freed) by
// later connections, HELO/EHLO, closes and completed messages. Also the
// datalist helpers, the bad-command counter, the hacking log and the
// per-domain reply language. Serves every SMTP session module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "lang.h"
#include "chan.h"
#include "iplist.h"
#include "maillib.h"
#include "mfilter.h"
#include "proto.h"
#include "session_int.h"
#include "syncer.h"

int chan_max = TCP_MINCHANS;
ChanTable<Chan *> chans;
ChanTable<std::string> chandoms;

void chan_tables_init(int n) { chan_max = n > TCP_MINCHANS ? n : TCP_MINCHANS; }
int ncon = 0;
int offline = 0;

void (*lookup_flush_hook)(int c) = nullptr;
void (*cmd_clearfwds_hook)(fwddata *chain) = nullptr;
void (*cmd_tarpit_hook)() = nullptr;
void (*cmd_stages_hook)() = nullptr;
void (*cmd_chanreset_hook)(int c) = nullptr;
void (*cmd_dodata_hook)(int c, const char *line) = nullptr;
void (*cmd_authline_hook)(int c, const char *line) = nullptr;
int (*que_filecount_hook)() = nullptr;
void (*cmd_init_hook)(int reload) = nullptr;
const char *version_text = ORV_VERSION;

const char *conf_value(int key)
{
    const char *v = ovc_getn(key, 0);
    return (v && *v) ? v : nullptr;
}

Chan *chan_get(int c)
{
    if (c < 0 || c >= CHAN_MAX) return nullptr;
    return chans[c];
}

void cmd_adddatastring(datalist **head, const char *str)
{
    datalist *d = new datalist{};
    d->string1 = strdup(str ? str : "");
    d->next = *head;
    *head = d;
}

void cmd_freedata(datalist **head)
{
    while (*head) {
        datalist *d = *head;
        *head = d->next;
        free(d->string1);
        free(d->string2);
        delete d;
    }
}

datalist *cmd_copydata(const datalist *src)
{
    datalist *first = nullptr, **tail = &first;
    for (; src; src = src->next) {
        datalist *d = new datalist{};
        d->num1 = src->num1;
        d->num2 = src->num2;
        d->string1 = src->string1 ? strdup(src->string1) : nullptr;
        d->string2 = src->string2 ? strdup(src->string2) : nullptr;
        *tail = d;
        tail = &d->next;
    }
    return first;
}

void cmd_clearfwds(fwddata *chain)
{
    if (chain && cmd_clearfwds_hook) cmd_clearfwds_hook(chain);
}

int cmd_doneuserfwd(int c, const char *name)
{
    Chan *ch = chan_get(c);
    if (!ch || !name) return 0;
    for (const datalist *d = ch->userfwds; d; d = d->next)
        if (d->string1 && strcmp(d->string1, name) == 0) return 1;
    return 0;
}

namespace {

void close_file(FILE *&f)
{
    if (f) fclosemonitor(__FILE__, __LINE__, f);
    f = nullptr;
}

// Drops the MIME and uudecode extraction state and its files.
void clear_mime(int c, Chan *ch)
{
    // Open extraction files are listed in attachedfiles already.
    close_file(ch->mimefile);
    ch->mimename.clear();
    if (!ch->attachedfiles && logmime) XMSG(4, SESSION_MODNUM, " in=%02d: No mime files to clean up", c);
    for (datalist *d = ch->attachedfiles; d; d = d->next) {
        if (!d->string1) continue;
        if (logmime) XMSG(4, SESSION_MODNUM, " in=%02d: Cleaning up decoded file %s", c, d->string1);
        unlink(d->string1);
    }
    cmd_freedata(&ch->attachedfiles);
    ch->mimebadattach = -1;
    ch->filterusrs = 0;
    ch->mimestate = 0;
    ch->mimeextractfail = 0;
    ch->mimetoodeep = 0;
    ch->mimetop.clear();
    ch->mimetopkind = 0;
    close_file(ch->uufile);
    ch->uuname.clear();
    ch->uudecoding = 0;
    ch->uubytes = 0;
}

// Ends the work files of channel c: the envelope file is removed, and the
// message file is emptied and set aside under the channel's spare name
// (file_spare), from which the channel's next DATA, in this session or a
// later one, takes it back. No file is created and removed per message:
// ext4 and its kin spend far more on a new inode, worst right after many
// were deleted, than on emptying and renaming one. Files never made are
// left alone; the hand-off files have numbers of their own (extern.cpp).
// A removal is logged with the caller's file and line when file is given.
// The emptying itself (freeing the file's blocks, the costliest step) runs
// on the sync helper's threads; until it is back the spare is not taken.
std::vector<int> spare_busy; // [n]: emptyings of channel n's spare still running

void spare_emptied(void *arg, int err)
{
    int c = (int)(intptr_t)arg;
    spare_busy[c]--;
    // A spare that kept its bytes must not be written into again.
    if (err != 0 && spare_busy[c] == 0) unlink(file_spare(c));
}

void end_workfiles(int c, const char *file, int line)
{
    Chan *ch = chan_get(c);
    int made = ch ? ch->workfiles : WORK_MSG | WORK_ENV;
    if (ch) ch->workfiles = 0;
    if (made & WORK_ENV) {
        if (file) dupremove(file_env(c), file, line);
        else unlink(file_env(c));
    }
    if (!(made & WORK_MSG)) return;
    const char *path = file_tmp(c);
    int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) { // moved away (a loop message), or no file of ours to keep (a link)
        if (errno != ENOENT) unlink(path);
        return;
    }
    if (c < 0 || rename(path, file_spare(c)) != 0) {
        close(fd);
        unlink(path);
        return;
    }
    if (c >= (int)spare_busy.size()) spare_busy.resize(c + 1, 0);
    spare_busy[c]++;
    syncer_empty(fd, spare_emptied, (void *)(intptr_t)c);
}

// Frees the texts and lists of the current transaction.
void clear_transaction(Chan *ch)
{
    for (std::string *s : {&ch->domdrop, &ch->revpath, &ch->footer, &ch->hdr_from, &ch->hdr_date,
                           &ch->hdr_retpath, &ch->hdr_subject, &ch->msgid, &ch->remotename})
        s->clear();
    cmd_clearfwds(ch->fwdfirst);
    ch->fwdfirst = nullptr;
    cmd_freedata(&ch->userfwds);
    mime_free(ch->mimeinfo);
    ch->mimeinfo = nullptr;
}

} // namespace

std::string two_digits(int c)
{
    char bf[16];
    snprintf(bf, sizeof bf, "%02d", c);
    return bf;
}

void chan_clear(int c, int endofdata)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    if (lookup_flush_hook) lookup_flush_hook(c);
    clear_transaction(ch);
    clear_mime(c, ch);
    if (!endofdata) {
        ch->authstate = AUTH_NONE;
        ch->cramid.clear();
        ch->authuser.clear();
        ch->etrnrelay = 1;
    }
    ch->filterhit = 0;
    ch->failed = 0;
    close_file(ch->f);
    end_workfiles(c, nullptr, 0);
    ch->state = C_NORM;
    ch->bitflags = 0;
    ch->fallback.clear();
    ch->curruser.clear();
    ch->envid.clear();
    ch->hackchan = ch->nusers = ch->upto = ch->ctstate = ch->rcptaction = ch->mailaction = ch->goodusers = 0;
    ch->nomaxsize = 1;
    ch->takedata = 1;
    ch->e_rcpt.flags = ch->e_rcpt.orig = 0;
    ch->e_rcpt.orcpt.clear();
    ch->e_rcpt.crcpt.clear();
    virus_scrub(c);
    cmd_vrobot_scrub(c);
    process_scrub(c);
    cmd_relaycheck_scrub(c);
    cmd_externscrub(c);
    XMSG(1, SESSION_MODNUM, " in=%02d: Deallocated channel", c);
}

void chan_remove_msgfiles(int c, const char *file, int line) { end_workfiles(c, file, line); }

bool chan_spare_ready(int c) { return c >= 0 && (c >= (int)spare_busy.size() || spare_busy[c] == 0); }

void chan_init(int c)
{
    if (c < 0 || c >= CHAN_MAX) return;
    if (!chans[c]) {
        chans[c] = new Chan{};
        chans[c]->mimebadattach = -1;
    }
    chan_clear(c, 0);
    Chan *ch = chans[c];
    ch->domain.clear();
    ch->tarparam.clear();
    ch->badcoms = ch->istls = ch->seed = ch->rcptct = ch->wakeup = ch->recentpop = ch->processrelay = 0;
    ch->notar = lib_matchipconf(M_TAREXCEPT, tcp_chan_ipnum(c)) ? 1 : 0;
    ch->remotename = "unknown.host.invalid";
    XMSG(1, SESSION_MODNUM, " in=%02d: Allocated new channel", c);
}

int cmd_getchanstate(int c)
{
    Chan *ch = chan_get(c);
    if (!ch) {
        XMSG(4, SESSION_MODNUM, " in=%02d: ***PANIC*** This channel has not been initialised, and has no state", c);
        return 4;
    }
    switch (ch->state) {
    case C_NORM: return 1;
    case C_DATA: return ch->gothdr ? 2 : 3;
    case C_CLOSED: return 4;
    default: return 0;
    }
}

void cmd_addbadcom(int c)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    ch->badcoms++;
    const char *v = conf_value(M_BADCOMS);
    if (v && ch->badcoms > atoi(v)) tcp_close(c);
}

namespace {

// "hacker.log" in the work directory, or its older half "hacker1.log".
std::string hacklog_name(const char *name) { return std::string(ovc_get(M_WORK)).substr(0, 200) + name; }

// Opens the hacking log for appending, never through a link; once it has
// reached HACKLOG_MAX bytes it becomes "hacker1.log" (replacing the older
// one) and a new log is started, so the two never hold much more than twice
// the cap. Null when it cannot be opened or is no plain file.
FILE *hacklog_open()
{
    std::string path = hacklog_name("hacker.log");
    FILE *f = fopenmonitor_mode(__FILE__, __LINE__, path.c_str(), "a", PERM_LOG);
    struct stat st;
    if (f && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
        fclosemonitor(__FILE__, __LINE__, f);
        return nullptr;
    }
    if (!f || st.st_size < HACKLOG_MAX) return f;
    fclosemonitor(__FILE__, __LINE__, f);
    std::string older = hacklog_name("hacker1.log");
    if (rename(path.c_str(), older.c_str()) != 0) {
        XMSG(4, SESSION_MODNUM, "*** Error *** %s is full and cannot be moved to %s: %s", path.c_str(),
             older.c_str(), strerror(errno));
        return nullptr;
    }
    XMSG(4, SESSION_MODNUM, "** %s reached %d bytes, moved to %s", path.c_str(), (int)HACKLOG_MAX, older.c_str());
    return fopenmonitor_mode(__FILE__, __LINE__, path.c_str(), "a", PERM_LOG);
}

// Writes one entry: time, peer, then the data text.
void hacklog_entry(int c, const std::string &data)
{
    FILE *f = hacklog_open();
    if (!f) return;
    time_t now = time(nullptr);
    char tbf[64];
    struct tm tmv;
    asctime_r(localtime_r(&now, &tmv), tbf);
    fprintf(f, "Time %.24s\n", tbf);
    fprintf(f, "Hacking attempt from ip address %s\n", tcp_chan_ipnum(c));
    fputs(data.c_str(), f);
    fclosemonitor(__FILE__, __LINE__, f);
}

} // namespace

void cmd_loghack(int c, const char *line)
{
    std::string data = "Hacking attempt data:\n";
    size_t n = strlen(line);
    char hx[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(hx, sizeof hx, "%02X", (unsigned char)line[i]);
        data += hx;
        if ((i + 1) % 40 == 0) data += '\n';
    }
    hacklog_entry(c, data + "\n\n");
}

void cmd_loghack_withheld(int c, size_t len)
{
    hacklog_entry(c, "Hacking attempt data withheld: " + std::to_string(len) + " bytes of authentication data\n\n");
}

void lang_set(const char *domain)
{
    ovc_set_domain(domain ? domain : "");
    const char *lf = conf_value(M_TRELK_LANG);
    std::string file = lf ? lf : "";
    ovc_set_did(0);
    if (!file.empty()) lang_read(file.c_str());
}
