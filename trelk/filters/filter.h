// The content filter's rule tables (filter.cpp), read by the MIME inspection
// for its attachment-name rules. The line check itself is in mfilter.h.
#pragma once

#include <cstdint>
#include <vector>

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

// A header or body rule as the manager's listing shows it (texts owned by
// the rule tables, valid until the next read).
struct filter_rule_view {
    int accept;       // 1 accept, 0 reject
    int num;          // rule number
    int nc;           // 1: case-insensitive
    const char *part; // header name (header rules), else ""
    const char *rule; // pattern text
};
enum { FILTER_HLISTS = 256, FILTER_BLISTS = 5000 };
// The rules of header list i (0 .. FILTER_HLISTS-1) or body list i
// (0 .. FILTER_BLISTS-1), in list order.
std::vector<filter_rule_view> filter_hlist(int i);
std::vector<filter_rule_view> filter_blist(int i);
