// The content filter's rule tables (filter.cpp), read by the MIME inspection
// for its attachment-name rules. The line check itself is in mfilter.h.
#pragma once

#include <cstdint>

// One attachment-name rule: a "*"-wildcard pattern.
struct attachmentfilter {
    char *string; // pattern, lower case for a case-insensitive rule
    int nocase;
    int rulenum;
    int accept;
    attachmentfilter *next;
};

extern attachmentfilter *attach1; // attachment rules, newest first

int filter_read(const char *path); // 0 when the file cannot be opened
void filter_free();
// Hash of the first three bytes of a body text (case-folded), 0 .. 4999.
int filter_bhash(const char *s);
// Description of the attachment rule of number num (sign ignored), or "(unknown)".
const char *filter_attachdesc(int num);
