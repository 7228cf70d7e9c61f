// RCPT TO of the SMTP session: the checks of the command and the recipient
// address, the recipient limits, the tarpit, the block-list actions, the
// recipient bans, the DSN parameters NOTIFY and ORCPT, source routes, the
// configured forwards and domain users, the relay decision for recipients
// in domains that are not local, and delayed refusals (delay_badrcpt).
// Served to the dispatcher's verb table, to the background tick (tarpit
// release) and to the user lookup (relay decision after a failed lookup).
#pragma once

#include <string>

enum { RCPTCMD_MODNUM = 36, RCPT_PATHMAX = 200, RCPT_QUOTEDMAX = 1000 };

// RCPT: p1 "TO:" with the path (joined by the dispatcher), p2..p4 parameters.
void cmd_rcpt(int c, const char *p1, const char *p2, const char *p3, const char *p4);
// Relay decision for a recipient whose domain is not local; fromlookup 1
// when called from a finished user lookup (answer counters left alone).
void cmd_rcpt_remote(int c, const char *address, const char *domain, int fromlookup);
// One NOTIFY or ORCPT parameter; 1 go on, 0 an error reply was sent.
int cmd_rcpt_param(int c, const char *param);
// Notes the fallback of the recipient (local@domain) in the session's fallback.
void cmd_rcpt_getfallback(int c, const char *address);
// Puts a local part holding a blank in double quotes (bracketed address;
// the result is at most RCPT_QUOTEDMAX characters).
void cmd_rcpt_checkspaces(std::string &address);
// Removes the first hop of a source-routed path.
void path_remove(std::string &path);
// 1 when a bracketed address is well formed (optional source route, local
// part of atoms or quoted strings, domain of atoms or literals).
int cmd_rfcvalid(const char *address);
// Releases the held commands whose time has come (every background tick).
void cmd_tarpit();

// Entry of the dispatcher's verb table (cmd_fn form), given to the
// dispatcher by the program's start-up (cmd_setverb).
void verb_rcpt(int c, const char *p1, const char *p2, const char *p3, const char *p4);
