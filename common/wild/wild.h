// Wildcard matching for the POP-side programs and the configuration library:
// "*", "?", bracketed sets with ranges and "^", backslash escapes, compared
// in exact case; comma-separated pattern lists where the last match decides;
// directory listings filtered by a pattern.
#pragma once

#include <string>
#include <vector>

enum { MAXWILD = 1000 };

int domatch(const char *text, const char *p);
int match_wild(const char *p, const char *text);
int list_match(const char *lwild, const char *grp2);
int wild_find(const char *wild, std::vector<std::string> &names);
int wild_find2(const char *xpath, const char *wild, std::vector<std::string> &names);
int wild_find_any(const char *xpath, const char *wild);
int dir_exists(const char *path);
char *mystrdup(const char *s);
