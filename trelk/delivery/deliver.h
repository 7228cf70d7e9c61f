// Local delivery: one local or special record of a channel's recipient
// chain into an mbox drop file, a maildir directory, a file target or a
// program; the mbox drop format, quotas and size limits, drop ownership and
// the over-quota cache. Served to end-of-message processing (cmd_deliver),
// to the recipient lookup (cmd_cache_quotacheck) and to cmd_init (the cache
// is emptied at start-up and on every reload).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct fwddata;

enum { DELIVER_MODNUM = 46 };

// Result codes of a delivery.
enum {
    DLV_OK = 0,      // delivered (for a program: started)
    DLV_TEMP = 1,    // not written now: room, lock, open, read, write or close failure
    DLV_DROPBIG = 2, // the drop file is larger than drop_max
    DLV_QUOTA = 3,   // the recipient is over quota
    DLV_MAXMSG = 4   // the message is larger than the recipient's maximum
};

// Delivers one local or special record of channel c from c's work file.
// Results 1 to 4 put their failure text into rec->uinfo.
int cmd_deliver(int c, fwddata *rec);

// Completion of a delivery started from the event loop: the DLV_ result
// (failure texts in rec->uinfo as cmd_deliver puts them).
typedef void (*dlv_done_fn)(int c, fwddata *rec, int r);
// cmd_deliver for the event loop: an mbox, file or maildir delivery waits
// for no lock and no sync (the locks are tried and tried again later, the
// syncs go to the sync helper); done is called once it is over, at once when
// nothing had to wait. Other deliveries run at once.
void cmd_deliver_async(int c, fwddata *rec, dlv_done_fn done);
// Tries again the deliveries whose time has come; the loop calls it every pass.
void dlv_async_tick();
// Deliveries started by cmd_deliver_async and not yet done.
int dlv_async_count();

// Splits local user information "user*drop*fwd*uid/gid". 1 when it
// decodes; 0 (outputs emptied, ids 0) when it does not.
int user_decode(const char *uinfo, std::string &to, std::string &drop, std::string &fwdfile, int &uid, int &gid);

// The mbox and file writer (cmd_deliver_mail adds the profiling slot).
// isdrop 1 a user's drop, 0 a file target written under uid/gid; aquota
// and amaxmsg in bytes (0 none); doarchive: the record's archive flag.
int cmd_deliver_mail(const char *mailpath, const char *to, const char *itm_file, const char *revpath,
                     const char *actual_dest, int uid, int gid, int isdrop, const char *rcpt, int aquota,
                     int amaxmsg, int doarchive);
int cmd_deliver_mailx(const char *mailpath, const char *to, const char *itm_file, const char *revpath,
                      const char *actual_dest, int uid, int gid, int isdrop, const char *rcpt, int aquota,
                      int amaxmsg, int doarchive);

// The maildir writer: one message into mailpath/new through mailpath/tmp.
int cmd_deliver_maildir(const char *mailpath, const char *to, const char *itm_file, const char *revpath,
                        const char *actual_dest, int uid, int gid, const char *rcpt, int aquota, int amaxmsg);
// Completion of a maildir delivery from the event loop: its DLV_ result.
typedef void (*maildir_done_fn)(void *arg, int r);
// The maildir writer for the event loop: the file is created and the
// header put together at once, the body copied into the file and synced by
// the sync helper, new/ synced after the rename, and done is called once
// both are on disk (at once when the delivery ends sooner).
void cmd_deliver_maildir_async(const char *mailpath, const char *itm_file, const char *revpath, int uid, int gid,
                               const char *rcpt, int aquota, int amaxmsg, maildir_done_fn done, void *arg);

// Sets owner and mode of a delivered file through its open descriptor
// (path only for the log). 1 on success, 0 when the owner could not be set.
int umowner_fd(int fd, const char *mdrop, int uid, int gid);
// The same by path (never follows a final symbolic link).
int umowner(const char *mdrop, int uid, int gid);

// Start-up recovery: cuts the drop named by an append journal that a crash
// left in the work directory back to its length before that append (under
// the drop's locks; left alone when the drop was replaced or later mail
// follows), then removes the journal.
void dlv_journal_recover();

// Over-quota cache. A null drop empties the cache.
void cmd_cache_quotahit(const char *dropfile);
// 1 when the drop is in the cache.
int cmd_cache_quotacheck(const char *dropfile);
// The step of cmd_init: empties the over-quota cache; at start-up (reload
// 0) an append cut short by a crash is cut back.
void deliver_init_step(int reload);
// Ageing pass: drops entries older than an hour.
void cmd_cache_quotaflush();
// Entries in the cache (manager view and tests).
int cmd_cache_quotacount();
// The same two operations at a given time (seconds).
void cmd_cache_quotahit_at(const char *dropfile, int64_t now);
void cmd_cache_quotaflush_at(int64_t now);

// ---- Shared by the mbox and the maildir writers ----

// Buffered writer over a descriptor; every write is checked and the first
// failure is kept (errno in err), after which nothing more is written.
struct dlv_out {
    int fd = -1;
    std::string buf;
    int err = 0;
    bool hold = false; // every byte stays in buf, written later as a whole
};
// Appends n bytes; 1 while no write has failed.
int dlv_put(dlv_out &o, const char *s, size_t n);
// Appends a text.
int dlv_puts(dlv_out &o, const char *s);
// Writes what is buffered; 1 while no write has failed.
int dlv_flush(dlv_out &o);

// How a message is copied: the mbox variant adds Return-Path and matches
// "X-Rcpt-To:" in exact case; the maildir variant does neither.
struct dlv_copyopts {
    int mbox;
    const char *revpath;
    const char *rcpt;
    size_t chunk; // bytes read at most at a time
};
enum { COPY_OK = 0, COPY_WRITE = 1, COPY_READ = 2 };
// Copies the work file with the header rules and the line treatment into
// out (and arch when not null; a failed archive write only stops the copy
// to the archive, reported in *archfail).
int dlv_copy(FILE *in, dlv_out &out, dlv_out *arch, int *archfail, const dlv_copyopts &o);

// Reads "used" and "quota" of a per-user information file; each is left
// as it was when the file does not give it. *seen is set for a quota line.
void dlv_readinfo(const std::string &infofile, int64_t &used, int64_t &quota, int *seen);
// Domain of rcpt (after "@", cut at ">"), or the primary host domain.
std::string dlv_rcptdomain(const char *rcpt);
// Sender of a quota notice: POSTMASTER@ the rcpt's own domain or the primary one.
std::string dlv_postmaster(const char *rcpt);
// Header lines and blank line of a notice to rcpt from the postmaster.
std::string dlv_notice_head(const char *rcpt, const char *subject);
// Fills a translated one-number or one-text format (a bad translation is
// written literally).
std::string dlv_format_s(const char *fmt, const char *s);
std::string dlv_format_sd(const char *fmt, const char *s, int d);
std::string dlv_format_d(const char *fmt, int d);
// Write-through test seam: called after a drop descriptor was opened and
// before it is locked and checked (null in the server).
extern void (*dlv_opened_hook)(const char *path);
