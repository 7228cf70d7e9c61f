// Helpers shared by the SMTP verb modules (cmd_helo, cmd_etrn, cmd_mail,
// cmd_misc): the record of a channel, replies, configuration tests and the
// transaction reset that RSET and MAIL share. Not for other modules.
#pragma once

#include <string>

#include "chan.h"

enum { VERBS_MODNUM = 31 };

// The record of channel c, or null (also for numbers outside the table).
Chan *verb_chan(int c);
// Sends a reply text to channel c.
void verb_reply(int c, const std::string &text);
// The peer IP of channel c ("" when unknown).
std::string verb_peerip(int c);
// 1 when some value of the key equals word (without case).
int verb_hasvalue(int key, const char *word);
// 1 when the first value of the key equals word (without case).
int verb_firstis(int key, const char *word);
// domvscanskip of a new transaction: 0 when domain_vscan_combine is "or", else 1.
int verb_vscan_start();
// Starts the transaction clean: what chan_clear (c, 1) clears, the
// transaction counters and the block-list exception marks of earlier
// transactions (the action in force is derived again).
void verb_newtransaction(int c);
// End of a transaction by RSET or QUIT: statistics and the "No recipients" line.
void verb_endtransaction(int c);
