// Server-side folders of a logged-in POP session: the XPELMO command with
// FLIST, FMOVE, FSET and FDELE. A folder is a message index "fldrNNN.idx"
// in the user's store directory whose records point into the same bins as
// the inbox "msg.idx"; the names live in "fldrs.idx". Every index record
// that names a bin is counted in "bin.idx", so a copy made by FMOVE is
// counted before it is written and no purge or compaction of another
// folder removes its text. Called by the session's command dispatch.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "folders.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "pelmo.h"
#include "pop_pending.h"
#include "server.h"
#include "session.h"
#include "store.h"

namespace {

// NAME_MAX_LEN limits the names that folder_arg and cmd_fmove accept. ENTRY_EXTRA is added to a
// message's size in count_ref both when counting and when uncounting, so the two cancel out
// exactly.
enum { NAME_MAX_LEN = 63, ENTRY_EXTRA = 16 };

void reply(int c, const char *text) { tcp_write_s(c, "%s", my_lang_get(text)); }

// The translated text itself becomes the format, so a translation must keep the single %s of the
// English phrase. Replies longer than 399 bytes are cut.
void replys(int c, const char *fmt, const char *s)
{
    char bf[400];
    snprintf(bf, sizeof bf, my_lang_get(fmt), s);
    tcp_write_s(c, "%s", bf);
}

void replyi(int c, const char *fmt, int n)
{
    char bf[200];
    snprintf(bf, sizeof bf, my_lang_get(fmt), n);
    tcp_write_s(c, "%s", bf);
}

// The rest of the line without surrounding blanks.
std::string trimmed(const char *s)
{
    // A missing argument becomes an empty name, which bad_name refuses.
    if (!s) return std::string();
    while (*s == ' ' || *s == '\t') s++;
    std::string r(s);
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\r' || r.back() == '\n')) r.pop_back();
    return r;
}

// A name that could hide the file or mislead a listing is refused.
bool bad_name(const std::string &n)
{
    // In FLIST a line that starts with a dot could be read as the end of the list.
    if (n.empty() || n[0] == '.') return true;
    // The loop variable is unsigned because bytes from 0x80 up would be negative as signed chars
    // and fail the control test. Tab must be refused since it separates name and count in FLIST.
    for (unsigned char ch : n)
        if (ch < 0x20 || ch == 0x7f) return true;
    return false;
}

// Turns the current index file name back into a folder id. The inbox is 0; for "fldr012.idx" the
// first four letters are skipped and atoi stops at the dot, giving 12.
int current_id(const pop3chan &p)
{
    if (strcmp(p.cfolder, "msg.idx") == 0) return 0;
    return atoi(p.cfolder + 4);
}

void set_owner(pop3chan *p, FILE *f, const char *path)
{
    if (ovc_true(C_SET_USER_OWNED)) set_permissions_fd(fileno(f), path, p->uid, p->gid, 0600, 0600);
}

// Message count of a folder's index file: 0 when it does not exist, -1
// when it cannot be read.
int get_nmsgs(pop3chan *p, const char *name)
{
    std::string path = store_file(p, name);
    FILE *f = store_open(p, path.c_str(), O_RDONLY);
    if (!f) return errno == ENOENT ? 0 : -1;
    pop::msghdr h;
    // A header count outside 0 to MAX_IDX_MSGS is treated as a failed read, and FLIST then shows
    // -1 for that folder.
    int n = msghdr_fread(&h, f) == 1 && h.nmsgs >= 0 && h.nmsgs <= MAX_IDX_MSGS ? h.nmsgs : -1;
    fclose(f);
    return n;
}

} // namespace

// Writes the folder index through a temporary name; 1 on success.
int put_fidx(pop3chan *p)
{
    if (!p->fldrs) return 0;
    std::string path = store_file(p, "fldrs.idx");
    std::string tmp = path + ".tmp";
    // A temporary file left by an interrupted save would make the O_EXCL open below fail.
    unlink(tmp.c_str());
    FILE *f = path.empty() ? nullptr : store_open(p, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL);
    if (!f) {
        filemsg("Can't create folder index file {%s} for %s - %s", path.c_str(), p->user, strerror(errno));
        return 0;
    }
    set_owner(p, f, tmp.c_str());
    fldhdr h;
    memset(&h, 0, sizeof h);
    strcpy(h.ffvrsn, ovc_true(M_NBO_IDX) ? "N1.1" : "1.1");
    h.nfldrs = p->nfldrs;
    int ok = 1;
    if (fldhdr_fwrite(&h, f) != 1) {
        log_error("get_fidx: Could not write fldrs.idx header to %s", path.c_str());
        ok = 0;
    }
    // The writer takes a non-const buffer, so it gets a copy and the session's own table cannot be
    // changed by the write.
    std::string recs((const char *)p->fldrs, sizeof(fldrec) * (size_t)p->nfldrs);
    if (ok && fldrec_fwrite((fldrec *)recs.data(), p->nfldrs, f) != p->nfldrs) {
        log_error("get_fidx: Could not write %d folder record to %s", p->nfldrs, path.c_str());
        ok = 0;
    }
    // The data must be on disk before the rename. Otherwise a crash could leave the final name
    // pointing at an incomplete file; until the rename, the old index stays in place.
    ok = ok && store_sync(f);
    fclose(f);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return 0;
    }
    sync_dir_of(path);
    return 1;
}

// Finds a name by exact, case-sensitive comparison, or stores it in the table and saves that at
// once. The message index of a new folder is not made here but by fmidx_open. The table may move
// in realloc, so pointers to its records must not be kept across this call.
int get_fldr_id(pop3chan *p, const char *name)
{
    if (!get_fidx(p)) return -1;
    for (int i = 0; i < p->nfldrs; i++)
        if (strcmp(p->fldrs[i].name, name) == 0) return i;
    int id = -1;
    // Slots blanked by cmd_fdele are used again, starting at 1 because 0 is the inbox. With four
    // slots and slot 2 blank the new id is 2; with none blank it is 4 and the table grows to five.
    for (int i = 1; i < p->nfldrs && id < 0; i++)
        if (!p->fldrs[i].name[0]) id = i;
    if (id < 0) {
        if (p->nfldrs >= MAX_FLDRS) return -1;
        fldrec *n = (fldrec *)realloc(p->fldrs, sizeof(fldrec) * (size_t)(p->nfldrs + 1));
        if (!n) {
            log_error("get_fldr_id: Cant allocate memory for fldrs.idx");
            return -1;
        }
        p->fldrs = n;
        id = p->nfldrs++;
    }
    memset(&p->fldrs[id], 0, sizeof(fldrec));
    ncpy(p->fldrs[id].name, name, NAME_MAX_LEN);
    return put_fidx(p) ? id : -1;
}

// On success the caller owns the open stream and must close it, and h holds a checked header, with
// a count of 0 for an index created here. Failures are logged and give a null pointer; the reply
// to the client is left to the caller.
FILE *fmidx_open(pop3chan *p, int id, pop::msghdr *h)
{
    std::string path = store_file(p, idx_name(id));
    FILE *f = store_open(p, path.c_str(), O_RDWR);
    if (f) {
        if (msghdr_fread(h, f) != 1) {
            log_error("fmidx_open: Could not read msgidx header from %s", path.c_str());
            fclose(f);
            return nullptr;
        }
        // The version text comes from the file and may lack its end mark, which strcmp below
        // needs.
        h->ffvrsn[7] = 0;
        // The leading N is skipped for the comparison, so this check accepts "1.0" and "N1.0"
        // whatever M_NBO_IDX is set to now.
        const char *v = h->ffvrsn[0] == 'N' ? h->ffvrsn + 1 : h->ffvrsn;
        // The count is limited here because callers compute seek offsets and allocation sizes from
        // it.
        if (strcmp(v, "1.0") != 0 || h->nmsgs < 0 || h->nmsgs > MAX_IDX_MSGS) {
            if (h->ffvrsn[0] == 'N') log_error("fmidx_open: Wrong msgidx format %s vs N%s for %s", h->ffvrsn, "1.0", p->user);
            else log_error("fmidx_open: Wrong msgidx format %s vs %s for %s", h->ffvrsn, "1.0", p->user);
            fclose(f);
            return nullptr;
        }
        return f;
    }
    // Only a missing file leads on to creation; after any other error an index may well exist and
    // must be left alone.
    if (errno != ENOENT) {
        log_error("fmidx_open: Can't open index file {%s} for %s - %s\n", path.c_str(), p->user, strerror(errno));
        return nullptr;
    }
    log_info("mdrop: Creating %s for %s\n", path.c_str(), p->user);
    f = store_open(p, path.c_str(), O_RDWR | O_CREAT | O_EXCL);
    if (!f) {
        log_error("fmidx_open: Can't create index file {%s} for %s\n", path.c_str(), p->user);
        return nullptr;
    }
    set_owner(p, f, path.c_str());
    memset(h, 0, sizeof *h);
    strcpy(h->ffvrsn, ovc_true(M_NBO_IDX) ? "N1.0" : "1.0");
    pop::msghdr w = *h;
    if (msghdr_fwrite(&w, f) != 1 || !store_sync(f)) {
        log_error("fmidx_open: Could not write msgidx header to %s", path.c_str());
        fclose(f);
        // A half-written index would be found by the next open and fail its header check, so it is
        // removed.
        unlink(path.c_str());
        return nullptr;
    }
    sync_dir_of(path);
    return f;
}

void cmd_flist(int c)
{
    pop3chan &p = pchan[c];
    if (!get_fidx(&p)) return reply(c, "-ERR error opening/creating folder index");
    std::string out = "+OK " + std::to_string(p.nfldrs) + "\r\n";
    for (int i = 0; i < p.nfldrs; i++) {
        if (!p.fldrs[i].name[0]) continue;
        out += std::string(p.fldrs[i].name) + "\t" + std::to_string(get_nmsgs(&p, idx_name(i))) + "\r\n";
    }
    out += ".\r\n";
    // The whole list goes out in one write, so that a short result shows that it was cut.
    int n = tcp_write(c, out.data(), (int)out.size());
    if (n >= 0 && n < (int)out.size()) {
        // A cut listing would pass for a whole one: the session ends instead.
        log_error("cmd_flist: the list of %d folders of %s did not fit the output queue", p.nfldrs, p.user);
        pchan_close(c);
        pop::tcp_close(c);
    }
}

namespace {

// Appends record r to the open index f of folder path; 1 on success.
int append_record(int c, FILE *f, pop::msghdr *h, msgrec r, int n, const std::string &path)
{
    const char *file = path.c_str();
    // The new record goes right behind the counted ones, and the header count is raised only
    // afterwards. If the process stops in between, the extra record is not counted and the next
    // append overwrites it.
    if (fseek(f, (long)(sizeof(pop::msghdr) + sizeof(msgrec) * (size_t)h->nmsgs), SEEK_SET) != 0) {
        log_error("cmd_fmove: Could not seek to msg %d in %s", h->nmsgs, file);
        replys(c, "-ERR cant read header from %s", file);
        return 0;
    }
    r.deleted = r.s_deleted = 0;
    // Flushing here brings out a write error, such as a full disk, before the header counts the
    // record.
    if (msgrec_fwrite(&r, 1, f) != 1 || fflush(f) != 0) {
        log_error("cmd_fmove: Error writing msgrec for msg %d", n);
        replys(c, "-ERR cant write msg rec to %s", file);
        return 0;
    }
    pop::msghdr w = *h;
    w.nmsgs++;
    if (fseek(f, 0, SEEK_SET) != 0) {
        log_error("cmd_fmove: Could not seek to 0 in %s", file);
        replys(c, "-ERR cant seek to 0 in %s", file);
        return 0;
    }
    if (msghdr_fwrite(&w, f) != 1 || !store_sync(f)) {
        log_error("cmd_fmove: Could not write msgidx header to %s", file);
        replys(c, "-ERR cant write header to %s", file);
        return 0;
    }
    return 1;
}

// Counts (delta 1) or uncounts (-1) one more reference to the bin of r.
void count_ref(pop3chan &p, const msgrec &r, int delta)
{
    // A record whose bin is not in the loaded table is skipped silently, both when counting and
    // when uncounting.
    if (r.bin < 0 || r.bin >= p.nbins || !p.bins) return;
    p.bins[r.bin].nmsgs += delta;
    // A message of 1000 bytes adds 1016 to the bin, and delta -1 takes the same 1016 away. Only
    // memory changes here; close_bidx does the saving.
    p.bins[r.bin].used += delta * (r.size + ENTRY_EXTRA);
}

// Looks up (creating) the folder named by s for a command; -1 after a reply.
int folder_arg(int c, const std::string &name, bool refuse_current)
{
    pop3chan &p = pchan[c];
    // The name is checked before the lookup because get_fldr_id would store an unknown name as a
    // new folder. Each refusal sends its own reply, so callers just return on -1.
    if (bad_name(name)) return reply(c, "-ERR invalid folder name"), -1;
    if (name.size() > NAME_MAX_LEN) return replyi(c, "-ERR foldername too long truncated max = %d", NAME_MAX_LEN), -1;
    if (!get_fidx(&p)) return reply(c, "-ERR error loading folder index"), -1;
    int id = get_fldr_id(&p, name.c_str());
    if (id < 0) return replys(c, "-ERR invalid folder name {%s}", name.c_str()), -1;
    if (refuse_current && id == current_id(p)) return reply(c, "-ERR that is the current folder"), -1;
    return id;
}

} // namespace

void cmd_fmove(int c, char *rest)
{
    pop3chan &p = pchan[c];
    static char none[1];
    char *after = nullptr;
    char *num = get_nextword(rest ? rest : none, &after);
    // Only the message number is split off as a word, so a folder name may contain blanks inside.
    std::string name = trimmed(after);
    if (bad_name(name)) return reply(c, "-ERR invalid folder name");
    if (name.size() > NAME_MAX_LEN) return replyi(c, "-ERR foldername too long truncated max = %d", NAME_MAX_LEN);
    int n = num ? atoi(num) : 0;
    // Message numbers start at 1, and text that is not a number becomes 0 and is refused. This
    // test precedes folder_arg so that a bad number does not create a folder.
    if (!p.msgs || n < 1 || n > p.nmsgs || p.msgs[n - 1].deleted != 0) return reply(c, "-ERR invalid message number");
    int id = folder_arg(c, name, true);
    if (id < 0) return;
    pop::msghdr h;
    FILE *f = fmidx_open(&p, id, &h);
    if (!f) return replys(c, "-ERR cant open index for folder {%s}", name.c_str());
    // The bin index counts the copy before the folder's index holds it.
    const msgrec r = p.msgs[n - 1];
    count_ref(p, r, 1);
    if (!close_bidx(&p)) {
        // Without taking the count back, a later save of the bin index would record a copy that
        // was never written.
        count_ref(p, r, -1);
        fclose(f);
        return replys(c, "-ERR cant write msg rec to %s", idx_name(id));
    }
    std::string path = store_file(&p, idx_name(id));
    int ok = append_record(c, f, &h, r, n, path);
    fclose(f);
    if (!ok) {
        count_ref(p, r, -1); // the next commit writes the count back down
        return;
    }
    // The original is marked only once the copy is synced, so an earlier failure leaves the
    // message in the current folder. The mark also makes a second FMOVE of the same number fail.
    p.msgs[n - 1].deleted = -1;
    char bf[200];
    snprintf(bf, sizeof bf, my_lang_get("+OK msg %d moved to folder {%s}"), n, name.c_str());
    tcp_write_s(c, "%s", bf);
}

// Switches the session to another folder. The target index is opened and checked first, so a bad
// target leaves the current folder untouched; then the current folder is purged and saved, and
// only after that are its records replaced.
void cmd_fset(int c, char *rest)
{
    pop3chan &p = pchan[c];
    std::string name = trimmed(rest);
    int id = folder_arg(c, name, true);
    if (id < 0) return;
    pop::msghdr h;
    FILE *f = fmidx_open(&p, id, &h);
    if (!f) return replys(c, "-ERR error openning index for folder {%s}", name.c_str());
    // An empty folder has no record table: there is nothing to purge.
    if (p.msgs && !close1_midx(&p)) {
        fclose(f);
        return reply(c, "-ERR error updating current msg.idx");
    }
    // The folder's index goes first: a crash then leaves bin counts high.
    if (!close2_midx(&p) || (p.bins && !close_bidx(&p))) {
        fclose(f);
        return reply(c, "-ERR error saving current msg.idx");
    }
    if (p.bins) store_commit_done(&p, 1); // the bin index with the committed counts
    free(p.msgs);
    p.nmsgs = 0;
    // Room for at least one record is requested, so an empty folder still gets a table and a null
    // pointer means only that memory ran out.
    p.msgs = (msgrec *)mdrop_malloc(__FILE__, __LINE__, sizeof(msgrec) * (size_t)(h.nmsgs ? h.nmsgs : 1));
    if (!p.msgs) {
        log_error("mdrop: Cant allocate memory for msgidx %d msgs", h.nmsgs);
        fclose(f);
        return reply(c, "-ERR loading new msg.idx");
    }
    // A stored value outside 0 to the message count becomes 0: with 5 messages, 7 is replaced but
    // 5 is kept.
    p.hna = p.s_hna = h.hna < 0 || h.hna > h.nmsgs ? 0 : h.hna;
    ncpy(p.cfolder, idx_name(id), sizeof p.cfolder - 1);
    if (fseek(f, sizeof(pop::msghdr), SEEK_SET) != 0 || (h.nmsgs && msgrec_fread(p.msgs, h.nmsgs, f) != h.nmsgs)) {
        filemsg("mdrop: Error reading in msgidx %s for %s", p.cfolder, p.user);
        free(p.msgs);
        p.msgs = nullptr;
        fclose(f);
        return reply(c, "-ERR loading new msg.idx");
    }
    fclose(f);
    // The count is set only after the records are read; until then it is 0, so a failed load
    // leaves no count without records behind it.
    p.nmsgs = h.nmsgs;
    for (int m = 0; m < p.nmsgs; m++) {
        p.msgs[m].s_read = p.msgs[m].read;
        p.msgs[m].s_deleted = p.msgs[m].deleted;
    }
    replys(c, "+OK current folder is {%s}", name.c_str());
}

void cmd_fdele(int c, char *rest)
{
    pop3chan &p = pchan[c];
    std::string name = trimmed(rest);
    int id = folder_arg(c, name, false);
    if (id < 0) return;
    if (id == current_id(p)) return reply(c, "-ERR can't delete current folder");
    // Id 0 is the inbox, which must stay even when it is empty and another folder is current.
    if (id == 0) return replys(c, "-ERR invalid folder name {%s}", name.c_str());
    pop::msghdr h;
    FILE *f = fmidx_open(&p, id, &h);
    if (!f) return replys(c, "-ERR error openning index for folder {%s}", name.c_str());
    fclose(f);
    // The count comes from the header just read. A folder whose index file was missing got an
    // empty one from fmidx_open and so can be deleted.
    if (h.nmsgs > 0) {
        char bf[400];
        snprintf(bf, sizeof bf, my_lang_get("-ERR Cannot delete {%s} it contains %d msgs"), name.c_str(), h.nmsgs);
        return (void)tcp_write_s(c, "%s", bf);
    }
    std::string path = store_file(&p, idx_name(id));
    if (unlink(path.c_str()) != 0) filemsg("cmd_fdele: Can't remove %s", path.c_str());
    // The slot is blanked, not closed up, because ids are part of the index file names: after
    // deleting folder 2, folder 3 must remain 3.
    p.fldrs[id].name[0] = 0;
    if (!put_fidx(&p)) return reply(c, "-ERR error saving folder index");
    replys(c, "+OK folder {%s} deleted", name.c_str());
}

void cmd_xpelmo(int c, char *rest)
{
    pop3chan &p = pchan[c];
    static char none[1];
    char *after = nullptr;
    char *w = get_nextword(rest ? rest : none, &after);
    std::string word;
    // Case and underscores do not matter in the subcommand, so "f_move" is taken as FMOVE.
    for (const char *s = w ? w : ""; *s; s++)
        if (*s != '_') word += (char)toupper((unsigned char)*s);
    log_debug("xtra command = %s", word.c_str());
    if (word == "FMOVE") cmd_fmove(c, after);
    else if (word == "FDELE") cmd_fdele(c, after);
    else if (word == "FSET") cmd_fset(c, after);
    else if (word == "FLIST") cmd_flist(c);
    else {
        tcp_write_s(c, "-ERR invalid XPELMO command = %s", word.c_str());
        log_info("Invalid XPELMO command {%s} from user %s", word.c_str(), p.user);
    }
}
