// Wildcard replace with captures: matches a text against a '*' pattern and
// fills a template's "%1".."%9" with what the stars stood for. Used by the
// configured forwards, drop-path rewrites, robots and the outbound client,
// and by the envelope-rewriting robot.
#pragma once

#include <cstddef>

enum {
    WILDREP_TEXTMAX = 1023,  // pattern, text and template are taken up to this
    WILDREP_RESULTMAX = 1501 // longest result; the caller's buffer holds one more
};

// 1 with the filled template in result when in matches wild; 0 with a copy of in.
int wildrep(const char *in, const char *wild, const char *tpl, char *result);
// Copies at most len characters and always terminates (dst holds len + 1).
char *w_ncpy(char *dst, const char *src, size_t len);
// Splits s in place at runs of characters of sep into at most tmax - 5 pieces.
int w_token_split(char *s, char **p, const char *sep, int tmax);
