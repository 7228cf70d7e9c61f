// SMTP verbs of the session layer: HELO, EHLO, HELP, ETRN (with the relay
// packets that pass an ETRN on to the etrn_relay hosts) and ETRNX; MAIL FROM
// (also SOML and SAML) with its parameters, the free-space guard and the
// bracket fixer; VRFY, STARTTLS, RSET and QUIT. Served to the dispatcher's
// verb table, to RCPT (cmd_fixbrackets) and to local delivery
// (cmd_checkfreespace).
#pragma once

#include <string>

// Greeting and service verbs.
void cmd_helo(int c, const char *name);
void cmd_ehlo(int c, const char *name);
void cmd_help(int c, const char *topic);
void cmd_etrn(int c, const char *domain);
void cmd_etrnx(int c);
// Host text of channel c: the virtual domain bound to the local address of
// the connection, else the primary host domain.
std::string cmd_hosttext(int c);

// ETRN relay packets.
void cmd_addehlo_relay(const char *ip, const char *domain);
void packet_send(int id, const char *line);
void packet_ini(int reload);
int packet_count(); // pending relay packets

// MAIL FROM.
void cmd_mail(int c, const char *p1, const char *p2, const char *p3, const char *p4);
int cmd_mail_param(int c, const char *param);
// Adds missing angle brackets in place; addr holds at least strlen + 3 bytes.
void cmd_fixbrackets(char *addr);
// 1 when the file system of path has enough room, 0 when space is critically
// low. The free space it goes by is at most FREESPACE_TTL_MS old.
int cmd_checkfreespace(const char *path);
constexpr int FREESPACE_TTL_MS = 1000;

// Small verbs.
void cmd_vrfy(int c, const char *arg);
void cmd_starttls(int c);
void cmd_rset(int c);
void cmd_quit(int c);
// The ETRN relay packets' step of cmd_init: a reload closes their connections.
void packet_init_step(int reload);

// Services of later modules, set by the program's start-up.
extern int (*que_forcedom_hook)(const char *domain);   // messages made due, or -1
extern void (*nagadmin_dfull_hook)(const char *path);  // disk-full notice to the administrator
extern void (*cmd_findfooter_hook)(int c);             // footer of the transaction

// Entries of the dispatcher's verb table (cmd_fn form), given to the
// dispatcher by the program's start-up (cmd_setverb).
#define VERB_ENTRY(name) void name(int c, const char *p1, const char *p2, const char *p3, const char *p4)
VERB_ENTRY(verb_ehlo);
VERB_ENTRY(verb_quit);
VERB_ENTRY(verb_helo);
VERB_ENTRY(verb_etrn);
VERB_ENTRY(verb_help);
VERB_ENTRY(verb_starttls);
VERB_ENTRY(verb_etrnx);
VERB_ENTRY(verb_mail);
VERB_ENTRY(verb_rset);
VERB_ENTRY(verb_vrfy);
#undef VERB_ENTRY
// Gives the dispatcher the entries above (cmd_setverb; verbs_wire.cpp).
void verbs_wire();
