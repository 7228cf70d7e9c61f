// Dot locks and whole-file locks for mail drops, used by the SMTP server's
// local delivery, the POP side's drop handling and the list server. A dot
// lock of file F is "F.lock", made by linking a file unique to this process
// ("F.lock_<pid>_<id>") to it, so that it works on network file systems;
// released locks stay held for about two seconds for cheap re-use, and a
// waiter leaves "F.waiting" to make the holder give them up. Messages go
// to the line handler the program passes to dotlock_set_log.
#include "dotlock.h"
#include "sysutil.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static bool dl_on;            // dot locking enabled
static std::string dl_id;     // configured lock id
static std::string dl_me;     // "pid_id" tag of this process
static int dl_silent;         // suppresses the "unless silent" lines
static bool dl_nowait;        // never sleep: one attempt per call
static std::string dl_yielded; // lock last given up to a waiter (no-wait form)
static int64_t dl_yield_end;  // until then (ms, monotonic) it is left to the waiter
static std::unique_ptr<LOCKLIST> dl_list; // held locks, newest first
static int nlocks;            // entries in dl_list
static bool fl_fcntl;         // whole-file locks through fcntl
static pid_t dl_pid;          // process that made dl_me
static void (*dl_log)(const char *line); // the program's line handler, or null

void dotlock_set_log(void (*fn)(const char *line)) { dl_log = fn; }

// Formats one diagnostic line for the program's handler.
static void lock_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void lock_log(const char *fmt, ...)
{
    if (!dl_log) return;
    va_list ap;
    va_start(ap, fmt);
    std::string line = sys_vformat(fmt, ap);
    va_end(ap);
    dl_log(line.c_str());
}

// Logs a diagnostic line unless silent; errno is kept for the caller.
static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...)
{
    if (dl_silent) return;
    int e = errno;
    char bf[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(bf, sizeof bf, fmt, ap);
    va_end(ap);
    lock_log("%s", bf);
    errno = e;
}

// Sleeps for ms milliseconds; the no-wait form never sleeps.
static void msleep(int ms)
{
    if (dl_nowait) return;
    struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

static time_t now() { return time(nullptr); }

// Milliseconds of the monotonic clock.
static int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Before the tag changes: held locks are named after the old tag, so they
// are released now; in a forked child they are the parent's and are only
// forgotten.
static void dl_retag(const char *xid)
{
    std::string tag;
    if (xid && *xid) tag = std::to_string(getpid()) + "_" + xid;
    if (!dl_list || tag == dl_me) return;
    if (dl_pid == getpid()) {
        dotlock_exit();
        return;
    }
    while (dl_list) dl_list = std::move(dl_list->next);
    nlocks = 0;
}

void dotlock_setid(const char *xid)
{
    dl_retag(xid);
    if (!xid || !*xid) {
        dl_on = false;
        dl_id.clear();
        dl_me.clear();
        return;
    }
    dl_on = true;
    dl_id = xid;
    char bf[40];
    snprintf(bf, sizeof bf, "%d_", int(getpid()));
    dl_me = bf + dl_id;
    dl_pid = getpid();
}

void dotlock_set_silent(int t) { dl_silent = t; }

void dotlock_set_nowait(int t)
{
    dl_nowait = t != 0;
    dl_yielded.clear();
}

int dotlock_nlocks() { return nlocks; }

// The names of the files that make up the dot lock of one file.
struct DLNAMES {
    std::string lock;   // F.lock
    std::string uniq;   // F.lock_<me>
    std::string waiter; // F.waiting (F cut to 300 characters)
};

static DLNAMES dl_names(const char *f)
{
    DLNAMES n;
    n.lock = std::string(f) + ".lock";
    n.uniq = n.lock + "_" + dl_me;
    n.waiter = std::string(f).substr(0, 300) + ".waiting";
    return n;
}

// Removes a lock file, but only a regular one; a missing file is no error.
static bool dl_remove(const std::string &path, const char *what)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) {
        say("Remove failed because lock file was not a regular file %.90s\n", path.c_str());
        return false;
    }
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    say("%s: remove (%s) %s\n", what, path.c_str(), strerror(errno));
    return false;
}

// True when the unique file has two links and is the lock file itself.
static bool dl_confirm(const DLNAMES &n, bool msgs)
{
    struct stat su, sl;
    if (lstat(n.uniq.c_str(), &su) != 0) {
        if (msgs) say("lock: stat failed on lockfile %s %s\n", n.uniq.c_str(), strerror(errno));
        return false;
    }
    if (su.st_nlink != 2) {
        if (msgs) say("lock: Only %d links so we couldn't possibly have the lock\n", int(su.st_nlink));
        return false;
    }
    if (lstat(n.lock.c_str(), &sl) != 0) {
        if (msgs) say("lock: stat failed on lockfile %s %s\n", n.lock.c_str(), strerror(errno));
        return false;
    }
    if (su.st_ino == sl.st_ino && su.st_dev == sl.st_dev) return true;
    if (msgs) {
        say("lock: %d %d %s\n", int(su.st_ino), int(su.st_dev), n.uniq.c_str());
        say("lock: %d %d %s\n", int(sl.st_ino), int(sl.st_dev), n.lock.c_str());
        say("lock: The lock is linked to the wrong FILE (%s) (%s)!!!!\n", n.uniq.c_str(),
            n.lock.c_str());
    }
    return false;
}

// The held-lock entry of fname, or null.
static LOCKLIST *dl_find(const char *fname)
{
    for (LOCKLIST *e = dl_list.get(); e; e = e->next.get())
        if (e->fname == fname) return e;
    return nullptr;
}

// Unlinks the held-lock entry of fname, if any.
static void dl_forget(const char *fname)
{
    for (std::unique_ptr<LOCKLIST> *pp = &dl_list; *pp; pp = &(*pp)->next) {
        if ((*pp)->fname == fname) {
            std::unique_ptr<LOCKLIST> gone = std::move(*pp);
            *pp = std::move(gone->next);
            nlocks--;
            return;
        }
    }
}

int dotlock_free_real(const char *xfname)
{
    if (!dl_on) return 1;
    DLNAMES n = dl_names(xfname);
    lock_log("lock: really freeing lock %s\n", xfname);
    if (!dl_confirm(n, true)) {
        dl_remove(n.uniq, "lock");
        say("lock: Lock doesn't seem to exist, so not freeing it2\n");
        return 1;
    }
    struct stat st;
    if (lstat(n.uniq.c_str(), &st) != 0) {
        say("lock: Lock doesn't seem to exist, so not freeing it\n");
        return 1;
    }
    dl_remove(n.uniq, "unlock");
    dl_remove(n.lock, "unlock");
    return 1;
}

void dotlock_idle()
{
    if (!dl_on) return;
    time_t t = now();
    std::unique_ptr<LOCKLIST> *pp = &dl_list;
    while (*pp) {
        LOCKLIST *e = pp->get();
        if (t - e->lastused > 2) {
            lock_log("lock: Freeing lock %s after %d seconds\n", e->fname.c_str(),
                      int(t - e->lastused));
            dotlock_free_real(e->fname.c_str());
            std::unique_ptr<LOCKLIST> gone = std::move(*pp);
            *pp = std::move(gone->next);
            nlocks--;
        } else {
            pp = &e->next;
        }
    }
}

void dotlock_exit()
{
    while (dl_list) {
        std::unique_ptr<LOCKLIST> e = std::move(dl_list);
        dl_list = std::move(e->next);
        nlocks--;
        dotlock_free_real(e->fname.c_str());
    }
    nlocks = 0;
}

// Gives every held lock up for a waiter, after letting recent users finish
// (the no-wait form has no other user: its callers have freed them).
static void dl_release_all()
{
    time_t t = now();
    for (LOCKLIST *e = dl_nowait ? nullptr : dl_list.get(); e; e = e->next.get()) {
        if (t - e->lastused < 3) {
            say("Sleeping 1 second as some locks were not old enough\n");
            sleep(3);
            break;
        }
    }
    dotlock_exit();
}

// Re-use of a lock still in the held-lock list: 1 when it is ours to use,
// 0 when it must be taken, -1 when the no-wait form gave it to a waiter.
static int dl_still_ours(const char *f, const DLNAMES &n)
{
    dotlock_idle();
    LOCKLIST *e = dl_find(f);
    if (!e) return 0;
    time_t t = now();
    e->lastused = t;
    if (t - e->got <= 3) return 1;
    struct stat st;
    if (lstat(n.waiter.c_str(), &st) != 0) {
        e->got = t;
        return 1;
    }
    unlink(n.waiter.c_str());
    say("lock: Process waiting so releasing lock %s we've had for too long, %d seconds\n", f,
        int(t - e->got));
    dl_release_all();
    if (dl_nowait) {
        dl_yielded = f;
        dl_yield_end = mono_ms() + 1000;
        return -1;
    }
    sleep(1);
    return 0;
}

// True while the no-wait form leaves f to the waiter it was given up to.
static bool dl_left_to_waiter(const char *f)
{
    if (dl_yielded.empty()) return false;
    if (mono_ms() >= dl_yield_end) {
        dl_yielded.clear();
        return false;
    }
    return dl_yielded == f;
}

// State of one attempt to take a dot lock.
struct DLTRY {
    DLNAMES n;
    int T = 120;              // stale age in seconds
    int badlinks = 0;         // single-link lock files seen
    bool said_exists = false; // "File already exists" logged
    bool said_wait = false;   // "Couldn't get the lock yet" logged
    bool marker = false;      // this call made the waiter marker
};

// What the link attempt asks the loop to do next.
enum dl_step { DL_GOT, DL_LOOP, DL_WAIT, DL_CLEAR, DL_FAIL };

// Clears a stale lock: the unique file and the lock file.
static void dl_clear(const DLTRY &d, const std::string &old, int age)
{
    if (age >= 0) say("lock: File %s is %d seconds old, clearing it\n", old.c_str(), age);
    say("Trying to unblock the lock link %s\n", d.n.lock.c_str());
    dl_remove(d.n.uniq, "lock");
    dl_remove(d.n.lock, "lock");
}

// Leaves the waiter marker so that the holder gives the lock up, then waits.
static void dl_mark_waiter(DLTRY &d)
{
    int fd = open(d.n.waiter.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        fchmod(fd, 0644);
        close(fd);
        d.marker = true;
    }
    msleep(10);
}

// After a link was made (or seems made): confirm it is ours.
static dl_step dl_confirm_got(DLTRY &d)
{
    msleep(1);
    if (dl_confirm(d.n, true)) return DL_GOT;
    dl_remove(d.n.uniq, "lock");
    say("lock: Bugger the lock is missing, better try again\n");
    msleep(500);
    return DL_LOOP;
}

// Looks at the lock file after link() was refused.
static dl_step dl_refused(DLTRY &d, int err)
{
    if (!d.said_wait) lock_log("Couldn't get the lock yet %s %s\n", d.n.lock.c_str(), strerror(err));
    d.said_wait = true;
    struct stat st;
    if (lstat(d.n.lock.c_str(), &st) != 0) {
        int e = errno;
        dl_remove(d.n.uniq, "lock");
        say("lock: fstat failed %s %s\n", d.n.lock.c_str(), strerror(e));
        return DL_WAIT;
    }
    if (st.st_nlink == 2 && dl_confirm(d.n, false)) {
        say("lock: thats odd, we did get the lock, thats very odd, checking again to be sure\n");
        return dl_confirm_got(d);
    }
    dl_remove(d.n.uniq, "lock");
    time_t t = now();
    if (st.st_nlink < 2) {
        say("lock: link count wrong %d will try again (%s)\n", int(st.st_nlink), d.n.lock.c_str());
        msleep(50);
        return DL_LOOP;
    }
    if (st.st_mtime > t + 30)
        lock_log("lock: time on file systems don't match, you MUST sync your time better, current diff at least %d seconds\n",
                  int(st.st_mtime - t));
    else if (t - st.st_mtime > d.T)
        return DL_CLEAR;
    return DL_WAIT;
}

// Creates the unique file and links it to the lock file name.
static dl_step dl_link(DLTRY &d)
{
    int fd = open(d.n.uniq.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) {
        int e = errno;
        lock_log("Could not create (%s) %s\n", d.n.uniq.c_str(), strerror(e));
        errno = e;
        return DL_FAIL;
    }
    fchmod(fd, 0644);
    close(fd);
    if (link(d.n.uniq.c_str(), d.n.lock.c_str()) != 0) return dl_refused(d, errno);
    lock_log("lock: We got the lock, yay %s\n", d.n.lock.c_str());
    if (d.marker) unlink(d.n.waiter.c_str());
    d.marker = false;
    return dl_confirm_got(d);
}

// Age in seconds of an existing file, or -1 when it does not exist.
static int dl_age(const std::string &path, struct stat *st)
{
    if (lstat(path.c_str(), st) != 0) return -1;
    time_t a = now() - st->st_mtime;
    return a < 0 ? 0 : int(a);
}

// One pass over the lock and unique files: -1 to go on linking, else a step.
static int dl_examine(DLTRY &d)
{
    struct stat st;
    int age = dl_age(d.n.lock, &st);
    if (age > d.T) {
        dl_clear(d, d.n.lock, age);
        return DL_LOOP;
    }
    if (age >= 0 && st.st_nlink == 1) {
        // Not ours (perhaps another mail program's lock): held until stale.
        msleep(50);
        if (++d.badlinks <= 10)
            say("lock: File %s has bad link count checking again %d %d/10\n", d.n.lock.c_str(),
                int(st.st_nlink), d.badlinks);
    }
    age = dl_age(d.n.uniq, &st);
    if (age > d.T) {
        // A stale unique file of an earlier process with our pid: only it
        // goes; the lock file is not stale (checked above), so it is held.
        say("lock: File %s is %d seconds old, clearing it\n", d.n.uniq.c_str(), age);
        dl_remove(d.n.uniq, "lock");
        return DL_LOOP;
    }
    if (age >= 0) {
        if (!d.said_exists) lock_log("lock: File already exists %s %s\n", d.n.uniq.c_str(), d.n.lock.c_str());
        d.said_exists = true;
        return DL_WAIT;
    }
    return -1;
}

// Takes the dot lock of f, trying for `wait` seconds.
static int dl_take(const char *f, int wait, int force, int too_old)
{
    if (!dl_on) return 1;
    time_t start = now(), lastlog = 0;
    DLTRY d;
    d.n = dl_names(f);
    d.T = too_old < 120 ? 120 : (too_old > 600 ? 600 : too_old);
    int ours = dl_nowait && dl_left_to_waiter(f) ? -1 : dl_still_ours(f, d.n);
    if (ours > 0) return 1;
    for (int pass = 0;; pass++) {
        bool first = pass == 0;
        int waited = int(now() - start);
        // The no-wait form makes one attempt (a few passes to clear a
        // stale lock or re-check a link) and never waits for a holder.
        if (waited > wait || ours < 0 || (dl_nowait && pass >= 4)) {
            lock_log("lock: Bother, couldn't lock the darned file %s\n", d.n.lock.c_str());
            return force;
        }
        if (first || now() != lastlog) {
            lock_log("Trying to get a lock %d %d\n", waited, wait);
            lastlog = now();
            dotlock_idle();
        }
        int step = dl_examine(d);
        if (step < 0) step = dl_link(d);
        if (step == DL_GOT) return 1;
        if (step == DL_FAIL) return 0;
        if (step == DL_CLEAR) {
            struct stat st;
            dl_clear(d, d.n.lock, dl_age(d.n.lock, &st));
        }
        if (step == DL_WAIT) {
            dl_mark_waiter(d);
            if (dl_nowait) ours = -1; // held elsewhere: the attempt ends here
        }
    }
}

int dotlock_get(const char *xfname, int wait, int force, int too_old_secs)
{
    return dl_take(xfname, wait < 20 ? 20 : wait, force, too_old_secs);
}

int dotlock_get_nowrite(const char *xfname, int wait, int force, int too_old_secs)
{
    return dl_take(xfname, wait, force, too_old_secs);
}

int dotlock_get_wait(const char *xfname) { return dotlock_get(xfname, 10, 1, 100); }

int dotlock_get_try(const char *xfname, int too_old_secs)
{
    if (!dl_on) return 1;
    DLTRY d;
    d.n = dl_names(xfname);
    d.T = too_old_secs < 120 ? 120 : (too_old_secs > 600 ? 600 : too_old_secs);
    if (dl_nowait && dl_left_to_waiter(xfname)) return 0;
    int ours = dl_still_ours(xfname, d.n);
    if (ours != 0) return ours > 0;
    for (int pass = 0; pass < 3; pass++) {
        int step = dl_examine(d);
        if (step < 0) step = dl_link(d);
        if (step == DL_GOT) return 1;
        if (step == DL_FAIL) return 0;
        if (step == DL_CLEAR) {
            struct stat st;
            dl_clear(d, d.n.lock, dl_age(d.n.lock, &st));
            continue;
        }
        if (step == DL_WAIT) {
            // Held elsewhere: leave the marker so the holder gives it up.
            int fd = open(d.n.waiter.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
            if (fd >= 0) {
                fchmod(fd, 0644);
                close(fd);
            }
            return 0;
        }
    }
    return 0;
}

int dotlock_free(const char *xfname)
{
    if (!dl_on) return 1;
    LOCKLIST *e = dl_find(xfname);
    if (e) {
        e->lastused = now();
        return 1;
    }
    std::unique_ptr<LOCKLIST> n(new LOCKLIST);
    n->fname = xfname;
    n->lastused = n->got = now();
    n->next = std::move(dl_list);
    dl_list = std::move(n);
    nlocks++;
    dotlock_idle();
    return 1;
}

int dotlock_free_nowrite(const char *xfname)
{
    if (!dl_on) return 1;
    // The lock goes now, so it must not stay listed as held.
    dl_forget(xfname);
    return dotlock_free_real(xfname);
}

int dotlock_free_now(const char *xfname)
{
    dotlock_free(xfname);
    dotlock_exit();
    return 1;
}

int dotlock_exists(const char *fname, int too_old_secs, int logging)
{
    struct stat st;
    if (stat(fname, &st) != 0) {
        if (errno != ENOENT && logging)
            lock_log("lock: Unusual error checking if dotlock file exists (%s) (%s) \n", fname,
                      strerror(errno));
        return 0;
    }
    long age = long(now() - st.st_mtime);
    if (age <= too_old_secs) return 1;
    if (logging) lock_log("Ignoring OLD lock file (%s) %d minutes old\n", fname, int(age / 60));
    return 2;
}

long dotlock_size(const char *fname)
{
    struct stat st;
    if (stat(fname, &st) != 0) return 0;
    return long(st.st_size);
}

int dotlock_lib_exists(const char *fname)
{
    struct stat st;
    return stat(fname, &st) == 0 ? 1 : 0;
}

// Whole-file fcntl record lock with the meaning of flock() bits.
static int fl_fcntl_lock(int fd, int operation)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = (operation & LOCK_EX) ? F_WRLCK : (operation & LOCK_SH) ? F_RDLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int r = fcntl(fd, (operation & LOCK_NB) ? F_SETLK : F_SETLKW, &fl);
    if (r != 0 && errno == EACCES) errno = EWOULDBLOCK;
    return r == 0 ? 0 : -1;
}

int myflock(int fd, int operation)
{
    if (fl_fcntl) return fl_fcntl_lock(fd, operation);
    return flock(fd, operation);
}

int myflock_set_fcntl(int x)
{
    fl_fcntl = x != 0;
    return 1;
}

const char *myflock_style() { return fl_fcntl ? "flock_fcntl_enabled" : "flock_fcntl_disabled"; }
