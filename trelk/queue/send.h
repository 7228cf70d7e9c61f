// Outbound delivery of the SMTP server: the table of outbound channels, the
// once-a-second tick and the starts between ticks (a message newly queued, a
// slot freed) that take deliveries from the queue under the global
// and per-domain limits, the next-hop choice (host itself, IP literals,
// gateway entries, MX lookups through the own resolver, proxies), the SMTP
// client conversation, and the outcome of each attempt: recipient states,
// retries and their limit, daily-log records, delivery status notifications
// to the sender and the rewrite or removal of the queue file. Driven by the
// connection engine (tcp_hooks) and the resolver's callbacks.
#pragma once

#include <cstdio>
#include <string>

struct fwddata;

enum {
    SEND_SLOTS = 500,   // outbound channel slots
    SEND_MAXBUSY = 450, // highest max_send taken
    SEND_MINBUSY = 4,   // lowest max_send taken
    SEND_RTY = 20,      // attempt counts kept in the retry histogram
    SEND_MODNUM = 7     // source-module number in log calls
};

// Client states of an outbound channel (display names in snames).
enum {
    S_FREE = 0,
    S_INIT = 1,
    S_MXLOOKUP_R = 2,
    S_DNSLOOKUP = 3,
    S_DNSLOOKUP_R = 4,
    S_USRLOOKUP = 5,
    S_USRLOOKUP_R = 6,
    S_OPEN = 7,
    S_OPEN_R = 8,
    S_PROXY = 9,
    S_PROXY_R = 10,
    S_HELO = 11,
    S_HELO_R = 12,
    S_IFROM = 13,
    S_FROM_R = 14,
    S_ITO = 15,
    S_TO_R = 16,
    S_IDATA = 17,
    S_DATA_R = 18,
    S_DATA_SEND = 19,
    S_DATA_SEND_R = 20,
    S_IQUIT = 21,
    S_QUIT_R = 22,
    S_RSET = 23,
    S_RSET_R = 24,
    S_RETRYMX = 25,
    S_AUTH_R = 26,
    S_AUTH = 27,
    S_TLS = 28,
    S_TLS_R = 29,
    S_NSTATES = 30
};

// Recipient states (fwddata::state) while a channel works on a queue file.
enum { F_NONE = 0, F_CUR = 1, F_FAILED = 2, F_RETRY = 3, F_SENT = 4, F_BORK = 5 };

// Message flags of a queue index.
enum { MF_8BIT = 1, MF_RETFULL = 2, MF_RETHDRS = 4 };

// Statistics events of outbound delivery (stats_add type 4).
enum {
    SST_TYPE = 4,
    SST_START = 0,
    SST_DNSFAIL = 1,
    SST_CONNFAIL = 2,
    SST_REFUSED = 3,
    SST_DISCO = 4,
    SST_DONE = 5,
    SST_DURATION = 6
};

// One outbound channel.
struct Out {
    int size;          // message size from the index
    int archive;       // 1: archive an outgoing copy when the file goes
    int tottime;       // start of the current delivery, 0 before
    int msg;           // queue-file number being delivered
    int state;         // client state
    int port;          // TCP port to connect to
    std::string localname; // name sent in EHLO/HELO ("" = none)
    std::string proxycmd;  // request line sent to a proxy, "" = no proxy
    int proxymode;         // 0 immediate, 1 waitline
    std::string revpath;   // reverse path, perhaps with a source route
    std::string msgid;     // message id from the index
    std::string envid;     // DSN envelope id ("" = none)
    fwddata *fwdfirst;     // recipient records (reverse file order)
    fwddata *fupto;        // recipient whose RCPT is outstanding
    FILE *f;               // message file while DATA is sent
    std::string dst;       // destination domain, lower case, no trailing '.'
    std::string dstip;     // address (or name) being connected to
    std::string mx;        // resolver answer: addresses separated by blanks
    int mxupto;            // 1-based position in mx being tried, -1 freed
    int out;               // engine channel of the connection, -1 none
    int nsent;             // recipients accepted in this transaction
    long f_seek;           // file position reached while sending DATA
    int flags;             // message flags from the index
    int datahack;          // DATA steps so far
    int connections;       // greetings received during this delivery
    int got8bit, gotdsn, gotauthplain, gottls; // EHLO capabilities
    int esmtp;             // 1 while EHLO is in use
    int triedbarefrom;     // 1: MAIL FROM without the source route
    int allocated;         // 1 once the slot was first used
    int routed;            // 1 once the source route was added this delivery
    int midline;           // 1 while DATA is inside a stored line split at a step
};

// ---- Channel table, next hop and conversation (send.cpp, send_conv.cpp) ----
extern Out outs[SEND_SLOTS];
extern int nbusy;    // deliveries in progress
extern int max_busy; // current limit from max_send
extern int send_freed; // 1 when a slot became free since the last start pass
extern int nibble;   // lines of the message file read per DATA step
extern const char *snames[S_NSTATES];
extern const char *f_names[6];

void send_init();
void send_background();
// One run of the tick (send_background gates it to once a second; between
// ticks it only starts deliveries, when a message was newly queued (see
// que_fresh) or a slot became free (send_freed)).
void send_tick();
// Starts deliveries from the queue while sending slots are free.
void send_starts();
// The limit of parallel deliveries from max_send (4 .. 450).
int send_maxsend();
int send_new(int msg, const char *dst, int chan);
void send_free(int n);
int send_isfree(int n);
int send_checktoomany(const char *domain);
void rev_add(std::string &revpath, const char *domain);
void send_step(int n, const char *line);
// Word k (1-based) of a blank-separated list, "" past its end.
std::string mx_nth(const std::string &list, int k);
// Records a domain reached through its own address (housekeeping's
// autohost_store), set by the program's start-up.
extern void (*send_autohost_hook)(const char *dom);

// Shared by send.cpp and send_conv.cpp (and their unit tests).
enum { SEND_AGAIN = 1, SEND_WAIT = 0, SEND_BADSTATE = -1 };
// One conversation state of slot n (S_PROXY .. S_TLS_R, S_IQUIT, S_RSET*):
// SEND_AGAIN to go on at once with line (possibly replaced), SEND_WAIT.
int send_conv_step(int n, Out &o, std::string &line);
// One next-hop state (S_INIT, S_RETRYMX, S_MXLOOKUP_R, S_DNSLOOKUP).
int send_hop_step(int n, Out &o, std::string &line);
// Reply code at the start of line, 0 when it does not start with a number.
int send_code(const char *line);
// 1 for a continuation line of a multi-line reply.
int send_iscont(const char *line);
// "reply (from destination:address)", cut to 199 characters.
std::string send_reason(const Out &o, const std::string &line);
// Applies an outcome to the served recipients (statistics event stat when
// not negative) and moves the slot to S_IQUIT.
void send_outcome(int n, int state, const std::string &reason, int stat);
// Closes the slot's connection (output still flushed) and forgets it.
void send_drop_conn(Out &o);
// The slot becomes free; its destination texts go.
void send_release(Out &o);
// Adds the source route through domain once per delivery.
void send_route(Out &o, const char *domain);
// Writes a protocol line (CR LF appended; CR and LF inside it dropped).
void send_cmd(Out &o, const std::string &text);
// Command lines of the transaction.
std::string send_mailfrom(const Out &o);
std::string send_rcptto(const Out &o, const fwddata *f);
// Notes the EHLO capability announced by one reply line.
void send_caps(Out &o, const char *line);
// Reads the next DATA piece of the message file into buf (file position
// o.f_seek); sets *atend when the file is exhausted. 0 on a file error.
int send_readchunk(Out &o, std::string &buf, int *atend);

// ---- Outcomes, rewrites and notifications (send_out.cpp) ----
extern int rtysent[SEND_RTY];

int send_readidx(int n);
int send_bounce(int n, int state, const char *reason);
void send_dsn(Out *o, int dodelay, int maxtries);
int send_rewrite(int n, int skipping);
// Writes the index rewrites that failed before and are due again (every
// one with force); the number still waiting. Called from send_tick.
int send_flush_rewrites(int force);
void send_printrty(FILE *f, int reset);
// Attempt at which a delay notification is due, 0 for none.
int send_warn_attempt(int limit);
