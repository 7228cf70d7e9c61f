// POP session record shared by the POP3 server, its slave process and the
// POP manager client: one record per POP3 channel in the server's table, with
// the session states and the codes of resumable commands. The mailbox-store
// records (msgrec, binrec, fldrec) are completed by the store's modules.
#pragma once

#include <cstdio>

enum { POP_MAXCHAN = 1024 };

// Session states (pop3chan.state).
enum pop_state {
    S_AUTH1 = 0,   // no user accepted yet
    S_AUTH2 = 1,   // user accepted, password awaited
    S_SLVWAIT = 2, // a slave process bursts the drop
    S_LCKWAIT = 3, // the drop is locked elsewhere; the check is retried
    S_TRANS = 4,   // transaction state
    S_UPDATE = 5,  // QUIT is updating the store
    S_IDLE = 6     // session over, record free
};

// Resumable commands (pop3chan.incmd).
enum pop_incmd {
    I_RETR = 0,
    I_PASS = 1,
    I_QUIT_UPDATE = 2,
    I_IDLE = 3,
    I_COMPACT = 4,
    I_BURST = 5,
    I_NONE = 6,
    I_LIST = 7,
    I_UIDL = 8,
    I_SIZES = 9 // a command waits while the sizes it gives are measured
};

struct msgrec;
struct binrec;
struct fldrec;

// One POP session, in declaration order.
struct pop3chan {
    int slavechan;        // slave process working for this session
    int state;            // S_*
    char user[80];        // user name after login mapping
    char user_encoded[80];
    char pswd[40];
    char bindir_dir[128];
    char drop_dir[128];
    char maildir_dir[128];
    char home_dir[128];
    int incmd;            // I_*
    int inmid;            // message or listing position of incmd
    int upto;             // bytes of the current message already sent
    int nmsgs;
    int sndlines;
    int hna;
    int s_hna;
    msgrec *msgs;
    binrec *bins;
    FILE *mf;
    FILE *midxf;
    FILE *bidxf;
    FILE *binf;
    int crlf_stored;
    int inhdrs;
    int nbins;
    int cbin;
    int authchan;         // external authenticator serving the session
    int uid, gid;
    int pwtime;
    int msgs_sent;
    int bytes_sent;
    char cfolder[32];
    int nfldrs;
    fldrec *fldrs;
    int clean;
    int msgs_only;  // only RETR, TOP or DELE made the session unclean
    int dropsize;
    int maildir_msgs;
    int token;            // manager challenge last sent by XTRAUTH
    int drop_user;
    int hbna;
    int mhbna;
    int isapop;
    char apop_stamp[200];
    int intop;
    char domain[512];
    int did;
    int corruption;
    int allow_ssl;
    int require_ssl;
    int welcome_done;
};
