// Wildcard matching for the POP-side programs and the configuration library:
// "*", "?", bracketed sets with ranges and "^", backslash escapes, compared
// in exact case; comma-separated pattern lists where the last match decides;
// directory listings filtered by a pattern.
#pragma once

#include <string>
#include <vector>

enum { MAXWILD = 1000 };

// Syntax choices of wild_domatch: WILD_PLAIN makes "*" and "\\" the only
// special characters ("?" and "[" match themselves); WILD_OPEN_SET_LITERAL
// makes a "[" without its closing "]" match itself (else the rest of the
// pattern is its set).
enum { WILD_PLAIN = 1, WILD_OPEN_SET_LITERAL = 2 };
// 1 on a match, 0 when it fails, -1 when the text ran out (no later start
// can match either, so the callers' star loops stop at once).
int wild_domatch(const char *text, const char *p, int syntax);
int domatch(const char *text, const char *p); // wild_domatch with the full syntax
int match_wild(const char *p, const char *text);
int match_wild_s(const char *p, const char *text); // WILD_PLAIN; 1 or 0
int list_match(const char *lwild, const char *grp2);
int wild_find(const char *wild, std::vector<std::string> &names);
int wild_find2(const char *xpath, const char *wild, std::vector<std::string> &names);
int wild_find_any(const char *xpath, const char *wild);
// Where wild_find's lines go (a listing cut at MAXWILD); standard error until set.
void wild_find_set_log(void (*fn)(const char *line));
int dir_exists(const char *path);
char *mystrdup(const char *s);
