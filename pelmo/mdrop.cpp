// Takeover of a user's mbox drop from the SMTP server (mdrop_check): the
// drop is locked with the same whole-file lock and dot lock the SMTP
// server appends under, renamed to the working copy "<drop_dir>.old" and
// replaced by an empty drop, and the working copy stays locked while the
// burst reads it. A working copy left by an interrupted login is taken
// first. Also the helpers that create directories and give drop files to
// their users. Serves the login of the POP3 server, its slave process and
// the manager commands.
#include "store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dotlock.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"

namespace {

std::string conf(int id)
{
    const char *v = ovc_get(id);
    return v ? v : "";
}

bool use_flock() { return ovc_true(M_USE_FLOCK) != 0; }

// Opens path for reading and writing without following a link and checks
// it is a regular file with one link; -1 with errno set otherwise.
int open_plain(const char *path, int extra, mode_t mode)
{
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra, mode);
    if (fd < 0 || keep_plain(fd) < 0) return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Renames the legacy working copy named by drop_old to the working copy.
void take_legacy(const std::string &drop, const std::string &old)
{
    std::string v = conf(C_DROP_OLD);
    if (v.empty()) return;
    std::string legacy;
    size_t t = v.find('~');
    if (t != std::string::npos) {
        size_t sl = drop.rfind('/');
        std::string dir = sl == std::string::npos ? "" : drop.substr(0, sl + 1);
        std::string name = sl == std::string::npos ? drop : drop.substr(sl + 1);
        legacy = dir + v.substr(0, t) + name + v.substr(t + 1);
    } else if (v.find('/') == std::string::npos) {
        legacy = drop + v;
    } else {
        log_info("mdrop_check: drop_old value %s names no file, ignored", v.c_str());
        return;
    }
    struct stat st;
    if (legacy.size() > STORE_PATH_MAX || lstat(legacy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (renameat2(AT_FDCWD, legacy.c_str(), AT_FDCWD, old.c_str(), RENAME_NOREPLACE) == 0)
        log_debug("Renamed %s as %s\n", legacy.c_str(), old.c_str());
}

// Takes an existing working copy; 1 taken (mf open), 0 none, -1 failure,
// -2 locked by a writer.
int take_working_copy(pop3chan *p, const std::string &old)
{
    int fd = open_plain(old.c_str(), 0, 0600);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        log_error("mdrop_check: Can't open %s - %s", old.c_str(), strerror(errno));
        return -1;
    }
    log_info("mdrop_check: mdrop.old already exists - using it {%s}\n", old.c_str());
    if (use_flock() && myflock(fd, LOCK_EX | LOCK_NB) != 0) {
        log_info("mdrop_check: Can't lock drop file  {%s}", old.c_str());
        close(fd);
        return -2;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        filemsg("mdrop_check: Cant get size of mdrop.old - %s", strerror(errno));
        close(fd);
        return -1;
    }
    if (st.st_size == 0) {
        log_debug("mdrop_check: %s size=0 so deleting it", old.c_str());
        if (unlink(old.c_str()) != 0) log_error("mdrop_check: Can't delete %s - %s", old.c_str(), strerror(errno));
        close(fd);
        return 0;
    }
    if (st.st_size > 0x7fffffff) {
        log_error("mdrop_check: working copy %s is too large (%lld bytes)", old.c_str(), (long long)st.st_size);
        close(fd);
        return -1;
    }
    p->mf = fdopen(fd, "r");
    if (!p->mf) {
        close(fd);
        return -1;
    }
    p->dropsize = (int)st.st_size;
    return 1;
}

// Opens the drop, creating it when missing; -1 on failure.
int open_drop(pop3chan *p, const std::string &drop, bool &created)
{
    created = false;
    int fd = open_plain(drop.c_str(), 0, 0660);
    if (fd >= 0 || errno != ENOENT) {
        if (fd < 0) log_error("mdrop_check: Can't open drop file %s: %s\n", drop.c_str(), strerror(errno));
        return fd;
    }
    fd = open_plain(drop.c_str(), O_CREAT | O_EXCL, 0660);
    if (fd < 0 && errno == ENOENT) {
        log_debug("mdrop_check: Trying mkdir %s", p->drop_dir);
        pop::create_dir(p->drop_dir);
        fd = open_plain(drop.c_str(), O_CREAT | O_EXCL, 0660);
    }
    if (fd < 0 && errno == EEXIST) fd = open_plain(drop.c_str(), 0, 0660); // a delivery made it meanwhile
    else if (fd >= 0) created = true;
    if (fd < 0) {
        log_error("mdrop_check: Still can't open/create drop file {%s} - %s", drop.c_str(), strerror(errno));
        return -1;
    }
    if (created && !pop::umowner_fd(p, fd, drop.c_str())) log_error("mdrop_check: can't give %s to its user", drop.c_str());
    return fd;
}

void rename_kill(pop3chan *p)
{
    std::string k = conf(C_DROP_KILL);
    if (k.empty()) return;
    std::string f = std::string(p->drop_dir) + k, o = f + "_old";
    if (f.size() + 4 > STORE_PATH_MAX) return;
    if (unlink(o.c_str()) != 0 && errno != ENOENT) log_info("mdrop_check: Can't kill old drop_kill file %s\n", o.c_str());
    struct stat st;
    if (lstat(f.c_str(), &st) == 0 && rename(f.c_str(), o.c_str()) != 0)
        log_info("mdrop_check: Can't rename drop_kill file %s as %s\n", f.c_str(), o.c_str());
}

// True while path still names the open file fd.
bool same_file(int fd, const std::string &path)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts an empty drop in place without replacing one a delivery made.
int new_drop(pop3chan *p, const std::string &drop)
{
    std::string nd = std::string(p->drop_dir) + ".new";
    struct stat st;
    if (lstat(nd.c_str(), &st) == 0) unlink(nd.c_str());
    int fd = open(nd.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        log_error("mdrop_check: Cant create new drop file {%s} - %s\n", nd.c_str(), strerror(errno));
        return 0;
    }
    if (!pop::umowner_fd(p, fd, nd.c_str())) log_error("mdrop_check: can't give %s to its user", nd.c_str());
    int ok = fsync(fd) == 0;
    close(fd);
    if (ok && link(nd.c_str(), drop.c_str()) != 0 && errno != EEXIST) {
        log_error("mdrop_check: Cant  rename %s as %s - %s\n", nd.c_str(), drop.c_str(), strerror(errno));
        ok = 0;
    }
    unlink(nd.c_str());
    sync_dir_of(drop);
    return ok;
}

// Releases what step 12 took.
void unlock_drop(int fd, const std::string &drop, bool dotted)
{
    if (dotted) dotlock_free(drop.c_str());
    if (use_flock()) myflock(fd, LOCK_UN);
}

// Locks the drop and moves it aside; the working copy stays open and
// locked as mf. 0, -1 or -2 as mdrop_check.
int takeover(pop3chan *p, int fd, const std::string &drop, const std::string &old)
{
    if (use_flock() && myflock(fd, LOCK_EX | LOCK_NB) != 0) {
        log_info("mdrop_check: Can't lock drop file  {%s}", drop.c_str());
        close(fd);
        return -2;
    }
    if (!dotlock_get_try(drop.c_str(), 100)) {
        log_info("mdrop_check: Can't lock drop file {%s}", drop.c_str());
        unlock_drop(fd, drop, false);
        close(fd);
        return -2;
    }
    struct stat st;
    if (!same_file(fd, drop) || fstat(fd, &st) != 0) { // replaced before we held the locks
        unlock_drop(fd, drop, true);
        close(fd);
        return -2;
    }
    if (st.st_size == 0 || st.st_size > 0x7fffffff) {
        if (st.st_size) log_error("mdrop_check: drop %s is too large (%lld bytes)", drop.c_str(), (long long)st.st_size);
        unlock_drop(fd, drop, true);
        close(fd);
        return st.st_size ? -1 : 0;
    }
    if (renameat2(AT_FDCWD, drop.c_str(), AT_FDCWD, old.c_str(), RENAME_NOREPLACE) != 0) {
        filemsg("mdrop_check: Cant rename %s as %s - %s\n", drop.c_str(), old.c_str(), strerror(errno));
        unlock_drop(fd, drop, true);
        close(fd);
        return -1;
    }
    if (fchmod(fd, 0600) != 0) log_error("mdrop_check: can't set mode of %s - %s", old.c_str(), strerror(errno));
    int made = new_drop(p, drop);
    dotlock_free(drop.c_str());
    // The whole-file lock of the working copy is kept until the burst has
    // deleted it, so a writer that opened the drop before the rename
    // cannot append unseen.
    p->mf = fdopen(fd, "r");
    if (!p->mf) {
        log_error("mdrop_check: Cant open renamed {%s} - %s\n", old.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    p->dropsize = (int)st.st_size;
    return made ? 0 : -1;
}

} // namespace

int do_maildir() { return ovc_true(M_MAILDIR) || ovc_true(M_PELMO_MAILDIR); }

std::string drop_file(const pop3chan *p)
{
    std::string d = std::string(p->drop_dir) + conf(C_DROP_EXT);
    return d.size() <= STORE_PATH_MAX ? d : std::string();
}

int mdrop_check(pop3chan *p)
{
    if (p->mf) {
        log_error("drop_check: mf already open");
        fclose(p->mf);
        p->mf = nullptr;
    }
    p->dropsize = 0;
    std::string drop = drop_file(p), old = std::string(p->drop_dir) + ".old";
    if (!p->user[0] || !p->drop_dir[0] || drop.empty() || old.size() > STORE_PATH_MAX ||
        strlen(p->drop_dir) + 4 > STORE_PATH_MAX) {
        log_error("mdrop_check: invalid user or drop_dir passed");
        return -1;
    }
    pop::umowner(p, drop.c_str());
    if (do_maildir()) {
        if (!maildir_locate(p)) return -1;
        if (!ovc_true(M_USE_DROP)) return 0;
    }
    take_legacy(drop, old);
    int w = take_working_copy(p, old);
    if (w != 0) return w > 0 ? 0 : w;
    struct stat st;
    int ls = lstat(drop.c_str(), &st);
    if (ls == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && !bull_check(p)) {
        log_debug("mdrop_check: size 0 so skipping stuff");
        return 0;
    }
    p->clean = p->msgs_only = 0;
    if (ls == 0 && !S_ISREG(st.st_mode)) {
        log_error("mdrop_check: Drop file %s is not a regular file\n", drop.c_str());
        return -1;
    }
    bool created = false;
    int fd = open_drop(p, drop, created);
    if (fd < 0) {
        if (errno == ELOOP || errno == EPERM) log_error("mdrop_check: Drop file %s is not a regular file\n", drop.c_str());
        return -1;
    }
    if (!created) rename_kill(p);
    if (!chkowner(p, fd)) return -1;
    return takeover(p, fd, drop, old);
}

namespace pop {

int umowner_fd(pop3chan *p, int fd, const char *path)
{
    log_debug("umowner(): file '%s', uid '%d', gid '%d'", path, p->uid, p->gid);
    int uid = p->uid, gid = p->gid, mode = 0600;
    std::string dp = conf(C_DROP_PERMISSIONS), cg = conf(M_CHECK_GID);
    if (!cg.empty()) {
        std::string first = cg.substr(0, cg.find_first_of(" ,\t"));
        if (struct group *gr = getgrnam(first.c_str())) {
            gid = (int)gr->gr_gid;
            mode = 0660;
        } else {
            log_info("getgrnam(%s) failed %s\n", first.c_str(), strerror(errno));
        }
    }
    std::string fu = conf(M_FORCE_UID), fg = conf(M_FORCE_GID);
    if (!fu.empty()) log_info("umowner: Force uid %d\n", uid = atoi(fu.c_str()));
    if (!fg.empty()) log_info("umowner: Force gid %d\n", gid = atoi(fg.c_str()));
    if (!dp.empty()) {
        mode = (int)strtol(dp.c_str(), nullptr, 8) & 07777 & ~06000; // never set-id bits
        log_info("umowner: Mode %d 0%o\n", mode, mode);
    }
    if (fchmod(fd, (mode_t)mode) != 0 || fchown(fd, (uid_t)uid, (gid_t)gid) != 0) {
        log_error("umowner(): can't set owner for drop file '%s' - %s", path, strerror(errno));
        return 0;
    }
    return 1;
}

int umowner(pop3chan *p, const char *path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) log_error("umowner(): can't set owner for drop file '%s' - %s", path, strerror(errno));
        return 0;
    }
    struct stat st;
    int r = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) r = umowner_fd(p, fd, path);
    else log_error("umowner(): can't set owner for drop file '%s' - not a plain file", path);
    close(fd);
    return r;
}

int create_dir(const char *path)
{
    std::string s(path ? path : "", 0, 503);
    for (char &c : s)
        if (c == '\\') c = '/';
    log_debug("Create dir (%.200s) ", s.c_str());
    for (size_t i = 1; i < s.size(); i++)
        if (s[i] == '/') mkdir(s.substr(0, i).c_str(), 0775);
    return 1;
}

int lib_checkdir(const char *dir, int mode, int parent_only)
{
    std::string d = dir ? dir : "";
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (parent_only) {
        size_t sl = d.rfind('/');
        d = sl == std::string::npos ? "." : (sl == 0 ? "/" : d.substr(0, sl));
    }
    if (d.empty()) return 0;
    struct stat st;
    if (stat(d.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && access(d.c_str(), W_OK) == 0) return 1;
        printf("*** Error *** Directory %s exists, but cannot write to it\n", d.c_str());
        return 0;
    }
    size_t sl = d.rfind('/');
    if (sl != std::string::npos && sl > 0 && !lib_checkdir(d.substr(0, sl).c_str(), mode, 0)) return 0;
    printf("** Creating directory %s\n", d.c_str());
    return mkdir(d.c_str(), (mode_t)mode) == 0 || errno == EEXIST;
}

} // namespace pop
