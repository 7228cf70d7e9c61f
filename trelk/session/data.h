// DATA reception of the SMTP session: the DATA command, the reading of the
// message lines into the channel's work file "m_%d.tmp" (size limit and
// truncation notice, header captures and stripping, loop markers, content
// inspection), the footer choice and copy, the loop alert, the envelope
// file "m_%d.env", and the strict end-of-data rule (only CR LF "." CR LF
// ends a message; bare CR or LF in the data refuses it). Served to the
// dispatcher's verb table, to MAIL (footer choice), to the end-of-data chain
// and to the MIME inspection (footer copy).
#pragma once

#include <string>

struct fwddata;

enum { DATA_MODNUM = 38, DATA_MAXMSG_NOLIMIT = 102400 };

// DATA: checks the transaction, opens the work file and starts reading.
void cmd_data(int c);
// One message line without its line end (the engine tells how it ended).
void cmd_dodata(int c, const char *line);
// Footer choice at MAIL time (sets the record's footer path).
void cmd_findfooter(int c);
// Appends the chosen footer to the work file; addbr: "<BR>" after each line.
void cmd_addfooter(int c, int addbr);
// 0 when line is a loop marker ("Received: from X by X" naming this host), else 1.
int cmd_chkloop(const char *line);
// Queues the loop alert to the administrator.
void cmd_alertloop(int c);
// Truncates the oversized message of c to its first lines plus a notice (maxk kilobytes).
void do_truncdata(int c, int maxk);
// Queues the truncation notice to the sender of c.
void do_truncbounce(int c, int maxk);
// Writes the envelope file "m_%d.env" of c.
void cmd_createenv(int c);
// The Received header text (without "Received: ") for c from the template.
std::string cmd_rcvdline(int c);

// The end-of-data chain (cmd_enddata): set by the end-of-data chain module
// when it is linked. Called once the final line of a message has arrived
// and the work file is on disk; the chain sends the final reply.
extern void (*cmd_enddata_hook)(int c);
// Queue writer (que_add): set by the queue module when it is linked. While
// it is null the server's own notices are logged and dropped.
extern int (*que_add_hook)(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int copy,
                           int flags, const char *envid, const char *msgid);

// Entry of the dispatcher's verb table (cmd_fn form), given to the
// dispatcher by the program's start-up (cmd_setverb).
void verb_data(int c, const char *p1, const char *p2, const char *p3, const char *p4);
