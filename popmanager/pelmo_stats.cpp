// The POP session report of the POP manager client ("stats"): reads the
// POP3 server's per-session statistics files (one line per finished
// session: login time, end time, user, address, messages, bytes) and prints
// one line per user with connection counts, times, messages and bytes, and
// the totals, to standard output and to "pelmo.sum". The per-user sums live
// in the scratch file "pmstats.tmp" of the work directory, one fixed-size
// record per user; only the name table is held in memory, sorted by name.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "pelmo/inip.h"
#include "pelmo/log.h"
#include "wild.h"
#include "popmanager/pmstats.h"

namespace {

enum { NAME_MAX_LEN = 41, IP_MAX_LEN = 41, USERS_STEP = 1000, LINE_PIECE = 1024, NOMSG_PEAK_MAX = 199 };

// One user's sums as held in memory between a read and a write-back.
struct stats_rec {
    int32_t last = 0;     // login time of the last session read
    double delta = 0;     // sum of the gaps between increasing login times
    int32_t cons = 0;     // sessions
    int32_t nmsgs = 0;    // messages retrieved
    int32_t con_time = 0; // sum of session durations, seconds
    int64_t nbytes = 0;   // bytes retrieved
    char from_ip[IP_MAX_LEN + 1] = {};
};

// Byte layout of a record in the scratch file (host byte order).
enum { R_LAST = 0, R_DELTA = 4, R_CONS = 12, R_NMSGS = 16, R_CONTIME = 20, R_NBYTES = 24, R_IP = 32,
       REC_SIZE = 76 };

struct user_rec {
    char name[NAME_MAX_LEN + 1];
    int32_t fpos; // offset of the user's record in the scratch file
};

// The state of one run: the name table, the scratch file and the totals.
struct Run {
    std::vector<user_rec> users;
    int fd = -1;          // scratch file
    int32_t end = 0;      // its length: where the next new record goes
    int lines = 0;        // sessions counted
    int msgs = 0;
    double contime = 0;
    int nomsg_n = 0;      // sessions without messages
    double nomsg_time = 0;
    int nomsg_peak = 0;
};

int user_comp(const user_rec &a, const user_rec &b) { return strcmp(a.name, b.name); }

// Adds a user entry at its sorted place; 0 when memory runs out.
int add_user(Run &r, const char *name, int32_t pos)
{
    user_rec u{};
    snprintf(u.name, sizeof u.name, "%s", name);
    u.fpos = pos;
    try {
        if (r.users.size() == r.users.capacity()) r.users.reserve(r.users.size() + USERS_STEP);
        auto at = std::lower_bound(r.users.begin(), r.users.end(), u,
                                   [](const user_rec &a, const user_rec &b) { return user_comp(a, b) < 0; });
        r.users.insert(at, u);
    } catch (const std::bad_alloc &) {
        log_error("adduser: Cant allocate memory for user array");
        return 0;
    }
    putchar('.');
    fflush(stdout);
    return 1;
}

// The entry of name, or null.
const user_rec *find(const Run &r, const char *name)
{
    user_rec key{};
    snprintf(key.name, sizeof key.name, "%s", name);
    auto at = std::lower_bound(r.users.begin(), r.users.end(), key,
                               [](const user_rec &a, const user_rec &b) { return user_comp(a, b) < 0; });
    return (at != r.users.end() && user_comp(*at, key) == 0) ? &*at : nullptr;
}

void pack(const stats_rec &s, unsigned char *b)
{
    memset(b, 0, REC_SIZE);
    memcpy(b + R_LAST, &s.last, 4);
    memcpy(b + R_DELTA, &s.delta, 8);
    memcpy(b + R_CONS, &s.cons, 4);
    memcpy(b + R_NMSGS, &s.nmsgs, 4);
    memcpy(b + R_CONTIME, &s.con_time, 4);
    memcpy(b + R_NBYTES, &s.nbytes, 8);
    memcpy(b + R_IP, s.from_ip, sizeof s.from_ip);
}

void unpack(const unsigned char *b, stats_rec &s)
{
    memcpy(&s.last, b + R_LAST, 4);
    memcpy(&s.delta, b + R_DELTA, 8);
    memcpy(&s.cons, b + R_CONS, 4);
    memcpy(&s.nmsgs, b + R_NMSGS, 4);
    memcpy(&s.con_time, b + R_CONTIME, 4);
    memcpy(&s.nbytes, b + R_NBYTES, 8);
    memcpy(s.from_ip, b + R_IP, sizeof s.from_ip);
    s.from_ip[IP_MAX_LEN] = 0;
}

bool rec_read(int fd, int32_t pos, stats_rec &s)
{
    unsigned char b[REC_SIZE];
    if (pread(fd, b, REC_SIZE, pos) != REC_SIZE) return false;
    unpack(b, s);
    return true;
}

bool rec_write(int fd, int32_t pos, const stats_rec &s)
{
    unsigned char b[REC_SIZE];
    pack(s, b);
    return pwrite(fd, b, REC_SIZE, pos) == REC_SIZE;
}

// One parsed session line.
struct Session {
    long login = 0, logout = 0;
    std::string user, ip;
    long msgs = 0;
    long long bytes = 0;
};

// A whole decimal number (optional sign) in word w.
template <typename T>
bool number(const std::string &w, T &out)
{
    if (w.empty()) return false;
    char *e = nullptr;
    errno = 0;
    long long v = strtoll(w.c_str(), &e, 10);
    if (*e || errno) return false;
    out = (T)v;
    return true;
}

// Splits a line into its six words; false for a line to skip.
bool parse_line(const char *line, Session &s)
{
    std::vector<std::string> w;
    const char *p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
        if (!*p) break;
        const char *q = p;
        while (*q && *q != ' ' && *q != '\t' && *q != '\n' && *q != '\r') q++;
        w.emplace_back(p, q);
        p = q;
    }
    if (w.size() < 6) return false;
    if (!number(w[0], s.login) || !number(w[1], s.logout) || !number(w[4], s.msgs) || !number(w[5], s.bytes))
        return false;
    s.user = w[2].substr(0, NAME_MAX_LEN);
    s.ip = w[3].substr(0, IP_MAX_LEN);
    return s.logout >= s.login;
}

// Counts one session into the totals and into the user's record.
bool account(Run &r, const Session &s)
{
    r.lines++;
    const user_rec *u = find(r, s.user.c_str());
    stats_rec st;
    int32_t pos;
    if (!u) {
        pos = r.end;
        if (!rec_write(r.fd, pos, st)) return false;
        r.end += REC_SIZE;
        if (!add_user(r, s.user.c_str(), pos)) return false;
    } else {
        pos = u->fpos;
        if (!rec_read(r.fd, pos, st)) return false;
    }
    if (st.last != 0 && st.last < s.login) st.delta += (double)(s.login - st.last);
    long dur = s.logout - s.login;
    st.last = (int32_t)s.login;
    st.cons++;
    st.nmsgs += (int32_t)s.msgs;
    r.msgs += (int)s.msgs;
    st.nbytes += s.bytes;
    st.con_time += (int32_t)dur;
    r.contime += (double)dur;
    if (s.msgs == 0) {
        r.nomsg_n++;
        r.nomsg_time += (double)dur;
        if (dur > r.nomsg_peak && dur <= NOMSG_PEAK_MAX) r.nomsg_peak = (int)dur;
    }
    snprintf(st.from_ip, sizeof st.from_ip, "%s", s.ip.c_str());
    return rec_write(r.fd, pos, st);
}

// Reads one statistics file; false when it could not be opened.
bool read_file(Run &r, const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return false;
    }
    char line[LINE_PIECE];
    Session s;
    while (fgets(line, sizeof line, f)) {
        s = Session{};
        if (parse_line(line, s) && !account(r, s)) {
            log_error("Cant update %s", pop::file_work("pmstats.tmp"));
            break;
        }
    }
    fclose(f);
    return true;
}

double per(double a, double n) { return n > 0 ? a / n : 0.0; }

// The table and the totals, to standard output and to the summary file.
void report(Run &r, FILE *sum)
{
    const char *head = "\nName                   From IP          delta  cons contime avecont nmsgs kbytes lastcon\n";
    fputs(head, stdout);
    fputs(head, sum);
    for (const user_rec &u : r.users) {
        stats_rec st;
        if (!rec_read(r.fd, u.fpos, st)) continue;
        for (FILE *o : {stdout, sum})
            fprintf(o, "%20s%17s%8.0f%6ld%7ld%6.0f%6ld%7" PRId64 " %d\n", u.name, st.from_ip, per(st.delta, st.cons),
                    (long)st.cons, (long)st.con_time, per(st.con_time, st.cons), (long)st.nmsgs, st.nbytes / 1000,
                    st.last);
    }
    double avg = per(r.contime, r.lines), nomsg = per(r.nomsg_time, r.nomsg_n);
    printf("Total connections = %d\n", r.lines);
    printf("Total messages = %d\n", r.msgs);
    printf("Total contime = %f\n", r.contime);
    printf("Average connection time = %.2f\n", avg);
    printf("Average/peak no msgs connection time = %.2f / %d\n", nomsg, r.nomsg_peak);
    printf("%d active users\n", (int)r.users.size());
    fprintf(sum, "Total connections = %d\n", r.lines);
    fprintf(sum, "Total messages = %d\n", r.msgs);
    fprintf(sum, "Total contime = %.0f\n", r.contime);
    fprintf(sum, "Average connection time = %.0f\n", avg);
    fprintf(sum, "Average/peak no msgs connection time = %.0f / %d\n", nomsg, r.nomsg_peak);
    fprintf(sum, "%d active users\n", (int)r.users.size());
}

// The pattern as the report reads it: a bare name goes into stats_path, an
// empty one means every "pelmo*.stats" there, ".stats" is added when the
// text holds no "." from its third character on.
std::string full_pattern(const char *pattern)
{
    std::string p = pattern ? pattern : "";
    if (p.empty()) p = "pelmo*.stats";
    if (p.find('/') == std::string::npos) {
        std::string dir = ovc_get(C_STATS_PATH);
        if (!dir.empty() && dir.back() != '/') dir += '/';
        p = dir + p;
    }
    if (p.size() <= 2 || p.find('.', 2) == std::string::npos) p += ".stats";
    return p;
}

// Creates or empties a file for writing; null on failure.
FILE *open_write(const std::string &path, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "w");
    if (!f) close(fd);
    return f;
}

} // namespace

int pelmo_stats(const char *pattern)
{
    std::string pat = full_pattern(pattern);
    printf("Analysis of PELMO %s files\n", pat.c_str());
    size_t slash = pat.rfind('/');
    std::string dir, wild = pat;
    std::vector<std::string> names;
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : pat.substr(0, slash);
        wild = pat.substr(slash + 1);
        printf("Path=%s, names=%s\n", dir.c_str(), wild.c_str());
        wild_find2(dir.c_str(), wild.c_str(), names);
    } else {
        wild_find(wild.c_str(), names);
    }
    if (names.empty()) {
        printf("no files match {%s} \n", pat.c_str());
        return 1;
    }
    std::string base = dir.empty() ? "." : dir;
    std::string sumname = (base == "/" ? "" : base) + "/pelmo.sum";
    FILE *sum = open_write(sumname, 0640);
    if (!sum) {
        printf("Cant open %s\n", sumname.c_str());
        return 1;
    }
    std::string scratch = pop::file_work("pmstats.tmp");
    printf("opening %s...\n", scratch.c_str());
    Run r;
    r.fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (r.fd < 0) {
        int e = errno;
        printf("can't open %s - %s [error %d]\n", scratch.c_str(), strerror(e), e);
        fclose(sum);
        return 1;
    }
    try {
        r.users.reserve(USERS_STEP);
    } catch (const std::bad_alloc &) {
        printf("users_init: Cant allocate memory for %d users idx\n", USERS_STEP);
        close(r.fd);
        fclose(sum);
        return 1;
    }
    for (size_t i = 0; i < names.size(); i++) {
        printf("\nProcessing %s\nAdding users ", names[i].c_str());
        std::string path = (base == "/" ? "" : base) + "/" + names[i];
        if (!read_file(r, path) && i == 0) {
            printf("Cant open %s\n", path.c_str());
            close(r.fd);
            fclose(sum);
            return 1;
        }
    }
    report(r, sum);
    close(r.fd);
    bool ok = fclose(sum) == 0;
    fflush(stdout);
    return ok ? 0 : 1;
}
