// IP, domain and address list matching of the SMTP server: IP patterns with
// negation, ranges and wildcards, the fast tables of the two IP keys tested
// on every connection, domain and address patterns with the keywords
// "remote", "local", "hostdomains" and "vdomains", keyed lists, the
// IP-literal test and message ids. Used by admission, the session's relay
// and block-list decisions, recipient resolution and the queue.
#pragma once

enum { MAIL_MODNUM = 21, MSGID_BUF = 256 };

// 1 when ip matches the IP pattern; a leading '!' inverts the rest.
int lib_matchip(const char *xwild, const char *ip);
// 1 when ip matches any value of the key (through its fast table when prepared).
int lib_matchipconf(int setting, const char *ip);
// Resets the list of fast tables (start-up 0, reload 1).
void lib_prepfastmatchip(int reload);
// (Re)builds the fast table of one key from its current values.
void lib_prepfastmatchipconf(int setting, int reload);
// Fast lookup; 0 when the key has no table.
int lib_fastmatchipconf(int setting, const char *ip);
// 1 when the domain matches the domain pattern.
int lib_matchdom(const char *wild, const char *xdom);
// 1 when the address matches the address pattern; 0 for null or empty texts.
int lib_matchaddr(const char *xwild, const char *xaddr);
// 1 when some non-empty value of key matches text under match (lib_matchaddr,
// lib_matchdom); the loop over a key's values that many checks share.
int lib_anyvalue(int key, const char *text, int (*match)(const char *pattern, const char *text));
// 1 when a value's name pattern matches first and one of its entries matches
// string: type 0 IP patterns, 1 address patterns, else wildcard patterns.
int lib_matchskipconf(int setting, const char *first, const char *string, int type);
// 1 for a dotted-quad IP literal, optionally in square brackets.
int lib_isip(const char *s);
// Writes a new message id into bf (MSGID_BUF bytes).
void get_msgid(char *bf);
