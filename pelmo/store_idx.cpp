// Index files of the POP store in a session: store paths, checked opening
// of store files, loading the message and bin indexes after a burst,
// opening and repairing the bin index, the cached bin file with its
// process-wide budget, the folder index, the drop ownership check and the
// permission helpers. Serves the burst, the transaction commands, the
// folder commands and the POP manager client. Index files are rewritten
// under "<name>.tmp", synced and renamed over the old file.
#include "store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib.h"
#include "log.h"
#include "popenv.h"
#include "ov_conf/ov_conf.h"

namespace {

// Goes up by one for each opening in open_bin_file and starts again at 0 when pchan_nopen has
// closed the streams.
int open_bins = 0; // cached bin files of all sessions
// Set by reconcile_bins and read by remove_orphans. It is one flag for the whole process, so it
// speaks only for the store reconciled last; loadindexes runs both functions in the same call.
bool orphans_certain = true; // the last reconcile knew every index's references

// Turns open(2) flags into the matching fdopen mode. fdopen neither creates nor truncates, so "w"
// loses no data here; truncation depends on O_TRUNC in the flags alone.
const char *mode_of(int flags)
{
    if ((flags & O_ACCMODE) == O_RDONLY) return "r";
    if ((flags & O_ACCMODE) == O_WRONLY) return (flags & O_APPEND) ? "a" : "w";
    return (flags & O_APPEND) ? "a+" : "r+";
}

// An empty string counts as not fitting, so the "" of a failed path helper stays a failure. 127
// characters fit and 128 do not, which matches the 128-byte buffer in bin_fname.
bool fits(const std::string &s) { return !s.empty() && s.size() <= STORE_PATH_MAX; }

// Copies the whole of src into the empty file dst; 1 on success.
int copy_stream(FILE *src, FILE *dst)
{
    char bf[8192];
    size_t n;
    if (fseek(src, 0, SEEK_SET) != 0 || fseek(dst, 0, SEEK_SET) != 0) return 0;
    while ((n = fread(bf, 1, sizeof bf, src)) > 0)
        if (fwrite(bf, 1, n, dst) != n) return 0;
    // fread gives 0 both at the end and on an error; without this test a partly read index would
    // pass for a whole copy.
    if (ferror(src)) return 0;
    return fflush(dst) == 0 && fseek(dst, 0, SEEK_SET) == 0;
}

// Opens "<path>.tmp" afresh for reading and writing.
FILE *open_tmp(const pop3chan *p, const std::string &path)
{
    std::string tmp = path + ".tmp";
    struct stat st;
    // A leftover of an interrupted run would make O_EXCL fail. lstat and unlink act on the name
    // itself, so a symbolic link is removed and its target stays.
    if (lstat(tmp.c_str(), &st) == 0) unlink(tmp.c_str());
    return store_open(p, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL);
}

// Syncs the temporary copy of path and renames it over path.
int commit_tmp(FILE **f, const std::string &path)
{
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file. On failure the old file is untouched and the temporary copy stays until the
    // next open_tmp. The stream is closed and nulled either way. Making the rename itself durable
    // takes sync_dir_of, which is the caller's part.
    int ok = store_sync(*f);
    fclose(*f);
    *f = nullptr;
    std::string tmp = path + ".tmp";
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        log_error("store: Can't write %s - %s", path.c_str(), strerror(errno));
        return 0;
    }
    return 1;
}

void close_quiet(FILE **f)
{
    if (*f) fclose(*f);
    *f = nullptr;
}

// True when the open temporary copy holds the same bytes as path's file.
bool same_as_file(FILE *f, const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat a, b;
    // The flush comes before the size and content checks, because fstat and pread see the file and
    // not the stream's buffer. A missing or unreadable original counts as different, so the new
    // copy gets committed.
    bool same = fd >= 0 && fflush(f) == 0 && fstat(fd, &a) == 0 && fstat(fileno(f), &b) == 0 && a.st_size == b.st_size;
    char x[8192], y[8192];
    for (off_t at = 0; same && at < a.st_size;) {
        ssize_t n = pread(fd, x, sizeof x, at);
        // A short or failed read on either side ends the loop as "different", which at worst costs
        // an unneeded rewrite.
        same = n > 0 && pread(fileno(f), y, (size_t)n, at) == n && memcmp(x, y, (size_t)n) == 0;
        at += n;
    }
    if (fd >= 0) close(fd);
    return same;
}

// Drops the temporary copy of path, which holds nothing new.
void discard_tmp(FILE **f, const std::string &path)
{
    close_quiet(f);
    unlink((path + ".tmp").c_str());
}

} // namespace

// With C_USE_DROP_DIR, a drop_dir of "/a/joe" gives "/a/joe.bin". Otherwise a bindir_dir of "/b"
// and the user "joe" give "/b/joe.bin"; the slash is added only where it is missing.
std::string store_dir(const pop3chan *p)
{
    std::string d;
    if (ovc_true(C_USE_DROP_DIR)) d = std::string(p->drop_dir) + ".bin";
    else {
        d = p->bindir_dir;
        if (!d.empty() && d.back() != '/') d += '/';
        d += std::string(p->user_encoded) + ".bin";
    }
    return fits(d) ? d : std::string();
}

// The length is checked again with the file name added, as a directory that fits can still give a
// file path that does not. The resulting "" makes store_open fail with ENAMETOOLONG.
std::string store_file(const pop3chan *p, const char *name)
{
    std::string d = store_dir(p);
    if (d.empty()) return d;
    d += std::string("/") + name;
    return fits(d) ? d : std::string();
}

// Bin 7 becomes "bin00007.dat" in the store directory. The result lies in a static buffer that the
// next call overwrites, so copy it if it has to outlive another bin_fname call.
const char *bin_fname(pop3chan *p, int b)
{
    static char bf[STORE_PATH_MAX + 1];
    char name[32];
    snprintf(name, sizeof name, "bin%.5d.dat", b);
    ncpy(bf, store_file(p, name).c_str(), STORE_PATH_MAX);
    return bf;
}

// 0 gives "msg.idx" and 3 gives "fldr003.idx". The static buffer is overwritten by the next call,
// so compare or copy the name at once.
const char *idx_name(int n)
{
    static char bf[32];
    if (n == 0) strcpy(bf, "msg.idx");
    else snprintf(bf, sizeof bf, "fldr%03d.idx", n);
    return bf;
}

FILE *store_open(const pop3chan *p, const char *path, int flags)
{
    if (!path || !*path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // The checks below run on this descriptor and not on the path, so they hold for the very file
    // that is used even if the name is changed meanwhile.
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    // A second link would let another name share and change the content. A negative p->uid means
    // that no user id is known, and then only our own effective id is accepted as owner.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
              (st.st_uid == geteuid() || (p->uid >= 0 && st.st_uid == (uid_t)p->uid));
    if (!ok) {
        log_error("store: %s is not a plain file of this store", path);
        close(fd);
        // Set after log_error and close, which may change errno. Callers tell ENOENT, where they
        // create the file, from every other failure, where they refuse.
        errno = EPERM;
        return nullptr;
    }
    // Applies whenever O_CREAT is given, so a file that existed already gets its mode and, if
    // configured, its owner set again.
    if (flags & O_CREAT) set_permissions_fd(fd, path, p->uid, p->gid, 0600, 0600);
    FILE *f = fdopen(fd, mode_of(flags));
    // No stream has taken over the descriptor when fdopen fails, so it has to be closed here.
    if (!f) close(fd);
    return f;
}

int store_sync(FILE *f)
{
    if (!f) return 0;
    if (fflush(f) != 0) return 0;
    return fsync(fileno(f)) == 0;
}

int keep_plain(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
    close(fd);
    errno = EPERM;
    return -1;
}

int sync_dir_of(const std::string &path)
{
    // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
    size_t sl = path.rfind('/');
    std::string dir = sl == std::string::npos ? "." : (sl == 0 ? "/" : path.substr(0, sl));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int r = fsync(fd);
    close(fd);
    return r == 0;
}

void *mdrop_malloc(const char *file, int line, size_t size)
{
    if (size > 100000) log_info("mdrop_malloc: %d bytes from %s %d", (int)size, file, line);
    else log_debug("mdrop_malloc: %d bytes from %s %d", (int)size, file, line);
    // A size of 0 still asks for one byte, so a null result means failure only; loadindexes
    // depends on this for a store with no messages.
    return malloc(size ? size : 1);
}

// Size of a store file, -1 when it is missing.
static long long file_size(const char *path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link or a directory counts as missing. An empty
    // file gives 0, which callers tell apart from -1.
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) ? (long long)st.st_size : -1;
}

// Adds the records of one message index to the bin table; the highest
// bin number met, or -1 on a read failure.
static int count_records(FILE *f, int n, binrec *tab, int high)
{
    if (n <= 0) return high;
    std::vector<msgrec> recs((size_t)n);
    // The records start right behind the header, so the stream's earlier position does not matter.
    if (fseek(f, (long)sizeof(pop::msghdr), SEEK_SET) != 0) {
        log_error("fix_bin_idx: Can't set to msg idx record %d:%s", 0, strerror(errno));
        return -1;
    }
    if (msgrec_fread(recs.data(), n, f) != n) {
        log_error("fix_bin_idx: Error reading msgrec %d:%s", n, strerror(errno));
        return -1;
    }
    for (const msgrec &r : recs) {
        // The bin number comes from disk and indexes tab, so a value outside 0 to MAX_BIN_NUM must
        // be skipped before it is used.
        if (r.bin < 0 || r.bin > MAX_BIN_NUM) continue;
        tab[r.bin].nmsgs++;
        // Each message takes its size plus 16 bytes: two messages of 100 and 200 bytes in bin 2
        // give nmsgs 2 and used 332.
        tab[r.bin].used += r.size + 16;
        if (r.bin > high) high = r.bin;
    }
    return high;
}

// Counts the folders of fldrs.idx other than the current one, so that a
// rebuilt bin index keeps the bins they still point into. *sure is
// cleared when a folder index or the folder list cannot be read.
static int count_other_folders(pop3chan *p, binrec *tab, int high, bool *sure = nullptr)
{
    std::string fl = store_file(p, "fldrs.idx");
    FILE *ff = store_open(p, fl.c_str(), O_RDONLY);
    // Without a readable folder list only folder 0 is looked at, because msg.idx exists without an
    // entry in the list.
    int n = 1;
    fldhdr fh;
    if (ff && fldhdr_fread(&fh, ff) == 1 && fh.nfldrs >= 1 && fh.nfldrs <= MAX_FLDRS) n = fh.nfldrs;
    else if (sure && (ff || file_size(fl.c_str()) >= 0)) *sure = false;
    for (int i = 0; i < n; i++) {
        fldrec fr;
        memset(&fr, 0, sizeof fr);
        // Record i describes the index file idx_name(i), so the position in the list is the
        // folder's number. Entries with an empty name are passed over.
        if (i > 0 && !(ff && fseek(ff, (long)(sizeof(fldhdr) + sizeof(fldrec) * (size_t)i), SEEK_SET) == 0 &&
                       fldrec_fread(&fr, 1, ff) == 1 && fr.name[0]))
            continue;
        // The caller has counted the current folder already; counting it again here would double
        // its messages and bytes.
        if (strcmp(idx_name(i), p->cfolder) == 0) continue;
        std::string path = store_file(p, idx_name(i));
        FILE *mf = store_open(p, path.c_str(), O_RDONLY);
        pop::msghdr mh;
        int h = -1;
        if (mf && msghdr_fread(&mh, mf) == 1 && mh.nmsgs >= 0 && mh.nmsgs <= MAX_IDX_MSGS)
            h = count_records(mf, mh.nmsgs, tab, high);
        if (h >= 0) high = h;
        else if (sure && (mf || file_size(path.c_str()) >= 0)) *sure = false;
        if (mf) fclose(mf);
    }
    if (ff) fclose(ff);
    return high;
}

// Recounts the loaded bin table from the loaded message index and the
// other folders' indexes: every bin's nmsgs and used are what the indexes
// reference; its fsize stays when it lies between used and the file's
// size, else it becomes the file's size; a bin that nothing references
// counts nothing (its file goes in remove_orphans); the table ends at the
// last bin referenced.
int reconcile_bins(pop3chan *p)
{
    static binrec tab[MAX_BIN_NUM + 1];
    // The table is static and still holds the counts of the previous call, perhaps of another
    // user.
    memset(tab, 0, sizeof tab);
    int high = -1;
    for (int m = 0; m < p->nmsgs; m++) {
        const msgrec &r = p->msgs[m];
        if (r.bin < 0 || r.bin > MAX_BIN_NUM) continue;
        tab[r.bin].nmsgs++;
        tab[r.bin].used += r.size + 16;
        if (r.bin > high) high = r.bin;
    }
    bool sure = true;
    // The bins of the other folders have to be counted before anything is judged empty, since one
    // bin file can hold messages of several folders.
    high = count_other_folders(p, tab, high, &sure);
    orphans_certain = sure;
    if (!sure) {
        // A folder's references are unknown: the bin index stays as it is
        // and no bin is taken as empty.
        log_error("store of %s: a folder index cannot be read; the bin index is kept as it is", p->user);
        return 1;
    }
    // References to bins 0 and 3 only give n = 4, with zero records for bins 1 and 2. No reference
    // at all gives high -1 and an empty table.
    int n = high + 1, changed = n != p->nbins;
    for (int b = 0; b < n; b++) {
        binrec &t = tab[b];
        const binrec *old = b < p->nbins ? &p->bins[b] : nullptr;
        long long size = t.nmsgs ? file_size(bin_fname(p, b)) : 0;
        if (size < 0) size = 0;
        if (t.nmsgs && size < t.used)
            log_error("fix_bin_idx: file size=%d < than used=%d for %s", (int)size, t.used, bin_fname(p, b));
        if (!t.nmsgs) t.fsize = 0;
        else if (old && old->fsize >= t.used && old->fsize <= size) t.fsize = old->fsize;
        else t.fsize = (int32_t)size;
        if (!old || memcmp(old, &t, sizeof t) != 0) changed = 1;
    }
    if (changed) log_info("store of %s: bin index made to agree with the message indexes", p->user);
    // The new table is allocated before the old one is freed, so a failure here leaves p->bins and
    // p->nbins as they were.
    binrec *nb = (binrec *)mdrop_malloc(__FILE__, __LINE__, sizeof(binrec) * (size_t)(n ? n : 1));
    if (!nb) return 0;
    memcpy(nb, tab, sizeof(binrec) * (size_t)n);
    free(p->bins);
    p->bins = nb;
    p->nbins = n;
    return 1;
}

// Writes the loaded bin table over the open bin index, whole.
static int write_bins(pop3chan *p, binhdr *bh)
{
    bh->nbins = p->nbins;
    std::vector<binrec> v(p->bins, p->bins + p->nbins);
    if (fseek(p->bidxf, 0, SEEK_SET) != 0 || binhdr_fwrite(bh, p->bidxf) != 1 ||
        (p->nbins && binrec_fwrite(v.data(), p->nbins, p->bidxf) != p->nbins) || fflush(p->bidxf) != 0 ||
        ftruncate(fileno(p->bidxf), (off_t)(sizeof(binhdr) + sizeof(binrec) * (size_t)p->nbins)) != 0) {
        log_error("loadindexes: Could not write binidx header for %s:%s", p->user, strerror(errno));
        return 0;
    }
    return 1;
}

// Deletes the bin files that no index references: bins that count no
// message (an empty bin 0 stays) and bins beyond the table, left by an
// interrupted burst or commit. Unless cleanout_disable is true.
static void remove_orphans(pop3chan *p)
{
    // A bin may be deleted only when every folder's references are known; with an unreadable
    // folder index, a bin that looks unused may still hold mail.
    if (ovc_true(C_CLEANOUT_DISABLE) || !orphans_certain) return;
    std::string dir = store_dir(p);
    DIR *d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d) return;
    int gone = 0;
    while (struct dirent *e = readdir(d)) {
        int b = -1, len = 0;
        // Only the exact form of 3 letters, 5 characters of number and ".dat" passes, 12
        // characters in all. "bin7.dat" has 8 and is left alone; where ".dat" does not match, len
        // stays 0 and the name is refused too.
        if (sscanf(e->d_name, "bin%5d.dat%n", &b, &len) != 1 || len != (int)strlen(e->d_name) || len != 12) continue;
        // Bins beyond the table are caught by the same test: with nbins 4, bin 6 goes on to
        // deletion whatever it holds.
        if (b < 0 || (b < p->nbins && p->bins[b].nmsgs > 0)) continue;
        const char *f = bin_fname(p, b);
        if (b == 0 && file_size(f) == 0) continue;
        // An open stream would keep the deleted file alive, and open_bin_file would go on using it
        // for this bin number.
        if (p->binf && p->cbin == b) close_quiet(&p->binf);
        if (unlink(f) == 0) {
            log_info("Cleaned up lost bin file %s\n", f);
            gone++;
        }
    }
    closedir(d);
    // "bin.idx" serves only to name the directory for sync_dir_of; the index itself is not
    // touched.
    if (gone) sync_dir_of(dir + "/bin.idx");
}

// Expects p->midxf and p->bidxf to be open on the ".tmp" copies, and p->nmsgs and p->nbins to be
// set. Those counts are written into the headers and decide how many records are read. Both
// streams are closed on return whatever the outcome; on failure, tables loaded so far stay with
// the record until store_release.
int loadindexes(pop3chan *p, binhdr *bh, pop::msghdr *mh)
{
    if (!p->midxf) {
        log_error("p->midxf NULL");
        close_quiet(&p->bidxf);
        return 0;
    }
    int ok = 0;
    do {
        // The counts are checked before they size an allocation or a read.
        if (!p->bidxf || p->nmsgs < 0 || p->nmsgs > MAX_IDX_MSGS || p->nbins < 0 || p->nbins > MAX_IDX_BINS) break;
        free(p->msgs);
        p->msgs = (msgrec *)mdrop_malloc(__FILE__, __LINE__, sizeof(msgrec) * (size_t)p->nmsgs);
        if (!p->msgs) {
            log_error("loadindexes: Cant allocate memory for msgidx for %d msgs", p->nmsgs);
            break;
        }
        mh->nmsgs = p->nmsgs;
        if (fseek(p->midxf, 0, SEEK_SET) != 0 || msghdr_fwrite(mh, p->midxf) != 1) {
            log_error("loadindexes: Could not write msgidx header for %s:%s", p->user, strerror(errno));
            break;
        }
        // The seek is needed even though the position may be right already: a stream open for
        // update must be repositioned between writing and reading.
        if (fseek(p->midxf, sizeof(pop::msghdr), SEEK_SET) != 0 ||
            (p->nmsgs && msgrec_fread(p->msgs, p->nmsgs, p->midxf) != p->nmsgs)) {
            log_error("loadindexes: Error reading in msgidx for %d %s:%s", p->nmsgs, p->user, strerror(errno));
            break;
        }
        free(p->bins);
        p->bins = (binrec *)mdrop_malloc(__FILE__, __LINE__, sizeof(binrec) * (size_t)p->nbins);
        if (!p->bins) {
            log_error("loadindexes: Cant allocate space for binidx\n");
            break;
        }
        bh->nbins = p->nbins;
        if (fseek(p->bidxf, 0, SEEK_SET) != 0 || binhdr_fwrite(bh, p->bidxf) != 1) {
            log_error("loadindexes: Could not write binidx header for %s:%s", p->user, strerror(errno));
            break;
        }
        if (fseek(p->bidxf, sizeof(binhdr), SEEK_SET) != 0 ||
            (p->nbins && binrec_fread(p->bins, p->nbins, p->bidxf) != p->nbins)) {
            log_error("loadindexes: Error reading in binidx for %s:%s", p->user, strerror(errno));
            break;
        }
        // The bin index is derived from the message indexes: whatever a
        // crash left in it (counts of an interrupted commit, bins no index
        // names) is made to agree with them before it is used.
        if (!reconcile_bins(p) || !write_bins(p, bh)) break;
        std::string bidx = store_file(p, "bin.idx"), midx = store_file(p, p->cfolder);
        // Indexes that agreed already (the usual login) are kept as they
        // are, synced when they were written: no rewrite, no sync.
        if (same_as_file(p->bidxf, bidx) && same_as_file(p->midxf, midx)) {
            discard_tmp(&p->bidxf, bidx);
            discard_tmp(&p->midxf, midx);
            ok = 1;
            break;
        }
        // The bin index goes first because it can be rebuilt. A crash between the two renames
        // leaves a new bin.idx beside the old message index, and the next load recounts the bins
        // from the message indexes.
        if (!commit_tmp(&p->bidxf, bidx)) break;
        if (!commit_tmp(&p->midxf, midx)) break;
        // Both files lie in the same directory, so one sync makes both renames durable.
        ok = sync_dir_of(bidx);
    } while (false);
    close_quiet(&p->midxf);
    close_quiet(&p->bidxf);
    // Comes last on purpose: until the new indexes are in place on disk, the old ones could still
    // name a bin that would be deleted here.
    if (ok) remove_orphans(p);
    return ok;
}

// Reads and checks the header of the open bin index; 0 fine, else a code.
static int bad_binhdr(pop3chan *p, binhdr *bh, const std::string &path)
{
    // The returned letter only tells open_bin_idx that a rebuild is needed and appears in its log
    // line if that rebuild fails.
    if (fseek(p->bidxf, 0, SEEK_SET) != 0 || binhdr_fread(bh, p->bidxf) != 1) {
        log_error("open_bin_idx: Could not read binidx header from %s fixing...", path.c_str());
        return 'B';
    }
    // The version field comes from disk and may lack its terminator; without this strcmp could run
    // past it.
    bh->ffvrsn[7] = 0;
    if (strcmp(bh->ffvrsn, "1.0") != 0 && strcmp(bh->ffvrsn, "N1.0") != 0) {
        if (bh->ffvrsn[0] == 'N') log_error("open_bin_idx: fixing wrong file format... %s cf N%s\n", bh->ffvrsn, "1.0");
        else log_error("open_bin_idx: fixing wrong file format... %s cf %s\n", bh->ffvrsn, "1.0");
        return 'D';
    }
    if (bh->nbins < 0 || bh->nbins > MAX_IDX_BINS) {
        log_error("open_bin_idx: fixing wrong nbins value... %d\n", bh->nbins);
        return 'E';
    }
    return 0;
}

// Works on a ".tmp" copy, so the real bin.idx stays unchanged until loadindexes commits. p->midxf
// and p->nmsgs must be set before the call, because a missing or bad index is rebuilt from them.
// On success p->bidxf stays open and p->nbins is set.
int open_bin_idx(pop3chan *p, binhdr *bh)
{
    close_quiet(&p->bidxf);
    std::string path = store_file(p, "bin.idx");
    if (path.empty()) return 0;
    FILE *orig = store_open(p, path.c_str(), O_RDONLY);
    // Only a file that does not exist leads to a new index. Any other error refuses, so that an
    // existing index is not replaced because it could not be opened.
    if (!orig && errno != ENOENT) {
        log_error("open_bin_idx: Can't open bin index file {%s} for %s:%s", path.c_str(), p->user, strerror(errno));
        return 0;
    }
    p->bidxf = open_tmp(p, path);
    if (!p->bidxf) {
        log_error("open_bin_idx: Can't create bin index file {%s} for %s:%s", path.c_str(), p->user, strerror(errno));
        close_quiet(&orig);
        return 0;
    }
    if (orig) {
        int copied = copy_stream(orig, p->bidxf);
        fclose(orig);
        if (!copied) {
            log_error("open_bin_idx: Could not read binidx header from %s:%s", path.c_str(), strerror(errno));
            close_quiet(&p->bidxf);
            return 0;
        }
        int bad = bad_binhdr(p, bh, path);
        if (bad && !fix_bin_idx(p)) {
            log_error("open_bin_idx: fix_bin_idx failed %c", bad);
            close_quiet(&p->bidxf);
            return 0;
        }
    } else {
        log_info("Creating bin.idx for %s\n", p->user);
        if (!fix_bin_idx(p)) {
            log_error("open_bin_idx: fix_bin_idx failed A");
            close_quiet(&p->bidxf);
            return 0;
        }
    }
    // Read again because fix_bin_idx may have replaced the header that bad_binhdr saw.
    if (fseek(p->bidxf, 0, SEEK_SET) != 0 || binhdr_fread(bh, p->bidxf) != 1) {
        log_error("open_bin_idx: Could not read binidx header from %s:%s", path.c_str(), strerror(errno));
        close_quiet(&p->bidxf);
        return 0;
    }
    p->nbins = bh->nbins;
    return 1;
}

int fix_bin_idx(pop3chan *p)
{
    if (!p->midxf) {
        log_info("fix_bin_idx failed as handle null\n");
        return 0;
    }
    // Makes sure that bin 0 exists. Append mode without truncation keeps the content of one that
    // is there already.
    FILE *b0 = store_open(p, bin_fname(p, 0), O_WRONLY | O_APPEND | O_CREAT);
    if (!b0) {
        log_info("Fix bin index for %s failed", p->user);
        return 0;
    }
    fclose(b0);
    static binrec tab[MAX_BIN_NUM + 1];
    memset(tab, 0, sizeof tab);
    // Starting from 0, not from -1 as in reconcile_bins, gives even a store without messages a
    // table with one record, for bin 0.
    int high = count_records(p->midxf, p->nmsgs, tab, 0);
    if (high < 0) {
        log_info("Fix bin index for %s failed", p->user);
        return 0;
    }
    high = count_other_folders(p, tab, high);
    int n = high + 1;
    for (int b = 0; b < n; b++) {
        struct stat st;
        if (lstat(bin_fname(p, b), &st) != 0) {
            log_info("fix_bin_idx: Can't stat file %s:%s", bin_fname(p, b), strerror(errno));
            // st holds nothing usable after a failed lstat, so a missing bin file is entered with
            // size 0.
            st.st_size = 0;
        }
        // There is no earlier fsize to rely on in a rebuild, so the size of the file itself is
        // taken.
        tab[b].fsize = (int32_t)st.st_size;
        if (tab[b].fsize < tab[b].used)
            log_error("fix_bin_idx: file size=%d < than used=%d for %s", tab[b].fsize, tab[b].used, bin_fname(p, b));
        log_info("bn=%d, fsize=%d, used=%d", b, tab[b].fsize, tab[b].used);
    }
    binhdr bh;
    memset(&bh, 0, sizeof bh);
    strcpy(bh.ffvrsn, "1.0");
    bh.nbins = n;
    const char *fail = nullptr;
    if (fseek(p->bidxf, 0, SEEK_SET) != 0) fail = "fix_bin_idx: Can't set to start of bin.idx:%s";
    else if (binhdr_fwrite(&bh, p->bidxf) != 1) fail = "fix_bin_idx: Could not write binidx header:%s";
    else if (binrec_fwrite(tab, n, p->bidxf) != n) fail = "fix_bin_idx: Error writing binrecs:%s";
    else if (fflush(p->bidxf) != 0 || ftruncate(fileno(p->bidxf), (off_t)(sizeof(binhdr) + sizeof(binrec) * n)) != 0)
        fail = "fix_bin_idx: Error writing binrecs:%s";
    if (fail) {
        // fail is itself the format string, and each of its values has one %s for the error text.
        log_error(fail, strerror(errno));
        log_info("Fix bin index for %s failed", p->user);
        return 0;
    }
    fseek(p->bidxf, 0, SEEK_SET);
    log_info("Fix bin index for %s suceeded", p->user);
    return 1;
}

void pchan_nopen(int delta)
{
    open_bins += delta;
    // With the count at 79, one more opening makes 80, so the bin streams of all sessions are
    // closed and the count returns to 0. fclose writes out what they had buffered. Any session,
    // the caller's included, may find binf null afterwards, so the stream must be fetched through
    // openbin and not kept across an opening.
    if (open_bins >= 0 && open_bins <= 79) return;
    const pop_env &env = popenv();
    for (int c = 0; c < env.nsessions; c++) close_quiet(&env.sessions[c].binf);
    open_bins = 0;
}

namespace {

// Opens bin b as the channel's bin stream unless it is open already.
int open_bin_file(pop3chan *p, int b)
{
    // p->cbin means something only while p->binf is open. After a failed opening or a closing by
    // pchan_nopen, binf is null and the bin is opened again, even if the number is the same.
    if (!p->binf || p->cbin != b) {
        close_quiet(&p->binf);
        // Has to come before the opening: it may close the streams of all sessions, and would
        // close the new one as well if that were set already.
        pchan_nopen(1);
        p->binf = store_open(p, bin_fname(p, b), O_RDWR);
        if (!p->binf) {
            log_error("open_bin: Can't open bin file {%s} for %s:%s", bin_fname(p, b), p->user, strerror(errno));
            return 0;
        }
        p->cbin = b;
    }
    return 1;
}

} // namespace

int openbin(pop3chan *p, int offset, int b)
{
    if (!open_bin_file(p, b)) return 0;
    // Besides setting the place, the seek allows the caller to change between reading and writing
    // on this update stream.
    if (fseek(p->binf, offset, SEEK_SET) != 0) {
        log_error("bin: Can't set to offset %d for bin %d (%s) fileno=%d", offset, b, strerror(errno),
                  fileno(p->binf));
        return 0;
    }
    return 1;
}

int readbin(pop3chan *p, int offset, int b, char *buf, int n)
{
    if (!open_bin_file(p, b)) return -2;
    // pread goes past the stream's buffer, so bytes written but not yet flushed would be missing
    // from the result.
    if (__fpending(p->binf) && fflush(p->binf) != 0) return -1;
    // The stream's position stays put only when bin b is the one already open; asking for another
    // bin replaces the cached stream, and a caller in the middle of the first bin must call
    // openbin again.
    return (int)pread(fileno(p->binf), buf, (size_t)n, offset);
}

// Creates fldrs.idx with the single folder "IN BOX".
static int create_fidx(pop3chan *p, const std::string &path)
{
    // "IN BOX" becomes record 0, the folder whose index is msg.idx. The list is written as a
    // temporary copy first, so a failed write leaves no half-made fldrs.idx.
    log_info("get_fidx: Creating %s for %s\n", path.c_str(), p->user);
    FILE *f = open_tmp(p, path);
    if (!f) {
        log_error("Can't create folder index file {%s} for %s - %s", path.c_str(), p->user, strerror(errno));
        return 0;
    }
    fldhdr h;
    memset(&h, 0, sizeof h);
    strcpy(h.ffvrsn, "1.1");
    h.nfldrs = 1;
    fldrec r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, "IN BOX");
    if (fldhdr_fwrite(&h, f) != 1) {
        log_error("get_fidx: Could not write fldrs.idx header to %s", path.c_str());
        fclose(f);
        return 0;
    }
    if (fldrec_fwrite(&r, 1, f) != 1) {
        log_error("get_fidx: Could not write IN BOX record to %s", path.c_str());
        fclose(f);
        return 0;
    }
    return commit_tmp(&f, path);
}

int get_fidx(pop3chan *p)
{
    // The list is read once per session; store_release clears the pointer, and the next call then
    // reads it again.
    if (p->fldrs) return 1;
    std::string path = store_file(p, "fldrs.idx");
    if (path.empty()) return 0;
    FILE *f = store_open(p, path.c_str(), O_RDONLY);
    if (!f && errno == ENOENT) {
        if (!create_fidx(p, path)) return 0;
        // The new list is opened again by its final name and goes through the same checks as one
        // that was there before.
        f = store_open(p, path.c_str(), O_RDONLY);
    }
    if (!f) {
        log_error("Can't open folder index file {%s} for %s - %s", path.c_str(), p->user, strerror(errno));
        return 0;
    }
    fldhdr h;
    if (fldhdr_fread(&h, f) != 1) {
        filemsg("get_fidx: Could not read msgidx header from %s\n", path.c_str());
        fclose(f);
        return 0;
    }
    h.ffvrsn[7] = 0;
    if (strcmp(h.ffvrsn, "1.1") != 0 && strcmp(h.ffvrsn, "N1.1") != 0) {
        filemsg("get_fidx: wrong file format. %s cf %s", h.ffvrsn, "1.1");
        fclose(f);
        return 0;
    }
    // An impossible count is taken as 1, so only the first folder is loaded; the file on disk is
    // not changed here.
    if (h.nfldrs < 1 || h.nfldrs > MAX_FLDRS) {
        log_error("get_fidx: Impossible number for nfldrs %d fixing", h.nfldrs);
        h.nfldrs = 1;
    }
    p->fldrs = (fldrec *)mdrop_malloc(__FILE__, __LINE__, sizeof(fldrec) * (size_t)h.nfldrs);
    if (!p->fldrs) {
        log_error("get_fidx: Cant allocate memory for fldrs.idx");
        fclose(f);
        return 0;
    }
    if (fldrec_fread(p->fldrs, h.nfldrs, f) != h.nfldrs) {
        log_error("get_fidx: Error reading in fldrs.idx for %s\n", p->user);
        free(p->fldrs);
        // Must be null again, or the test at the top of the next call would take the failed load
        // for a finished one.
        p->fldrs = nullptr;
        fclose(f);
        return 0;
    }
    // Names come from disk and may fill all their bytes, so the last one is made the terminator
    // before they are used as strings.
    for (int i = 0; i < h.nfldrs; i++) p->fldrs[i].name[63] = 0;
    fclose(f);
    p->nfldrs = h.nfldrs;
    return 1;
}

int store_mail_gid()
{
    const char *g = ovc_get(M_CHECK_GID);
    if (!g || !*g) return -1;
    // Only the first word of the setting counts: "mail staff" looks up "mail".
    std::string first(g, strcspn(g, " ,\t"));
    struct group *gr = getgrnam(first.c_str());
    return gr ? (int)gr->gr_gid : -1;
}

// A refusal closes fd before it returns 0, so the caller must not use or close it again; with 1
// the descriptor stays open and remains the caller's.
int chkowner(pop3chan *p, int fd)
{
    if (ovc_true(C_CHECK_DISABLE)) return 1;
    if (p->uid == 0) {
        log_info("Not checking owner for user %s as uid=0", p->user);
        return 1;
    }
    if (p->uid == -1) {
        const char *m = ovc_get(M_LOOKUP);
        if (m && strcmpnc(m, "quindle") == 0) log_info("Not checking owner of drop file as Authent = Quindle");
        else log_error("Not checking owner of drop file as uid=-1");
        return 1;
    }
    struct stat st;
    // Works as a flag only: any non-null value, the empty string included, means refusal.
    const char *why = nullptr;
    if (fstat(fd, &st) != 0) {
        log_error("chkowner: Cant fstat drop file for {%s}", p->user);
        why = "";
    } else if (st.st_uid != (uid_t)p->uid) {
        log_error("chkowner: User %s is not owner of drop file {%d,%d}", p->user, (int)st.st_uid, p->uid);
        why = "";
    } else {
        // Access for others is logged but does not refuse the drop. Mode 0644 leaves 4 under the
        // mask and is logged; 0660 leaves 0.
        if (st.st_mode & 006) log_error("chkowner: Others users have access to %s's dropfile\n", p->user);
        const char *g = ovc_get(M_CHECK_GID);
        int mg = store_mail_gid();
        // A configured group that does not exist gives mg -1, which matches no file's group, so
        // the drop is refused instead of going unchecked.
        if (g && *g && (int)st.st_gid != mg) {
            log_error("chkowner: %s is not group for %s's dropfile %d!=%d\n", g, p->user, (int)st.st_gid, mg);
            why = "";
        } else if (st.st_nlink > 1) {
            log_error("chkowner: drop file has more than one link for  %s's dropfile\n", p->user);
            why = "";
        }
    }
    if (!why) return 1;
    close(fd);
    return 0;
}

int set_permissions_fd(int fd, const char *path, int uid, int gid, int owned_mode, int mode)
{
    if (ovc_true(C_SET_USER_OWNED)) {
        log_debug("set permissions for %s to %d", path, owned_mode);
        log_debug("set ownership of %s to %d:%d", path, uid, gid);
        // The mode is set before the owner, since a process without root rights could no longer
        // change it once the file belongs to someone else. Both steps are tried, and either
        // failure gives 0. The log shows modes in decimal, so 0600 appears as 384.
        int r = fchmod(fd, (mode_t)owned_mode);
        if (fchown(fd, (uid_t)uid, (gid_t)gid) != 0) r = -1;
        return r == 0;
    }
    log_debug("set permissions for %s to %d", path, mode);
    return fchmod(fd, (mode_t)mode) == 0;
}

int set_permissions(const char *path, int uid, int gid, int owned_mode, int mode)
{
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO, and O_NOFOLLOW makes a
    // symbolic link fail instead of changing its target.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    int r = set_permissions_fd(fd, path, uid, gid, owned_mode, mode);
    close(fd);
    return r;
}

void store_release(pop3chan *p)
{
    // Closing does not commit: index copies still open here keep their ".tmp" names, and the real
    // indexes stay as they were.
    for (FILE **f : {&p->mf, &p->midxf, &p->bidxf, &p->binf}) close_quiet(f);
    free(p->msgs);
    free(p->bins);
    free(p->fldrs);
    // The pointers are cleared and the counts set to 0 together, so a second call does no harm and
    // no loop runs over freed tables.
    p->msgs = nullptr;
    p->bins = nullptr;
    p->fldrs = nullptr;
    p->nmsgs = p->nbins = p->nfldrs = 0;
}
