// The message filter's regular-expression engine (see regex.h): compiling
// a pattern into lists of objects, the first-character table, the linear
// search with its tables of sub-results, and the backtracking matcher with
// its recursion limit and work budget. Serves the message filter's rexp
// and rexp_case functions.
#include "trelk/filters/regex.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orvre {
namespace {

reg_sink sink = nullptr;
unsigned char wordch[256];
bool word_ready = false;

// Compile state.
const char *cp = nullptr;  // position in the pattern
int comp_depth = 0;        // nested lists
int comp_objects = 0;      // objects made
int comp_result = 0;       // 1 once an error was recorded
std::string failmsg = "None";

// Search state.
const unsigned char *bol = nullptr; // start of the subject
int search_icase = 0;
const unsigned char *best = nullptr; // furthest position consumed
int match_depth = 0;
long steps = 0;
long step_limit = RX_MAXSTEPS;
bool out_of_budget = false;
bool probing = false; // building the first-character table: the character before is unknown
enum { FIRST_CHAR_STEPS = 10000 }; // budget of one probe of the first-character table

void build_words()
{
    if (word_ready) return;
    for (int i = 0; i < 256; i++)
        wordch[i] = (i >= '0' && i <= '9') || (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z') || i == '_';
    word_ready = true;
}

void fail(const std::string &text)
{
    if (!comp_result) failmsg = text.substr(0, RX_MSGMAX);
    comp_result = 1;
}

OBJ *new_obj(int type)
{
    OBJ *o = new OBJ{};
    o->id = comp_objects++;
    o->type = (uint8_t)type;
    o->c = '*';
    o->min = 1;
    o->max = 1;
    return o;
}

void free_list(OBJ *o)
{
    while (o) {
        OBJ *n = o->next;
        free_list(o->or_);
        delete[] o->mask;
        delete o;
        o = n;
    }
}

unsigned char *new_mask()
{
    unsigned char *m = new unsigned char[256];
    memset(m, 0, 256);
    return m;
}

int hexval(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Reads a backslash, x and two hex digits at cp; -1 (cp unchanged) otherwise.
int read_hex()
{
    if (cp[0] == '\\' && cp[1] == 'x' && hexval(cp[2]) >= 0 && hexval(cp[3]) >= 0) {
        int v = hexval(cp[2]) * 16 + hexval(cp[3]);
        cp += 4;
        return v;
    }
    return -1;
}

OBJ *class_mask(const unsigned char *tbl, bool negate)
{
    OBJ *o = new_obj(T_MASK);
    o->mask = new_mask();
    for (int i = 0; i < 256; i++) o->mask[i] = (tbl[i] != 0) != negate;
    return o;
}

OBJ *class_obj(char which)
{
    unsigned char t[256] = {};
    switch (which | 0x20) {
    case 's':
        t[(unsigned char)' '] = t[(unsigned char)'\t'] = 1;
        break;
    case 'w':
        memcpy(t, wordch, 256);
        break;
    default:
        for (int i = '0'; i <= '9'; i++) t[i] = 1;
    }
    return class_mask(t, which >= 'A' && which <= 'Z');
}

// One character of a set (after any backslash); its value.
int set_char()
{
    int v = read_hex();
    if (v >= 0) return v;
    if (*cp == '\\' && cp[1]) cp++;
    return (unsigned char)*cp++;
}

// "[" already read: the set up to "]".
OBJ *r_comp_set()
{
    OBJ *o = new_obj(T_MASK);
    o->mask = new_mask();
    bool negate = false;
    if (*cp == '^') {
        negate = true;
        cp++;
    }
    while (*cp && *cp != ']') {
        int from = set_char();
        if (cp[0] == '-' && cp[1] && cp[1] != ']') {
            cp++;
            int to = set_char();
            if (to < from) to = from;
            for (int i = from; i <= to; i++) o->mask[i] = 1;
        } else {
            o->mask[from] = 1;
        }
    }
    if (*cp == ']') cp++;
    if (negate)
        for (int i = 0; i < 256; i++) o->mask[i] = !o->mask[i];
    return o;
}

int read_number()
{
    long n = 0;
    while (*cp >= '0' && *cp <= '9') {
        if (n < 100000) n = n * 10 + (*cp - '0');
        cp++;
    }
    return (int)n;
}

// A modifier after an object (an unclosed brace records the error and ends the pattern).
void r_comp_modifier(OBJ *o)
{
    switch (*cp) {
    case '*':
        o->min = 0, o->max = 9999, cp++;
        return;
    case '+':
        o->min = 1, o->max = 9999, cp++;
        return;
    case '?':
        o->min = 0, o->max = 1, cp++;
        return;
    case '{':
        break;
    default:
        return;
    }
    const char *close = strchr(cp, '}');
    if (!close) {
        fail(std::string("No right brace found ") + cp);
        cp += strlen(cp);
        return;
    }
    cp++;
    int n = read_number(), m;
    if (*cp == ',') {
        cp++;
        m = (*cp >= '0' && *cp <= '9') ? read_number() : 9999;
    } else {
        m = n;
    }
    o->min = n;
    o->max = m;
    cp = close + 1;
}

OBJ *r_comp_all(bool top);

// One object at cp, with the modifier that follows it.
OBJ *r_comp_any()
{
    OBJ *o = nullptr;
    bool modifier = true;
    char ch = *cp;
    if (ch == '.') {
        o = new_obj(T_ANY), cp++;
    } else if (ch == '^') {
        o = new_obj(T_START), cp++;
    } else if (ch == '$') {
        o = new_obj(T_END), cp++;
    } else if (ch == '[') {
        cp++;
        o = r_comp_set();
    } else if (ch == '(' && cp[1] == '?' && cp[2] == '!') {
        cp += 3;
        o = new_obj(T_NOT);
        o->or_ = r_comp_all(false);
        modifier = false;
    } else if (ch == '(') {
        cp += (cp[1] == '?' && cp[2] == ':') ? 3 : 1;
        o = new_obj(T_GROUP);
        o->or_ = r_comp_all(false);
    } else if (ch == '\\' && cp[1]) {
        char e = cp[1];
        int v = read_hex();
        if (v >= 0) {
            o = new_obj(T_CHAR);
            o->c = (uint8_t)v;
        } else if (strchr("sSwWdD", e)) {
            o = class_obj(e), cp += 2;
        } else if (e == 'b' || e == 'B') {
            o = new_obj(e == 'b' ? T_BOUNDARY : T_NBOUNDARY), cp += 2;
            modifier = false;
        } else {
            o = new_obj(T_CHAR);
            o->c = (uint8_t)(e == 'r' ? '\r' : e == 'n' ? '\n' : e == 't' ? '\t' : e);
            cp += 2;
        }
    } else {
        o = new_obj(T_CHAR);
        o->c = (uint8_t)ch;
        cp++;
    }
    if (modifier) r_comp_modifier(o);
    return o;
}

// A list up to the end of the pattern or its ")"; its head.
OBJ *r_comp_all(bool top)
{
    OBJ *head = new_obj(T_OR);
    if (++comp_depth > RX_MAXNEST) {
        if (sink) sink("r_comp_all stack overflow");
        fail("r_comp_all stack overflow");
        cp += strlen(cp);
        comp_depth--;
        return head;
    }
    OBJ *tail = head;
    while (*cp && !comp_result) {
        if (*cp == ')') {
            cp++;
            if (top) cp += strlen(cp);
            break;
        }
        if (*cp == '|') {
            cp++;
            OBJ *alt = new_obj(T_OR);
            alt->or_ = head;
            head = tail = alt;
            continue;
        }
        OBJ *o = r_comp_any();
        tail->next = o;
        tail = o;
        if (comp_objects > RX_MAXOBJ) fail("Too many objects in pattern");
    }
    comp_depth--;
    return head;
}

// ---- matching ----

bool budget()
{
    if (++steps > step_limit) out_of_budget = true;
    return !out_of_budget;
}

unsigned char fold(unsigned char ch) { return (ch >= 'A' && ch <= 'Z') ? ch + 32 : ch; }

bool fits(const OBJ *o, unsigned char ch)
{
    if (ch == 0) return false;
    if (o->type == T_ANY) return true;
    if (o->type == T_MASK) return o->mask[ch] != 0;
    return search_icase ? fold(ch) == fold(o->c) : ch == o->c;
}

void reached(const unsigned char *s)
{
    if (s > best) best = s;
}

const unsigned char *reg_match(const OBJ *head, const unsigned char *s);

// The objects from o to the end of their list at s; the end reached or null.
const unsigned char *reg_match_list(const OBJ *o, const unsigned char *s);

bool is_word(const unsigned char *s) { return wordch[*s] != 0; }

// A zero-width object at s.
bool zero_width(const OBJ *o, const unsigned char *s)
{
    switch (o->type) {
    case T_START:
        return s == bol;
    case T_END:
        return *s == 0 || *s == '\r' || *s == '\n';
    case T_BOUNDARY:
        return s == bol || is_word(s - 1) != is_word(s);
    case T_NBOUNDARY:
        if (s == bol) return probing;
        return is_word(s - 1) == is_word(s);
    default: { // T_NOT
        const unsigned char *keep = best;
        bool hit = reg_match(o->or_, s) != nullptr;
        best = keep;
        return !hit && !out_of_budget;
    }
    }
}

// Repetitions of a single-character object, then the rest of its list.
const unsigned char *match_chars(const OBJ *o, const unsigned char *s)
{
    int k = 0;
    while (k < o->max && fits(o, s[k])) {
        if (!budget()) return nullptr;
        if (k >= o->min) {
            const unsigned char *r = reg_match_list(o->next, s + k);
            if (r || out_of_budget) return r;
        }
        k++;
        reached(s + k);
    }
    if (k < o->min) return nullptr;
    return reg_match_list(o->next, s + k);
}

// Repetitions of a group (committing to its first way), then the rest.
const unsigned char *match_group(const OBJ *o, const unsigned char *s)
{
    int k = 0;
    const unsigned char *pos = s;
    while (k < o->max && *pos) {
        if (!budget()) return nullptr;
        if (k >= o->min) {
            const unsigned char *r = reg_match_list(o->next, pos);
            if (r || out_of_budget) return r;
        }
        const unsigned char *e = reg_match(o->or_, pos);
        if (!e) break;
        k++;
        if (e == pos) break; // an iteration that consumed nothing ends the loop
        pos = e;
    }
    if (out_of_budget || k < o->min) return nullptr;
    return reg_match_list(o->next, pos);
}

const unsigned char *reg_match_one(const OBJ *o, const unsigned char *s)
{
    if (!budget()) return nullptr;
    if (++match_depth > RX_MAXDEPTH) {
        if (sink) sink("Stack overflow in reg_match()\n");
        match_depth--;
        return nullptr;
    }
    const unsigned char *r = nullptr;
    switch (o->type) {
    case T_CHAR:
    case T_MASK:
    case T_ANY:
        r = match_chars(o, s);
        break;
    case T_GROUP:
        r = match_group(o, s);
        break;
    default:
        r = zero_width(o, s) ? reg_match_list(o->next, s) : nullptr;
    }
    match_depth--;
    return r;
}

const unsigned char *reg_match_list(const OBJ *o, const unsigned char *s)
{
    if (!o) return s; // an empty rest matches
    return reg_match_one(o, s);
}

// A list from its head: earlier alternatives first, then this one.
const unsigned char *reg_match(const OBJ *head, const unsigned char *s)
{
    if (!head || out_of_budget) return nullptr;
    if (++match_depth > RX_MAXDEPTH) {
        if (sink) sink("Stack overflow in reg_match()\n");
        match_depth--;
        return nullptr;
    }
    const unsigned char *r = head->or_ ? reg_match(head->or_, s) : nullptr;
    if (!r && !out_of_budget && head->next) r = reg_match_one(head->next, s);
    match_depth--;
    return r;
}

void search_begin(const OBJ *root, const unsigned char *subject)
{
    bol = subject;
    search_icase = root->icase;
    best = subject;
    match_depth = 0;
}

// The first-character table of a freshly compiled pattern. A probe that
// runs out of its budget keeps the character (the search decides then);
// a non-boundary at the probe's start passes, as a real search can meet
// it after a word character.
void first_chars(OBJ *root)
{
    root->mask = new_mask();
    step_limit = FIRST_CHAR_STEPS;
    probing = true;
    for (int ch = 1; ch <= 254; ch++) {
        unsigned char one[2] = {(unsigned char)ch, 0};
        search_begin(root, one);
        steps = 0;
        out_of_budget = false;
        reg_match(root, one);
        if (best > one || out_of_budget) root->mask[ch] = 1;
    }
    step_limit = RX_MAXSTEPS;
    probing = false;
    steps = 0;
    out_of_budget = false;
}


// ---- the linear search ----
//
// The backtracking matcher's results depend only on the object and the
// position: a list matched from a position gives one end (or none) whatever
// follows the list, since a group commits to the first way its content
// matches. The linear search works these results out on demand and keeps
// them in tables (one per object and kind, pages of positions allocated on
// first use), so each is computed once per search. Repetitions of a
// character object find their first fitting count through a table of the
// run of fitting characters and a table that skips over positions already
// known to fail; repetitions of a group follow the chain of ends of its
// content through a table of the first chain position after which the rest
// of the list matches.

enum { K_VAL, K_RUN, K_SKIP, K_BEST, K_DIST, KINDS };
enum { PAGE_BITS = 12, PAGE = 1 << PAGE_BITS, SPARE_PAGES = 256 };
enum { PAGES_MAX = 8192 }; // pages one search may use (128 MB): beyond, the search gives up
const int32_t UNKNOWN = INT32_MIN;

std::vector<int32_t *> pages;     // [(object * KINDS + kind) * pages_per_table + page], null until used
std::vector<std::unique_ptr<int32_t[]>> spare; // pages kept for later searches
std::vector<int32_t> chain_stack; // group chains being resolved
size_t pages_per_table = 0;
int pages_used = 0;
bool tables_full = false; // the search used its pages: every sub-result fails from then on
const unsigned char *subj = nullptr;
int32_t subj_len = 0;

int32_t *new_page()
{
    if (++pages_used > PAGES_MAX) tables_full = true;
    int32_t *page;
    if (spare.empty()) {
        page = new int32_t[PAGE];
    } else {
        page = spare.back().release();
        spare.pop_back();
    }
    std::fill(page, page + PAGE, UNKNOWN);
    return page;
}

// The cell of an object's table for position p (0 .. subject length).
inline int32_t *cell(const OBJ *o, int kind, int32_t p)
{
    int32_t *&page = pages[((size_t)o->id * KINDS + kind) * pages_per_table + ((size_t)p >> PAGE_BITS)];
    if (!page) page = new_page();
    return page + (p & (PAGE - 1));
}

void lin_begin(int objects, const unsigned char *s, int32_t n)
{
    pages_per_table = ((size_t)n >> PAGE_BITS) + 1;
    pages.assign((size_t)objects * KINDS * pages_per_table, nullptr);
    pages_used = 0;
    tables_full = false;
    subj = s;
    subj_len = n;
}

void lin_end()
{
    for (int32_t *page : pages) {
        if (!page) continue;
        if (spare.size() < SPARE_PAGES) spare.emplace_back(page);
        else delete[] page;
    }
    pages.clear();
    if (pages.capacity() > 65536) pages.shrink_to_fit();
}

int32_t lin_val(const OBJ *o, int32_t p);
int32_t lin_head(const OBJ *head, int32_t p);

// The rest of o's list from p: its end, or -1.
int32_t lin_rest(const OBJ *o, int32_t p) { return o->next ? lin_val(o->next, p) : p; }

// Number of characters from p that fit character object o.
int32_t run_len(const OBJ *o, int32_t p)
{
    int32_t q = p;
    for (;;) {
        int32_t *c = cell(o, K_RUN, q);
        if (*c != UNKNOWN) break;
        if (!fits(o, subj[q])) {
            *c = 0;
            break;
        }
        q++;
    }
    int32_t len = *cell(o, K_RUN, q);
    for (int32_t x = q - 1; x >= p; x--) *cell(o, K_RUN, x) = ++len;
    return len;
}

// The first position in [from, to] from which the rest of o's list
// matches, or -1. Positions known to fail point past themselves.
int32_t first_success(const OBJ *o, int32_t from, int32_t to)
{
    if (from > to) return -1;
    if (!o->next) return from;
    int32_t q = from;
    while (q <= to) {
        if (tables_full) return -1;
        int32_t v = *cell(o, K_SKIP, q);
        if (v == UNKNOWN) {
            steps++;
            v = lin_rest(o, q) >= 0 ? q : q + 1;
            *cell(o, K_SKIP, q) = v;
        }
        if (v == q) break;
        q = v;
    }
    for (int32_t x = from; x < q;) { // every position before q fails: point them at q
        int32_t *c = cell(o, K_SKIP, x);
        int32_t nx = *c;
        *c = q;
        x = nx;
    }
    return q <= to ? q : -1;
}

// Repetitions of a character object at p, counts tried from the least.
int32_t lin_chars(const OBJ *o, int32_t p)
{
    int32_t k = std::min<int32_t>(run_len(o, p), o->max);
    if (k < o->min) return -1;
    int32_t q = first_success(o, p + o->min, p + k);
    return q < 0 ? -1 : lin_rest(o, q);
}

// From x on the chain of a group's repetitions: the first chain position
// from which the rest of the list matches (-1 none), and the repetitions
// to reach it.
int32_t group_best(const OBJ *o, int32_t x, int32_t *dist)
{
    size_t base = chain_stack.size();
    int32_t best = -1, d = 0, y = x;
    for (;;) {
        if (tables_full) break;
        int32_t b = *cell(o, K_BEST, y);
        if (b != UNKNOWN) {
            best = b;
            d = *cell(o, K_DIST, y);
            break;
        }
        steps++;
        if (lin_rest(o, y) >= 0) {
            best = y;
            *cell(o, K_BEST, y) = y;
            *cell(o, K_DIST, y) = 0;
            break;
        }
        chain_stack.push_back(y);
        int32_t e = y < subj_len ? lin_head(o->or_, y) : -1;
        if (e < 0 || e == y) break; // the chain ends here
        y = e;
    }
    for (size_t i = chain_stack.size(); i > base; i--) {
        if (best >= 0) d++;
        *cell(o, K_BEST, chain_stack[i - 1]) = best;
        *cell(o, K_DIST, chain_stack[i - 1]) = d;
    }
    chain_stack.resize(base);
    *dist = d;
    return best;
}

// Repetitions of a group at p, as the backtracking matcher takes them.
int32_t lin_group(const OBJ *o, int32_t p)
{
    int32_t k = 0, pos = p;
    while (k < o->min) {
        if (k >= o->max || pos >= subj_len) return -1;
        int32_t e = lin_head(o->or_, pos);
        if (e < 0) return -1;
        k++;
        if (e == pos) return k < o->min ? -1 : lin_rest(o, pos); // an empty repetition ends the loop
        pos = e;
    }
    int32_t dist = 0;
    int32_t best = group_best(o, pos, &dist);
    if (best < 0 || (long)k + dist > o->max) return -1;
    return lin_rest(o, best);
}

bool lin_zero_width(const OBJ *o, int32_t p)
{
    switch (o->type) {
    case T_START:
        return p == 0;
    case T_END:
        return subj[p] == 0 || subj[p] == '\r' || subj[p] == '\n';
    case T_BOUNDARY:
        return p == 0 || wordch[subj[p - 1]] != wordch[subj[p]];
    case T_NBOUNDARY:
        return p != 0 && wordch[subj[p - 1]] == wordch[subj[p]];
    case T_NOT:
        return lin_head(o->or_, p) < 0;
    default:
        return false;
    }
}

// The objects from o to the end of their list at p: the end, or -1.
int32_t lin_val(const OBJ *o, int32_t p)
{
    if (tables_full) return -1;
    int32_t *c = cell(o, K_VAL, p);
    if (*c != UNKNOWN) return *c;
    steps++;
    int32_t r;
    switch (o->type) {
    case T_CHAR:
    case T_MASK:
    case T_ANY:
        r = lin_chars(o, p);
        break;
    case T_GROUP:
        r = lin_group(o, p);
        break;
    default:
        r = lin_zero_width(o, p) ? lin_rest(o, p) : -1;
    }
    *cell(o, K_VAL, p) = r;
    return r;
}

// A list from its head at p: earlier alternatives first, then this one.
int32_t lin_head(const OBJ *head, int32_t p)
{
    if (tables_full) return -1;
    int32_t *c = cell(head, K_VAL, p);
    if (*c != UNKNOWN) return *c;
    steps++;
    int32_t r = head->or_ ? lin_head(head->or_, p) : -1;
    if (r < 0 && head->next) r = lin_val(head->next, p);
    *cell(head, K_VAL, p) = r;
    return r;
}

// The leftmost position where a match begins, -1 none, -2 when the
// search used up its pages.
long lin_search(const regex_t *re, const unsigned char *s, size_t n)
{
    const OBJ *root = re->list;
    search_icase = root->icase;
    lin_begin(re->objects, s, (int32_t)n);
    long found = -1;
    for (size_t p = 0; p < n; p++) {
        if (!root->mask[s[p]]) continue;
        int32_t end = lin_head(root, (int32_t)p);
        if (tables_full) { // sub-results taken as failures since then: no answer
            found = -2;
            break;
        }
        if (end >= 0) {
            found = (long)p;
            break;
        }
    }
    lin_end();
    return found;
}

// The linear search covers the pattern: it has fewer objects than the
// backtracking matcher's recursion limit (which it could otherwise reach,
// failing attempts the tables would let succeed) and the subject fits the
// tables' positions.
bool linear_fits(const regex_t *re, size_t n)
{
    return re->objects < RX_MAXDEPTH && n < (size_t)INT32_MAX / 2;
}

} // namespace

int regcomp(regex_t *re, const char *pattern, int flags)
{
    build_words();
    cp = pattern ? pattern : "";
    comp_depth = 0;
    comp_objects = 0;
    comp_result = 0;
    failmsg = "None";
    OBJ *root = r_comp_all(true);
    root->icase = (flags & RX_ICASE) ? 1 : 0;
    first_chars(root);
    re->list = root;
    re->objects = comp_objects;
    return comp_result;
}

int regexec(regex_t *re, const char *subject, size_t *where)
{
    if (!re || !re->list || !subject) return regexec_backtrack(re, subject, where);
    size_t n = strlen(subject);
    if (!linear_fits(re, n)) return regexec_backtrack(re, subject, where);
    steps = 0;
    out_of_budget = false;
    failmsg = "None";
    long p = lin_search(re, (const unsigned char *)subject, n);
    if (p == -2) return regexec_backtrack(re, subject, where); // answers, or gives up within its budget
    if (p < 0) return RX_NOMATCH;
    failmsg.assign(subject + p, strnlen(subject + p, 20));
    if (where) *where = (size_t)p;
    return 0;
}

int regexec_backtrack(regex_t *re, const char *subject, size_t *where)
{
    steps = 0;
    out_of_budget = false;
    failmsg = "None";
    if (!re || !re->list || !subject) return RX_NOMATCH;
    const OBJ *root = re->list;
    const unsigned char *start = (const unsigned char *)subject;
    search_begin(root, start);
    for (const unsigned char *s = start; *s; s++) {
        if (!root->mask[*s]) continue;
        match_depth = 0;
        if (reg_match(root, s)) {
            failmsg.assign((const char *)s, strnlen((const char *)s, 20));
            if (where) *where = (size_t)(s - start);
            return 0;
        }
        if (out_of_budget) return RX_BUDGET;
    }
    return RX_NOMATCH;
}

int regerror(int, const regex_t *, char *buf, size_t size)
{
    if (!buf || size == 0) return 0;
    size_t n = size >= 2 ? size - 2 : 0;
    snprintf(buf, n + 1, "%s", failmsg.c_str());
    return 0;
}

int regfree(regex_t *re)
{
    if (re) {
        free_list(re->list);
        re->list = nullptr;
        re->objects = 0;
    }
    return 1;
}

void reg_init(reg_sink s) { sink = s; }

long reg_steps() { return steps; }

} // namespace orvre
