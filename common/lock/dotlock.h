// Locking of mail drops shared by several programs and hosts: dot locks
// (a lock file made with link(), safe on network file systems, kept for a
// moment after release so the same process can re-take it cheaply) and
// whole-file locks (flock or an fcntl record lock over the whole file).
// Linked by the POP-side programs and the SMTP-side programs; diagnostic
// lines go to the handler the program passes to dotlock_set_log.
#pragma once

#include <ctime>
#include <memory>
#include <string>

// One lock this process still holds after its caller released it.
struct LOCKLIST {
    std::string fname;              // the locked file's name
    time_t lastused;                // last release or reuse
    time_t got;                     // last time the lock was confirmed ours
    std::unique_ptr<LOCKLIST> next;
};
typedef LOCKLIST Locklist;

// Sets the handler of the module's diagnostic lines (null: dropped).
void dotlock_set_log(void (*fn)(const char *line));
// A non-empty id enables dot locking (tag "pid_id"); an empty one disables it.
void dotlock_setid(const char *xid);
// Suppresses most diagnostic lines when t is non-zero.
void dotlock_set_silent(int t);
// Non-zero: the process runs an event loop and no call of this module may
// sleep. Taking a lock then makes one attempt: a lock held elsewhere gives
// the time-out result at once (the waiter marker left behind), and a lock
// given up to a waiting process is not taken again by this process for a
// second, so that the waiter gets it. Zero (the default): calls wait.
void dotlock_set_nowait(int t);

// Takes the dot lock of xfname, waiting at least 20 seconds. 1 when held
// (or dot locking is off), 0 when not; `force` makes a time-out give 1.
// too_old_secs (raised to 120, capped at 600) is the stale age.
int dotlock_get(const char *xfname, int wait, int force, int too_old_secs);
// dotlock_get without the 20-second minimum wait.
int dotlock_get_nowrite(const char *xfname, int wait, int force, int too_old_secs);
// dotlock_get(xfname, 10, 1, 100).
int dotlock_get_wait(const char *xfname);
// One attempt without waiting, for callers that must not block: 1 when
// held (or dot locking is off), 0 when another process holds it.
int dotlock_get_try(const char *xfname, int too_old_secs);

// Lazy release: the lock stays held until idle for more than 2 seconds.
int dotlock_free(const char *xfname);
// Releases the lock at once.
int dotlock_free_nowrite(const char *xfname);
// dotlock_free, then releases every held lock.
int dotlock_free_now(const char *xfname);
// Releases the lock file and unique file of xfname now.
int dotlock_free_real(const char *xfname);
// Releases held locks idle for more than 2 seconds (main loops call this).
void dotlock_idle();
// Releases every held lock and empties the list.
void dotlock_exit();
// Number of locks in the held-lock list.
int dotlock_nlocks();

// 0 missing (or unreadable), 1 present and at most too_old_secs old, 2 older.
int dotlock_exists(const char *fname, int too_old_secs, int logging);
// Size of the file, 0 when it cannot be examined.
long dotlock_size(const char *fname);
// 1 when the file can be examined.
int dotlock_lib_exists(const char *fname);

// Whole-file lock with flock() bits (1 shared, 2 exclusive, 4 non-blocking,
// 8 unlock); returns 0, or -1 with errno like flock().
int myflock(int fd, int operation);
// Non-zero selects fcntl record locks, 0 flock. Returns 1.
int myflock_set_fcntl(int x);
// "flock_fcntl_enabled" or "flock_fcntl_disabled".
const char *myflock_style();
