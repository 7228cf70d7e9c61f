// Recipient resolution of the SMTP server: the configured carbon copies and
// forwards, address processing (special targets, remote redirections,
// aliases and their include files), the local user lookup for the built-in,
// passwd and external methods with the processing of every answer (drop
// path, attributes, the RCPT reply), and users' forwards (the fwd attribute
// and forward files). Served to RCPT, AUTH, VRFY and the manager commands.
//
// RCPT resolves a local recipient with process_rcpt (or a domain user with
// user_lookup and cmd_user_lookup_dom) and then only waits: the first answer
// of the RCPT writes its reply and the channel, paused by the first lookup,
// is resumed once every lookup has answered (nusers == upto).
#pragma once

#include <string>

struct group;

enum { RESOLVE_MODNUM = 35 };

// Answer callback of a user lookup (channel number, answer line).
typedef void (*user_answer_fn)(int c, const char *answer);

// ---- Address processing and the resolution order (address.cpp) ----

// Resolves one target of configured text, an alias, a forward file or an
// include file. uid/gid: identity of program and file targets; source: the
// address named in their "xspecial" user information.
void process_address(const char *address, int c, int uid, int gid, const char *source);
void process_address_real(const char *address, int c, int uid, int gid, const char *source);
// The same for a text that was taken from outside or filled into a
// template: it is always an address, never a program or file target.
void process_address_addr(const char *address, int c, int uid, int gid, const char *source);
// Step 15 of an RCPT: resolves the recipient "local@domain" as an address.
void process_rcpt(int c, const char *address);
// Applies every matching forward_cc / forwardcc_on_from rule; targets processed.
int do_conf_ccs(const char *rcpt, const char *sender, int c);
// Applies the matching forward / forward_on_from rules of the highest
// priority; targets processed (0: no rule matched).
int do_conf_fwds(const char *rcpt, const char *sender, int c);
// Splits a comma-separated target list (quotes protect commas) and
// processes every target; number of targets.
int cmd_add_forward(const char *text, int c, int uid, int gid, const char *source);
// Processes the lines of an alias include file.
void process_aliasfwds(int c, const char *fname, const char *source);

// ---- Local user lookup and answer processing (lookup_user.cpp) ----

// Starts the lookup of address for channel c (pauses the channel); lwr
// lower-cases an external request. fn receives the external answer.
void user_lookup(const char *address, user_answer_fn fn, int c, int lwr);
// Processes one answer (profiled); retry 1 allows a lower-case retry.
void cmd_user_lookup(int c, const char *answer, int retry);
void cmd_user_lookup_real(int c, const char *answer, int retry);
void cmd_user_lookup_norm(int c, const char *answer);
void cmd_user_lookup_lwr(int c, const char *answer);
// Domain-user answers: the drop word becomes "config" and the session's
// domain-user drop name.
void cmd_user_lookup_dom(int c, const char *answer);
// alt_drop_path: the last matching rule's path replaces dir.
void get_altdrop(std::string &dir, const char *domain);
// Virtual domain: dir becomes its drop directory (ending in "/") and prefix
// its user prefix and separator; 1 for a virtual domain, else 0.
int get_vdomdrop(const char *domain, std::string &prefix, std::string &dir);
// Drop path of a "config" drop word (name: text after "config") for the
// local part in domain; empty when no safe path can be built.
std::string lookup_config_drop(const std::string &name, const std::string &local, const std::string &domain);
// 1 when a name may not be a local user or a drop name: ".", "..", names
// beginning ".", names with "/" or "\", and names ending in a suffix of the
// files kept beside a drop, in any letter case (delivery lower-cases the
// drop name, so "bob.FWD" would land in bob's forward file).
int bad_localname(const std::string &name);
// Size text of an attribute or rule: number, "k"/"K" 1024, "m"/"M" 1048576,
// no letter: times nolettermul; other letters: as it stands. Capped at 2^31-1.
int lookup_size(const char *text, int nolettermul);

// The system group database (getgrnam); tests point it elsewhere.
extern struct group *(*lookup_getgrnam)(const char *);

// ---- User forwards (userfwd.cpp) ----

// Applies usrfwd_exempt/default/override/append to a user's forward list.
void cmd_adjustfwd(const char *user, std::string &list);
// Processes the fwd attribute of an answer for user (local@domain) with
// identity uid/gid; 1 when the local copy is kept.
int process_fwdattr(int c, const std::string &list, const std::string &user, int uid, int gid);
// Reads a user's forward file; targets processed, or 0 when the local copy
// is kept or the file was not read.
int process_userfwds(int c, const char *fname, int uid, int gid, const char *domain, const char *user);
// 1 when the path names a DOS-style device file, else 0 (0 for null).
int bad_filename(const char *path);

// ---- Services of the modules above, set by the program's start-up ----

// Relay decision of RCPT for a failed lookup under authent_autohost
// (cmd_rcpt_remote); while unset such a lookup fails as any other.
extern void (*resolve_rcpt_remote_hook)(int c, const char *address, const char *domain, int fromlookup);
// Local delivery: 1 when the drop was found over quota within the last
// hour (cmd_cache_quotacheck); while unset no drop counts as over quota.
extern int (*resolve_quotacheck_hook)(const char *drop);
// Housekeeping: the bad-user tally (baduser_add); while unset not counted.
extern void (*resolve_baduser_hook)(const char *s);
