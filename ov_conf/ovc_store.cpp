// The configuration value store: per-domain value lists for every key row,
// the getters that fall back from the current domain to the global values
// and the built-in default, and the update functions. Used by every program
// that links the configuration library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovc_internal.h"
#include "wild.h"

// Keeps each key's values in linked lists, one list per domain, with slot 0 for the global values.
// ovc_init_store must succeed before updates can store anything. Most getters pick a list through
// the current domain ovs.did, fall back to slot 0 and then to the row's default, while M_VDOMAIN
// is answered from the derived virtual-domain lines. Updates write to the current domain, keep the
// tail cache in info in step with the heads in ini, and bump ovs.gen, which cancels the remembered
// count and list position.
ovc_state ovs;
INFO info[OVC_ROWS];

static const char *const empty_text = "";
static const int VAL_ROWS = OVC_ROWS - 1; // every row but C_LAST carries values

// Remembered results; each is valid only while ovs.gen is unchanged.
struct ovc_memo {
    // ovs.gen starts at 1, so a fresh memo with 0 matches nothing until it has been filled.
    unsigned gen = 0;
    int key = -1, did = -1;
    int count = 0;          // ovc_n
    int pos = -1;           // ovc_getn position
    VN *node = nullptr;     // node at pos
};
static ovc_memo count_memo, walk_memo;
// Each ini_get call that strips a separator overwrites this buffer, so a caller that needs two
// paths at once must copy the first.
static std::string path_buf; // ini_get's stripped path
static std::string list_buf; // ovc_get_list's joined values

// Must follow every change that frees or adds nodes: walk_memo holds a raw node pointer, and the
// generation check is what keeps ovc_getn from following it after the node is gone.
void ovc_changed() { ovs.gen++; }

static bool key_ok(int x) { return x >= 0 && x < VAL_ROWS; }
static bool row_ok(int x) { return x >= 0 && x < OVC_ROWS; }

// Frees the per-domain arrays of every row (values must be gone already).
static void free_arrays()
{
    // Rows that were not reached by a failed allocation, and the C_LAST row, hold null here, which
    // free accepts. That lets ovc_init_store call this halfway through its loop.
    for (int i = 0; i < OVC_ROWS; i++) {
        free(ini[i].val);
        ini[i].val = nullptr;
        free(info[i].val);
        info[i].val = nullptr;
    }
    ovs.ready = false;
}

// Returns 1 at once when the arrays exist, so repeated reads keep the stored values. Each row gets
// two zeroed arrays of max_did slots, one for heads and one for tails; a failure releases them
// all, leaving no half-built store.
int ovc_init_store()
{
    if (ovs.ready) return 1;
    size_t bytes = sizeof(VN *) * ovs.max_did;
    for (int i = 0; i < VAL_ROWS; i++) {
        ini[i].val = (VN **)calloc(ovs.max_did, sizeof(VN *));
        if (!ini[i].val) {
            ov_smsg("ini_val_arrays: Can't allocate %d bytes for val array aborting", (int)bytes);
            free_arrays();
            return 0;
        }
        info[i].val = (VN **)calloc(ovs.max_did, sizeof(VN *));
        if (!info[i].val) {
            ov_smsg("info_val_arrays: Can't allocate %d bytes for val array aborting", (int)bytes);
            free_arrays();
            return 0;
        }
    }
    ovs.ready = true;
    ovc_changed();
    return 1;
}

// Grows one pointer array from old_n to new_n slots, new slots empty.
static VN **grow_one(VN **a, int old_n, int new_n)
{
    VN **b = (VN **)realloc(a, sizeof(VN *) * new_n);
    if (!b) return nullptr;
    memset(b + old_n, 0, sizeof(VN *) * (new_n - old_n));
    return b;
}

// Adds 100 slots at a time until d fits: with 100 slots, id 100 leads to 200. Before the store
// exists only max_did rises, and ovc_init_store later allocates that size. Nodes do not move, so
// remembered results stay valid.
int ovc_grow_for(int d)
{
    while (d >= ovs.max_did) {
        int nmax = ovs.max_did + 100;
        for (int i = 0; ovs.ready && i < VAL_ROWS; i++) {
            VN **a = grow_one(ini[i].val, ovs.max_did, nmax);
            // Stored at once because realloc may have released the old array. If a later row
            // fails, max_did keeps its old value; the rows already enlarged are merely longer than
            // needed, and a retry clears the new slots again.
            if (a) ini[i].val = a;
            VN **t = a ? grow_one(info[i].val, ovs.max_did, nmax) : nullptr;
            if (t) info[i].val = t;
            if (!a || !t) {
                ov_smsg("grow_val_arrays: Can't allocate %d bytes for val array aborting",
                        (int)(sizeof(VN *) * nmax));
                return 0;
            }
        }
        ovs.max_did = nmax;
    }
    return 1;
}

VN *ovc_head(int x, int d)
{
    // Covers a missing store, a bad key and a bad domain in one test, so callers can treat null
    // simply as no values.
    if (!ovs.ready || !key_ok(x) || d < 0 || d >= ovs.max_did) return nullptr;
    return ini[x].val[d];
}

// The list the lookup order selects: own list, else (other domain) the global one.
static VN *lookup_list(int x)
{
    VN *h = ovc_head(x, ovs.did);
    if (!h && ovs.did != 0) h = ovc_head(x, 0);
    return h;
}

// Number of nodes in a list.
static int list_len(VN *h)
{
    int n = 0;
    for (; h; h = h->n) n++;
    return n;
}

// Never returns null: a key with neither value nor default gives empty text. The pointer belongs
// to the store or the table, and a stored value's pointer dies when that value is replaced or
// removed.
const char *ovc_get(int x)
{
    if (!key_ok(x) || !ovs.ready) return empty_text;
    if (x == M_VDOMAIN) {
        const char *l = vdomain_line(0);
        return l ? l : empty_text;
    }
    VN *h = lookup_list(x);
    if (h) return h->v;
    return ini[x].dflt ? ini[x].dflt : empty_text;
}

// Same lookup order as ovc_get, but null remains null, so a caller can tell an absent value from
// an empty one.
const char *ovc_xget(int x)
{
    if (!key_ok(x) || !ovs.ready) return nullptr;
    if (x == M_VDOMAIN) return vdomain_line(0);
    VN *h = lookup_list(x);
    if (h) return h->v;
    return ini[x].dflt;
}

const char *ini_get(int x)
{
    if (!row_ok(x) || !ovs.ready || x == C_LAST) return empty_text;
    VN *own = ovc_head(x, ovs.did);
    if (own) {
        const char *v = own->v;
        size_t l = strlen(v);
        // Undoes the separator that stored_form adds to directories: a stored "/var/spool/" is
        // returned as "/var/spool". The length test protects the look at the last character when
        // the value is empty.
        if ((ini[x].flags & F_PATH) && l > 0 && (v[l - 1] == '/' || v[l - 1] == '\\')) {
            path_buf.assign(v, l - 1);
            return path_buf.c_str();
        }
        return v;
    }
    VN *g = ovc_head(x, 0);
    if (g) return g->v;
    return ini[x].dflt ? ini[x].dflt : empty_text;
}

// Looks only at the current domain's own list, with neither the global values nor the default
// behind it; null means this domain has set nothing.
const char *ovc_get_nodefault(int x)
{
    if (!key_ok(x) || !ovs.ready) return nullptr;
    if (x == M_VDOMAIN) return vdomain_line(0);
    VN *own = ovc_head(x, ovs.did);
    return own ? own->v : nullptr;
}

// Returns value n counted from 0, or null past the end, which is how ovc_get_list knows when to
// stop. An empty list still answers n = 0 with the row's default, itself possibly null.
const char *ovc_getn(int x, int n)
{
    if (!row_ok(x) || !ovs.ready) return empty_text;
    if (x == M_VDOMAIN) {
        const char *l = vdomain_line(n);
        if (!l && n == 0 && vdomain_count() == 0) return ini[x].dflt;
        return l;
    }
    if (n < 0) return nullptr;
    VN *h = (x == C_LAST) ? nullptr : lookup_list(x);
    if (!h) return n == 0 ? ini[x].dflt : nullptr;
    // Continue from the remembered position when the caller walks forward.
    VN *p = h;
    int i = 0;
    // The remembered node is usable only for the same key, domain and generation, and only at or
    // before n, since the list links forward. After n = 4, asking for 5 takes one step, while
    // asking for 2 starts again at the head.
    if (walk_memo.gen == ovs.gen && walk_memo.key == x && walk_memo.did == ovs.did &&
        walk_memo.node && walk_memo.pos <= n) {
        p = walk_memo.node;
        i = walk_memo.pos;
    }
    for (; p && i < n; i++) p = p->n;
    if (!p) return nullptr;
    walk_memo.gen = ovs.gen;
    walk_memo.key = x;
    walk_memo.did = ovs.did;
    walk_memo.pos = n;
    walk_memo.node = p;
    return p->v;
}

const char *ovc_sgetn(int x, int n)
{
    const char *v = ovc_getn(x, n);
    return v ? v : empty_text;
}

// Shared body of ovc_n and ovc_why.
static int count_values(int x, const char **why)
{
    if (!row_ok(x)) { *why = "one"; return 0; }
    if (!ovs.ready) { *why = "!VAL"; return 0; }
    if (x == M_VDOMAIN) { *why = "vdomain"; return vdomain_count(); }
    if (count_memo.gen == ovs.gen && count_memo.key == x && count_memo.did == ovs.did) {
        *why = "xn and last did";
        return count_memo.count;
    }
    // Counts the current domain's own list only; the global list is not consulted here.
    int n = (x == C_LAST) ? 0 : list_len(ovc_head(x, ovs.did));
    // A default counts as one value, in line with ovc_getn returning it for n = 0.
    if (n == 0 && ini[x].dflt) {
        *why = "this bit";
        n = 1;
    } else {
        *why = "real value of i";
    }
    count_memo.gen = ovs.gen;
    count_memo.key = x;
    count_memo.did = ovs.did;
    count_memo.count = n;
    return n;
}

int ovc_n(int x)
{
    const char *why;
    return count_values(x, &why);
}

int ovc_why(int x, char *reason)
{
    const char *why = "";
    int n = count_values(x, &why);
    // The caller's buffer needs at least 16 bytes: the longest reason has 15 characters plus the
    // terminator.
    if (reason) strcpy(reason, why);
    return n;
}

int ovc_true(int x)
{
    if (!key_ok(x) || !ovs.ready) return 0;
    VN *h = lookup_list(x);
    const char *v = h ? h->v : ini[x].dflt;
    return v && strcasecmp(v, "true") == 0;
}

int ovc_match(int x, const char *name)
{
    if (!row_ok(x) || !name) return 0;
    // Before the store exists the head is null, so only the default below is compared. The default
    // also matches when the list holds other values.
    for (VN *p = ovc_head(x, ovs.did); p; p = p->n)
        if (strcmp(p->v, name) == 0) return 1;
    return ini[x].dflt && strcmp(ini[x].dflt, name) == 0;
}

const char *ovc_get_list(int id)
{
    if (!key_ok(id)) {
        ov_emsg("ovc_get_list: Invalid id passed %d", id);
        return empty_text;
    }
    // A missing flag is only reported; the list is still built.
    if (!(ini[id].flags & F_MULTI)) ov_emsg("ovc_get_list: Not F_MULTI %s", ini[id].name);
    if (!(ini[id].flags & F_COMMA_SEP)) ov_emsg("ovc_get_list: Not F_COMMA_SEP %s", ini[id].name);
    list_buf.clear();
    // The size is tested before each value is added, so the last one may overshoot; the cut after
    // the loop brings the text back to 2000 characters, possibly in the middle of a value.
    for (int n = 0; list_buf.size() < 2000; n++) {
        const char *v = ovc_getn(id, n);
        if (!v) break;
        if (n > 0) list_buf += ',';
        list_buf += v;
    }
    if (list_buf.size() > 2000) list_buf.resize(2000);
    if (list_buf.empty()) ov_dmsg("ovc_get_list: returned empty list");
    return list_buf.c_str();
}

// Reads the leading decimal number of a text (sign and point allowed).
static double lead_number(const char *s, const char **end)
{
    // Exponents and hexadecimal are not read, and text without digits gives 0. For "-12.5" the
    // loops build 12, then add 5 * 0.1, and the sign makes it -12.5, with end left after the last
    // digit.
    const char *p = s;
    while (*p == ' ' || *p == '\t') p++;
    double sign = 1, v = 0, scale = 0.1;
    if (*p == '-' || *p == '+') sign = (*p++ == '-') ? -1 : 1;
    while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    if (*p == '.') {
        for (p++; *p >= '0' && *p <= '9'; p++, scale /= 10) v += (*p - '0') * scale;
    }
    *end = p;
    return sign * v;
}

double ovc_nget(int i)
{
    const char *rest;
    double v = lead_number(ovc_get(i), &rest);
    while (*rest == ' ' || *rest == '\t') rest++;
    // A unit in the text beats the row's flags, and only its first letter counts. On an F_KILO row
    // "10" gives 10000, "10b" gives 10 and "2m" gives 2000000.
    switch (*rest) {
    case 'k': case 'K': return v * 1000;
    case 'm': case 'M': return v * 1000000;
    case 'b': case 'B': return v;
    default: break;
    }
    int f = ovc_flags(i);
    // ovc_flags returns -1 for a bad key, which has every bit set; the sign test keeps that from
    // passing as F_KILO.
    if (f > 0 && (f & F_KILO)) return v * 1000;
    if (f > 0 && (f & F_MEGA)) return v * 1000000;
    return v;
}

// Bounds a scaled value to a 32-bit integer, logging an overflow.
static int bounded_int(double v, const char *who)
{
    // Limits are tested while the value is still a double, because converting an out-of-range
    // double to int is undefined. Values that fit lose their fraction.
    if (v > 2147483647.0) {
        ov_emsg("%s: value overflow returned %d instead of %f", who, 2147483647, v);
        return 2147483647;
    }
    if (v < -2147483648.0) return -2147483647 - 1;
    return (int)v;
}

int ovc_bget(int i)
{
    if (!key_ok(i)) return -1;
    return bounded_int(ovc_nget(i), "ovc_bget");
}

int ovc_kget(int i)
{
    if (!key_ok(i)) return -1;
    // Scaling happens first, so the result is in thousands however the value was written: "2m"
    // gives 2000, and a bare "64" on an F_KILO row gives 64.
    return bounded_int(ovc_nget(i) / 1000, "ovc_kget");
}

int ovc_mget(int i)
{
    if (!key_ok(i)) return -1;
    return bounded_int(ovc_nget(i) / 1000000, "ovc_mget");
}

// The text as it is stored: blank runs folded, path separator added.
static std::string stored_form(int x, const char *bf)
{
    std::string s;
    if (ini[x].flags & F_KEEP_BLANKS) {
        s = bf;
    } else {
        // A run of blanks and tabs becomes one blank, also at the start or end of the text, where
        // it is not dropped.
        for (const char *p = bf; *p;) {
            if (*p == ' ' || *p == '\t') {
                s += ' ';
                while (*p == ' ' || *p == '\t') p++;
            } else {
                s += *p++;
            }
        }
    }
    // An empty path stays empty; adding the separator would turn it into the root directory.
    if ((ini[x].flags & F_PATH) && !s.empty() && s.back() != '/' && s.back() != '\\') s += '/';
    return s;
}

// True when the text holds the decimal form of its own integer value.
static bool int_ok(const char *s, int *val)
{
    *val = atoi(s);
    char num[24];
    snprintf(num, sizeof num, "%d", *val);
    // A substring test lets leading zeros and a plus sign through: "007" gives 7, which the text
    // contains. "abc" gives 0, which it does not contain, so it is refused.
    return strstr(s, num) != nullptr;
}

// A new node holding a copy of s, or null (with the message) without memory.
static VN *new_node(const std::string &s, bool accumulate)
{
    VN *n = (VN *)malloc(sizeof(VN));
    if (!n) {
        if (accumulate) ov_smsg("ovc_put: no memory for malloc");
        else ov_emsg("ovc_put: no memory for malloc");
        return nullptr;
    }
    n->v = strdup(s.c_str());
    n->n = nullptr;
    if (!n->v) {
        free(n);
        if (accumulate) ov_smsg("ovc_put: no memory for strdup");
        else ov_emsg("ovc_put: no memory for strdup");
        return nullptr;
    }
    return n;
}

// Sets the first value of the key in the current domain; further values in the list stay. Returns
// 0 when stored, 1 without memory, 2 when stored despite failing the integer check, and -1 for a
// bad key or a missing store.
int ovc_put(int x, const char *bf)
{
    if (!row_ok(x) || x == C_LAST || !ovs.ready) return -1;
    // Copied before anything is freed, so bf may point at the very value being replaced.
    std::string s = stored_form(x, bf ? bf : "");
    int rc = 0, iv;
    if ((ini[x].flags & F_INT) && !int_ok(s.c_str(), &iv)) {
        ov_emsg("ovc_put: F_INT value too large %s becomes %d\n", s.c_str(), iv);
        rc = 2;
    }
    VN *h = ini[x].val[ovs.did];
    if (h) {
        // The copy is made before the old text is released, so running out of memory leaves the
        // old value in place.
        char *c = strdup(s.c_str());
        if (!c) { ov_emsg("ovc_put: no memory for strdup"); return 1; }
        free(h->v);
        h->v = c;
    } else {
        VN *n = new_node(s, false);
        if (!n) return 1;
        ini[x].val[ovs.did] = n;
        info[x].val[ovs.did] = n;
    }
    ovc_changed();
    return rc;
}

// True when the first word of s starts a value already in list h.
static bool unique_clash(int x, VN *h, const std::string &s)
{
    size_t w = s.find_first_of(" \t\r");
    std::string word = s.substr(0, w == std::string::npos ? s.size() : w);
    if (word.size() > 1999) word.resize(1999);
    for (VN *p = h; p; p = p->n) {
        // Comparing zero characters always succeeds, so an empty first word is allowed to clash
        // only with a stored empty value.
        if (strncmp(p->v, word.c_str(), word.size()) == 0 && (!word.empty() || p->v[0] == 0)) {
            ov_smsg("ovc_put: %s F_UNIQUE duplicate value ignored {%s} matches {%s}", ini[x].name,
                    word.c_str(), s.c_str());
            return true;
        }
    }
    return false;
}

// Appends a value to the current domain's list. Unlike ovc_put, a value that fails the integer
// check is not stored (result 2); a F_UNIQUE clash gives 3.
int ovc_putn(int x, const char *sbf)
{
    if (!row_ok(x) || x == C_LAST || !ovs.ready) return -1;
    std::string s = stored_form(x, sbf ? sbf : "");
    if (s.size() > 2000 && (ini[x].flags & F_PATH)) s.resize(2000);
    int iv;
    if ((ini[x].flags & F_INT) && !int_ok(s.c_str(), &iv)) {
        ov_smsg("ovc_put: F_INT value too large %s becomes %d\n", s.c_str(), iv);
        return 2;
    }
    VN *h = ini[x].val[ovs.did];
    if ((ini[x].flags & F_UNIQUE) && unique_clash(x, h, s)) return 3;
    VN *n = new_node(s, true);
    if (!n) return 1;
    VN *tail = info[x].val[ovs.did];
    if (!h) {
        ini[x].val[ovs.did] = n;
    } else {
        // ovc_removen clears the cached tail, so the end must then be found by walking from the
        // head; otherwise appending takes constant time.
        if (!tail) for (tail = h; tail->n; tail = tail->n) {}
        tail->n = n;
    }
    info[x].val[ovs.did] = n;
    ovc_changed();
    return 0;
}

// Frees a whole list.
static void free_list(VN *h)
{
    while (h) {
        VN *n = h->n;
        free(h->v);
        free(h);
        h = n;
    }
}

int ovc_removen(int x, int n)
{
    if (!row_ok(x)) {
        ov_emsg("ovc_removen: invalid index = %d", x);
        return -1;
    }
    VN *h = ovc_head(x, ovs.did);
    if (!h) return 0;
    // Points at the link that leads to the node, so removing the head and removing a later node
    // are the same assignment.
    VN **pp = &ini[x].val[ovs.did];
    for (int i = 0; i < n && *pp; i++) pp = &(*pp)->n;
    if (n < 0 || !*pp) return 1;
    VN *dead = *pp;
    *pp = dead->n;
    free(dead->v);
    free(dead);
    // The removed node may have been the tail, so the cache is dropped rather than left pointing
    // at freed memory.
    info[x].val[ovs.did] = nullptr;
    ovc_changed();
    return 0;
}

// Empties the key in every domain and returns how many slots were already empty: values in domains
// 0 and 3 out of 100 slots give 98.
int ovc_remove(int x)
{
    if (!row_ok(x)) {
        ov_emsg("ovc_remove: invalid index = %d", x);
        return -1;
    }
    if (!ovs.ready) return 1;
    if (x == C_LAST) return ovs.max_did;
    int empty = 0;
    for (int d = 1; d < ovs.max_did; d++) {
        if (!ini[x].val[d]) empty++;
        free_list(ini[x].val[d]);
        ini[x].val[d] = nullptr;
        info[x].val[d] = nullptr;
    }
    if (!ini[x].val[0]) empty++;
    free_list(ini[x].val[0]);
    ini[x].val[0] = nullptr;
    info[x].val[0] = nullptr;
    ovc_changed();
    return empty;
}

int ovc_clear()
{
    int sum = 0;
    // The lists must go before free_arrays, which releases only the arrays of heads and would
    // leave the nodes unreachable.
    for (int i = 0; i < OVC_ROWS; i++) sum += ovc_remove(i);
    free_arrays();
    ov_clear_errors();
    ovs.nvdid = 1;
    ovs.did = 0;
    ovc_changed();
    return sum;
}

int ovc_set_did(int ndid)
{
    // An id outside the arrays selects the global values and returns 0, so ovs.did remains a valid
    // index for the update functions, which use it unchecked.
    if (ndid < 0 || ndid >= ovs.max_did) {
        ovs.did = 0;
        return 0;
    }
    ovs.did = ndid;
    return 1;
}

int ovc_get_did() { return ovs.did; }

// An unknown name is found as id 0, so the global values become current and the result is still 1;
// ovc_get_did tells the two cases apart.
int ovc_set_domain(const char *name) { return ovc_set_did(ovc_find_did(D_DOMAIN, name)); }

// Lowest domain id whose own list of x holds a value that satisfies eq.
template <typename EQ>
static int find_did(int x, const char *v, EQ eq)
{
    if (!key_ok(x) || !v || !*v || !ovs.ready) return 0;
    // Starts at 1 because 0 is the answer for not found; global values are not searched.
    for (int d = 1; d < ovs.max_did; d++)
        for (VN *p = ini[x].val[d]; p; p = p->n)
            if (eq(p->v, v)) return d;
    return 0;
}

int ovc_find_did(int x, const char *v)
{
    return find_did(x, v, [](const char *a, const char *b) { return strcmp(a, b) == 0; });
}

int ovc_match_did(int x, const char *v)
{
    // The stored value is the pattern and v is the text tested against it.
    return find_did(x, v, [](const char *pat, const char *t) { return match_wild(pat, t) == 1; });
}

int ovc_findnc_did(int x, const char *v)
{
    return find_did(x, v, [](const char *a, const char *b) { return strcasecmp(a, b) == 0; });
}

int ovc_find(const char *s)
{
    if (!s) return -1;
    // Exact, case-sensitive match. Table names are tried before the synonyms, whose list ends at a
    // row with a null name.
    for (int i = 0; i < C_LAST; i++)
        if (strcmp(ini[i].name, s) == 0) return i;
    for (int i = 0; syn[i].name; i++)
        if (strcmp(syn[i].name, s) == 0) return syn[i].id;
    return -1;
}

const char *ovc_name(int i) { return key_ok(i) ? ini[i].name : empty_text; }

const char *ovc_default(int i) { return key_ok(i) && ini[i].dflt ? ini[i].dflt : empty_text; }

int ovc_fallback(int i) { return key_ok(i) ? ini[i].fid : 0; }

int ovc_flags(int x) { return key_ok(x) ? (int)ini[x].flags : -1; }

const char *ovc_help(int i)
{
    if (!key_ok(i)) return empty_text;
    if (ini[i].flags & F_HIDDEN) return "quindle-internal";
    return ini[i].help ? ini[i].help : empty_text;
}

int ovc_test()
{
    int bad = 0;
    for (int i = 0; i < VAL_ROWS; i++) {
        if (ini[i].id != i) {
            ov_emsg("%s ovc_id(%d) = %d\n", ini[i].name, i, ini[i].id);
            bad++;
        }
        int f = ovc_find(ini[i].name);
        // ovc_find returns the first row with a name, so a duplicate shows up at the later row,
        // which gets the earlier index back.
        if (f != i) {
            printf("%s duplicate name %d=%d\n", ini[i].name, f, i);
            bad++;
        }
    }
    return bad;
}
