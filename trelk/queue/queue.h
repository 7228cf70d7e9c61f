// The mail queue of the SMTP server: queue-file pairs on disk (message file
// "q_%d.itm" and index file "q_%d.idx"), their numbering, the writer que_add
// and the reader que_read_idx, removal and dead letters; the bounded
// in-memory table of due recipients with its scan, pruning and the picks of
// the outbound side; and the start-up maintenance of the work directory.
#pragma once

#include <cstdint>
#include <string>

struct fwddata;

enum {
    QUE_MAXNUM = 99999,  // highest queue-file number
    QUE_BUCKETS = 10000, // buckets of the in-memory table
    QUE_DOMMAX = 256,    // longest next-hop domain kept in memory
    QUE_REPLYMAX = 511,  // longest reply text read back from an index
    QUE_LINEMAX = 4094,  // longest piece read as one line
    QUE_NAMEMAX = 4096,  // size of the file-name buffers
    QUEUE_MODNUM = 40    // source-module number in log calls
};

// ---- Queue files ------------------------------------------------------

// Queues the message in work file tmpfile for the recipient list fwds.
// Result: pairs created (>= 1), -1 on a file error (nothing left behind),
// -2 when every recipient is at the domain "null". copy is not used;
// envid and msgid may be null.
int que_add(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int copy, int flags,
            const char *envid, const char *msgid);
// Completion of que_add_async: what que_add returns.
typedef void (*que_done_fn)(void *arg, int n);
// que_add for the event loop: the work file is opened and the numbers
// taken at once (the caller may then remove or leave the work file, but
// not change it before done), the queue files are written by the sync
// helper's threads and their syncs handed to it; the message counts as queued once it is
// durable (its message files, which carry the indexes as attributes, and
// the directories the unsynced indexes were renamed into; without
// attributes the indexes go into place once they and the message files
// are synced, then their directories are); done(arg, n) is called once it
// is over, at once on an early failure.
void que_add_async(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int flags,
                   const char *envid, const char *msgid, que_done_fn done, void *arg);
int que_add_real(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int copy, int flags,
                 const char *envid, const char *msgid);

// Name of the extended attribute of message file n that holds the text
// of its index as it was queued.
std::string que_idx_attr(int n);
// The index text held by message file itm (number n) as its attribute; 1
// when it has one.
int que_attr_index(const char *itm, int n, std::string &text);

// Reads index fname for delivery; 1 when complete, 0 otherwise. The
// recipients are put in front of *paths as read (reverse file order);
// out gets the message size, msgid the first message id.
int que_read_idx(const char *fname, int *lastdate, int *arrived, std::string *revpath, fwddata **paths, int *flags,
                 std::string *envid, int *archive, int *out, std::string *msgid);

// The set of queue-file numbers in use.
int que_query(int n);
void que_remember(int n);
void que_forget(int n);
int que_filecount();
// A free number (above QUE_MAXNUM when every number is in use).
int que_next_free(int skip);
extern int lastque; // the number handed out last

// File names of pair n (static buffers, overwritten by the next call).
const char *file_qitm(int n);
const char *file_qidx(int n);

// Deletes pair n (with its in-memory entries).
void que_remove(int n);
void que_remove_real(int n);
// Renames pair n to its dead-letter names (".ded") and frees the number.
void que_dead(int n);
// Frees one recipient record.
void que_freefwd(fwddata *rec);
// Empties the number set (part of que_init).
void que_clearset();
// Name of the temporary index of pair n while it is written: in the work
// directory, matching the scrubbed "m_*.*" and never a queue-file name.
const char *file_qtmp(int n);

// ---- In-memory queue and scheduler ------------------------------------

// One loaded recipient line.
struct q_entry {
    int qfile;        // queue-file number
    std::string qdst; // next-hop domain, lower case
    int qrty;         // attempts made
    int busy;         // 1 while a channel works on the file
    int itmsize;      // message size from the index
    int time;         // last attempt, 0 = never
    q_entry *next;    // next entry of the bucket
};

// The table: QUE_BUCKETS lists, bucket = qfile % QUE_BUCKETS, newest first.
extern q_entry *firstqs[QUE_BUCKETS];

// Empties the table, the number set and the counters.
void que_init();
// Loads the recipient lines of index n; entries added, -1 when unreadable.
int que_readin(int n, int tolerance, const char *domain);
// Adds one entry to the front of its bucket.
void que_addentry(const char *domain, int n, int rty, int time, int itmsize);
int que_havegot(int n);
int que_numint();
// The file to deliver next with its domain in dst (QUE_DOMMAX + 1 bytes), or -1.
int que_next(char *dst);
// A further file of domain dst for an open connection, or -1.
int que_nextdom(const char *dst, int current);
int que_shouldgo(const q_entry *e);
void que_removenum(int n);
int que_busy(int n);
int que_tryall();
// ETRN: entries of domain made due, -1 for a refused domain text.
int que_forcedom(const char *domain);
int que_prune(int count);
// Periodic scan (domain null) or directed scan; entries in memory after it.
int que_scan(const char *domain);
void que_reread(int n, int reread);
void que_hide();
// Holds file n out of the in-memory queue (on 1) or lets it in again (0):
// a held file is not loaded, so no delivery of it starts. Used while its
// index waits to be rewritten.
void que_hold(int n, int on);
int que_held(int n);

// Derived settings of the current configuration.
int que_retry_secs();       // retry interval in seconds, 120 .. 43200
int que_retry_limit();      // attempt limit
int que_suspend_timeout();  // suspension time-out in seconds, 0 = none
int que_maxqueue();         // in-memory limit
// 1 when the next-hop domain is suspended (suspend_domain).
int que_suspended(const char *domain);

// Spool time of the raw intake; que_init sets it to -1.
extern int64_t que_spooltime;

// Set when a newly queued message entered the table: outbound delivery
// starts it at its next pass when a sending slot is free, without
// waiting for the once-a-second tick; it clears the mark.
extern int que_fresh;

// ---- Start-up maintenance ---------------------------------------------

// Moves the queue pairs into the layout hash_qfiles asks for, registers
// their numbers and sets totque and totrcv from their count.
void tot_fudge();
// Removes the channel work files "m_*.*" and spare files "w_*.spare" of an earlier run.
void cmd_scrubtempfiles();

// The queue's step of cmd_init: at start-up (reload 0) the work directory
// is brought in line with hash_queue and stale channel work files go.
void que_init_step(int reload);

// The scheduler's question to outbound delivery, set by the program's
// start-up: 1 when the domain has too many outbound channels.
extern int (*que_toomany_hook)(const char *domain);
