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

#include "trelk/datalist.h"
#include "trelk/tcp.h" // CE_ events, cmd_event, cmd_getchanstate, cmd_recentpop

struct fwddata;  // recipient record of the recipient chain (recipient module)
struct mimeinfo; // MIME state of one message (filter services)

enum { CHAN_MAX = 2000, SESSION_MODNUM = 30 };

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
    int rcvd;
    int state; // C_CLOSED, C_NORM, C_DATA
    int wakeup;
    int filterhit;
    char filterdat[256];
    int filterusrs;
    int failed;
    int nusers;
    int upto;
    int goodusers;
    int gothdr;
    int gotvscan;
    int domvscanskip;
    int gotxr;
    int gotrbl;
    int reqtls;
    int istls;
    int nomaxsize;
    int takedata;
    int ctstate;
    int msgsize;
    int bitflags;
    int seed;
    int hackchan;
    int remrcpts;
    int badcoms;
    int rcpts;
    int rcptct;
    int authauto;
    int authstate;
    std::string authuser;
    int etrnrelay;
    int processrelay;
    int recentpop;
    std::string cramid;
    std::string authname;
    std::string tarparam;
    std::string dst;
    std::string remotename;
    std::string domain;
    std::string revpath;
    std::string curruser;
    std::string fallback;
    std::string hdr_subject, hdr_date, hdr_from, hdr_retpath;
    std::string footer;
    std::string envid;
    std::string msgid;
    std::string domdrop;
    FILE *mimefile;
    std::string mimename;
    char mimeprint[16];
    fwddata *fwdfirst;
    extrcpt e_rcpt;
    struct mimeinfo *mimeinfo;
    datalist *attachedfiles;
    datalist *userfwds;
    datalist *rblrules; // own copy of the engine's hits
    datalist *shunthdrs;
    int rblaction;
    const char *rblrule; // points into rblrules, not owned
    int rcptaction;
    int mailaction;
    int uudecoding;
    std::string uuname;
    int uubytes;
    FILE *uufile;
    int notar;
    int mimestate, mimealtern, mimedisp, mimebadattach;
    FILE *f;
};
typedef CChan Chan;

extern Chan *chans[CHAN_MAX];
extern std::string chandoms[CHAN_MAX];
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

// Services of modules built later, null until those modules set them.
extern void (*lookup_flush_hook)(int c);
extern void (*cmd_clearfwds_hook)(fwddata *chain);
extern void (*cmd_tarpit_hook)();
extern void (*cmd_dodata_hook)(int c, const char *line);
extern void (*cmd_authline_hook)(int c, const char *line); // AUTH continuation line
extern int (*que_filecount_hook)();
extern void (*cmd_init_hook)(int reload); // later cmd_init steps (quota cache, packets, queue)
extern const char *version_text;          // "$VERSION" of the welcome, set by start-up
