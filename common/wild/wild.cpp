// The suite's wildcard matcher and the pattern lists of the POP-side
// programs and the configuration library (domain, address, IP and file-name
// patterns); the SMTP server's plain form and the list server's form are
// the same matcher with another syntax choice.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

#include "wild.h"

// Tests character c against the set starting after "["; *pp moves past the set.
static bool set_match(const char **pp, unsigned char c)
{
    const char *p = *pp;
    bool neg = false, hit = false;
    if (*p == '^') { neg = true; p++; }
    bool first = true;
    while (*p && (first || *p != ']')) {
        unsigned char lo = (unsigned char)*p++;
        if (*p == '-' && p[1] && p[1] != ']') {
            unsigned char hi = (unsigned char)p[1];
            p += 2;
            if (c >= lo && c <= hi) hit = true;
        } else if (c == lo) {
            hit = true;
        }
        first = false;
    }
    if (*p == ']') p++;
    *pp = p;
    return hit != neg;
}

// True when the set starting after "[" at p has its closing "]".
static bool set_closed(const char *p)
{
    if (*p == '^') p++;
    if (*p == ']') p++;
    while (*p && *p != ']') p++;
    return *p == ']';
}

int wild_domatch(const char *text, const char *p, int syntax)
{
    bool plain = syntax & WILD_PLAIN;
    for (; *p; p++, text++) {
        if (*text == 0 && *p != '*') return -1;
        switch (*p) {
        case '?':
            if (plain && *text != *p) return 0;
            break;
        case '[': {
            const char *q = p + 1;
            if (plain || ((syntax & WILD_OPEN_SET_LITERAL) && !set_closed(q))) {
                if (*text != *p) return 0;
                break;
            }
            if (!set_match(&q, (unsigned char)*text)) return 0;
            p = q - 1;
            break;
        }
        case '\\':
            if (p[1]) p++;
            if (*text != *p) return 0;
            break;
        case '*': {
            while (*p == '*') p++;
            if (*p == 0) return 1;
            for (; *text; text++) {
                int r = wild_domatch(text, p, syntax);
                if (r != 0) return r;
            }
            return -1;
        }
        default:
            if (*text != *p) return 0;
        }
    }
    return *text == 0;
}

int domatch(const char *text, const char *p) { return wild_domatch(text, p, 0); }

int match_wild(const char *p, const char *text)
{
    if (!p || !text) return 0;
    if (strcmp(p, "*") == 0) return 1;
    return domatch(text, p) == 1;
}

int match_wild_s(const char *p, const char *text) { return wild_domatch(text, p, WILD_PLAIN) == 1; }

// Lower-cases a copy of at most max characters.
static std::string lower_copy(const char *s, size_t max)
{
    std::string r(s, strnlen(s, max));
    for (char &c : r) c = (char)tolower((unsigned char)c);
    return r;
}

int list_match(const char *lwild, const char *grp2)
{
    if (!lwild || !grp2) return 0;
    std::string text = lower_copy(grp2, 511);
    int result = 0;
    const char *p = lwild;
    while (*p) {
        const char *e = strchr(p, ',');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        std::string item = lower_copy(std::string(p, len).c_str(), 100);
        bool positive = true;
        if (!item.empty() && item[0] == '!') { positive = false; item.erase(0, 1); }
        if (!item.empty() && item[0] == '@') { positive = false; item.erase(0, 1); }
        if (match_wild(item.c_str(), text.c_str())) result = positive ? 1 : 0;
        if (!e) break;
        p = e + 1;
    }
    return result;
}

int dir_exists(const char *path)
{
    DIR *d = opendir(path);
    if (!d) return 0;
    closedir(d);
    return 1;
}

char *mystrdup(const char *s) { return s ? strdup(s) : nullptr; }
