// Commit of a POP session's changes to the store: purge of deleted and
// moved records from the loaded message index (close1_midx), compaction of
// sparse bins and removal of empty ones (compact_bins), and the rewrites of
// the current folder's message index (close2_midx) and of the bin index
// (close_bidx). A compacted bin is written under a new bin number and the
// indexes go through a temporary name, fsync and rename, so the rename of
// the message index is the moment the commit happens: before it the old
// index and its bins are whole, after it the new ones. Bins that the new
// index no longer names are removed only after it is in place
// (store_commit_done); whatever a crash leaves behind (copies no index
// names, old bins, a bin index of either state) is reconciled from the
// message indexes at the next login (loadindexes). Serves QUIT, the
// folder switch and the expiry of the POP3 server and its slave.
#include "store.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "log.h"
#include "popenv.h"
#include "ov_conf/ov_conf.h"

namespace {

enum { ENTRY_EXTRA = 16, COPY_BUF = 32768 };

// Old bins waiting for the indexes that no longer point at them.
std::vector<int> retired[POP_MAXCHAN];

// The channel of a record of the installed session table; 0 for any other.
long chan_of(pop3chan *p)
{
    const pop_env &env = popenv();
    uintptr_t a = (uintptr_t)p, first = (uintptr_t)env.sessions;
    if (!env.sessions || a < first) return 0;
    uintptr_t i = (a - first) / sizeof(pop3chan);
    return i < (uintptr_t)env.nsessions && i < POP_MAXCHAN ? (long)i : 0;
}

std::vector<int> &retired_of(pop3chan *p) { return retired[chan_of(p)]; }

void close_binf(pop3chan *p)
{
    if (p->binf) {
        fclose(p->binf);
        p->binf = nullptr;
        pchan_nopen(-1);
    }
}

bool exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Writes the records of folder index file path through "<path>.tmp".
int write_tmp_rename(pop3chan *p, const std::string &path, const void *hdr, int (*whdr)(const void *, FILE *),
                     int (*wrecs)(pop3chan *, FILE *), const char *what)
{
    std::string tmp = path + ".tmp";
    if (exists(tmp.c_str())) unlink(tmp.c_str());
    FILE *f = store_open(p, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL);
    if (!f) {
        log_error("quit: Cant save updated %s for %s:%s", what, p->user, strerror(errno));
        return 0;
    }
    if (ovc_true(C_SET_USER_OWNED)) set_permissions_fd(fileno(f), tmp.c_str(), p->uid, p->gid, 0600, 0600);
    int ok = whdr(hdr, f) == 1 && wrecs(p, f) && store_sync(f);
    fclose(f);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        log_error("quit: Error writting %s for %s:%s", what, p->user, strerror(errno));
        unlink(tmp.c_str());
        return 0;
    }
    sync_dir_of(path);
    return 1;
}

int w_binhdr(const void *h, FILE *f) { binhdr x = *(const binhdr *)h; return binhdr_fwrite(&x, f); }
int w_msghdr(const void *h, FILE *f) { pop::msghdr x = *(const pop::msghdr *)h; return msghdr_fwrite(&x, f); }
int w_bins(pop3chan *p, FILE *f)
{
    std::vector<binrec> v(p->bins, p->bins + p->nbins);
    return p->nbins == 0 || binrec_fwrite(v.data(), p->nbins, f) == p->nbins;
}
int w_msgs(pop3chan *p, FILE *f)
{
    std::vector<msgrec> v(p->msgs, p->msgs + p->nmsgs);
    return p->nmsgs == 0 || msgrec_fwrite(v.data(), p->nmsgs, f) == p->nmsgs;
}

// Copies the entries of the loaded folder that lie in bin b into the new
// bin file nb; their offsets and bin numbers change only on success.
int copy_bin(pop3chan *p, int b, int nb, int *bytes)
{
    if (!openbin(p, 0, b)) {
        log_error("compact_bins: Error opening binfile for compacting.");
        return -1;
    }
    std::string path = bin_fname(p, nb);
    if (exists(path.c_str())) unlink(path.c_str());
    FILE *out = store_open(p, path.c_str(), O_RDWR | O_CREAT | O_EXCL);
    if (!out) {
        log_error("compact_bins: Can't open bin file {%s} for %s:%s", path.c_str(), p->user, strerror(errno));
        return 0;
    }
    if (ovc_true(C_SET_USER_OWNED)) set_permissions_fd(fileno(out), path.c_str(), p->uid, p->gid, 0600, 0600);
    std::vector<int32_t> offs(p->nmsgs, -1);
    static char bf[COPY_BUF];
    int ok = 1;
    for (int m = 0; ok && m < p->nmsgs; m++) {
        msgrec &r = p->msgs[m];
        if (r.bin != b) continue;
        log_debug("Updating offset for message %d\n", m);
        if (fseek(p->binf, r.offset, SEEK_SET) != 0) {
            log_error("compact_bins: Seek error for offset %d in bin %d:%s", r.offset, b, strerror(errno));
            ok = 0;
            break;
        }
        char len[16];
        snprintf(len, sizeof len, "<< %8d\n", r.size);
        if (fwrite(len, 1, 12, out) != 12) {
            log_error("compact: Error writing msglength %s\n", strerror(errno));
            ok = 0;
            break;
        }
        offs[m] = (int32_t)ftell(out);
        for (int left = r.size; left > 0;) {
            int n = left < COPY_BUF ? left : COPY_BUF;
            if ((int)fread(bf, 1, (size_t)n, p->binf) != n) {
                log_error("compact_bins: Read error for size %d msg %d bin %d:%s", r.size, m, b, strerror(errno));
                ok = 0;
                break;
            }
            if ((int)fwrite(bf, 1, (size_t)n, out) != n) {
                log_error("compact_bins: Write error for size %d msg %d bin %d:%s", r.size, m, b, strerror(errno));
                ok = 0;
                break;
            }
            left -= n;
        }
        if (ok && fwrite(">>\r\n", 1, 4, out) != 4) {
            log_error("compact: Error writing msglength END %s\n", strerror(errno));
            ok = 0;
        }
    }
    if (ok) ok = store_sync(out);
    *bytes = (int)ftell(out);
    fclose(out);
    if (!ok) {
        unlink(path.c_str());
        return -1;
    }
    for (int m = 0; m < p->nmsgs; m++)
        if (offs[m] >= 0) p->msgs[m].offset = offs[m], p->msgs[m].bin = nb;
    return 1;
}

// The number the compacted copy of a bin gets: a free record (empty, its
// file gone) or a new one after the last. The indexes on disk name neither,
// so the copy is never mistaken for the bin it replaces.
int new_bin_number(pop3chan *p)
{
    const std::vector<int> &old = retired_of(p);
    for (int b = 0; b < p->nbins; b++) {
        const binrec &r = p->bins[b];
        bool going = std::find(old.begin(), old.end(), b) != old.end(); // deleted after the commit
        if (!going && r.nmsgs == 0 && r.fsize == 0 && r.used == 0 && !exists(bin_fname(p, b))) return b;
    }
    if (p->nbins > MAX_BIN_NUM) return -1;
    binrec *nb = (binrec *)realloc(p->bins, sizeof(binrec) * (size_t)(p->nbins + 1));
    if (!nb) return -1;
    p->bins = nb;
    memset(&p->bins[p->nbins], 0, sizeof(binrec));
    return p->nbins++;
}

void remove_strays(pop3chan *p)
{
    if (ovc_true(C_CLEANOUT_DISABLE)) return;
    for (int n = p->nbins; n <= 99; n++) {
        const char *f = bin_fname(p, n);
        if (!exists(f)) {
            if (n > p->nbins + 2) break;
            continue;
        }
        if (unlink(f) == 0) log_info("Cleaned up lost bin file %s\n", f);
    }
}

} // namespace

int close1_midx(pop3chan *p)
{
    if (!p->msgs || !p->bins) {
        log_info("close1: msg or bin idx not loaded so skip tidyup");
        return 0;
    }
    std::vector<int> newidx(p->nmsgs, -1);
    int kept = 0;
    for (int m = 0; m < p->nmsgs; m++) {
        msgrec &r = p->msgs[m];
        // A moved record's reference was counted again for its folder.
        if ((r.deleted == 1 || r.deleted == -1) && r.bin >= 0 && r.bin < p->nbins) {
            p->bins[r.bin].nmsgs--;
            p->bins[r.bin].used -= r.size + ENTRY_EXTRA;
        }
        if (r.deleted == 0) newidx[m] = kept++;
    }
    int h = p->hna - 1, hna = 0;
    if (h >= 0 && h < p->nmsgs) {
        if (newidx[h] >= 0) hna = newidx[h] + 1;
        else
            for (int k = h - 1; k >= 0; k--)
                if (newidx[k] >= 0 && p->msgs[k].read) {
                    hna = newidx[k] + 1;
                    break;
                }
    } else {
        hna = p->hna;
    }
    for (int m = 0; m < p->nmsgs; m++)
        if (newidx[m] >= 0) p->msgs[newidx[m]] = p->msgs[m];
    p->nmsgs = kept;
    p->hna = hna;
    if (p->hna > p->nmsgs || p->hna < 0) {
        log_error("cmd_quit: hna for %s too high %d setting to 0", p->user, p->hna);
        p->hna = 0;
    }
    return 1;
}

int compact_bins(pop3chan *p)
{
    log_info("compact_bins called\n");
    if (!p->msgs || !p->bins) {
        log_info("compact_bins: msg or bin idx not loaded so can't compact");
        return 0;
    }
    close_binf(p);
    std::vector<int> &old = retired_of(p);
    old.clear();
    int done = 0;
    double pfull = atof(ovc_get(C_BIN_PFULL) ? ovc_get(C_BIN_PFULL) : "0.5");
    if (!p->clean && p->nbins > 0 && p->nmsgs >= 0 && p->nmsgs <= MAX_IDX_MSGS) {
        int nb0 = p->nbins;
        for (int b = 0; b < nb0 && b < p->nbins; b++) {
            binrec &br = p->bins[b];
            int here = 0;
            for (int m = 0; m < p->nmsgs; m++) here += p->msgs[m].bin == b;
            if (br.nmsgs <= 0) {
                log_debug("bin %d empty so deleting it", b);
                if (br.used || br.fsize)
                    log_error("compact_bins: bin with no messages has used %d, fsize %d setting to 0", br.used, br.fsize);
                br.nmsgs = br.fsize = br.used = 0;
                if (here == 0 && exists(bin_fname(p, b))) old.push_back(b); // removed once the indexes are written
                continue;
            }
            if (br.nmsgs > here) continue; // holds messages of other folders
            if (br.fsize <= 0 || (double)br.used / br.fsize >= pfull) continue;
            log_info("Compacting bin %d", b);
            int had = p->nbins;
            int nb = new_bin_number(p);
            if (nb < 0) break;
            int bytes = 0;
            int r = copy_bin(p, b, nb, &bytes);
            close_binf(p);
            if (r <= 0) {
                p->nbins = had;
                if (r == 0) break;
                continue;
            }
            p->bins[nb].nmsgs = p->bins[b].nmsgs;
            p->bins[nb].fsize = p->bins[nb].used = bytes;
            p->bins[b].nmsgs = p->bins[b].fsize = p->bins[b].used = 0;
            old.push_back(b);
            done++;
        }
    }
    // The usage is recorded by save_quota once the indexes are written.
    return done;
}

int close_bidx(pop3chan *p)
{
    if (p->bidxf) {
        fclose(p->bidxf);
        p->bidxf = nullptr;
    }
    if (!p->bins) {
        log_info("close_bidx: bin idx not loaded so dont write it");
        return 0;
    }
    // Trailing empty records whose files go or are gone are dropped.
    const std::vector<int> &old = retired_of(p);
    while (p->nbins > 0 && p->bins[p->nbins - 1].nmsgs == 0 && p->bins[p->nbins - 1].fsize == 0) {
        bool going = std::find(old.begin(), old.end(), p->nbins - 1) != old.end();
        if (!going && exists(bin_fname(p, p->nbins - 1))) break;
        p->nbins--;
    }
    binhdr h;
    memset(&h, 0, sizeof h);
    strcpy(h.ffvrsn, ovc_true(M_NBO_IDX) ? "N1.0" : "1.0");
    h.nbins = p->nbins;
    std::string path = store_file(p, "bin.idx");
    if (path.empty()) return 0;
    return write_tmp_rename(p, path, &h, w_binhdr, w_bins, "bin.idx");
}

int close2_midx(pop3chan *p)
{
    if (!p->msgs) {
        log_info("close2: msg idx not loaded so skip tidyup");
        return 1;
    }
    pop::msghdr h;
    memset(&h, 0, sizeof h);
    strcpy(h.ffvrsn, ovc_true(M_NBO_IDX) ? "N1.0" : "1.0");
    h.nmsgs = p->nmsgs;
    h.hna = p->hna;
    std::string path = store_file(p, p->cfolder);
    if (path.empty()) return 0;
    return write_tmp_rename(p, path, &h, w_msghdr, w_msgs, p->cfolder);
}

void store_commit_done(pop3chan *p, int written)
{
    std::vector<int> &old = retired_of(p);
    // Without the rewrites the copies made under new numbers stay behind;
    // no index names them and the next login removes them.
    if (written) {
        for (int b : old) {
            const char *f = bin_fname(p, b);
            if (unlink(f) != 0 && errno != ENOENT) filemsg("compact_bins: Cant delete %s:%s", f, strerror(errno));
        }
        remove_strays(p);
        sync_dir_of(store_file(p, "bin.idx"));
    }
    old.clear();
}
