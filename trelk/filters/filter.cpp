// Content filter of the SMTP server: a rules file of numbered accept and
// reject rules for header values, body text and attachment names. The
// session layer loads it at start-up and on every reload and checks every
// received line with filter_checkline; the MIME inspection matches part
// names against the attachment rules (attach1).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter.h"
#include "trelk/core/lib.h"
#include "mfilter.h"

namespace {

// Turns the text rules into linked lists and answers line checks with a signed rule number.
// filter_init empties the tables before filter_read hands each line to parse_line, which sorts it
// into an attachment, body or header rule. Header rules are bucketed by the first letter of the
// name and body rules by a hash of their first three bytes, so a check walks only short lists.
// Rules are numbered from 1 in file order across the three kinds, and the highest-numbered
// matching header or body rule decides. The tables are plain shared state without locking.
enum { HBUCKETS = FILTER_HLISTS, BBUCKETS = FILTER_BLISTS, LINE_MAX_LEN = 254 };

// A header or body rule.
struct filter {
    int32_t accept;
    int32_t num;
    int32_t nc;
    // Bytes a value or line must still hold for the rule to be tried; for header rules the two
    // outer stars are not counted.
    uint32_t len;
    char *part; // header name with ":" (header rules only)
    char *rule;
    filter *next;
};

filter *hfilters[HBUCKETS];
filter *bfilters[BBUCKETS];

void lower(std::string &s)
{
    for (char &ch : s) ch = (char)tolower((unsigned char)ch);
}

// The pattern of a header or attachment rule: the text between two "*".
std::string starred(const std::string &text)
{
    // The result has at least two characters, which add_header relies on when it subtracts 2:
    // "abc" and "*abc" both become "*abc*", and an empty text becomes "**".
    std::string p = text;
    if (p.empty() || p[0] != '*') p = "*" + p;
    if (p.back() != '*' || p.size() == 1) p += "*";
    return p;
}

void free_list(filter *&head)
{
    while (head) {
        filter *n = head->next;
        free(head->part);
        free(head->rule);
        delete head;
        head = n;
    }
}

void add_attachment(const std::string &action, std::string text, int num)
{
    attachmentfilter *a = new attachmentfilter{};
    a->accept = strncasecmp(action.c_str(), "accept", 6) == 0;
    // Case matters only for an action ending in "_case"; "reject_nocase" ends in "ocase" and so
    // stays case-insensitive, like plain "reject".
    a->nocase = !(action.size() >= 5 && strcasecmp(action.c_str() + action.size() - 5, "_case") == 0);
    if (a->nocase) lower(text);
    a->string = strdup(starred(text).c_str());
    a->rulenum = num;
    a->next = attach1;
    attach1 = a;
}

void add_body(const std::string &action, const std::string &text, int num)
{
    // An accept rule for body text is not stored, yet parse_line still counts it, so later rules
    // keep their numbers.
    if (strncasecmp(action.c_str(), "accept", 6) == 0) return;
    filter *f = new filter{};
    f->accept = 0;
    f->num = num;
    f->nc = strcasecmp(action.c_str(), "reject_case") != 0;
    f->len = (uint32_t)text.size();
    f->rule = strdup(text.c_str());
    int h = filter_bhash(f->rule);
    f->next = bfilters[h];
    bfilters[h] = f;
}

void add_header(const std::string &action, const std::string &kind, const std::string &text, int num)
{
    filter *f = new filter{};
    // Unlike body and attachment rules, a header rule is case-sensitive unless its action says
    // "_nocase".
    f->nc = strcasecmp(action.c_str(), "accept_nocase") == 0 || strcasecmp(action.c_str(), "reject_nocase") == 0;
    f->accept = strncasecmp(action.c_str(), "reject", 6) != 0;
    f->num = num;
    std::string part = kind.back() == ':' ? kind : kind + ":";
    f->part = strdup(part.c_str());
    std::string pat = starred(text);
    if (f->nc) lower(pat);
    f->rule = strdup(pat.c_str());
    f->len = (uint32_t)(pat.size() - 2);
    int h = (unsigned char)tolower((unsigned char)part[0]);
    f->next = hfilters[h];
    hfilters[h] = f;
}

bool action_word(const std::string &w)
{
    static const char *const words[] = {"accept", "reject", "accept_case", "reject_case", "accept_nocase",
                                        "reject_nocase"};
    for (const char *x : words)
        if (strcasecmp(w.c_str(), x) == 0) return true;
    // Lines starting with another word, such as remarks, are skipped and use up no number.
    return false;
}

// Reads one rule line; gives true when it takes a number.
bool parse_line(const char *line, int num)
{
    const char *end = strchr(line, ' ');
    if (!end) end = strchr(line, '\t');
    if (!end) return false;
    std::string action(line, end - line);
    if (!action_word(action)) return false;
    const char *p = end;
    while (*p == ' ' || *p == '\t') p++;
    const char *kend = strchr(p, ' ');
    if (!kend || kend == p) return false;
    std::string kind(p, kend - p);
    std::string text(kend + 1);
    // filter_bhash reads three bytes of a body text, so shorter texts must not get through; the
    // limit holds for the other kinds too.
    if (text.size() < 3) return false;
    if (strcasecmp(kind.c_str(), "attachment") == 0) add_attachment(action, text, num);
    else if (strcasecmp(kind.c_str(), "body") == 0) add_body(action, text, num);
    else add_header(action, kind, text, num);
    return true;
}

int check_header(const char *line, char *text)
{
    const char *colon = strchr(line, ':');
    if (!colon || !*line) return 0;
    // The colon is counted, as it is in part, so a rule for "Sub:" cannot match "Subject: hi",
    // where nlen is 8.
    size_t nlen = colon - line + 1;
    const char *val = colon + 1;
    while (*val == ' ') val++;
    std::string lval(val);
    lower(lval);
    const filter *best = nullptr;
    for (const filter *f = hfilters[(unsigned char)tolower((unsigned char)line[0])]; f; f = f->next) {
        if (strlen(f->part) != nlen || strncasecmp(f->part, line, nlen) != 0) continue;
        bool hit = false;
        // An empty value matches through the $BLANK marker; the lower-case spelling is needed
        // because add_header lowers the pattern of a _nocase rule.
        if (!*val && (strstr(f->rule, "$BLANK") || strstr(f->rule, "$blank"))) hit = true;
        else if (strlen(val) >= f->len) hit = domatch(f->nc ? lval.c_str() : val, f->rule) == 1;
        // The number decides, not the list position: accept rule 7 beats reject rule 3 and gives
        // 7, while reject rule 7 over accept rule 3 gives -7.
        if (hit && (!best || f->num > best->num)) best = f;
    }
    if (!best) return 0;
    // The caller's buffer must hold at least 256 bytes; longer descriptions are cut.
    if (text)
        snprintf(text, 256, "%s %s %s", best->accept ? "accept" : "reject", best->part, best->rule);
    return best->accept ? best->num : -best->num;
}

int check_body(const char *line, char *text)
{
    size_t n = strlen(line);
    const filter *best = nullptr;
    // Each start position needs three bytes for the hash, so a line shorter than that matches
    // nothing.
    for (size_t i = 0; i + 3 <= n; i++) {
        for (const filter *f = bfilters[filter_bhash(line + i)]; f; f = f->next) {
            if (f->len > n - i) continue;
            // Different texts can share a bucket and the hash ignores case, so the full text is
            // compared here.
            int d = f->nc ? strncasecmp(line + i, f->rule, f->len) : strncmp(line + i, f->rule, f->len);
            if (d == 0 && (!best || f->num > best->num)) best = f;
        }
    }
    if (!best) return 0;
    if (text) snprintf(text, 256, "%s body %s", best->accept ? "accept" : "reject", best->rule);
    return best->accept ? best->num : -best->num;
}

// Keeps the text behind the pointer filter_attachdesc returns, which the next successful lookup
// overwrites.
std::string attach_desc;

} // namespace

attachmentfilter *attach1 = nullptr;

int filter_bhash(const char *s)
{
    // Masking with 0xDF drops the bit that separates ASCII upper and lower case, so "abc" and
    // "ABC" both give 65 + 64*66 + 256*67 = 21441, bucket 1441. Case-insensitive rules depend on
    // this.
    unsigned b0 = (unsigned char)s[0] & 0xDF, b1 = (unsigned char)s[1] & 0xDF, b2 = (unsigned char)s[2] & 0xDF;
    return (int)((b0 + 64 * b1 + 256 * b2) % BBUCKETS);
}

// Leaves the list heads null, ready for a new read; pointers taken earlier from attach1 or the
// rule views are dangling afterwards.
void filter_free()
{
    for (filter *&h : hfilters) free_list(h);
    for (filter *&b : bfilters) free_list(b);
    while (attach1) {
        attachmentfilter *n = attach1->next;
        free(attach1->string);
        delete attach1;
        attach1 = n;
    }
}

// Adds to whatever the tables hold and restarts numbering at 1, so without filter_free first,
// numbers would repeat.
int filter_read(const char *path)
{
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    // Room for 254 characters, the newline and the closing zero; 255 characters without a newline
    // mean the line was too long.
    char buf[LINE_MAX_LEN + 2];
    int num = 0;
    while (fgets(buf, sizeof buf, f)) {
        size_t l = strlen(buf);
        if (l && buf[l - 1] == '\n') buf[--l] = 0;
        else if (l == sizeof buf - 1) { // an over-long line: its rest is dropped
            // Without this, the remainder would come back from the next fgets and could be taken
            // for a rule of its own.
            int ch;
            while ((ch = fgetc(f)) != EOF && ch != '\n') {}
        }
        if (parse_line(buf, num + 1)) num++;
    }
    fclose(f);
    return 1;
}

int filter_init(const char *file, int)
{
    // The old rules go before the file is opened, so a file that cannot be read leaves no rules
    // and the result is 0.
    filter_free();
    if (file && *file) filter_read(file);
    if (attach1) return 1;
    for (filter *h : hfilters)
        if (h) return 1;
    for (filter *b : bfilters)
        if (b) return 1;
    return 0;
}

int filter_checkline(const char *line, int body, char *text)
{
    // Cleared first, so text is an empty string when no rule matches.
    if (text) text[0] = 0;
    if (!line) return 0;
    return body ? check_body(line, text) : check_header(line, text);
}

namespace {

std::vector<filter_rule_view> view_of(const filter *f)
{
    std::vector<filter_rule_view> out;
    // Body rules have a null part, shown as an empty string; the views borrow the rule's strings
    // instead of copying them.
    for (; f; f = f->next) out.push_back({f->accept ? 1 : 0, f->num, f->nc ? 1 : 0, f->part ? f->part : "", f->rule});
    return out;
}

} // namespace

std::vector<filter_rule_view> filter_hlist(int i)
{
    // For header rules the index is the lower-cased first byte of the name, so "Subject:" rules
    // are in list 115; an index out of range gives an empty list.
    return i >= 0 && i < HBUCKETS ? view_of(hfilters[i]) : std::vector<filter_rule_view>{};
}

std::vector<filter_rule_view> filter_blist(int i)
{
    return i >= 0 && i < BBUCKETS ? view_of(bfilters[i]) : std::vector<filter_rule_view>{};
}

const char *filter_attachdesc(int num)
{
    num = abs(num);
    for (const attachmentfilter *a = attach1; a; a = a->next)
        if (a->rulenum == num) {
            attach_desc = std::string(a->accept ? "accept" : "reject") + " attachment " + a->string;
            return attach_desc.c_str();
        }
    return "(unknown)";
}
