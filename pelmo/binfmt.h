// Records of the POP store's index files and their byte-order rule: the
// message index (msg.idx, fldrNNN.idx), the bin index (bin.idx) and the
// folder index (fldrs.idx). A version string beginning with "N" means the
// integers of that file are big-endian, anything else native order; the
// read and write functions convert so that callers always hold native
// values. Used by the store, the POP3 server, the slave and the manager.
#pragma once

#include <cstdint>
#include <cstdio>

// Message index header; in namespace pop because the socket interface has
// a struct of the same name.
namespace pop {
struct msghdr {
    char ffvrsn[8]; // "1.0" or "N1.0"
    int32_t nmsgs;
    int32_t hna;
};
} // namespace pop
struct msgrec {
    int32_t offset;   // first byte of the text in its bin
    int32_t uidl;     // offset of the X-UIDL value within the text, 0 none
    int32_t size;     // bytes of text
    int32_t nlines;   // body lines
    int32_t hdrlines; // header lines, the blank line and added lines included
    int32_t read;
    int32_t deleted;  // 0 live, 1 deleted, -1 moved
    int32_t s_read;
    int32_t s_deleted;
    int32_t hdrsize;  // arrival time (unsigned seconds) set by the burst; 0 unknown
    int32_t bin;
};
struct binhdr {
    char ffvrsn[8]; // "1.0" or "N1.0"
    int32_t nbins;
};
struct binrec {
    int32_t nmsgs; // referenced messages
    int32_t fsize; // accounted bytes of the bin file
    int32_t used;  // bytes of the referenced entries
};
struct fldhdr {
    char ffvrsn[8]; // "1.1" or "N1.1"
    int32_t nfldrs;
};
struct fldrec {
    char name[64]; // empty: free slot
    int32_t whatsit; // reserved, 0
};

static_assert(sizeof(pop::msghdr) == 16 && sizeof(msgrec) == 44, "message index layout");
static_assert(sizeof(binhdr) == 12 && sizeof(binrec) == 12, "bin index layout");
static_assert(sizeof(fldhdr) == 12 && sizeof(fldrec) == 68, "folder index layout");

// Store limits.
enum { MAX_IDX_MSGS = 100000, MAX_IDX_BINS = 100000, MAX_BIN_NUM = 999, MAX_FLDRS = 10000 };

// In-place conversion between native and big-endian order (null: nothing).
void bin_msghdr(pop::msghdr *h);
void bin_msgrec(msgrec *r);
void bin_binhdr(binhdr *h);
void bin_binrec(binrec *r);
void bin_fldhdr(fldhdr *h);
void bin_fldrec(fldrec *r);

// 1 when the file's integers are big-endian: its header decides, else the
// network_byte_order_idx setting. The file position is kept.
int bin_msgnbo(FILE *f);
int bin_binnbo(FILE *f);
int bin_fldnbo(FILE *f);

// Reads and writes at the current position; results as fread/fwrite.
int msghdr_fread(pop::msghdr *h, FILE *f);
int msghdr_fwrite(pop::msghdr *h, FILE *f);
int msgrec_fread(msgrec *r, int n, FILE *f);
int msgrec_fwrite(msgrec *r, int n, FILE *f);
int binhdr_fread(binhdr *h, FILE *f);
int binhdr_fwrite(binhdr *h, FILE *f);
int binrec_fread(binrec *r, int n, FILE *f);
int binrec_fwrite(binrec *r, int n, FILE *f);
int fldhdr_fread(fldhdr *h, FILE *f);
int fldhdr_fwrite(fldhdr *h, FILE *f);
int fldrec_fread(fldrec *r, int n, FILE *f);
int fldrec_fwrite(fldrec *r, int n, FILE *f);
