// Recipient records and the channel's recipient chain: the fwddata record
// with its three user-information forms, the two add operations, the answer
// counters of one RCPT, the done-aliases loop guard and the conversion of
// fallback targets into records. Used by RCPT, address processing, the
// user lookup, the message filters and the end-of-message processing.
#pragma once

#include <string>

#include "datalist.h"

struct CChan;

// One recipient. Texts of any length are held whole; an empty uinfo stands
// for "none" (a remote record).
struct fwddata {
    std::string path;  // delivered address / user / target
    std::string uinfo; // local "user*drop*fwd*uid/gid", "xspecial ...", or DSN text
    std::string orcpt; // ORCPT parameter of the RCPT
    std::string rcpt;  // RCPT address this record derives from (with brackets)
    int quota;
    int maxmsg;
    int archive;
    int flags; // DSN NOTIFY bits
    int rty;
    int time;
    int state;
    int cur; // 1: delayed-DSN record, not delivered
    fwddata *next;
};
typedef fwddata Fwddata;

// DSN NOTIFY bits of a record.
enum { NOTIFY_NEVER = 0x08, NOTIFY_SUCCESS = 0x10, NOTIFY_FAILURE = 0x20, NOTIFY_DELAY = 0x40 };
enum { RCPT_MODNUM = 34 };

// Adds a local, special or delayed-DSN (ignore != 0) record to channel c.
void add_fwd_u(int c, const char *path, const char *uinfo, int quota, int maxmsg, int ignore);
// Adds a remote record for an address in angle brackets; result 0.
int add_fwd(int c, const char *path);
// Frees a whole chain (the session layer's cmd_clearfwds_hook).
void fwd_freechain(fwddata *chain);

// Done-aliases list of the current RCPT (entries "name@domain").
extern datalist *alias1;
int donealiases_check(const char *name, const char *domain);
void donealiases_add(const char *name, const char *domain);
void donealiases_clear();

// The session record of channel c, or null (shared by the recipient modules).
CChan *fwd_chan(int c);
// 1 when the configuration key has a non-empty first value.
bool fwd_has_value(int key);
// 1 when some non-empty value of the key matches the address (address patterns).
bool fwd_any_addr(int key, const std::string &addr);

// Turns the channel's BEL-separated fallback list into records.
void add_fallbacks(int c);

// Answer rule of one RCPT. A directly settled target counts one answer at
// once; a lookup counts one when it starts and one when its answer is
// processed. The functions that count an answer give 1 when it is the
// first one of the RCPT: its caller sends the RCPT reply.
int fwd_count_direct(int c);
void fwd_count_lookup(int c);
int fwd_count_answer(int c);
// Resumes the channel once every expected answer is in; 1 when it did.
int fwd_answers_done(int c);

// Watch of one RCPT's resolution, so that an accepted recipient that
// resolves to no target at all (an alias of nobody deliverable, a loop, a
// discarded file target) is reported to the sender by a delayed-DSN record
// instead of being lost. fwd_watch_rcpt starts the watch of the RCPT in
// e_rcpt.crcpt once its answer counters are reset; every piece of
// resolution work (the RCPT command itself, each lookup answer) runs
// between fwd_work_begin and fwd_work_end, and the end of the outermost
// piece, with every answer in, settles the watch.
void fwd_watch_rcpt(int c);
// The first answer of the watched RCPT accepted it.
void fwd_note_accepted(int c);
void fwd_work_begin(int c);
void fwd_work_end(int c);
