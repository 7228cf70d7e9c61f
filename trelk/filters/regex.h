// The message filter's own regular-expression engine: patterns compile into
// a linked list of objects with a first-character table, and a search
// answers whether and where a match starts (no capture groups). Searches
// run in time linear in the subject: every sub-result of the matcher (the
// end a list reaches from a position) is worked out once per search and
// kept. The original recursive backtracking matcher, with its work budget,
// remains for patterns whose nesting could reach its recursion limit and
// serves as the reference the linear search is checked against. Used by
// the message filter compiler and interpreter (dfilter_compile.cpp,
// dfilter_run.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvre {

// Object types of a compiled pattern.
enum {
    T_CHAR = 0,
    T_MASK = 1,
    T_ANY = 2,
    T_OR = 3,
    T_OR_TOP = 4,
    T_START = 5,
    T_END = 6,
    T_NOT = 7,
    T_GROUP = 8,
    T_BOUNDARY = 9,
    T_NBOUNDARY = 10
};

enum {
    RX_ICASE = 2,         // regcomp flag: case-insensitive literals
    RX_NOMATCH = 1,       // regexec: nothing matched
    RX_BUDGET = 2,        // regexec: the search ran out of its work budget
    RX_MAXSTEPS = 1000000, // matcher steps allowed to one regexec
    RX_MAXNEST = 400,     // nested lists allowed to one pattern
    RX_MAXOBJ = 500,      // objects allowed to one pattern
    RX_MAXDEPTH = 500,    // matcher recursion levels
    RX_MSGMAX = 400       // longest message text
};

// One compiled pattern element.
struct OBJ {
    uint8_t type;
    uint8_t c;
    int min;
    int max;
    unsigned char *mask; // 256 entries for a set; the first-character table in the root
    int icase;
    int id; // index of the object in its pattern (0 .. objects - 1)
    OBJ *next;
    OBJ *or_; // sub-list of a group or look-ahead; earlier alternative of an alternative's head
};

struct REGEX_T {
    OBJ *list;
    int objects = 0; // objects of the list, sub-lists included
};
typedef REGEX_T regex_t;

typedef void (*reg_sink)(const char *format, ...);

// 0, or 1 when the pattern has an error (regerror tells which).
int regcomp(regex_t *re, const char *pattern, int flags);
// 0 when a match was found, RX_NOMATCH when not, RX_BUDGET when the
// backtracking search gave up (only for patterns the linear search cannot
// take); where (when not null) gets the offset of the match.
int regexec(regex_t *re, const char *subject, size_t *where = nullptr);
// The same search with the backtracking matcher alone, under its budget.
int regexec_backtrack(regex_t *re, const char *subject, size_t *where = nullptr);
// Copies the engine's message text (at most size - 2 characters); 0.
int regerror(int code, const regex_t *re, char *buf, size_t size);
// Frees the whole object list and empties re; 1.
int regfree(regex_t *re);
// Sink for the engine's own messages (null: none).
void reg_init(reg_sink sink);
// Matcher steps (backtracking) or sub-results worked out (linear) of the last search.
long reg_steps();

} // namespace orvre
