// Maildir drops of the POP store: finds the user's maildir directory at the
// drop check (maildir_locate) and moves its message files into the store
// at the burst (maildir_burst), one file per message, in passes of at most
// 1000 names. A file is deleted only once the message index that counts its
// record has been committed, so a crash leaves at most a duplicate. Also
// the hashed directory levels of a user (add_hash). Serves the login of the
// POP3 server, its slave process and the user index.
#include "store.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "burst_core.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "spool_hash.h"

using namespace bcore;

// The names of one pass, in directory order, and the open file.
struct maildir_list {
    std::vector<std::string> names;
    // Index of the name maildir_next tries next; it moves on only after a successful open, so a
    // refused file does not advance it.
    size_t next = 0;
    FILE *f = nullptr;
    int64_t size = 0;
    std::string cur; // name of the open file
};

namespace {

// PASS_NAMES caps the names read per pass. PASS_AGAIN sits below it, so a pass in which some files
// were not stored can still ask for another one.
enum { PASS_NAMES = 1000, PASS_AGAIN = 900, HOME_MAX = 511 };

std::string conf(int id)
{
    const char *v = ovc_get(id);
    return v ? v : "";
}

std::string lower(std::string s)
{
    // The cast is needed because tolower is undefined for negative values, which a plain char
    // above 127 can have.
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// The user's name as it appears in file names.
std::string encoded_user(const pop3chan *p)
{
    const char *inv = ovc_get(M_INVALID_CHARS);
    return encode_invalid(p->user, inv ? inv : "", 0);
}

// maildir_home, or the first maildir_althome entry for the session's domain.
std::string maildir_home(const pop3chan *p)
{
    const char *h = ovc_getn(M_MAILHOME, 0);
    std::string home = std::string(h ? h : "", 0, HOME_MAX);
    std::string dom = lower(p->domain);
    const char *v;
    for (int i = 0; (v = ovc_getn(M_MAILALTHOME, i)) != nullptr; i++) {
        std::string s = v;
        size_t b = s.find_first_of(" \t");
        std::string pat = s.substr(0, b), path;
        // The path is what follows the first run of blanks. An entry with no blank, or with only
        // blanks after the pattern, leaves it empty and is passed over below.
        if (b != std::string::npos) path = s.substr(s.find_first_not_of(" \t", b) == std::string::npos ? s.size() : s.find_first_not_of(" \t", b));
        log_debug("Check if matches (%s) (%s)\n", pat.c_str(), path.c_str());
        if (!path.empty() && lower(pat).compare(0, dom.size(), dom) == 0) {
            home = path.substr(0, HOME_MAX);
            log_info("Found alternate home (%s)\n", home.c_str());
            break;
        }
    }
    log_debug("do_maildir, using home (%s)\n", home.c_str());
    return home;
}

// The directory whose files are the user's new messages; "" when no path
// can be made.
std::string maildir_path(const pop3chan *p)
{
    std::string home = maildir_home(p), enc = encoded_user(p);
    std::string sfx = ovc_true(M_MDIRSUFFIX) ? ".mdir" : "";
    if (enc.empty()) return "";
    if (home.empty()) return std::string(p->drop_dir) + sfx + "/new";
    // The tilde gives way to home_dir and no slash is put before the user name, so the setting
    // must bring its own: "~/Mail/" with home_dir "/home/joe" and user joe gives
    // "/home/joe/Mail/joe/new", or "/home/joe/Mail/joe.mdir/new" with the suffix on.
    if (home[0] == '~') return std::string(p->home_dir) + home.substr(1) + enc + sfx + "/new";
    char bf[HASH_MAX + 1];
    ncpy(bf, home.c_str(), HASH_MAX);
    // add_hash rewrites bf in place, which is why the buffer has HASH_MAX + 1 bytes and the
    // setting is copied into it first.
    if (!pop::add_hash(bf, p->user) || !bf[0]) return "";
    std::string d = bf;
    if (d.back() != '/') d += '/';
    return d + enc + sfx + "/new";
}

// 1 when the directory holds an entry other than "." and "..".
int dir_has_entry(const char *dir)
{
    DIR *d = opendir(dir);
    // A directory that is missing or can't be read counts as empty, so a user without a maildir
    // simply has no new messages.
    if (!d) return 0;
    int found = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            found = 1;
            break;
        }
    closedir(d);
    return found;
}

std::vector<std::string> list_dir(const char *dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir);
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // Tested before the push, so exactly 1000 entries pass silently and the 1001st ends the
        // listing. The names left out wait for a later pass.
        if (out.size() == PASS_NAMES) {
            log_info("MAXWILD exceeded");
            break;
        }
        out.push_back(e->d_name);
    }
    closedir(d);
    return out;
}

void close_file(maildir_list &l)
{
    if (l.f) fclose(l.f);
    l.f = nullptr;
}

// Closes what a pass holds open, on its failures and also at its successful end. Clearing the
// pointers prevents a second fclose and lets the next pass start from closed indexes.
void fail_all(pop3chan *p, maildir_list &l)
{
    close_file(l);
    // The mbox working copy (mf) stays open for the burst that follows.
    for (FILE **f : {&p->binf, &p->bidxf, &p->midxf}) {
        if (*f) fclose(*f);
        *f = nullptr;
    }
}

// Reads one open maildir file into the store as one message.
int burst_file(burst &b, maildir_list &l)
{
    pop3chan *p = b.p;
    // The reader starts afresh for each file, with the size taken at open as its limit, while b
    // itself carries the message number and the store position across the pass.
    b.rd = burst_reader();
    b.rd.f = l.f;
    b.rd.limit = l.size;
    b.cont = false;
    b.skipping = false;
    start_message(b);
    char line[LINE_MAX_BYTES];
    int piece = 0, n;
    while ((n = myfgets(b.rd, line, sizeof line, &piece)) >= 0) {
        if (!b.begun) { // blank lines before the first header of the pass
            // A line longer than the buffer arrives in pieces, with piece set while more follows.
            // Later pieces of a skipped blank line are skipped with it.
            if (b.cont || blank_line(line)) {
                b.cont = piece;
                continue;
            }
            b.begun = true;
        }
        int ok;
        if (b.m.inhdr) ok = header_line(b, line, (size_t)n, piece);
        else {
            // Only the first piece of a long line counts, so a body line read in three pieces adds
            // one to nlines.
            if (!b.cont) b.m.r.nlines++;
            ok = store(b, line, (size_t)n, !b.cont);
        }
        if (!ok) return 0;
        b.cont = piece;
    }
    if (b.m.r.hdrlines > 0 && b.m.r.nlines == 0 && !b.m.refused) {
        log_error("End of maildir file, message has no body, adding blank line body.");
        b.cont = false;
        // If the file ended inside its headers, this blank line ends them first; the body line is
        // then stored separately and nlines becomes 1.
        if (b.m.inhdr && !header_line(b, "\n", 1, false)) return 0;
        b.m.r.nlines++;
        if (!store(b, "\n", 1, false)) return 0;
    }
    int before = b.stored;
    if (!complete(b, false, "x5")) return 0;
    // complete() can succeed without storing the message. The unchanged count then tells
    // maildir_pass to leave the file out of the deletions.
    if (b.stored == before) log_error("maildir_burst: %s/%s of %s kept in the maildir", p->maildir_dir, l.cur.c_str(), p->user);
    return 1;
}

// Deletes the files whose messages the committed index now counts.
void delete_burst(pop3chan *p, const std::vector<std::string> &done)
{
    for (const std::string &n : done) {
        std::string path = std::string(p->maildir_dir) + "/" + n;
        // A failed delete is only logged: the message is already in the store, and a file left
        // behind can be burst again as a duplicate.
        if (unlink(path.c_str()) != 0) log_info("Error deleting maildir file %s", path.c_str());
    }
    if (!done.empty()) sync_dir_of(std::string(p->maildir_dir) + "/x");
}

// One pass over at most 1000 names; -1 failure, else the files burst.
int maildir_pass(pop3chan *p, bool first)
{
    char reason[512];
    burst b;
    b.p = p;
    b.reason = reason;
    b.maildir = true;
    b.no_xpelmo = ovc_true(C_NO_XPELMO);
    maildir_list l;
    int64_t t0 = lib_msecs();
    log_debug("Bursting maildir file for %s... \n", p->user);
    if (p->midxf) {
        log_error("maildir_burst: midxf open");
        fclose(p->midxf);
        p->midxf = nullptr;
    }
    if (p->bidxf) {
        log_debug("maildir_burst: bidxf open");
        fclose(p->bidxf);
        p->bidxf = nullptr;
    }
    if (p->maildir_msgs) {
        l.names = list_dir(p->maildir_dir);
        if (l.names.empty()) {
            // On the first pass maildir_locate has just seen an entry, so an empty list is a
            // failure. On a later pass it only means the work is done, and the indexes loaded by
            // the pass before remain.
            if (first) {
                log_error("maildir_burst: no messages in maildir now");
                return -1;
            }
            return 0;
        }
        // The first file is opened before any index is touched, so a refusal here returns with
        // nothing else to close.
        if (!maildir_next(p, &l)) return -1;
    }
    std::string enc = encoded_user(p);
    // The limit of 79 matches the copy into user_encoded below, so the name is never cut short
    // there.
    if (enc.empty() || enc.size() > 79 || !derive_bindir(b) || store_dir(p).empty()) {
        log_error("maildir_burst: store path of %s does not fit", p->user);
        fail_all(p, l);
        return -1;
    }
    ncpy(p->user_encoded, enc.c_str(), 79);
    pop::msghdr mh;
    if (open_msg_idx(b, mh) <= 0) {
        fail_all(p, l);
        return -1;
    }
    p->nmsgs = mh.nmsgs;
    p->hna = p->s_hna = mh.hna;
    b.msgno = p->nmsgs + 1;
    bool due = bull_check(p);
    // With no files, no stored messages and no bulletin due there is nothing to write or load, and
    // the session is marked clean at once.
    if (!p->maildir_msgs && p->nmsgs == 0 && !due) {
        p->clean = 1;
        log_debug("maildir_msgs=FALSE & nmsgs=0 so skipping burst and index load");
        fail_all(p, l);
        return 0;
    }
    binhdr bh;
    // Positions behind the records the header counts: with 3 messages, that is one msghdr plus
    // three msgrec from the start. New records must follow there to match msgno, which starts at
    // 4.
    if (fseek(p->midxf, (long)(sizeof(pop::msghdr) + sizeof(msgrec) * (size_t)p->nmsgs), SEEK_SET) != 0) {
        log_error("maildir_burst: Can't set to msg idx record %d", p->nmsgs);
        fail_all(p, l);
        return -1;
    }
    if (!open_bin_idx(p, &bh)) {
        fail_all(p, l);
        return -1;
    }
    std::vector<std::string> done;
    int64_t bytes = 0;
    // A due bulletin enters this branch even without files; the loop below then does nothing and
    // only bull_append adds messages.
    if (p->maildir_msgs || due) {
        p->crlf_stored = ovc_true(C_CRLF_STORED);
        log_debug("%s maildir burst start", p->user);
        if (p->cbin < 0 || p->cbin > p->nbins) p->cbin = 0;
        if (!nextbin(p, &b.br)) {
            log_error("maildir_burst: couldn't get next bin file, nextbin() returned false");
            fail_all(p, l);
            return -1;
        }
        while (l.f) {
            int before = b.stored;
            if (!burst_file(b, l)) {
                fail_all(p, l);
                return -1;
            }
            // Only files whose message raised the stored count are listed for deletion.
            if (b.stored > before) done.push_back(l.cur);
            b.begun = true; // blank lines are skipped only before the first message
            bytes += l.size;
            close_file(l);
            // The result is not needed: at the end of the list or on a refused file l.f stays
            // null, which ends the loop. Messages already burst are still committed.
            maildir_next(p, &l);
        }
        // Raised before bull_append, so that bulletins are added on top of the maildir messages.
        p->nmsgs += b.stored;
        if (!bull_append(p, &b.br)) {
            log_error("maildir_burst: do_bull() failed");
            fail_all(p, l);
            return -1;
        }
        // The bin record and the message text go out before the indexes are loaded; a failure here
        // returns with every maildir file still in place.
        if (!write_binrec(b) || !store_sync(p->binf)) {
            fail_all(p, l);
            return -1;
        }
    } else {
        log_debug("maildir empty but have msgs so no burst but load indexes");
    }
    log_debug("maildir_burst: %s Found %d messages\n", p->user, p->nmsgs);
    if (!loadindexes(p, &bh, &mh)) {
        log_error("maildir_burst: failed to load indexes into memory for user %s", p->user);
        fail_all(p, l);
        return -1;
    }
    // Must stay after loadindexes: each failure above returns without deleting, so the files can
    // be burst again.
    delete_burst(p, done);
    p->clean = 1;
    fail_all(p, l);
    double secs = (double)(lib_msecs() - t0) / 1000.0;
    const char *ev = ovc_get(M_POP_LOG);
    // Counts stored files only, not the names tried; maildir_burst compares this number with
    // PASS_AGAIN.
    int nf = (int)done.size();
    if (ev && strstr(ev, "burst"))
        log_info("%s Burst of %d maildir msgs %d bytes took %1.3f secs", p->user, nf, (int)bytes, secs);
    else log_debug("burst_maildir: %s burst of %d msgs %d bytes took %1.3f secs", p->user, nf, (int)bytes, secs);
    return nf;
}

} // namespace

int maildir_locate(pop3chan *p)
{
    // Reset first, so that a path that can't be made leaves the session with no maildir messages
    // and no directory.
    p->maildir_msgs = 0;
    p->maildir_dir[0] = 0;
    std::string d = maildir_path(p);
    if (d.empty() || d.size() > STORE_PATH_MAX) {
        log_error("maildir: no maildir path for %s fits", p->user);
        return 0;
    }
    ncpy(p->maildir_dir, d.c_str(), STORE_PATH_MAX);
    log_debug("maildir for %s is %s", p->user, p->maildir_dir);
    p->maildir_msgs = dir_has_entry(p->maildir_dir);
    log_debug("maildir_msgs  for %s is %d", p->user, p->maildir_msgs);
    // New files make an earlier clean state stale, so both flags are dropped. An empty directory
    // leaves them as they were and still returns 1.
    if (p->maildir_msgs) p->clean = p->msgs_only = 0;
    return 1;
}

// Closes the current file and opens the next name. Returns 1 with f, size and cur set, or 0 with f
// null, both at the end of the list and when the file can't be used.
int maildir_next(pop3chan *p, maildir_list *list)
{
    maildir_list &l = *list;
    close_file(l);
    if (l.next >= l.names.size()) return 0;
    std::string path = std::string(p->maildir_dir) + "/" + l.names[l.next];
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from hanging on a FIFO before its type is known.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_error("maildir_next: Can't open %s", path.c_str());
        return 0;
    }
    struct stat st;
    // Asks the open descriptor, not the path, so the checks below apply to the very file that will
    // be read, even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        log_error("maildir_next: Can't get fstat %s - %s", path.c_str(), strerror(errno));
        close(fd);
        return 0;
    }
    // Null means accepted, an empty text means refused with the reason already logged, and other
    // text is the reason still to be logged.
    const char *why = nullptr;
    int mgid = store_mail_gid();
    if (!S_ISREG(st.st_mode)) why = "not a plain file";
    else if (p->uid == -1 || p->uid == 0 || ovc_true(C_CHECK_DISABLE))
        log_debug("maildir_nxt: Not checking owner of %s as uid==%d check_disable=%d", path.c_str(), p->uid,
                  ovc_true(C_CHECK_DISABLE));
    else if ((int)st.st_uid != p->uid) {
        log_error("maildir_next: User %s is not owner of maildir file {%d!=%d}", p->user, (int)st.st_uid, p->uid);
        why = "";
    }
    // Only logs, without refusing: 066 covers read and write for group and others, so mode 0644 is
    // reported and 0600 is not.
    if (!why && (st.st_mode & 066)) log_error("maildir_next: Others users have access to maildir file %s", path.c_str());
    if (!why && *conf(M_CHECK_GID).c_str() && (int)st.st_gid != mgid) {
        log_error("maildir_next: %s is not group for maildir file %s %d!=%d", conf(M_CHECK_GID).c_str(), path.c_str(),
                  (int)st.st_gid, mgid);
        why = "";
    }
    if (!why && st.st_nlink != 1) {
        log_error("maildir_next: maildir file %s has %d links, can only have 1", path.c_str(), (int)st.st_nlink);
        why = "";
    }
    if (why) {
        if (*why) log_error("maildir_next: %s is %s, refused", path.c_str(), why);
        close(fd);
        return 0;
    }
    int fl = fcntl(fd, F_GETFL);
    // O_NONBLOCK was wanted only for the open; the reads that follow use ordinary blocking mode.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    // From here the stream owns the descriptor and fclose releases it; only when fdopen fails must
    // fd be closed by hand.
    l.f = fdopen(fd, "r");
    if (!l.f) {
        close(fd);
        return 0;
    }
    l.size = st.st_size;
    l.cur = l.names[l.next++];
    return 1;
}

int maildir_burst(pop3chan *p)
{
    if (!do_maildir()) return 0;
    for (bool first = true;; first = false) {
        // The previous pass deleted files, so maildir_msgs has to be found anew before the next
        // one.
        if (!first) maildir_locate(p);
        int n = maildir_pass(p, first);
        if (n < 0) return 0;
        // A pass that burst 1000 files leads to another, one that burst 900 or fewer ends the
        // burst. A failure in a later pass returns 0 although earlier passes are already stored.
        if (n <= PASS_AGAIN) return 1;
    }
}

namespace pop {

// Replaces dir with its hashed form, so dir must have room for HASH_MAX + 1 bytes. The name is
// lowercased first, so that Joe and joe reach the same directory.
int add_hash(char *dir, const char *user)
{
    log_debug("do_hash: drop_dir is %s", dir);
    std::string name = lower(user ? user : "");
    if (name.empty()) {
        log_error("do_hash: no user set!!!");
        return 0;
    }
    log_debug("Username to hash on is, %s \n", name.c_str());
    const char *inv = ovc_get(M_INVALID_CHARS);
    const char *h = ovc_get(M_HASH);
    char bf[HASH_MAX + 1];
    // The hashing works on a copy, which leaves dir unchanged when hash_new fails.
    ncpy(bf, dir, HASH_MAX);
    if (!hash_new(bf, name.c_str(), inv ? inv : "", h ? atoi(h) : 0, 0, nullptr, 0)) return 0;
    strcpy(dir, bf);
    return 1;
}

} // namespace pop
