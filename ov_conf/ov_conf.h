// Configuration library: the key table, the per-domain value store and its
// getters, and the reader of the shared configuration file. Every program
// of the suite that reads that file reads it with this library and names
// keys by row constant.
#pragma once

#include <cstdio>

#include <cstdint>

#include "ovc_keyenum.h"

// Flag bits of a key row.
enum ovc_flag : uint32_t {
    F_COMMA_SEP = 0x1,           // file values are split at commas
    F_MULTI = 0x2,               // repeated lines add values
    F_PATH = 0x10,               // a directory: stored with a trailing "/"
    F_NEWLINE = 0x20,            // reader appends a newline before storing
    F_HIDDEN = 0x80,             // help text is not shown
    F_KILO = 0x2000,             // bare number in ovc_nget is in thousands
    F_MEGA = 0x4000,             // bare number in ovc_nget is in millions
    F_INT = 0x8000,              // values must be 32-bit integers
    F_UNIQUE = 0x20000,          // ovc_putn refuses a repeated first word
    F_KEEP_BLANKS = 0x40000,     // runs of blanks are kept
    F_REQUIRED = 0x100000,       // reader fails without a global value
    F_REQUIRED_DOMAIN = 0x200000 // every domain block must give it
};

enum { OVC_ROWS = 422, OVC_SYNS = 8 };

// One stored value; a key's values in one domain form a list in file order.
struct VN {
    char *v; // owned by the node
    VN *n;
};
typedef VN vn;
typedef VN *vnp;

// One row of the key table.
struct INI {
    uint16_t id;
    const char *name;
    VN **val; // per-domain list heads, index 0 = global; null until the store exists
    const char *dflt;
    uint16_t fid;
    uint32_t flags;
    const char *help;
};
typedef INI ini_rec;

// An alternative name for a key.
struct SYN {
    uint16_t id;
    const char *name;
};
typedef SYN ini_syn;

extern INI ini[OVC_ROWS];
extern SYN syn[OVC_SYNS];

// Message callbacks of the library (error, info, debug).
typedef void (*ovc_msgfn)(const char *text);

// Getters.
const char *ovc_get(int x);
const char *ini_get(int x);
const char *ovc_get_nodefault(int x);
const char *ovc_xget(int x);
const char *ovc_getn(int x, int n);
const char *ovc_sgetn(int x, int n);
int ovc_n(int x);
int ovc_why(int x, char *reason);
int ovc_true(int x);
int ovc_match(int x, const char *name);
const char *ovc_get_list(int id);
double ovc_nget(int i);
int ovc_bget(int i);
int ovc_kget(int i);
int ovc_mget(int i);

// Updates.
int ovc_put(int x, const char *bf);
int ovc_putn(int x, const char *sbf);
int ovc_removen(int x, int n);
int ovc_remove(int x);
int ovc_clear();

// Domain selection.
int ovc_set_did(int ndid);
int ovc_get_did();
int ovc_set_domain(const char *name);
int ovc_find_did(int x, const char *v);
int ovc_match_did(int x, const char *v);
int ovc_findnc_did(int x, const char *v);

// Row information.
int ovc_find(const char *s);
const char *ovc_name(int i);
const char *ovc_default(int i);
int ovc_fallback(int i);
int ovc_flags(int x);
const char *ovc_help(int i);
int ovc_test();

// The file reader.
int ovc_read(const char *inifile);
// Where the lines a "printall" line asks for are printed (standard output
// unless set): a program whose standard output carries a protocol sets stderr.
void ovc_set_print(FILE *to);
int ovc_emsg(ovc_msgfn emsg, ovc_msgfn imsg, ovc_msgfn dmsg);
const char *ovc_serrors();
void ov_set_nocheck(int x);
int ovc_combine(const char *outfile, const char *infile, int block);
