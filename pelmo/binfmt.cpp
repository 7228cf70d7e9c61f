// Byte-order rule and record I/O of the POP store's index files (see
// binfmt.h). Writers keep the order of a file whose header can be read and
// otherwise follow network_byte_order_idx; readers go by the "N" alone.
#include "binfmt.h"

#include <cstring>
#include <initializer_list>

#include "ov_conf/ov_conf.h"

namespace {

// Native to big-endian and back: a byte swap on little-endian hosts.
void swap32(int32_t *v)
{
    // Its own inverse, so one function serves both directions. On a little-endian host 1 becomes
    // 16777216; on a big-endian one nothing changes.
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) *v = (int32_t)__builtin_bswap32((uint32_t)*v);
}

// The first byte of the header at offset 0, or -1 when none can be read;
// the position is restored.
int first_byte(FILE *f, size_t hdrsize)
{
    long pos = ftell(f);
    if (pos < 0) return -1;
    char bf[16];
    int r = -1;
    if (fseek(f, 0, SEEK_SET) == 0 && fread(bf, hdrsize, 1, f) == 1) r = (unsigned char)bf[0];
    // A short file leaves the end-of-file flag set, which would mislead the caller. The seek that
    // follows also lets an update stream change between reading and writing.
    clearerr(f);
    fseek(f, pos, SEEK_SET);
    return r;
}

// Returns 1 for network order, 0 for native. An empty or short file has no header to follow, so
// the setting decides.
int order_of(FILE *f, size_t hdrsize)
{
    int c = first_byte(f, hdrsize);
    if (c < 0) return ovc_true(M_NBO_IDX) ? 1 : 0;
    return c == 'N' ? 1 : 0;
}

// Makes the version string match the order: "N" added or taken away.
void match_version(char *v, int nbo)
{
    // A copy is needed because v is cleared before it is rebuilt. At most six characters survive,
    // leaving room in the eight bytes for the N and a closing zero: "V1.0" becomes "NV1.0" and
    // back.
    char base[8];
    if (nbo && v[0] != 'N') {
        memcpy(base, v, 8);
        base[6] = 0;
        memset(v, 0, 8);
        v[0] = 'N';
        memcpy(v + 1, base, strnlen(base, 6));
    } else if (!nbo && v[0] == 'N') {
        memcpy(base, v + 1, 7);
        base[6] = 0;
        memset(v, 0, 8);
        memcpy(v, base, strnlen(base, 6));
    }
}

template <class H, void (*CONV)(H *)>
int hdr_read(H *h, FILE *f)
{
    int r = (int)fread(h, sizeof(H), 1, f);
    // The N is tested in the header just read, not through order_of, so the setting plays no part
    // here.
    if (r == 1 && h->ffvrsn[0] == 'N') CONV(h);
    return r;
}

template <class H, void (*CONV)(H *)>
int hdr_write(H *h, FILE *f)
{
    // The header already in the file decides, so rewriting it keeps its order. The second CONV
    // gives the caller native numbers back, even after a failed write; the changed version string
    // stays.
    int nbo = order_of(f, sizeof(H));
    match_version(h->ffvrsn, nbo);
    if (nbo) CONV(h);
    int r = (int)fwrite(h, sizeof(H), 1, f);
    if (nbo) CONV(h);
    return r;
}

template <class R, void (*CONV)(R *)>
int rec_read(R *r, int n, FILE *f, size_t hdrsize)
{
    if (n <= 0) return 0;
    // Records carry no mark of their own, so the order comes from the header at the file's start.
    // A short read converts only the records that arrived.
    int nbo = order_of(f, hdrsize);
    int got = (int)fread(r, sizeof(R), (size_t)n, f);
    if (nbo)
        for (int i = 0; i < got; i++) CONV(r + i);
    return got;
}

template <class R, void (*CONV)(R *)>
int rec_write(R *r, int n, FILE *f, size_t hdrsize)
{
    if (n <= 0) return 0;
    int nbo = order_of(f, hdrsize);
    // Converted in place and back, so the array must be writable and holds swapped values during
    // the write.
    if (nbo)
        for (int i = 0; i < n; i++) CONV(r + i);
    int put = (int)fwrite(r, sizeof(R), (size_t)n, f);
    if (nbo)
        for (int i = 0; i < n; i++) CONV(r + i);
    return put;
}

} // namespace

void bin_msghdr(pop::msghdr *h)
{
    if (!h) return;
    swap32(&h->nmsgs);
    swap32(&h->hna);
}

void bin_msgrec(msgrec *r)
{
    if (!r) return;
    // An integer field left out of this list would stay in native order in a network-order file.
    for (int32_t *v : {&r->offset, &r->uidl, &r->size, &r->nlines, &r->hdrlines, &r->read, &r->deleted,
                       &r->s_read, &r->s_deleted, &r->hdrsize, &r->bin})
        swap32(v);
}

void bin_binhdr(binhdr *h)
{
    if (h) swap32(&h->nbins);
}

void bin_binrec(binrec *r)
{
    if (!r) return;
    swap32(&r->nmsgs);
    swap32(&r->fsize);
    swap32(&r->used);
}

void bin_fldhdr(fldhdr *h)
{
    if (h) swap32(&h->nfldrs);
}

void bin_fldrec(fldrec *r)
{
    if (r) swap32(&r->whatsit);
}

int bin_msgnbo(FILE *f) { return order_of(f, sizeof(pop::msghdr)); }
int bin_binnbo(FILE *f) { return order_of(f, sizeof(binhdr)); }
int bin_fldnbo(FILE *f) { return order_of(f, sizeof(fldhdr)); }

int msghdr_fread(pop::msghdr *h, FILE *f) { return hdr_read<pop::msghdr, bin_msghdr>(h, f); }
int msghdr_fwrite(pop::msghdr *h, FILE *f) { return hdr_write<pop::msghdr, bin_msghdr>(h, f); }
int binhdr_fread(binhdr *h, FILE *f) { return hdr_read<binhdr, bin_binhdr>(h, f); }
int binhdr_fwrite(binhdr *h, FILE *f) { return hdr_write<binhdr, bin_binhdr>(h, f); }
int fldhdr_fread(fldhdr *h, FILE *f) { return hdr_read<fldhdr, bin_fldhdr>(h, f); }
int fldhdr_fwrite(fldhdr *h, FILE *f) { return hdr_write<fldhdr, bin_fldhdr>(h, f); }

// The size passed is that of the file's header, not of the record, since order_of reads the
// header.
int msgrec_fread(msgrec *r, int n, FILE *f) { return rec_read<msgrec, bin_msgrec>(r, n, f, sizeof(pop::msghdr)); }
int msgrec_fwrite(msgrec *r, int n, FILE *f) { return rec_write<msgrec, bin_msgrec>(r, n, f, sizeof(pop::msghdr)); }
int binrec_fread(binrec *r, int n, FILE *f) { return rec_read<binrec, bin_binrec>(r, n, f, sizeof(binhdr)); }
int binrec_fwrite(binrec *r, int n, FILE *f) { return rec_write<binrec, bin_binrec>(r, n, f, sizeof(binhdr)); }
int fldrec_fread(fldrec *r, int n, FILE *f) { return rec_read<fldrec, bin_fldrec>(r, n, f, sizeof(fldhdr)); }
int fldrec_fwrite(fldrec *r, int n, FILE *f) { return rec_write<fldrec, bin_fldrec>(r, n, f, sizeof(fldhdr)); }
