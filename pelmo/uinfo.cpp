// The per-user information file beside each drop ("<drop_dir>_inf"): lines
// of a name, a blank and a value ("used", "hbna", "welcome_done", "quota"
// and any other line, carried over unchanged). The POP side keeps it; the
// SMTP server reads "used" and "quota" for its quota checks. Rewrites go
// through a temporary name, fsync and rename, so a reader never meets a
// partly written file. Also the store's disk usage written into it.
#include "store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"

namespace {

// The file last read, in reverse order of its lines.
std::vector<std::pair<std::string, std::string>> ulist;

// The first two words of a line.
std::pair<std::string, std::string> words(const char *line)
{
    const char *ws = " \t\r\n";
    const char *a = line + strspn(line, ws);
    size_t na = strcspn(a, ws);
    const char *b = a + na;
    b += strspn(b, ws);
    size_t nb = strcspn(b, ws);
    return {std::string(a, na), std::string(b, nb)};
}

} // namespace

int uinfo_read(const char *fname)
{
    ulist.clear();
    int fd = open(fname, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EPERM;
    }
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        log_debug("Could not read %s %s\n", fname, strerror(errno));
        if (fd >= 0) close(fd);
        return 0;
    }
    char line[512];
    while (fgets(line, 511, f)) {
        auto w = words(line);
        if (!w.first.empty()) ulist.insert(ulist.begin(), w);
    }
    fclose(f);
    return 1;
}

const char *uinfo_get(const char *name)
{
    for (const auto &e : ulist)
        if (e.first == name) return e.second.c_str();
    return "";
}

void uinfo_free() { ulist.clear(); }

int uinfo_set(const char *fname, const char *name, const char *value)
{
    if (!name || !*name || !value) return 0;
    uinfo_read(fname);
    struct stat old;
    bool had = lstat(fname, &old) == 0 && S_ISREG(old.st_mode);
    // The stored value already: the file stays as it is (no rewrite, no sync).
    if (had && !strcmp(uinfo_get(name), value) && *value) return 1;
    bool found = false;
    std::string text;
    for (auto &e : ulist) {
        if (e.first == name) {
            e.second = value;
            found = true;
        }
        text += e.first + " " + e.second + "\n";
    }
    if (!found) {
        ulist.insert(ulist.begin(), {name, value});
        text += std::string(name) + " " + value + "\n";
    }
    std::string tmp = std::string(fname) + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok && had && fchown(fd, old.st_uid, old.st_gid) != 0) // keeps the user's ownership where we may
        log_debug("uinfo_set: can't keep the owner of %s - %s", fname, strerror(errno));
    if (ok) ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() &&
                 fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (ok) ok = rename(tmp.c_str(), fname) == 0;
    if (!ok) {
        log_error("Could not write %s\n", fname);
        unlink(tmp.c_str());
        return 0;
    }
    sync_dir_of(fname);
    return 1;
}

int uinfo_owner(int uid, int gid, const char *fname)
{
    if (uid == -1) {
        const char *m = ovc_get(M_LOOKUP);
        if (m && strcmpnc(m, "quindle") == 0) log_info("Not setting owner of _inf file as Authent = Quindle");
        else log_error("Not setting owner of _inf file as uid = -1");
        return 1;
    }
    log_debug("changing owner and gid for %s\n", fname);
    int g = gid;
    const char *cg = ovc_get(M_CHECK_GID);
    if (cg && *cg) g = store_mail_gid();
    else if (g == -1) {
        struct passwd *pw = getpwuid((uid_t)uid);
        if (!pw) {
            log_error("umowner: User uid=%d not in pwd file\n", uid);
            return 0;
        }
        g = (int)pw->pw_gid;
    }
    int fd = open(fname, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, 0600) == 0 &&
              fchown(fd, (uid_t)uid, (gid_t)g) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
        log_error("umowner: cant set owner for drop file %s\n", fname);
        return 0;
    }
    return 1;
}

int save_quota(pop3chan *p)
{
    long long used = 0;
    for (int i = 0; i < p->nbins && p->bins; i++) used += p->bins[i].fsize;
    std::string inf = std::string(p->drop_dir) + "_inf";
    if (inf.size() > STORE_PATH_MAX) return 0;
    int r = uinfo_set(inf.c_str(), "used", std::to_string(used).c_str());
    if (r) uinfo_owner(p->uid, p->gid, inf.c_str());
    return r;
}
