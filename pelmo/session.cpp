// Post-login checks of the POP3 server: after a password is accepted the
// session is refused when the user is already connected, gets its store
// directory and drop path, loads its domain's language file, is refused
// on low disk space, merges a drop left at the old-style path into the
// current one, takes the bulletin counter from the information file,
// takes the per-user locks that it holds until it closes (the
// cross-server dot lock and the ".flk" whole-file lock), takes over and
// bursts the drop, and becomes a transaction-state session with a
// recent-login record. Also the release of those locks when a session
// ends. Serves the login commands, the lock retry of the connection
// engine and the session close.
#include "session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth.h"
#include "dotlock.h"
#include "inip.h"
#include "lang.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "recent.h"
#include "server.h"
#include "slavepool.h"
#include "spool_hash.h"
#include "store.h"
#include "takeover.h"
#include "users.h"
#include "vdomain.h"
#include "sysutil.h"

namespace {

int flk_fd[POP_MAXCHAN];   // open ".flk" file holding the session's lock, -1 none
bool x_held[POP_MAXCHAN];  // the cross-server dot lock is ours
bool fds_ready = false;
int good_cons = 0;

void ready_fds()
{
    if (fds_ready) return;
    for (int &fd : flk_fd) fd = -1;
    fds_ready = true;
}

void refuse(int c, const char *text, int bcon)
{
    tcp_write_s(c, "%s", my_lang_get(text));
    if (bcon >= 0) inc_bcons(bcon);
}

std::string conf(int id)
{
    const char *v = ovc_get(id);
    return v ? v : "";
}

// The name used for the last component of the drop path.
std::string drop_name(const pop3chan &p)
{
    std::string n = vdm1(p.user);
    if (ovc_true(M_LOWERDROP)) strlwr(n.data());
    return n;
}


// Takes the ".flk" lock of the drop for the session; 1 held, 0 refused.
int take_flk(int c)
{
    pop3chan &p = pchan[c];
    std::string f = std::string(p.drop_dir) + ".flk";
    log_debug("Checking for duplicate user on another server for %s", f.c_str());
    int fd = f.size() > STORE_PATH_MAX ? -1 : open(f.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        pop::lib_checkdir(f.c_str(), 0775, 1);
        fd = f.size() > STORE_PATH_MAX ? -1 : open(f.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        refuse(c, "-ERR problem with open or lock of your mail file - couldn't open or create", BCON_MAILDROP_ERROR);
        log_error("Could not open / create lock file {%s}", f.c_str());
        log_info("Informed user: '%s'", "-ERR problem with open or lock of your mail file - couldn't open or create");
        return 0;
    }
    if (myflock(fd, LOCK_EX | LOCK_NB) != 0) {
        log_error("Connection rejected. %s mylock already connected on another server %s", p.user, strerror(errno));
        refuse(c, "-ERR mylock you are already connected on another server", BCON_ALREADY_CONNECTED);
        close(fd);
        return 0;
    }
    flk_fd[c] = fd;
    return 1;
}

// Takes the cross-server dot lock when lock_id is set; 1 held or not used.
int take_x(int c)
{
    pop3chan &p = pchan[c];
    if (conf(M_LOCK_ID).empty()) return 1;
    std::string x = std::string(p.drop_dir) + ".x";
    log_debug("Checking for duplicate user on another server for %s", p.drop_dir);
    if (x.size() <= STORE_PATH_MAX) pop::lib_checkdir(x.c_str(), 0775, 1); // a first login's hashed levels
    if (x.size() > STORE_PATH_MAX || !dotlock_get_try(x.c_str(), 3000)) {
        refuse(c, "-ERR you are already connected on another server", BCON_ALREADY_CONNECTED);
        log_error("Connection rejected. %s already connected on another server", p.user);
        return 0;
    }
    x_held[c] = true;
    return 1;
}

int disk_ok(int c)
{
    pop3chan &p = pchan[c];
    int64_t kb = pop::lib_freespace(p.bindir_dir);
    if (kb < 0) return 1;
    int64_t min = (int64_t)atoi(conf(M_MINSPACE).c_str()) * 1024;
    const char *t = "-ERR problem with open or lock of your mail file - insufficient disk-space";
    if (kb < min) {
        refuse(c, t, -1);
        log_error("** CRITICAL ** PELMO is refusing to accept logins as critically low on disk space for bindirs, %dB free",
                  (int)kb);
        log_info("%s", my_lang_get("Informed user: '-ERR problem with open or lock of your mail file - insufficient disk-space'"));
        return 0;
    }
    if (kb < min * 12 / 10) log_error("** WARNING ** PELMO is low on disk space for bindirs, currently %dB free", (int)kb);
    return 1;
}

// The session's starting values that RSET and a session switch restore.
void mark_start(pop3chan &p)
{
    p.s_hna = p.hna;
    for (int m = 0; m < p.nmsgs && p.msgs; m++) {
        p.msgs[m].s_read = p.msgs[m].read;
        p.msgs[m].s_deleted = p.msgs[m].deleted;
    }
}

void logged_in(int c, int flag)
{
    pop3chan &p = pchan[c];
    if (flag) {
        char bf[200];
        snprintf(bf, sizeof bf, my_lang_get("+OK %s has %d mail messages"), vdm(p.user), p.nmsgs);
        tcp_write_s(c, "%s", bf);
    }
    if (ovc_true(C_QUOTA_FIX)) {
        log_info("Resetting user quota usage to 0 %s\n", p.user);
        std::string inf = std::string(p.drop_dir) + "_inf";
        if (inf.size() <= STORE_PATH_MAX && uinfo_set(inf.c_str(), "used", "0")) uinfo_owner(p.uid, p.gid, inf.c_str());
    }
    // The built-in test method never opens relaying for the address.
    std::string m = conf(M_LOOKUP);
    if (get_auth_id(m.data()) != AUTH_Quindle) access_add(c);
    p.state = S_TRANS;
    good_cons++;
}

// The end of a login once the drop is taken over (check: mdrop_check's
// result) and burst (burst_ok, with why its failure): the refusals, or
// the session's start. 1 in, 0 refused, -2 the drop is locked.
int drop_taken(int c, int flag, int check, int burst_ok, const char *why)
{
    pop3chan &p = pchan[c];
    if (check == -2) return -2;
    if (check != 0) {
        store_release(&p); // the working copy, when one was taken, stays for the next login
        refuse(c, "-ERR problem with open or lock of your mail file - maildrop failed check", BCON_MAILDROP_ERROR);
        log_info("Failed maildrop check for user %s, problem was not due to locking.", p.user);
        log_info("Informed user: '%s'", "-ERR problem with open or lock of your mail file - maildrop failed check");
        return 0;
    }
    if (!burst_ok) {
        char bf[700];
        snprintf(bf, sizeof bf, my_lang_get("-ERR error bursting mail file: %s"), why);
        tcp_write_s(c, "%s", bf);
        inc_bcons(BCON_BURST_ERROR);
        store_release(&p);
        return 0;
    }
    p.crlf_stored = ovc_true(C_CRLF_STORED);
    mark_start(p);
    logged_in(c, flag);
    return 1;
}

// The checks from the drop's takeover on; the per-user locks are held.
// Mail to copy goes to a slave or a takeover child and the session waits
// in S_SLVWAIT (-1); a drop without any is only loaded here.
int take_drop(int c, int flag, bool slave = true)
{
    pop3chan &p = pchan[c];
    // A drop with mail goes to a slave when there are slaves. With the
    // slave queue full, without slaves and for the slave's finishing step,
    // a child of the server takes it over.
    int want = slave ? schan_wants(&p) : 0;
    if (want == 2 && schan_queue_full()) want = 0;
    if (want) return schan_que(c) ? -1 : 0;
    if (tko_wanted(&p)) {
        if (tko_start(c, flag, !slave)) return -1;
        // No child could be started: the takeover is done here.
        int r = mdrop_check(&p);
        char why[512] = "";
        int ok = r == 0 && mdrop_burst(&p, why);
        return drop_taken(c, flag, r, ok, why);
    }
    char why[512] = "";
    int ok = mdrop_load(&p, why);
    return drop_taken(c, flag, 0, ok, why);
}

// The user in the user index: a new user is added with counter 0. fresh
// tells whether the user was new, idx_hbna the index's counter.
int index_user(int c, bool &fresh, int &idx_hbna)
{
    pop3chan &p = pchan[c];
    usrrec *u = find_user(p.user);
    fresh = !u;
    if (!u) {
        log_info("New  user %s", p.user);
        p.hbna = 0;
        if (!add_user(c, p.user)) {
            refuse(c, "-ERR could not add you to the user index", BCON_ADD_USER);
            return 0;
        }
        u = find_user(p.user);
        if (!u) {
            refuse(c, "-ERR finding added new user", BCON_ADD_USER);
            return 0;
        }
    } else if (p.hbna < 0) {
        p.hbna = u->hbna;
    }
    p.drop_user = u->drop_user;
    idx_hbna = fresh ? 0 : u->hbna;
    return 1;
}

// The bulletin counter: the information file's "hbna" unless the index
// holds a higher one for a known user.
void read_hbna(pop3chan &p, bool fresh, int idx_hbna)
{
    std::string inf = std::string(p.drop_dir) + "_inf";
    log_debug("reading uinfo for user %s to obtain hbna", p.user);
    log_debug("opening inf file: %s", inf.c_str());
    int i = uinfo_read(inf.c_str()) ? atoi(uinfo_get("hbna")) : 0;
    if (i < 0) i = 0;
    if (i >= idx_hbna || fresh) {
        p.hbna = i;
        log_debug("hbna not found in old .idx file, so using hbna %d from %s", i, inf.c_str());
    } else {
        p.hbna = idx_hbna;
        log_debug("hbna (%d) found in old .idx file and is higher than hbna (%d), using that", idx_hbna, i);
    }
}

// ------------------------------------------------ old-style drop and merge

// Appends the old hash levels of the user's name to path: method 1 one
// letter from the first four characters, method 2 the first two
// characters as two levels, any other method nothing.
void add_hash_old(std::string &path, const char *user)
{
    log_debug("do_hash: drop_dir is %s", path.c_str());
    std::string name = vdm1(user);
    strlwr(name.data());
    if (name.empty()) {
        log_error("do_hash: no user set!!!");
        return;
    }
    log_debug("old-style check: username to hash on is, %s \n", name.c_str());
    if (!path.empty() && path.back() == '/') path.pop_back();
    int method = atoi(conf(M_HASH).c_str());
    if (method == 1) {
        int sum = 0;
        for (size_t i = 0; i < name.size() && i < 4; i++) sum += (unsigned char)name[i];
        path += '/';
        path += char('a' + sum % 26);
        log_debug("Hash method 1 result = {%s}", path.c_str());
    } else if (method == 2) {
        path += '/';
        path += name[0];
        if (name.size() > 1) {
            path += '/';
            path += name[1];
        }
        log_debug("Hash method 2   result = {%s}", path.c_str());
    }
}

// The drop path as the earlier naming built it from the configuration;
// "" when there is none. A "~" base without a known home directory gives
// none: no path is made up outside the user's own directories.
std::string set_old_drop_dir(const pop3chan &p)
{
    std::string name = drop_name(p);
    std::string base = get_vdrop(p.user) ? get_vdrop(p.user) : "";
    size_t u = base.find("$user$");
    if (u != std::string::npos) base.replace(u, 6, name);
    if (base.empty() || name.empty()) return "";
    if (base[0] == '~') {
        if (!p.home_dir[0]) {
            log_info("old-style check: set_drop: ~ used and user %s has no home directory", p.user);
            return "";
        }
        std::string d = std::string(p.home_dir) + base.substr(1);
        log_info("old-style check: set_drop: found ~, set to {%s}", d.c_str());
        return d;
    }
    add_hash_old(base, p.user);
    return base + "/" + name;
}

// Takes the locks of one drop file without waiting: the whole-file lock
// when use_flock is set and the dot lock. 1 held, 0 not (nothing held).
int lock_drop(int fd, const std::string &file)
{
    log_debug("trying to obtain lock for {%s}", file.c_str());
    bool fl = ovc_true(M_USE_FLOCK);
    if (fl && myflock(fd, LOCK_EX | LOCK_NB) != 0) {
        log_error("concatenate: can't lock drop file {%s}", file.c_str());
        return 0;
    }
    if (!dotlock_get_try(file.c_str(), 100)) {
        if (fl) myflock(fd, LOCK_UN);
        log_error("concatenate: can't lock drop file {%s}", file.c_str());
        return 0;
    }
    return 1;
}

void unlock_drop(int fd, const std::string &file)
{
    dotlock_free_nowrite(file.c_str());
    if (ovc_true(M_USE_FLOCK) && myflock(fd, LOCK_UN) != 0)
        log_error("concatenate: can't unlock drop file {%s}\n", file.c_str());
}

// Copies the rest of in onto out, which ends at offset at, so that the
// copy starts a message of its own; false on a failed read or write.
bool append_drop(int in, int out, off_t at, int &total)
{
    if (at > 0) {
        char tail[2] = {0, 0};
        size_t k = at >= 2 ? 2 : 1;
        if (pread(out, tail, k, at - (off_t)k) != (ssize_t)k) return false;
        const char *pad = tail[k - 1] != '\n' ? "\n\n" : (k == 2 && tail[0] != '\n' ? "\n" : "");
        if (*pad && !sys_write_all(out, pad, strlen(pad))) return false;
    }
    char bf[65536];
    for (;;) {
        ssize_t r = read(in, bf, sizeof bf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        if (!sys_write_all(out, bf, (size_t)r)) return false;
        total += (int)r;
    }
}

// Flushes the directory entry of a new file to disk.
bool sync_dir(const std::string &file)
{
    size_t sl = file.rfind('/');
    std::string dir = sl == std::string::npos ? "." : (sl == 0 ? "/" : file.substr(0, sl));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Appends the drop from onto the drop to and removes from; 1 merged. The
// copy is fsync'd before from is removed; a lock held by someone else, a
// failed write or fsync leaves from in place and to as it was.
int concatenate(pop3chan &p, const std::string &to, const std::string &from)
{
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        log_debug("can't open source file {%s} - %s", from.c_str(), strerror(errno));
        return 0;
    }
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        log_debug("can't open source file {%s} - not a file", from.c_str());
        close(in);
        return 0;
    }
    pop::lib_checkdir(to.c_str(), 0775, 1);
    struct stat ost;
    bool created = lstat(to.c_str(), &ost) != 0;
    int out = open(to.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        log_debug("can't open destination file {%s} - %s", to.c_str(), strerror(errno));
        close(in);
        return 0;
    }
    if (created) pop::umowner_fd(&p, out, to.c_str());
    int ok = 0;
    if (lock_drop(in, from)) {
        if (lock_drop(out, to)) {
            off_t at = lseek(out, 0, SEEK_END);
            int total = 0;
            log_debug("concatenating...");
            if (at >= 0 && append_drop(in, out, at, total) && fsync(out) == 0 && (!created || sync_dir(to))) {
                log_debug("concatenated a total of %d bytes", total);
                ok = 1;
            } else {
                log_error("concatenate: can't append {%s} to {%s} - %s", from.c_str(), to.c_str(), strerror(errno));
                if (at >= 0 && (ftruncate(out, at) != 0 || fsync(out) != 0))
                    log_error("concatenate: can't restore {%s} - %s", to.c_str(), strerror(errno));
            }
            unlock_drop(out, to);
        }
        if (ok && unlink(from.c_str()) != 0) {
            log_error("concatenate: can't remove {%s} - %s", from.c_str(), strerror(errno));
            ok = 0;
        }
        unlock_drop(in, from);
    }
    close(out);
    close(in);
    return ok;
}

// Merges a drop left at the old-style path into the session's drop.
void merge_old_drop(pop3chan &p)
{
    std::string old = set_old_drop_dir(p);
    if (old.empty() || old.size() > STORE_PATH_MAX || strncmp(old.c_str(), p.drop_dir, 128) == 0) return;
    log_debug("concatenating old drop file {%s} onto {%s}", old.c_str(), p.drop_dir);
    concatenate(p, p.drop_dir, old);
}

int checks(int c, int flag)
{
    pop3chan &p = pchan[c];
    int o = dupl_user(c);
    if (o) {
        refuse(c, "-ERR you are already connected", -1);
        log_error("Connection rejected. [%d] %s already connected on another channel", o - 1, p.user);
        return 0;
    }
    if (schan_user_expiring(p.user)) {
        char bf[200];
        snprintf(bf, sizeof bf, my_lang_get("-ERR Sorry %s currently disabled"), vdm(p.user));
        tcp_write_s(c, "%s", bf);
        inc_bcons(BCON_DISABLED);
        log_info("User %s rejected  - disabled", p.user);
        return 0;
    }
    bool fresh = false;
    int idx_hbna = 0;
    if (!index_user(c, fresh, idx_hbna)) return 0;
    if (!set_user_bindir(p)) {
        refuse(c, "-ERR problem determining drop path", BCON_SET_DROP_DIR_FAILED);
        log_info("store directory of user %s could not be determined", p.user);
        return 0;
    }
    if (!p.drop_dir[0] && !set_drop_dir(&p)) {
        refuse(c, "-ERR problem determining drop path", BCON_SET_DROP_DIR_FAILED);
        log_info("set_drop_dir() for user %s failed, so failing mdrop_check()", p.user);
        return 0;
    }
    ovc_set_did(p.did);
    lang_read(conf(C_PELMO_LANG).c_str()); // the domain's language for the replies
    if (!disk_ok(c)) return 0;
    merge_old_drop(p);
    read_hbna(p, fresh, idx_hbna);
    if (tko_user_busy(p.user) || schan_user_busy(p.user)) {
        // A takeover of the drop still runs for a session that has gone.
        tcp_write_s(c, "%s", my_lang_get("-ERR [IN-USE] mailbox is being opened by another session, try again later"));
        return 0;
    }
    if (!take_x(c)) return 0;
    if (!take_flk(c)) {
        free_user_lock(c);
        return 0;
    }
    int r = take_drop(c, flag);
    if (r == 0 || r == -2) free_user_lock(c); // a slave's burst keeps them
    return r;
}

} // namespace

int set_user_bindir(pop3chan &p)
{
    std::string d = conf(C_BIN_PATH);
    if (!d.empty() && d[0] == '~') {
        if (!p.home_dir[0]) return 0;
        log_debug("set_user_bindir(): using {%s} instead of {%s}", p.home_dir, d.c_str());
        d = std::string(p.home_dir) + d.substr(1);
    }
    if (ovc_true(C_HASH_BINDIR)) {
        char bf[HASH_MAX + 1];
        ncpy(bf, d.c_str(), HASH_MAX);
        if (!hash_new(bf, p.user, conf(M_INVALID_CHARS).c_str(), atoi(conf(M_HASH).c_str()), 0, nullptr, 0)) return 0;
        d = bf;
    }
    if (d.empty() || d.size() > STORE_PATH_MAX - 2) return 0;
    ncpy(p.bindir_dir, d.c_str(), STORE_PATH_MAX);
    ncpy(p.user_encoded, p.user, 79);
    if (ovc_true(M_LOWERDROP)) strlwr(p.user_encoded);
    log_debug("bindir for user %s is now {%s}", p.user, p.bindir_dir);
    pop::lib_checkdir(p.bindir_dir, 0775, 0);
    return 1;
}

int session_take_drop(int c, int flag)
{
    ready_fds();
    ovc_set_did(pchan[c].did);
    int r = take_drop(c, flag, false);
    ovc_set_did(0);
    if (r == 0 || r == -2) free_user_lock(c);
    return r;
}

void session_drop_taken(int c, int flag, bool after_slave, int check, int burst_ok, const char *why)
{
    ready_fds();
    pop3chan &p = pchan[c];
    ovc_set_did(p.did);
    p.state = S_AUTH2;
    p.slavechan = -1;
    p.incmd = I_IDLE;
    char load_why[512] = "";
    if (check == 0 && burst_ok && !mdrop_load(&p, load_why)) {
        burst_ok = 0;
        why = load_why;
    }
    int r = drop_taken(c, flag, check, burst_ok, why);
    ovc_set_did(0);
    if (r == 0 || r == -2) free_user_lock(c);
    if (after_slave) {
        // As the slave's finishing step answers (slavepool.cpp).
        if (r == 1) {
            char bf[600];
            snprintf(bf, sizeof bf, my_lang_get("+OK burst ok %s has %d msgs"), vdm(p.user), p.nmsgs);
            tcp_write_s(c, "%s", bf);
        } else {
            p.state = S_AUTH2;
            if (r == -2) {
                char bf[600];
                snprintf(bf, sizeof bf, my_lang_get("-ERR external burst error: %s"), "drop locked");
                tcp_write_s(c, "%s", bf);
            }
            store_release(&p);
        }
    } else if (r == -2) {
        // The drop is locked by a delivery: the check is tried again in 5 s.
        p.state = S_LCKWAIT;
        p.incmd = I_PASS;
        tcp_sleep(c, 5);
        return;
    }
    tcp_set_state(c, T_NEXTCMD);
}

void session_init()
{
    ready_fds();
    int life = atoi(conf(M_FORWINDOW).c_str());
    if (life == 0) life = 3600;
    if (life < 120) life = 120;
    std::string dir = conf(M_RECENT_DIRECTORY);
    if (dir.empty()) dir = conf(M_WORK);
    recent_init(dir.c_str(), atoi(conf(M_RECENT_ID).c_str()), 1, life, log_debug);
}

int other_checks(int c, int flag)
{
    ready_fds();
    int r = checks(c, flag);
    ovc_set_did(0);
    return r;
}

void login_retry(int c)
{
    pop3chan &p = pchan[c];
    int r = other_checks(c, 1);
    if (r == -2) {
        tcp_sleep(c, 5); // the engine wakes a waiting session into T_INCMD
        return;
    }
    if (r == -1) return; // a slave bursts the drop (S_SLVWAIT)
    p.incmd = I_IDLE;
    if (r != 1 && p.state == S_LCKWAIT) p.state = S_AUTH2;
    tcp_set_state(c, T_NEXTCMD);
}

int set_drop_dir(pop3chan *pp)
{
    pop3chan &p = *pp;
    if (p.drop_dir[0]) return 1;
    std::string name = drop_name(p);
    std::string base = get_vdrop(p.user) ? get_vdrop(p.user) : "";
    size_t u = base.find("$user$");
    if (u != std::string::npos) {
        base.replace(u, 6, name);
        log_debug("found {$user$} in vdomain drop path, so replaced with {%s}", name.c_str());
    }
    std::string d;
    if (!base.empty() && base[0] == '~') {
        // No drop is made up for a user without a home directory.
        if (!p.home_dir[0] && ovc_true(C_LOOKUP_HOMEDIR)) {
            struct passwd *pw = vgetpwnam(p.user);
            if (pw && pw->pw_dir) ncpy(p.home_dir, pw->pw_dir, 127);
        }
        if (!p.home_dir[0]) {
            log_info("set_drop: ~ used and user %s has no home directory", p.user);
            return 0;
        }
        d = std::string(p.home_dir) + base.substr(1);
        log_info("set_drop: found ~, set to {%s}", d.c_str());
    } else {
        if (base.empty() || name.empty() || base.size() > HASH_MAX) return 0;
        char bf[HASH_MAX + 1], enc[HASH_MAX + 1] = "";
        ncpy(bf, base.c_str(), HASH_MAX);
        log_debug("do_hash: drop_dir is %s", bf);
        std::string h = name;
        strlwr(h.data());
        if (!hash_new(bf, h.c_str(), conf(M_INVALID_CHARS).c_str(), atoi(conf(M_HASH).c_str()), 0, nullptr, 0))
            return 0;
        ncpy(enc, encode_invalid(name.c_str(), conf(M_INVALID_CHARS).c_str(), 0), HASH_MAX);
        if (!*enc) return 0;
        d = bf;
        if (!d.empty() && d.back() != '/') d += '/';
        d += enc;
    }
    if (d.empty() || d.size() > STORE_PATH_MAX - 8) return 0; // room for ".old", ".flk", "_inf"
    ncpy(p.drop_dir, d.c_str(), STORE_PATH_MAX);
    return 1;
}

int dupl_user(int c)
{
    for (int i = 0; i < POP_MAXCHAN; i++) {
        if (i == c || !pop::tcp_isopen(i) || strcmp(pchan[i].user, pchan[c].user) != 0) continue;
        if (pchan[i].state == S_IDLE) log_debug("same user but in idle state so ignoring");
        else if (pchan[i].state == S_AUTH2) log_debug("same user but in auth2 state so ignoring");
        else if (pchan[i].state != S_AUTH1) return i + 1;
    }
    return 0;
}

int cur_user(const char *name)
{
    for (int i = 0; i < POP_MAXCHAN; i++)
        if (pop::tcp_isopen(i) && pchan[i].state != S_IDLE && strcmp(pchan[i].user, name) == 0) return i + 1;
    return 0;
}

void free_user_lock(int c)
{
    ready_fds();
    if (c < 0 || c >= POP_MAXCHAN) return;
    pop3chan &p = pchan[c];
    std::string x = x_held[c] ? std::string(p.drop_dir) + ".x" : "";
    if (flk_fd[c] >= 0 && tko_keep_locks(c, flk_fd[c], x.c_str())) {
        // A takeover child still works on the drop: the locks stay until it ends.
        flk_fd[c] = -1;
        x_held[c] = false;
        return;
    }
    if (x_held[c]) {
        dotlock_free_nowrite(x.c_str());
        x_held[c] = false;
    }
    if (flk_fd[c] >= 0) {
        // The file stays: removing it while another server waits on it
        // would let two servers each lock a different file of one name.
        myflock(flk_fd[c], LOCK_UN);
        close(flk_fd[c]);
        flk_fd[c] = -1;
    }
}

int access_add(int c)
{
    if (!ovc_true(M_FORUSER)) return 1;
    pop3chan &p = pchan[c];
    if (!recent_add_one((int)lib_timesec(), tcp_ip_num(c), vdm(p.user), 1))
        log_info("Unable to add user to recent data file %s\n", strerror(errno));
    return 1;
}

void access_rewrite()
{
    if (ovc_true(M_FORUSER)) recent_idle(1);
}

int gcons() { return good_cons; }
void inc_gcons() { good_cons++; }
