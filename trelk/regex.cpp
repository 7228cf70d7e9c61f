// The message filter's regular-expression engine (see regex.h): compiling
// a pattern into lists of objects, the first-character table, and the
// backtracking matcher with its recursion limit and work budget. Serves
// the message filter's rexp and rexp_case functions.
#include "trelk/regex.h"

#include <cstdio>
#include <cstring>
#include <string>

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
    comp_objects++;
    OBJ *o = new OBJ{};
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
    return comp_result;
}

int regexec(regex_t *re, const char *subject, size_t *where)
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
    }
    return 1;
}

void reg_init(reg_sink s) { sink = s; }

long reg_steps() { return steps; }

} // namespace orvre
