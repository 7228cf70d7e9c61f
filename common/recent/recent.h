// Recent-login records shared between the POP3 server and the SMTP server
// through "access.now" files: the POP side (writer) appends a line per login
// and rewrites its file hourly; the SMTP side (reader) reads every writer's
// file incrementally and answers whether an IP address logged in recently,
// which lets it relay mail from that address.
#pragma once

#include <ctime>
#include <memory>
#include <string>

// One IP address seen logging in.
struct RECENT {
    int t;                        // latest login time seen
    int wt;                       // time last written to the file
    std::string ip;
    std::string user;             // user of the first login recorded
    std::unique_ptr<RECENT> next; // next entry of the bucket
};
typedef RECENT Recent;

// Message callback: printf-style (log_debug on the POP side).
typedef void (*recent_msgfn)(const char *fmt, ...);

// Sets the directory, own id (0 to 9), side (isdpp non-zero: POP writer),
// window in seconds and message callback, then reads the files. Returns 1.
int recent_init(const char *path, int id, int isdpp, int xlimit, recent_msgfn xdmsg);
// Records a login; with todisk 1 also appends it to the own file when due.
// 0 when ip or user is empty, memory runs out or the file cannot be opened.
int recent_add_one(int t, const char *ip, const char *user, int todisk);
// 1 when ip logged in at most the window ago; reads new records first.
int recent_ok(const char *ip);
// Trims old entries (at most once a minute) and, with ispelmo, rewrites
// the own file from memory (at most once an hour).
void recent_idle(int ispelmo);
// Replaces the clock (seconds since the epoch); null restores time().
// Lets tests step over the minute and hour timers.
void recent_set_clock(time_t (*clock)());
