// Bulletins of the POP store: text files "<n>.txt" in bulletin_path that
// the administrator sends to every POP user (or, with an
// "X-PELMO-Domainlist: " first line, to the users of some domains), and the
// welcome bulletin named by welcome_bull for new users. Each user's counter
// (hbna, also in the information file "<drop>_inf") is the highest number
// handled; a burst appends the bulletins above it to the user's store as
// ordinary messages, with the header lines they lack. Serves the bursts of
// the store, the POP3 server (start-up, the minutely rescan, the manager's
// reload) and the POP manager client.
#include "store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "wild.h"

namespace {

enum { BULL_TABLE_MAX = 10000, BULL_DEFAULT = 1000, BULL_SCAN = 1000, RESCAN_SECS = 300 };
const char DOMAINLIST[] = "X-PELMO-Domainlist: ";
const char PLACEHOLDER[] = "<<       -1\n"; // 12 bytes
const char END_MARK[] = ">>\r\n";          // 4 bytes

std::vector<int> table; // bulletin numbers found, ascending
size_t table_size = 0;  // room of the table (bulletin_max)
int hbn = 0;            // highest number found
int lbn = 10000;        // lowest number found
time_t last_rescan = 0; // last rescan made because none was known
int bull_seq = 0;       // unique-id sequence of bulletin messages

std::string conf(int id)
{
    const char *v = ovc_get(id);
    return v ? v : "";
}

std::string inf_file(const pop3chan *p) { return std::string(p->drop_dir) + "_inf"; }

// The bulletin number of a directory entry "<digits>.txt", else 0.
int bull_number(const char *name)
{
    size_t n = strspn(name, "0123456789");
    if (n == 0 || n > 9 || strcmp(name + n, ".txt") != 0) return 0;
    return atoi(name);
}

std::string bull_path(int n)
{
    std::string d = conf(C_BULL_PATH);
    if (!d.empty() && d.back() != '/') d += '/';
    return d + std::to_string(n) + ".txt";
}

// Opens a bulletin file for reading; null with errno set.
FILE *open_read(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

// One line of f with its line end; false at the end of the file.
bool read_line(FILE *f, std::string &line)
{
    line.clear();
    int c;
    while ((c = getc(f)) != EOF) {
        line += (char)c;
        if (c == '\n') break;
    }
    return !line.empty();
}

bool header_like(const std::string &line) { return match_wild("*: *", line.c_str()) != 0; }

bool begins(const std::string &s, const char *w) { return s.compare(0, strlen(w), w) == 0; }

// A bulletin message being appended to the bin.
struct bull_msg {
    pop3chan *p;
    int64_t size = 0;
    bool failed = false;
};

void put(bull_msg &m, const std::string &s)
{
    if (m.failed || s.empty()) return;
    if (fwrite(s.data(), 1, s.size(), m.p->binf) != s.size()) {
        filemsg("mdrop: Error writing bulletin msg line to bin file\n");
        m.failed = true;
        return;
    }
    m.size += (int64_t)s.size();
}

// A bulletin line as stored: ended by a LF, which is added only when missing.
std::string with_lf(const std::string &line) { return line.back() == '\n' ? line : line + "\n"; }

// Which of the header lines the store adds the bulletin already has.
struct has_hdrs {
    bool subject = false, from = false, date = false, uidl = false, msgid = false;
    int count = 0;
};

has_hdrs first_reading(FILE *f)
{
    has_hdrs h;
    std::string line;
    while (read_line(f, line) && header_like(line)) {
        h.count++;
        h.subject |= begins(line, "Subject:");
        h.from |= begins(line, "From:");
        h.date |= begins(line, "Date:");
        h.uidl |= begins(line, "X-UIDL:");
        h.msgid |= begins(line, "Message-id:");
    }
    return h;
}

// The header lines the bulletin lacks, the blank line and an empty first
// body line; the count of header lines they add.
int added_lines(bull_msg &m, const has_hdrs &h, msgrec &r)
{
    pop3chan *p = m.p;
    int n = 0;
    auto line = [&](const std::string &s) {
        n++;
        if (m.failed) return;
        int w = grat_line(p->binf, s.c_str());
        m.size += w;
        if (w != (int)s.size() + 1) m.failed = true;
    };
    if (!h.subject) line("Subject: Bulletin Number " + std::to_string(p->hbna));
    if (!h.from) line("From: " + conf(C_BULL_FROM));
    if (!h.date) line(std::string("Date: ") + pop::rcvd_date());
    long now = (long)time(nullptr);
    char id[64];
    if (!h.uidl) {
        snprintf(id, sizeof id, "%ld.%03d", now, bull_seq++);
        r.uidl = (int32_t)(m.size + 8);
        line(std::string("X-UIDL: ") + id);
    }
    if (!h.msgid) {
        snprintf(id, sizeof id, "%ld.%03d@", now, bull_seq);
        line(std::string("Message-id: ") + id + pop::tcp_hostname());
    }
    put(m, "\n\n"); // the blank line and an empty first body line
    r.nlines++;
    return n + 1;
}

// The length line, end marker and index record of a stored bulletin.
int finish(bull_msg &m, binrec *br, msgrec &r, long start)
{
    pop3chan *p = m.p;
    r.size = (int32_t)m.size;
    r.bin = p->cbin;
    r.offset = (int32_t)(start + 12);
    r.hdrsize = (int32_t)(uint32_t)time(nullptr); // the arrival time, read by the expiry job
    if (fwrite(END_MARK, 1, 4, p->binf) != 4) {
        filemsg("mdrop: Error writing msg end sequence to bin file\n");
        return 0;
    }
    char len[16];
    snprintf(len, sizeof len, "<< %8d\n", r.size);
    if (fseek(p->binf, start, SEEK_SET) != 0) log_info("mdrop: seek to write msglength failed\n");
    if (fwrite(len, 1, 12, p->binf) != 12 || fflush(p->binf) != 0) {
        log_error("mdrop: Error writing msglength for msg %d\n", p->nmsgs);
        return 0;
    }
    if (fseek(p->binf, 0, SEEK_END) != 0) log_info("mdrop: seek to end of bin file failed\n");
    if (msgrec_fwrite(&r, 1, p->midxf) != 1) {
        log_error("mdrop: Error writing msgrec for msg %d\n", p->nmsgs);
        return 0;
    }
    br->fsize += r.size + 16;
    br->used += r.size + 16;
    br->nmsgs++;
    return 1;
}

} // namespace

int bull_init()
{
    int n = atoi(conf(C_BULL_MAX).c_str());
    if (n > BULL_TABLE_MAX) {
        log_error("bulletins_max setting reduced from %d to %d", n, BULL_TABLE_MAX);
        n = BULL_TABLE_MAX;
    }
    if (n <= 0) n = BULL_DEFAULT;
    table.clear();
    table.shrink_to_fit();
    table.reserve((size_t)n);
    table_size = (size_t)n;
    hbn = 0;
    lbn = 10000;
    return 1;
}

int bull_find()
{
    std::string dir = conf(C_BULL_PATH);
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (names.size() == BULL_SCAN) break;
            if (match_wild("*.txt", e->d_name)) names.push_back(e->d_name);
        }
        closedir(d);
    }
    if (names.size() > table_size) {
        log_error("Too many bulletin files - please delete some or increase bulletin_max setting");
        names.resize(table_size);
    }
    table.clear();
    hbn = 0;
    lbn = 10000;
    for (const std::string &n : names)
        if (int b = bull_number(n.c_str())) table.push_back(b);
    std::sort(table.begin(), table.end());
    table.erase(std::unique(table.begin(), table.end()), table.end());
    if (!table.empty()) {
        hbn = table.back();
        lbn = std::min(lbn, table.front());
    }
    return (int)table.size();
}

int bull_hbn() { return hbn; }

int bull_check(pop3chan *p)
{
    if (p->hbna < 0) return 0;
    time_t now = time(nullptr);
    if (hbn == 0 && now - last_rescan > RESCAN_SECS) {
        log_debug("no bulletins found, but checking again to be paranoid");
        last_rescan = now;
        bull_find();
    }
    p->welcome_done = 0;
    if (uinfo_read(inf_file(p).c_str())) {
        int i = atoi(uinfo_get("hbna"));
        if (i > p->hbna) {
            log_info("Adjusting hbna from %d to %d\n", p->hbna, i);
            p->hbna = i;
            p->mhbna = 1;
        }
        p->welcome_done = atoi(uinfo_get("welcome_done"));
    }
    int due = 0;
    if (!p->welcome_done && !conf(C_WELCOME_BULL).empty()) {
        log_debug("reporting bulletin found for user %s as we haven't added welcome bulletin", p->user);
        due = 1;
    }
    if (p->hbna > hbn) {
        log_debug("hbna>hbn hbna=%d, lbn=%d, hbn=%d", p->hbna, lbn, hbn);
        p->hbna = hbn;
        p->mhbna = 1;
    } else if (p->hbna < hbn) {
        log_debug("%d bulletins available, hbna is %d, so reporting bulletins found", hbn, p->hbna);
        due = 1;
    }
    if (due) log_info("Found bulletins %d %d\n", p->hbna, hbn);
    return due;
}

int bull_due(const pop3chan *p)
{
    if (p->hbna < 0) return 0;
    int hbna = p->hbna, welcome_done = 0;
    if (uinfo_read(inf_file(p).c_str())) {
        hbna = std::max(hbna, atoi(uinfo_get("hbna")));
        welcome_done = atoi(uinfo_get("welcome_done"));
    }
    if (!welcome_done && !conf(C_WELCOME_BULL).empty()) return 1;
    return hbna < hbn;
}

FILE *bull_next(pop3chan *p)
{
    if (!p->welcome_done) {
        p->welcome_done = 1;
        std::string wb = conf(C_WELCOME_BULL);
        FILE *f = wb.empty() ? nullptr : open_read(wb);
        if (!f && !wb.empty() && errno != ENOENT) {
            log_error("can't open welcome bulletin message '%s'", wb.c_str());
            return nullptr;
        }
        std::string inf = inf_file(p);
        uinfo_set(inf.c_str(), "welcome_done", "1");
        uinfo_owner(p->uid, p->gid, inf.c_str());
        log_debug("returned welcome bulletin message as first bulletin for user %s", p->user);
        return f;
    }
    if (p->hbna >= hbn) return nullptr;
    for (int n : table) {
        if (n <= p->hbna) continue;
        std::string path = bull_path(n);
        FILE *f = open_read(path);
        if (!f) {
            log_error("Cant open bulletin file %s:%s", path.c_str(), strerror(errno));
            continue;
        }
        p->hbna = n;
        p->mhbna = 1;
        std::string first;
        read_line(f, first);
        if (!begins(first, DOMAINLIST)) {
            rewind(f);
            log_debug("Accepted bulletin %s for user %s as bulletin had no domain target", path.c_str(), p->user);
            return f;
        }
        std::string list = first.substr(strlen(DOMAINLIST));
        while (!list.empty() && (list.back() == '\n' || list.back() == '\r')) list.pop_back();
        size_t i = 0;
        while (i < list.size()) {
            size_t b = list.find_first_not_of(" \t", i);
            if (b == std::string::npos) break;
            size_t e = list.find_first_of(" \t", b);
            std::string word = list.substr(b, e == std::string::npos ? std::string::npos : e - b);
            if (match_wild(word.c_str(), p->domain)) return f;
            i = e == std::string::npos ? list.size() : e;
        }
        log_debug("Rejected bulletin %s for user %s as domain did not match.", path.c_str(), p->user);
        fclose(f);
    }
    return nullptr;
}

int grat_line(FILE *f, const char *s)
{
    int n = 0;
    size_t len = s ? strlen(s) : 0;
    if (len) {
        if (fwrite(s, 1, len, f) != len) {
            log_error("grat_line: can't write line to bin file - %s", strerror(errno));
            return 0;
        }
        n = (int)len;
    }
    if (fputc('\n', f) == EOF) {
        log_error("grat_line: can't write line to bin file - %s", strerror(errno));
        return n;
    }
    return n + 1;
}

int do_bull(FILE *f, pop3chan *p, binrec *br, msgrec *mr)
{
    msgrec r;
    memset(&r, 0, sizeof r);
    p->nmsgs++;
    if (fseek(p->binf, 0, SEEK_END) != 0) {
        fclose(f);
        return 0;
    }
    long start = ftell(p->binf);
    if (fwrite(PLACEHOLDER, 1, 12, p->binf) != 12) {
        filemsg("mdrop: Error writing msg length placeholder to bin file\n");
        fclose(f);
        return 0;
    }
    long text = ftell(f);
    has_hdrs h = first_reading(f);
    bull_msg m;
    m.p = p;
    int ok = fseek(f, text, SEEK_SET) == 0;
    std::string line;
    int hdrs = 0;
    bool inhdr = true;
    while (ok && !m.failed && read_line(f, line)) {
        if (inhdr && hdrs < h.count) {
            hdrs++;
            put(m, with_lf(line));
            continue;
        }
        if (inhdr) {
            inhdr = false;
            hdrs += added_lines(m, h, r);
            if (line == "\n") continue; // the bulletin's own blank line
        }
        r.nlines++;
        put(m, with_lf(line));
    }
    if (ok && !m.failed && inhdr) hdrs += added_lines(m, h, r); // only header lines
    fclose(f);
    if (!ok || m.failed || ferror(p->binf)) return 0;
    r.hdrlines = hdrs;
    if (!finish(m, br, r, start)) return 0;
    if (mr) *mr = r;
    return 1;
}

int bull_append(pop3chan *p, binrec *br)
{
    if (p->hbna < 0) return 1;
    for (;;) {
        log_debug("%s Checking for bulletins", p->user);
        FILE *f = bull_next(p);
        if (!f) return 1;
        msgrec r;
        if (!do_bull(f, p, br, &r)) return 0;
    }
}
