// Conversion of a user's store back into mbox text: cmd_drop appends the
// messages of the loaded index to the drop file under the delivery locks
// and then deletes the store (drop users, damaged stores); drop_bins
// appends the messages that the store's indexes name (every folder's) to
// the working copy that the next burst reads and deletes the store; only
// when the message index cannot be read are the raw entries of the bins
// taken instead. Nothing is deleted before what was appended is on disk.
// Serves QUIT of the POP3 server and the manager commands.
#include "store.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dotlock.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "sysutil.h"

namespace {

// "From PELMO " and the local date in the 24-character asctime form.
std::string from_line()
{
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char bf[64];
    strftime(bf, sizeof bf, "%a %b %e %H:%M:%S %Y", &tm);
    return std::string("From PELMO ") + bf + "\n";
}

// Appends the text quoted as an mbox body: one more ">" before ">*From ".
void quote_into(std::string &out, const char *s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        size_t e = i;
        while (e < n && s[e] != '\n') e++;
        size_t k = i;
        while (k < e && s[k] == '>') k++;
        if (e - k >= 5 && strncmp(s + k, "From ", 5) == 0) out += '>';
        out.append(s + i, e - i);
        out += '\n';
        i = e + 1;
    }
}

// Opens (creating when missing) a plain file of one link for appending.
int open_append(pop3chan *p, const std::string &path, bool *created)
{
    *created = false;
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        if (fd >= 0) {
            *created = true;
            pop::umowner_fd(p, fd, path.c_str());
        }
    }
    return fd < 0 ? -1 : keep_plain(fd);
}

// Deletes the bins and the index files of the loaded store; 1 when done.
int delete_store(pop3chan *p, int nbins)
{
    int ok = 1;
    log_info("Deleting bin and index files for %s", p->user);
    for (int b = 0; b < nbins; b++) {
        const char *f = bin_fname(p, b);
        log_debug("deleting bin %s", f);
        if (unlink(f) != 0 && errno != ENOENT) {
            filemsg("drop_one: Cant delete bin %s aborting bin removal:%s", f, strerror(errno));
            ok = 0;
        }
    }
    for (const char *name : {(const char *)p->cfolder, "bin.idx"}) {
        std::string f = store_file(p, name);
        log_debug("Deleting index files for user %s", p->user);
        if (f.empty() || (unlink(f.c_str()) != 0 && errno != ENOENT)) {
            log_error("drop_one: Cant delete index file %s aborting bin removal:%s", f.c_str(), strerror(errno));
            ok = 0;
        }
    }
    sync_dir_of(store_file(p, "bin.idx"));
    return ok;
}

// The live records of the folders other than the loaded one (their texts
// lie in the bins that go with the store); false when one cannot be read.
bool other_folders(pop3chan *p, std::vector<msgrec> &out, std::vector<std::string> &files)
{
    if (!get_fidx(p)) return false;
    for (int i = 0; i < p->nfldrs; i++) {
        if (!p->fldrs[i].name[0] || strcmp(idx_name(i), p->cfolder) == 0) continue;
        std::string path = store_file(p, idx_name(i));
        FILE *f = store_open(p, path.c_str(), O_RDONLY);
        if (!f && errno == ENOENT) continue;
        pop::msghdr h;
        bool ok = f && msghdr_fread(&h, f) == 1 && h.nmsgs >= 0 && h.nmsgs <= MAX_IDX_MSGS;
        std::vector<msgrec> recs(ok ? (size_t)h.nmsgs : 0);
        ok = ok && (h.nmsgs == 0 || msgrec_fread(recs.data(), h.nmsgs, f) == h.nmsgs);
        if (f) fclose(f);
        if (!ok) {
            log_error("cmd_drop: folder index %s cannot be read; the store is kept", path.c_str());
            return false;
        }
        for (const msgrec &r : recs)
            if (r.deleted == 0) out.push_back(r);
        files.push_back(path);
    }
    return true;
}

// The records of the index file path: 1 read, 0 missing, -1 damaged.
int read_index(pop3chan *p, const std::string &path, std::vector<msgrec> &out)
{
    FILE *f = store_open(p, path.c_str(), O_RDONLY);
    if (!f) return errno == ENOENT ? 0 : -1;
    pop::msghdr h;
    bool ok = msghdr_fread(&h, f) == 1 && h.nmsgs >= 0 && h.nmsgs <= MAX_IDX_MSGS;
    if (ok) {
        h.ffvrsn[7] = 0;
        ok = strcmp(h.ffvrsn, "1.0") == 0 || strcmp(h.ffvrsn, "N1.0") == 0;
    }
    size_t at = out.size();
    if (ok) out.resize(at + (size_t)h.nmsgs);
    ok = ok && (h.nmsgs == 0 || msgrec_fread(out.data() + at, h.nmsgs, f) == h.nmsgs);
    fclose(f);
    if (!ok) out.resize(at);
    return ok ? 1 : -1;
}

// The messages every index of the store names, the current folder's
// first, in their order, each text once; purged (deleted) records are
// left out. False when an index cannot be read, or when bins hold mail
// that no message index names.
bool indexed_messages(pop3chan *p, std::vector<msgrec> &out)
{
    std::vector<msgrec> all;
    int got = read_index(p, store_file(p, p->cfolder), all);
    if (got < 0) return false;
    if (got == 0) { // no index at all: whatever bins there are hold mail
        struct stat st;
        for (int n = 0; n <= MAX_BIN_NUM; n++)
            if (lstat(bin_fname(p, n), &st) == 0 && st.st_size > 0) return false;
    }
    for (int i = 0; i < p->nfldrs; i++) {
        if (!p->fldrs[i].name[0] || strcmp(idx_name(i), p->cfolder) == 0) continue;
        if (read_index(p, store_file(p, idx_name(i)), all) < 0) {
            log_error("drop_bins: folder index %s of %s cannot be read", idx_name(i), p->user);
            return false;
        }
    }
    // A text two indexes name (a move a crash interrupted) comes once.
    std::set<std::pair<int, int>> seen;
    for (const msgrec &r : all)
        if (r.deleted != 1 && seen.insert({r.bin, r.offset}).second) out.push_back(r);
    return true;
}

// The raw entries of every bin as mbox text, for a store whose message
// index is lost: whatever the bins hold comes back.
bool raw_bins(pop3chan *p, int fd, bool &first)
{
    int lost = 0;
    bool ok = true;
    for (int n = 0; ok && n <= MAX_BIN_NUM; n++) {
        FILE *f = store_open(p, bin_fname(p, n), O_RDONLY);
        if (!f) continue;
        log_info("Appending bin %d", n);
        std::string out;
        char line[5000];
        bool in = false;
        long want = 0, got = 0;
        while (fgets(line, sizeof line, f)) {
            size_t len = strlen(line);
            if (!in && strncmp(line, "<<", 2) == 0) {
                want = atol(line + 3);
                got = 0;
                in = true;
                log_debug("Found Messages length %ld\n", want);
                if (!first) out += "\n";
                first = false;
                out += from_line();
                continue;
            }
            if (in && strncmp(line, ">>", 2) == 0 && got >= want) {
                in = false;
                continue;
            }
            if (in) {
                quote_into(out, line, len && line[len - 1] == '\n' ? len - 1 : len);
                got += (long)len;
            } else if (len > 2 && strncmp(line, ">>", 2) != 0 && lost++ < 100) {
                log_info("Throwing line %s", line);
            }
        }
        ok = !ferror(f) && sys_write_all(fd, out.data(), out.size());
        fclose(f);
        if (!ok) log_error("drop_bins: Write error on fromline");
    }
    if (lost) log_info("drop_bins: While converting bins to drop file lost %d lines", lost);
    return ok;
}

// The text of record r, read whole; false when it cannot be read.
bool read_rec(pop3chan *p, const msgrec &r, std::string &out)
{
    out.resize((size_t)(r.size > 0 ? r.size : 0));
    return r.size >= 0 && openbin(p, r.offset, r.bin) && (r.size == 0 || fread(out.data(), 1, out.size(), p->binf) == out.size());
}

} // namespace

int cmd_drop(pop3chan *p, int full)
{
    if (p->mf) {
        fclose(p->mf);
        p->mf = nullptr;
    }
    std::string drop = drop_file(p);
    bool created = false;
    int fd = drop.empty() ? -1 : open_append(p, drop, &created);
    if (fd < 0) {
        log_error("cmd_drop: Can't open/create drop file {%s}:%s\n", drop.c_str(), strerror(errno));
        return 0;
    }
    bool flocked = ovc_true(M_USE_FLOCK) != 0;
    if (flocked && myflock(fd, LOCK_EX | LOCK_NB) != 0) {
        log_error("cmd_drop: Can't lock drop file {%s}\n", drop.c_str());
        close(fd);
        return 0;
    }
    if (!dotlock_get_try(drop.c_str(), 100)) {
        log_error("cmd_drop: Can't lock (dotlock) drop file {%s}\n", drop.c_str());
        if (flocked) myflock(fd, LOCK_UN);
        close(fd);
        return 0;
    }
    struct stat st;
    off_t orig = fstat(fd, &st) == 0 ? st.st_size : 0;
    bool first = orig == 0;
    std::string out, text;
    bool status = ovc_true(M_ADD_STATUS) != 0;
    // The other folders' messages go along: their bins are deleted too.
    std::vector<msgrec> recs(p->msgs, p->msgs + (p->msgs ? p->nmsgs : 0));
    std::vector<std::string> folder_files;
    bool ok = other_folders(p, recs, folder_files);
    for (int m = 0; ok && m < (int)recs.size(); m++) {
        // Purged and moved messages come back only in a full recovery.
        if (recs[m].deleted != 0 && !full) continue;
        if (!read_rec(p, recs[m], text)) {
            log_error("cmd_drop: message %d of %s cannot be read; the store is kept", m, p->user);
            ok = false;
            break;
        }
        if (!first) out += "\n";
        first = false;
        out += from_line();
        if (status) out += recs[m].read ? "Status: RO\n" : "Status: U\n";
        quote_into(out, text.data(), text.size());
        if (out.size() > 65536) {
            ok = sys_write_all(fd, out.data(), out.size());
            if (!ok) log_error("cmd_drop: Write error for msg %d bin %d:%s\n", m, recs[m].bin, strerror(errno));
            out.clear();
        }
    }
    if (ok && !out.empty() && !sys_write_all(fd, out.data(), out.size())) {
        log_error("cmd_drop: Write error for msg %d bin %d:%s\n", p->nmsgs, 0, strerror(errno));
        ok = false;
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (!ok) {
        if (ftruncate(fd, orig) != 0) log_error("cmd_drop: can't cut %s back - %s", drop.c_str(), strerror(errno));
        fsync(fd);
    }
    dotlock_free(drop.c_str());
    if (flocked && myflock(fd, LOCK_UN) != 0) log_error("cmd_drop: Cant unlock mdrop file {%s}:%s", drop.c_str(), strerror(errno));
    close(fd);
    if (!ok) return 0;
    if (created) sync_dir_of(drop);
    if (p->binf) {
        fclose(p->binf);
        p->binf = nullptr;
        pchan_nopen(-1);
    }
    for (const std::string &f : folder_files) unlink(f.c_str());
    int r = p->nmsgs || p->nbins ? delete_store(p, p->nbins) : 1;
    p->nmsgs = p->nbins = 0;
    return r;
}

int drop_bins(pop3chan *p)
{
    std::string old = drop_file(p);
    if (old.empty() || old.size() + 4 > STORE_PATH_MAX) return 0;
    // Every folder points into the bins that go: their indexes go too.
    if (!get_fidx(p)) {
        log_error("drop_bins: error opening/creating folder index");
        return 0;
    }
    std::vector<msgrec> recs;
    bool indexed = indexed_messages(p, recs);
    if (!indexed) log_error("drop_bins: an index of %s cannot be read; every entry of the bins comes back", p->user);
    old += ".old";
    bool created = false;
    int fd = open_append(p, old, &created);
    if (fd < 0) {
        log_error("Could not append to %s - %s", old.c_str(), strerror(errno));
        return 0;
    }
    log_info("Appending all bin files for %s onto %s", p->user, old.c_str());
    struct stat st{};
    bool first = fstat(fd, &st) != 0 || st.st_size == 0;
    bool ok = true;
    if (indexed) {
        // Only what the indexes name: purged messages stay gone.
        std::string out, text;
        for (size_t m = 0; ok && m < recs.size(); m++) {
            if (!read_rec(p, recs[m], text)) {
                log_error("drop_bins: message %d of %s lies outside bin %d; left out", (int)m + 1, p->user, recs[m].bin);
                continue;
            }
            if (!first) out += "\n";
            first = false;
            out += from_line();
            quote_into(out, text.data(), text.size());
            if (out.size() > 65536 || m + 1 == recs.size()) {
                ok = sys_write_all(fd, out.data(), out.size());
                out.clear();
            }
        }
        if (!ok) log_error("drop_bins: Write error on fromline");
    } else {
        ok = raw_bins(p, fd, first);
    }
    if (p->binf) {
        fclose(p->binf);
        p->binf = nullptr;
        pchan_nopen(-1);
    }
    // Nothing of the store goes before the working copy is on disk.
    bool synced = fsync(fd) == 0;
    if (!ok && ftruncate(fd, st.st_size) == 0) fsync(fd);
    close(fd);
    if (created) sync_dir_of(old);
    if (!ok || !synced) {
        log_error("drop_bins: can't write %s - %s; the store is kept", old.c_str(), strerror(errno));
        return 0;
    }
    for (int n = 0; n <= MAX_BIN_NUM; n++) {
        const char *f = bin_fname(p, n);
        if (unlink(f) != 0 && errno != ENOENT) filemsg("drop_bins: Cant delete bin %s:%s", f, strerror(errno));
    }
    for (int i = 0; i < p->nfldrs; i++) {
        if (!p->fldrs[i].name[0] || strcmp(idx_name(i), p->cfolder) == 0) continue;
        log_debug("deleting %s", idx_name(i));
        unlink(store_file(p, idx_name(i)).c_str());
    }
    unlink(store_file(p, p->cfolder).c_str());
    unlink(store_file(p, "bin.idx").c_str());
    sync_dir_of(store_file(p, "bin.idx"));
    pop::umowner(p, old.c_str());
    store_release(p);
    return 1;
}
