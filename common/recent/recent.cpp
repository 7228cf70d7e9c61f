// Recent-login file "access.now" (and "access.now_1" to "access.now_9"):
// the POP3 server records each login (time, IP address, user) here and the
// SMTP server reads the records to relay mail from addresses that logged in
// within the window. Entries live in a 1000-bucket hash table by address;
// writers append lines and rewrite their file hourly through a temporary
// file, leaving a "_changed" marker that makes readers start from the top.
#include "recent.h"
#include "sysutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

enum { RC_BUCKETS = 1000, RC_IDS = 10 };

// Read state of one writer's file.
struct RCFILE {
    int id;
    off_t pos = 0;  // bytes consumed so far
    time_t top = 0; // last re-read from the top because of the marker
};

static std::unique_ptr<RECENT> rc_tab[RC_BUCKETS];
static std::string rc_dir;
static int rc_id;
static int rc_writer;
static int tlimit = 120;
static recent_msgfn rc_msg;
static std::vector<RCFILE> rc_files;
static time_t rc_trimmed, rc_rewritten;
static time_t (*rc_clock)();

void recent_set_clock(time_t (*clock)()) { rc_clock = clock; }

static time_t now() { return rc_clock ? rc_clock() : time(nullptr); }

// Bucket of an address: sum of code x 8 x position, 32-bit wrap-around.
static int rc_hash(const char *ip)
{
    uint32_t h = 0;
    for (uint32_t i = 0; ip[i]; i++) h += uint32_t((unsigned char)ip[i]) * 8u * i;
    int r = int(int32_t(h) % RC_BUCKETS);
    return r < 0 ? r + RC_BUCKETS : r;
}

// File name of writer id in the directory.
static std::string rc_name(int id)
{
    std::string s = rc_dir;
    if (!s.empty() && s.back() != '/') s += '/';
    if (id == 0) return s + "access.now";
    return s + "access.now_" + std::to_string(id);
}

// Opens name with flags, creating it with mode 0600 whatever the umask.
static int rc_open_create(const std::string &name, int flags)
{
    for (int tries = 0; tries < 2; tries++) {
        int fd = open(name.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) {
            if (fd >= 0) return fd;
            continue;
        }
        fd = open(name.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            return fd;
        }
    }
    return -1;
}

static RECENT *rc_find(const char *ip)
{
    for (RECENT *e = rc_tab[rc_hash(ip)].get(); e; e = e->next.get())
        if (e->ip == ip) return e;
    return nullptr;
}

// Appends one record line to the own file.
static bool rc_append(int t, const char *ip, const char *user)
{
    int fd = rc_open_create(rc_name(rc_id), O_WRONLY | O_APPEND);
    if (fd < 0) return false;
    std::string line = std::to_string(t) + " " + ip + " " + user + "\n";
    ssize_t w = write(fd, line.data(), line.size());
    int e = errno;
    close(fd);
    errno = e;
    return w == ssize_t(line.size());
}

int recent_add_one(int t, const char *ip, const char *user, int todisk)
{
    if (!ip || !*ip || !user || !*user) return 0;
    RECENT *e = rc_find(ip);
    if (e) {
        if (t > e->t) e->t = t;
        if (e->t - e->wt <= tlimit / 2) return 1;
    } else {
        std::unique_ptr<RECENT> n(new (std::nothrow) RECENT);
        if (!n) return 0;
        n->t = n->wt = t;
        n->ip = ip;
        n->user = user;
        std::unique_ptr<RECENT> &head = rc_tab[rc_hash(ip)];
        n->next = std::move(head);
        head = std::move(n);
        e = head.get();
    }
    if (todisk != 1) return 1;
    e->wt = e->t;
    return rc_append(e->t, ip, user) ? 1 : 0;
}

// Records one line read from a file; false when it has under three fields.
static bool rc_parse(const std::string &line)
{
    std::string f[3];
    int n = 0;
    size_t i = 0;
    while (n < 3) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\r' || line[i] == '\n')) i++;
        if (i >= line.size()) break;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\r' && line[j] != '\n') j++;
        f[n++] = line.substr(i, j - i);
        i = j;
    }
    if (n < 3) return false;
    recent_add_one(atoi(f[0].c_str()), f[1].substr(0, 100).c_str(), f[2].substr(0, 200).c_str(), 0);
    return true;
}

// Reads the whole lines of fd from position pos on; returns the bytes used.
static off_t rc_read_lines(int fd, off_t pos, int *records)
{
    std::string data;
    char bf[8192];
    if (lseek(fd, pos, SEEK_SET) < 0) return 0;
    for (ssize_t r; (r = read(fd, bf, sizeof bf)) > 0;) data.append(bf, size_t(r));
    // A line still being written is left for the next read.
    size_t end = data.rfind('\n');
    if (end == std::string::npos) return 0;
    for (size_t s = 0; s <= end;) {
        size_t nl = data.find('\n', s);
        if (rc_parse(data.substr(s, nl - s))) (*records)++;
        s = nl + 1;
    }
    return off_t(end + 1);
}

// Marker handling, then the new records of one writer's file.
static void rc_read_file(RCFILE &f)
{
    std::string name = rc_name(f.id), marker = name + "_changed";
    time_t t = now();
    struct stat st;
    if (t - f.top > 60 && stat(marker.c_str(), &st) == 0) {
        if (rc_msg) rc_msg("recent: File (%s) found so rereading access file\n", marker.c_str());
        f.pos = 0;
        f.top = t;
    } else if (t - f.top >= 30 && t - f.top <= 60) {
        unlink(marker.c_str());
    }
    int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) {
        if (errno != ENOENT && rc_msg)
            rc_msg("recent: Could not read file (%s) %s\n", name.c_str(), strerror(errno));
        return;
    }
    if (fstat(fd, &st) == 0 && st.st_size != f.pos) {
        if (st.st_size < f.pos) f.pos = 0;
        int records = 0;
        f.pos += rc_read_lines(fd, f.pos, &records);
        if (rc_msg) rc_msg("recent: Read in %d recent records\n", records);
    }
    close(fd);
}

static void rc_read_all()
{
    for (RCFILE &f : rc_files) rc_read_file(f);
}

int recent_init(const char *path, int id, int isdpp, int xlimit, recent_msgfn xdmsg)
{
    for (auto &b : rc_tab) b.reset();
    rc_dir = path ? path : "";
    rc_id = id;
    rc_writer = isdpp != 0;
    tlimit = xlimit;
    rc_msg = xdmsg;
    rc_files.clear();
    if (rc_writer) {
        rc_files.push_back(RCFILE{id});
    } else {
        for (int i = 0; i < RC_IDS; i++) rc_files.push_back(RCFILE{i});
    }
    rc_trimmed = rc_rewritten = now();
    rc_read_all();
    return 1;
}

int recent_ok(const char *ip)
{
    recent_idle(0);
    rc_read_all();
    if (!ip) return 0;
    RECENT *e = rc_find(ip);
    if (!e) return 0;
    int age = int(now() - e->t);
    if (age <= tlimit) return 1;
    if (rc_msg) rc_msg("recent: Entry found but too old %d>%d seconds\n", age, tlimit);
    return 0;
}

// Removes every entry whose latest login is older than the window.
static void rc_trim()
{
    time_t t = now();
    for (auto &b : rc_tab) {
        std::unique_ptr<RECENT> *pp = &b;
        while (*pp) {
            if (t - (*pp)->t > tlimit) {
                std::unique_ptr<RECENT> gone = std::move(*pp);
                *pp = std::move(gone->next);
            } else {
                pp = &(*pp)->next;
            }
        }
    }
}

// Replaces the own file by the entries in memory, then leaves the marker.
static void rc_rewrite()
{
    std::string name = rc_name(rc_id), tmp = name + ".tmp", text;
    for (auto &b : rc_tab)
        for (RECENT *e = b.get(); e; e = e->next.get())
            text += std::to_string(e->t) + " " + e->ip + " " + e->user + "\n";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return;
    fchmod(fd, 0600);
    bool ok = sys_write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), name.c_str()) != 0) {
        unlink(tmp.c_str());
        return;
    }
    for (auto &b : rc_tab)
        for (RECENT *e = b.get(); e; e = e->next.get()) e->wt = e->t;
    int mfd = rc_open_create(name + "_changed", O_WRONLY);
    if (mfd >= 0) close(mfd);
}

void recent_idle(int ispelmo)
{
    time_t t = now();
    if (t - rc_trimmed >= 60) {
        rc_trim();
        rc_trimmed = t;
    }
    if (ispelmo && t - rc_rewritten >= 3600) {
        rc_rewrite();
        rc_rewritten = t;
    }
}
