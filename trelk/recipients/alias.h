// Alias tables of the SMTP server in two implementations chosen by
// `use_old_alias`: the legacy merged copy file "aliases.ovl" with an index
// of line offsets, and the new per-file tables in memory. Both add the list
// aliases derived from the list server's "lists.dat". Asked by address
// processing, VRFY and the manager's recipient test; rebuilt by the
// housekeeping timer and after configuration reloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum { ALIAS_BUCKETS = 1024, ALIAS_MODNUM = 37 };

// Dispatch between the two formats.
void alias_init(int flag);
// VRFY (vrfy_alias_hook): 1 with the alias target of user at domain in
// target (size bytes): the domain's aliases, the global ones, any domain's.
int vrfy_alias(const char *user, const char *domain, char *target, int size);
void alias_reload(int64_t last, int check_removed);
// Targets of user into result (domain null: global aliases only; "nocare":
// every scope; else aliases whose scope matches the domain); 1 when found.
int get_alias(const char *user, std::string &result, const char *domain);

// Legacy format.
void alias_init_old(int flag);
void alias_reload_old(int64_t last, int check_removed);
int get_alias_old(const char *user, std::string &result, const char *domain);
int hash_number(const char *name);
int alias_findconfig(const char *name);
extern int founddl; // "lists.dat" was found at the last build
// Path of the copy file in the work directory.
std::string alias_copyname();

// New format.
void alias_init_new(int flag);
void alias_reload_new();
int get_alias_new(const char *name, std::string &result, const char *domain);
int alias_hash_new(const char *name);

// List aliases, shared by both formats.
struct alias_list {
    std::string name;   // list name
    std::string domain; // list domain, empty when none
    bool at_domain = false; // the domain came with the name ("list x@dom")
    bool global = false;    // list_global true: drop names carry no domain
};
// 1 when a list's name and domain may become parts of a path; logs a refusal.
int alias_listname_ok(const alias_list &l, const std::string &file);
// Drop file of a list address (suffix "", "-request" or "-bounce") and the
// encoded list name; 0 when the spool naming refuses the name.
int alias_listdrop(const std::string &dropdir, const alias_list &l, const char *suffix, std::string &path,
                   std::string &enc);
// Reads "lists.dat": the drop directory and the lists in file order; 0 when
// it cannot be opened. newform selects the new format's reading rules;
// mtime, when given, receives the file's modification time.
int alias_readlists(const std::string &file, int newform, std::string &dropdir, std::vector<alias_list> &lists,
                    int64_t *mtime = nullptr);

// Letter-case preference among the entries of one name: entries of one
// spelling only, and an entry in the user's exact spelling replaces what
// the others gave and excludes them from then on.
struct alias_casepick {
    std::string spelling;
    int mode; // 0 none yet, 1 a case-differing spelling, 2 the exact spelling
};
// 1 when an entry named name counts for user; may empty result first.
int alias_pick(alias_casepick &p, const std::string &name, const char *user, std::string &result);
