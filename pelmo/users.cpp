// The POP3 server's user index "users.idx": every user that ever logged
// in, with the drop-user flag and the bulletin counter, held in memory as a
// sorted array plus the users added since the last load, and written back
// through a temporary file, fsync and rename. Serves the login (new users),
// the start-up and the hourly save, and user_drop for the background work.
// Every addition and removal is written to the file at once, so that a
// crash loses no user: by a child of the server, away from the loop, while
// the replies to the session or manager that made the change are held
// until the write is durable. Changes made while one child writes are
// written together by the next. resolve_user maps a name as a manager types it
// (the login name, local@domain, or the internal name) to its record.
#include "users.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "server.h"
#include "session.h"
#include "spawn.h"
#include "spool_hash.h"
#include "store.h"
#include "vdomain.h"
#include "wild.h"

int nusers = 0;

namespace {

enum { GROW_CHUNK = 1000 };

struct usrhdr {
    char ffvrsn[8];
    int32_t nusers;
};
static_assert(sizeof(usrhdr) == 12 && sizeof(usrrec) == 88, "user index layout");

std::vector<usrrec> userf;
int naddusers = 0;

// The writer child: its process, result pipe and the change it covers.
// want_gen counts the changes made, done_gen the last one written.
struct writer {
    pid_t pid = 0;
    int fd = -1;
    int64_t gen = 0;
};
writer wr;
int64_t want_gen = 0, done_gen = 0;

std::string users_path()
{
    const char *v = ovc_get(C_USERS_FILE);
    std::string s = v ? v : "";
    if (s.empty() || s.rfind("work_path/", 0) == 0) {
        std::string w = ovc_get(M_WORK) ? ovc_get(M_WORK) : "";
        if (!w.empty() && w.back() != '/') w += '/';
        s = w + (s.empty() ? "users.idx" : s.substr(10));
    }
    return s;
}

bool by_name(const usrrec &a, const usrrec &b) { return strcmp(a.name, b.name) < 0; }

void sort_all()
{
    std::sort(userf.begin(), userf.end(), by_name);
    naddusers = 0;
}

int drop_flag(const char *name)
{
    const char *l = ovc_get_list(C_DROP_USERS);
    return l && *l && list_match(l, name) ? 1 : 0;
}

std::string lower_name(const char *name)
{
    std::string n = name ? name : "";
    if (ovc_true(M_LOWERUSER)) strlwr(n.data());
    return n;
}

// Writes the index through "<file>_new", fsync and rename.
int write_index(const std::string &path)
{
    std::string tmp = path + "_new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_error("save_userf: Error opening %s - %s\n", tmp.c_str(), strerror(errno));
        return 0;
    }
    usrhdr h;
    memset(&h, 0, sizeof h);
    strcpy(h.ffvrsn, "1.6");
    h.nusers = (int32_t)userf.size();
    bool ok = write(fd, &h, sizeof h) == (ssize_t)sizeof h;
    if (!ok) log_error("save_userf: Could not write usridx header \n");
    size_t bytes = sizeof(usrrec) * userf.size();
    if (ok && bytes && write(fd, userf.data(), bytes) != (ssize_t)bytes) {
        log_error("save_userf: Could not write %d user records to file\n", (int)userf.size());
        ok = false;
    }
    if (ok && fsync(fd) != 0) ok = false;
    close(fd);
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        log_error("save_userf: Can't rename %s as %s\n", tmp.c_str(), path.c_str());
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return 0;
    }
    sync_dir_of(path);
    return 1;
}

// Starts a child that writes the table as it is now; false when none
// could be started.
bool start_writer()
{
    sort_all();
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    int keep[SEP_NUM + 1];
    int n = log_fds(keep, SEP_NUM);
    keep[n++] = p[1];
    spawn_fds f;
    f.out = fcntl(1, F_GETFD) >= 0 ? 1 : -1;
    f.err = fcntl(2, F_GETFD) >= 0 ? 2 : -1;
    f.keep = keep;
    f.nkeep = n;
    int err = 0;
    pid_t pid = spawn_fork(f, &err);
    if (pid == 0) {
        log_child();
        char r = write_index(users_path()) ? '1' : '0';
        _exit(write(p[1], &r, 1) == 1 ? 0 : 1);
    }
    close(p[1]);
    if (pid < 0) {
        log_error("save_userf: fork failed: %s", strerror(err));
        close(p[0]);
        return false;
    }
    wr = writer{pid, p[0], want_gen};
    return true;
}

// Marks the changes up to gen as written: their held replies go out.
void written(int64_t gen)
{
    if (gen > done_gen) done_gen = gen;
    tcp_release_output(done_gen);
}

// Takes the running child's result (waiting for it when wait is set);
// false while it still works.
bool writer_done(bool wait)
{
    if (wr.pid <= 0) return true;
    if (wait) fcntl(wr.fd, F_SETFL, fcntl(wr.fd, F_GETFL) & ~O_NONBLOCK);
    char r = 0;
    ssize_t n;
    do n = read(wr.fd, &r, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    close(wr.fd);
    spawn_reap_later(wr.pid);
    // A failed write leaves the file as it was; the next change or the
    // hourly save writes the whole table again.
    if (n != 1 || r != '1') log_error("save_userf: the user index could not be written (process %d)", (int)wr.pid);
    int64_t gen = wr.gen;
    wr = writer{};
    written(gen);
    return true;
}

// Has the changes made so far written: by a child (the running one's
// successor takes them), here when no child can be started. 0 when that
// write failed.
int catch_up()
{
    if (wr.pid > 0 || start_writer()) return 1;
    sort_all();
    int ok = write_index(users_path());
    written(want_gen);
    return ok;
}

// Writes the index after a user came or went.
int write_later()
{
    want_gen++;
    return catch_up();
}

// Writes the index here, once a running child has finished.
int write_now()
{
    writer_done(true);
    sort_all();
    int ok = write_index(users_path());
    written(++want_gen);
    return ok;
}

// Reads the index file; 1 loaded, 0 failure, -1 unusable (wrong version).
int read_index(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? -2 : 0;
    usrhdr h;
    int r = 1;
    if (read(fd, &h, sizeof h) != (ssize_t)sizeof h) {
        log_error("users_init: could not read usridx header - %s\n", strerror(errno));
        r = 0;
    } else if (memcmp(h.ffvrsn, "1.6", 4) != 0 || h.nusers < 0 || h.nusers > 10000000) {
        h.ffvrsn[7] = 0;
        log_error("users_init: Wrong file format. %s cf %s deleting", h.ffvrsn, "1.6");
        r = -1;
    } else {
        userf.assign((size_t)h.nusers, usrrec{});
        userf.reserve((size_t)h.nusers + GROW_CHUNK);
        size_t bytes = sizeof(usrrec) * userf.size();
        if (bytes && read(fd, userf.data(), bytes) != (ssize_t)bytes) {
            log_error("users_init: Error reading in user index (%s) - %s\n", path.c_str(), strerror(errno));
            userf.clear();
            r = 0;
        }
        for (usrrec &u : userf) u.name[79] = 0;
    }
    close(fd);
    return r;
}

} // namespace

int users_init()
{
    std::string path = users_path();
    userf.clear();
    naddusers = 0;
    int r = read_index(path);
    if (r == -1) {
        if (unlink(path.c_str()) != 0) {
            log_error("users_init: couldnt delte old format users.idx");
            return 0;
        }
        r = -2;
    }
    if (r == -2) {
        filemsg("users_init: Creating %s\n", path.c_str());
        if (!write_index(path)) {
            log_error("users_init: Can't create users file %s\n", path.c_str());
            return 0;
        }
        r = 1;
    }
    if (r != 1) return 0;
    users_drop_flags();
    log_debug("Sorting users array");
    sort_all();
    nusers = (int)userf.size();
    return 1;
}

int save_userf()
{
    log_debug("Sorting users array before save");
    return write_now();
}

void users_save_later()
{
    log_debug("Sorting users array before save");
    write_later();
}

void users_pollfds(std::vector<pollfd> &v)
{
    if (wr.fd >= 0) v.push_back(pollfd{wr.fd, POLLIN, 0});
}

void users_poll()
{
    if (wr.pid <= 0 || !writer_done(false)) return;
    if (want_gen > done_gen) catch_up();
}

usrrec *find_user(const char *name)
{
    std::string n = lower_name(name);
    size_t sorted = userf.size() - (size_t)naddusers;
    usrrec key{};
    ncpy(key.name, n.c_str(), 79);
    auto it = std::lower_bound(userf.begin(), userf.begin() + (long)sorted, key, by_name);
    if (it != userf.begin() + (long)sorted && strcmp(it->name, key.name) == 0) return &*it;
    for (size_t i = sorted; i < userf.size(); i++)
        if (strcmp(userf[i].name, key.name) == 0) {
            log_debug("Found user %s in addusers", key.name);
            return &userf[i];
        }
    return nullptr;
}

int add_user(int chan, const char *name)
{
    std::string n = lower_name(name);
    if (n.size() >= 80) {
        log_error("Username too long {%s}\n", n.c_str());
        return 0;
    }
    if (find_user(n.c_str())) {
        log_info("Cant add user %s, name already used", n.c_str());
        return 0;
    }
    log_info("Adding user %s %d/%d\n", n.c_str(), naddusers + 1, (int)userf.size() + 1);
    usrrec u{};
    ncpy(u.name, n.c_str(), 79);
    u.drop_user = (char)drop_flag(u.name);
    u.hbna = chan >= 0 && chan < POP_MAXCHAN ? pchan[chan].hbna : 0;
    userf.push_back(u);
    naddusers++;
    nusers = (int)userf.size();
    if (!write_later()) log_error("add_user: %s added, but the user index could not be written", u.name);
    tcp_hold_output(chan, want_gen > done_gen ? want_gen : 0); // answered once it is on disk
    return 1;
}

const char *user_name(int i) { return i >= 0 && i < (int)userf.size() ? userf[(size_t)i].name : nullptr; }

const char *user_drop(int i, int flag)
{
    static char bf[128];
    (void)flag;
    const char *name = user_name(i);
    if (!name) return nullptr;
    if (cur_user(name)) {
        log_debug("Cant expire %s as he is currently connected. skipping.", name);
        return nullptr;
    }
    pop3chan p;
    memset(&p, 0, sizeof p);
    p.uid = p.gid = -1;
    ncpy(p.user, name, 79);
    if (!set_drop_dir(&p)) return nullptr;
    ncpy(bf, p.drop_dir, 127);
    return bf;
}

void users_drop_flags()
{
    if (ovc_get_list(C_DROP_USERS) && *ovc_get_list(C_DROP_USERS))
        for (usrrec &u : userf) u.drop_user = (char)drop_flag(u.name);
}

int del_user(int chan, const char *name)
{
    std::string n = name ? name : "";
    if (n.size() >= 80) {
        log_error("Username too long {%s}\n", n.c_str());
        return 0;
    }
    usrrec *u = const_cast<usrrec *>(resolve_user(n.c_str(), nullptr));
    if (!u) {
        log_info("Cant delete user %s, name not found", n.c_str());
        return 0;
    }
    log_info("Deleting user %s\n", u->name);
    n = u->name;
    size_t i = (size_t)(u - userf.data());
    // A record of the added area keeps the sorted part sorted.
    if (i >= userf.size() - (size_t)naddusers) naddusers--;
    userf.erase(userf.begin() + (long)i);
    nusers = (int)userf.size();
    if (!write_later()) log_error("del_user: %s removed, but the user index could not be written", n.c_str());
    tcp_hold_output(chan, want_gen > done_gen ? want_gen : 0);
    return 1;
}

int add_users(const std::vector<std::string> &names)
{
    int n = 0;
    for (const std::string &name : names) {
        std::string l = lower_name(name.c_str());
        if (l.empty() || l.size() >= 80 || find_user(l.c_str())) continue;
        usrrec u{};
        ncpy(u.name, l.c_str(), 79);
        u.drop_user = (char)drop_flag(u.name);
        userf.push_back(u);
        naddusers++;
        n++;
        log_info("Adding user %s %d/%d\n", u.name, naddusers, (int)userf.size());
    }
    nusers = (int)userf.size();
    if (n && !write_now()) return -1;
    return n;
}

const usrrec *resolve_user(const char *typed, std::string *why)
{
    std::string t = lower_name(typed);
    if (why) *why = "is not a valid user";
    if (t.empty() || t.size() >= 80) return nullptr;
    if (const usrrec *u = find_user(t.c_str())) return u;
    char bf[80];
    size_t at = t.find('@');
    if (at != std::string::npos) {
        // local@domain: the domain's prefix, or the host's own domain.
        ncpy(bf, t.substr(0, at).c_str(), 79);
        std::string dom = t.substr(at + 1), local = bf;
        add_vprefix(bf, dom.c_str());
        if (local != bf)
            if (const usrrec *u = find_user(bf)) return u;
        const char *host = ovc_get(C_PELMO_HOST), *own = ovc_getn(M_DOMAIN, 0);
        if ((host && strcmpnc(host, dom.c_str()) == 0) || (own && strcmpnc(own, dom.c_str()) == 0))
            if (const usrrec *u = find_user(local.c_str())) return u;
    }
    ncpy(bf, t.c_str(), 79);
    if (check_vdsufix(bf))
        if (const usrrec *u = find_user(bf)) return u;
    if (at != std::string::npos) return nullptr;
    // The name a user types at a domain's address: the real name of
    // exactly one user of the index.
    const usrrec *hit = nullptr;
    for (const usrrec &u : userf) {
        if (strcmp(u.name, t.c_str()) == 0 || strcmp(vdm(u.name), t.c_str()) != 0) continue;
        if (hit) {
            if (why) *why = "names more than one user; give it with its domain";
            return nullptr;
        }
        hit = &u;
    }
    return hit;
}

std::string login_name(const char *typed)
{
    std::string why;
    if (const usrrec *u = resolve_user(typed, &why)) return u->name;
    std::string t = lower_name(typed);
    if (why != "is not a valid user" || t.empty() || t.size() >= 80) return "";
    char bf[80];
    ncpy(bf, t.c_str(), 79);
    if (check_vdsufix(bf)) return bf;
    size_t at = t.find('@');
    if (at != std::string::npos) {
        ncpy(bf, t.substr(0, at).c_str(), 79);
        std::string local = bf;
        add_vprefix(bf, t.substr(at + 1).c_str());
        if (local != bf) return bf;
        const char *host = ovc_get(C_PELMO_HOST), *own = ovc_getn(M_DOMAIN, 0);
        std::string dom = t.substr(at + 1);
        bool ours = (host && strcmpnc(host, dom.c_str()) == 0) || (own && strcmpnc(own, dom.c_str()) == 0);
        return ours && vdm_count() == 0 ? local : "";
    }
    // Without virtual domains a name is its own login name; with them only
    // a name that carries a domain's prefix is certain.
    if (vdm_count() == 0 || strcmp(vdm(t.c_str()), t.c_str()) != 0) return t;
    return "";
}
