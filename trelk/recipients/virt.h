// Virtual user tables: the pre tables rewrite an RCPT address before any
// other local rule, the post tables rewrite it just before the user lookup.
// Also the completion rule of forward, carbon-copy, fallback and
// user-forward targets (virt_apply). Read at start-up and on every reload.
#pragma once

#include <string>

enum { VIRT_BUCKETS = 1000 };

// One table line: key and rule.
struct virt_entry {
    std::string src;
    std::string dest;
};

extern int precount, postcount; // entries read into each stage

// Start-up: reads virtual_user_nocase and every table file.
void virt_init();
// Configuration reload: frees every entry and reads the files again.
void virt_reread();
// Applies the pre (pre = 1) or post (pre = 0) tables to an address; 1 with
// the rewritten address in result, else 0 with result unchanged.
int virt_search(const char *address, std::string &result, int pre);
// Completes a rule against an address: "%1@dom" takes the address's local
// part, a rule without "@" gets the address's domain.
void virt_apply(const char *address, std::string &result, const char *rule);
// Bucket of a key text (first three characters).
int virt_hash(const char *s);
