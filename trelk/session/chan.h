// SMTP session layer: the per-channel session record (Chan), the datalist
// helpers, the engine's single entry point cmd_event, connection screening
// and the welcome, the command dispatcher, the per-client hourly limits and
// the bad-IP tally. Served to the connection engine (events, line states,
// data-log masking), to the start-up/reload/housekeeping code (cmd_init,
// fromip_*, badip_*) and to the command handlers that plug into the verb
// table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "datalist.h"
#include "tcp.h" // CE_ events, cmd_event, cmd_getchanstate, cmd_recentpop

struct fwddata;  // recipient record of the recipient chain (recipient module)
struct mimeinfo; // MIME state of one message (filter services)

enum { SESSION_MODNUM = 30 };

// Number of channels of the session layer: the size of the engine's channel
// table (chan_tables_init at start-up, TCP_MINCHANS until then). Channel
// numbers are 0..CHAN_MAX-1; the hand-off numbers of the external checks
// start at CHAN_MAX.
extern int chan_max;
#define CHAN_MAX chan_max
// Sets the number of channels; called once at start-up, before the first
// connection.
void chan_tables_init(int n);

// A per-channel table of a session module: it takes its CHAN_MAX entries
// on first use and lives as long as the process (the records it points to
// stay reachable). Callers index it with channel numbers they have checked.
template <class T> struct ChanTable {
    T *v = nullptr;
    size_t n = 0;
    T &operator[](int c)
    {
        if ((size_t)c >= n) grow((size_t)(c < chan_max ? chan_max : c + 1));
        return v[(size_t)c];
    }
    void grow(size_t want)
    {
        T *t = new T[want]();
        for (size_t i = 0; i < n; i++) t[i] = std::move(v[i]);
        delete[] v;
        v = t;
        n = want;
    }
};

// Session states.
enum { C_CLOSED = 0, C_NORM = 1, C_DATA = 2 };

// Authentication states.
enum {
    AUTH_NONE = 0,
    AUTH_SUCCESS = 1,
    AUTH_REQNAME = 2,
    AUTH_REQPASS = 3,
    AUTH_REQCRAM = 4,
    AUTH_RLYSUCCESS = 5,
    AUTH_NORLYSUCCESS = 6
};

// Block-list action codes (negative: disabled by an exception).
enum { RBL_NONE = 0, RBL_BAN = 1, RBL_VANISH = 2, RBL_REJECT = 3, RBL_HEADER = 4, RBL_REDIRECT = 5 };

// DSN parameters of the current RCPT.
struct extrcpt {
    int flags;
    int orig;
    std::string orcpt;
    std::string crcpt;
};

// The session record of one channel. Texts are std::string; an empty text
// stands for "none". Records are allocated zeroed by chan_init and never freed.
struct CChan {
    int rcvd; // number of "Received:" header lines seen in the current message
    int state; // C_CLOSED, C_NORM, C_DATA
    int wakeup; // time (seconds since the epoch) at which a tarpitted channel is resumed
    int filterhit; // content-filter verdict for the current message
    char filterdat[256]; // text of the deciding content-filter rule
    int filterusrs; // filter-skip classes of the recipients: 1 neither list, 2 filter_skip, 4 _onlyif
    int failed; // failure marker of the current message's data phase
    int nusers; // recipient lookups issued for the current RCPT
    int upto; // recipient lookups answered so far
    int goodusers; // recipient lookups that succeeded
    int gothdr; // 1 once the header block of the message has ended
    int gotvscan; // 1 when a recipient asked for virus scanning
    int domvscanskip; // virus-scan skip state: 0 or 1 from domain_vscan_combine, 2 when forced by domain_vscan_do
    int gotxr; // 1 once the "X-Rcpt-To:" header was written
    int gotrbl; // 1 once the block-list header line was written
    int reqtls; // 1 when the peer must use TLS (require_ssl and not require_ssl_except)
    int istls; // 1 when the session runs over TLS
    int nomaxsize; // 1 while no message-size limit applies to the transaction
    int takedata; // 1 while incoming data is still written to the work file
    int workfiles; // WORK_MSG, WORK_ENV: the channel's message and envelope files may exist
    int ctstate; // 1 once the current transaction was counted in the statistics
    int msgsize; // size of the received message in bytes
    int bitflags; // MAIL parameters: 0x80 BODY given, 0x01 BODY=8BITMIME, 0x02 RET=FULL, 0x04 RET=HDRS
    int seed; // remote-administration challenge number
    int hackchan; // 1 when a recipient resolved through aliases
    int remrcpts; // remote recipients of the transaction
    int badcoms; // unrecognised or premature commands in this session
    int rcpts; // recipients accepted in the transaction
    int rcptct; // RCPT commands in the session (tarpit count)
    int authauto; // 1 while authent_autohost lets the external lookup decide whether a recipient domain is local
    // AUTH_NONE 0, AUTH_SUCCESS 1, AUTH_REQNAME 2, AUTH_REQPASS 3, AUTH_REQCRAM 4,
    // AUTH_RLYSUCCESS 5, AUTH_NORLYSUCCESS 6
    int authstate;
    std::string authuser; // name of the authenticated user
    int etrnrelay; // 1 when ETRN is to be passed on to the etrn_relay hosts
    int processrelay; // exit code of the relay-check process (non-zero grants relaying)
    int recentpop; // 1 when the peer IP had a recent POP3 login at HELO/EHLO time
    std::string cramid; // pending CRAM-MD5 challenge
    std::string authname; // user name received during AUTH LOGIN
    std::string tarparam; // tarpit bookkeeping text
    std::string dst; // destination text of the current recipient
    std::string remotename; // spare peer-name text; cleared on every reset
    std::string domain; // HELO/EHLO name, lower case; none until HELO/EHLO
    std::string revpath; // envelope sender with angle brackets ("<>" for the null sender); none until MAIL
    std::string curruser; // user of the recipient being resolved
    std::string fallback; // fallback address noted during resolution
    // The message's Subject, Date, From and Return-Path header values.
    std::string hdr_subject, hdr_date, hdr_from, hdr_retpath;
    std::string footer; // footer text to append to the message
    std::string envid; // ENVID parameter of MAIL
    std::string msgid; // message identifier of the current message
    std::string domdrop; // domain drop target of the current recipient
    FILE *mimefile; // attachment extraction file being written
    std::string mimename; // name of that extraction file
    char mimeprint[16]; // fingerprint of the attachment being decoded
    fwddata *fwdfirst; // recipient records of the transaction
    extrcpt e_rcpt; // DSN parameters of the current RCPT: flags (int), orig (int), orcpt (text), crcpt (text)
    struct mimeinfo *mimeinfo; // MIME structure of the message
    datalist *attachedfiles; // extracted attachment files (string1 = file path)
    datalist *userfwds; // forward files already expanded in this transaction (string1 = file name)
    datalist *rblrules; // own copy of the engine's hits
    datalist *shunthdrs; // header lines kept for a later hand-off
    int rblaction; // block-list action in force (see below)
    const char *rblrule; // points into rblrules, not owned
    int rcptaction; // recipient action: 1 reject, 2 vanish
    int mailaction; // sender action from bad_mail: 1 reject, 2 vanish
    int uudecoding; // state of a plain uuencoded file being extracted
    std::string uuname; // state of a plain uuencoded file being extracted
    int uubytes; // state of a plain uuencoded file being extracted
    FILE *uufile; // state of a plain uuencoded file being extracted
    int notar; // 1 exempts the session from the tarpit
    int mimestate, mimealtern, mimedisp, mimebadattach; // MIME scanning state of the message
    int mimeextractfail; // an extraction file could not be opened or written
    int mimetoodeep;     // the message nests more multipart levels, or has more parts, than are examined
    std::string mimetop; // parameters of the message's own Content-Type or Content-Disposition so far
    int mimetopkind;     // 2 Content-Type, 4 Content-Disposition, 0 none
    FILE *f; // the channel's message work file "m_%d.tmp" (channel number)
};
typedef CChan Chan;

extern ChanTable<Chan *> chans;
extern ChanTable<std::string> chandoms;
extern int ncon;    // connections reported to the session layer since start
extern int offline; // refuse every peer but 127.0.0.1

// datalist: records are created with new and strings with strdup; every
// list handed to cmd_freedata must follow that rule.
void cmd_adddatastring(datalist **head, const char *str);
void cmd_freedata(datalist **head);
// Copies a list (same order); used for the engine's block-list hits.
datalist *cmd_copydata(const datalist *src);

// Engine entry points (declared in tcp.h): cmd_event, cmd_getchanstate
// (1 commands, 3 header block, 2 body, 4 closed or no record, 0 other) and
// cmd_recentpop (1 after a recent POP3 login from the IP).

// Session record.
void chan_init(int c);
void chan_clear(int c, int endofdata);
void cmd_addbadcom(int c);
void cmd_loghack(int c, const char *line);
// An entry for an over-long line of authentication data: its length only.
void cmd_loghack_withheld(int c, size_t len);
// Size at which "hacker.log" is moved aside to "hacker1.log".
enum { HACKLOG_MAX = 4 * 1024 * 1024 };
void cmd_clearfwds(fwddata *chain);
int cmd_doneuserfwd(int c, const char *name);
void lang_set(const char *domain);

// Connection screening and welcome.
void cmd_newconnection(int c, const char *peertext, const datalist *rblrules);
int cmd_rblaction(int c);
void cmd_relayprocess_throw(int c);
void cmd_relayprocess_catch(int c, int canrelay);
// Background tick of the relay-check children (reaping, time-outs).
void cmd_relaycheck_background();
// Welcome text for c (all lines with CR LF); used by cmd_relayprocess_catch.
std::string cmd_welcome_text(int c);

// Command dispatcher.
typedef void (*cmd_fn)(int c, const char *p1, const char *p2, const char *p3, const char *p4);
void cmd_do(int c, const char *line);
// The record of channel c, or null (also for numbers outside the table).
Chan *chan_get(int c);
// Bits of Chan::workfiles: the message file (.tmp, made from DATA on) and
// the envelope file (.env, written when a program or scanner reads it).
// Files not marked were never made, and are not unlinked.
enum { WORK_MSG = 1, WORK_ENV = 2 };
// The end of a transaction's work files: the envelope file removed, the
// message file emptied and set aside under the channel's spare name for its
// next message (file and line name the caller in the log; null: unlogged).
void chan_remove_msgfiles(int c, const char *file, int line);
// False while channel c's spare message file is still being emptied (it is
// then not taken; the next DATA makes a new file).
bool chan_spare_ready(int c);
// Sends a reply text to channel c.
void cmd_reply(int c, const std::string &text);
// Gives the dispatcher the handler of a verb of its table (the program's
// start-up does so for every verb module it links); 0 for a verb not in it.
int cmd_setverb(const char *verb, cmd_fn fn);
void cmd_function(int c, const char *verb, const char *p1, const char *p2, const char *p3, const char *p4);
void cmd_turn(int c);
void cmd_init(int reload);
extern int filter_on; // the content filter read at least one rule (set by cmd_init)

// Per-client hourly limits.
void fromip_init();   // empties the table and reads the limits
void fromip_limits(); // re-reads the default limits (start-up and reload)
int fromip_add(const char *name, const char *ip, int count, int remote);
int fromip_check(const char *name, const char *ip, int total, int remote);
void fromip_age(); // housekeeping, every 900 seconds
void fromip_age_at(int64_t now); // fromip_age at a given time (seconds)
int fromip_count();              // clients in the table
int fromip_hash(const char *name);

// Bad-IP tally.
int badip_add(const char *ip);
int badip_show(int c);
int badip_count(const char *ip); // 0 when unknown
void badip_reset();              // empties the tally (tests)

// Services of the modules above the session layer, set by the program's
// start-up (trelk_wire); a test sets the ones its modules need.
extern void (*lookup_flush_hook)(int c);
extern void (*cmd_clearfwds_hook)(fwddata *chain);
extern void (*cmd_tarpit_hook)();
extern void (*cmd_stages_hook)(); // looks for clients gone during the end-of-data stages
extern void (*cmd_chanreset_hook)(int c); // a connection begins or ends on channel c
extern void (*cmd_dodata_hook)(int c, const char *line);
extern void (*cmd_authline_hook)(int c, const char *line); // AUTH continuation line
extern int (*que_filecount_hook)();
extern void (*cmd_init_hook)(int reload); // cmd_init steps of the queue, quota cache, packets
extern const char *version_text;          // "$VERSION" of the welcome, set by start-up
