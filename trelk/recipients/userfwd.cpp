// User forwards of the SMTP server: the configured rewriting of a user's
// forward list (usrfwd_*), the targets of the fwd attribute of a lookup
// answer, and users' forward files (".forward" in the home directory or the
// ".fwd" file beside the drop). Serves the answer processing of the local
// user lookup; forward-file targets come back through address processing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "domains.h"
#include "fwd.h"
#include "iplist.h"
#include "proto.h"
#include "resolve.h"
#include "virt.h"

enum { FWD_LINE = 4095, FWD_MAXDEPTH = 5, FWD_MAXBYTES = 1 << 20 };

namespace {

// Forward files being read now, one inside the other.
int fwd_depth = 0;

// The text after the first blank of the first value of key whose pattern
// (the text before that blank) matches addr; false when none matches.
bool first_rule(int key, const std::string &addr, std::string &text)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr; i++) {
        const char *sp = strchr(v, ' ');
        if (!sp) continue;
        std::string pat(v, sp - v);
        if (lib_matchaddr(pat.c_str(), addr.c_str())) {
            text = sp + 1;
            return true;
        }
    }
    return false;
}

// The RCPT's domain in lower case, or the primary host domain.
std::string rcpt_domain_or_primary(const Chan *ch)
{
    const std::string &r = ch->e_rcpt.crcpt;
    size_t at = r.find('@');
    if (at == std::string::npos) return lib_domainname();
    std::string d = r.substr(at + 1);
    if (size_t gt = d.find('>'); gt != std::string::npos) d.erase(gt);
    for (char &ch2 : d)
        if (ch2 >= 'A' && ch2 <= 'Z') ch2 = (char)(ch2 - 'A' + 'a');
    return d;
}

// Opens a forward file only when it is a regular file (not a symbolic
// link) owned by the user or root and writable by nobody else; -1 when not.
int open_forward(int c, const char *fname, int uid)
{
    struct stat ls, fs;
    if (lstat(fname, &ls) != 0) return -1;
    bool ok = S_ISREG(ls.st_mode) && (ls.st_uid == (uid_t)uid || ls.st_uid == 0) &&
              (ls.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    int fd = ok ? open(fname, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd >= 0 && (fstat(fd, &fs) != 0 || fs.st_dev != ls.st_dev || fs.st_ino != ls.st_ino)) {
        close(fd);
        fd = -1;
        ok = false;
    }
    if (!ok) {
        XMSG(1, RESOLVE_MODNUM,
             " in=%02d: Ignoring user forward file %s (not a regular file owned by the user or root, or writable by "
             "others)",
             c, fname);
        return -1;
    }
    if (fd >= 0) openmonitor(__FILE__, __LINE__, fd);
    return fd;
}

// Reads the lines of an open forward file (each at most FWD_LINE characters).
std::vector<std::string> read_lines(int fd)
{
    std::string all;
    char bf[4096];
    ssize_t n;
    while (all.size() < FWD_MAXBYTES && (n = read(fd, bf, sizeof bf)) > 0) all.append(bf, (size_t)n);
    closemonitor(__FILE__, __LINE__, fd);
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < all.size()) {
        size_t e = all.find('\n', p);
        size_t len = (e == std::string::npos ? all.size() : e + 1) - p;
        if (len > FWD_LINE) len = FWD_LINE;
        lines.push_back(all.substr(p, len));
        p += len;
    }
    return lines;
}

// One target of a list line; true when it keeps the local copy.
bool list_target(int c, std::string t, bool last, int uid, int gid, const char *user)
{
    if (!t.empty() && t[0] == '"') t.erase(0, 1);
    if (!t.empty() && t.back() == '"') t.pop_back();
    if (last ? strncasecmp(t.c_str(), "$user", 5) == 0 : (t.compare(0, 5, "$user") == 0 || t.compare(0, 5, "$USER") == 0))
        return true;
    process_address(t.c_str(), c, uid, gid, user);
    return false;
}

// Processes one line of a forward file; adds its targets to count and
// returns true when a "$user" target was met.
bool forward_line(int c, const char *fname, std::string line, int uid, int gid, const char *domain, const char *user,
                  int &count)
{
    if (line.find('|') == std::string::npos) {
        std::vector<char> b(line.begin(), line.end());
        b.push_back(0);
        smtp::strip_spaces(b.data());
        line = b.data();
    }
    if (line.empty()) return false;
    XMSG(1, RESOLVE_MODNUM, " in=%02d: forwarding to %s, from forwardfile %s", c, line.c_str(), fname);
    if (line[0] == '|' || (line.size() > 1 && line[0] == '"' && line[1] == '|')) {
        if (line[0] == '"') {
            line.erase(0, 1);
            if (!line.empty() && line.back() == '"') line.pop_back();
        }
        if (domain && *domain) line += std::string("|") + domain;
        process_address(line.c_str(), c, uid, gid, user);
        count++;
        return false;
    }
    bool keep = false;
    size_t p = line.find_first_not_of(";, ");
    while (p != std::string::npos) {
        size_t e = line.find_first_of(";, ", p);
        bool last = e == std::string::npos;
        keep |= list_target(c, line.substr(p, last ? std::string::npos : e - p), last, uid, gid, user);
        count++;
        if (last) break;
        p = line.find_first_not_of(";, ", e);
    }
    return keep;
}

} // namespace

void cmd_adjustfwd(const char *user, std::string &list)
{
    std::string addr(user ? user : "");
    if (addr.find('@') == std::string::npos) addr += std::string("@") + lib_domainname();
    if (fwd_any_addr(M_FWDEXEMPT, addr)) return;
    std::string text;
    if (list.empty()) {
        if (first_rule(M_FWDDEFAULT, addr, text)) list = text;
    } else if (first_rule(M_FWDOVERRIDE, addr, text)) {
        list = text;
    }
    const char *v;
    for (int i = 0; (v = ovc_getn(M_FWDAPPEND, i)) != nullptr; i++) {
        const char *sp = strchr(v, ' ');
        if (!sp) continue;
        std::string pat(v, sp - v);
        if (lib_matchaddr(pat.c_str(), addr.c_str())) list += std::string(",") + (sp + 1);
    }
}

int process_fwdattr(int c, const std::string &list, const std::string &user, int uid, int gid)
{
    Chan *ch = fwd_chan(c);
    if (!ch || list.empty()) return 1;
    XMSG(1, RESOLVE_MODNUM, " in=%02d: Got fwd=\"%s\" for user %s", c, list.c_str(), user.c_str());
    bool keep = false;
    size_t p = 0;
    while (p <= list.size()) {
        size_t e = list.find(',', p);
        std::string item = list.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? list.size() + 1 : e + 1;
        size_t s = item.find_first_not_of(' ');
        if (s == std::string::npos) continue;
        item.erase(0, s);
        if (strcasecmp(item.c_str(), "$user") == 0) {
            keep = true;
            continue;
        }
        if (item[0] == '$') {
            XMSG(1, RESOLVE_MODNUM, " in=%02d: Ignoring invalid forward info (%s)", c, item.c_str());
            continue;
        }
        bool asis = item[0] == '|' || (item.size() > 1 && item[0] == '"' && item[1] == '|') ||
                    item.find_first_of("/\\") != std::string::npos;
        if (!asis) {
            std::string done;
            virt_apply(user.c_str(), done, item.c_str());
            item = done;
        }
        if (item[0] == '|') {
            std::string uinfo = "xspecial " + user + " " + std::to_string(uid) + "/" + std::to_string(gid) + " " +
                                item + "|" + rcpt_domain_or_primary(ch);
            XMSG(1, RESOLVE_MODNUM, " in=%02d: adding %s from user (%s) fwd", c, item.c_str(), user.c_str());
            add_fwd_u(c, ("<" + item + ">").c_str(), uinfo.c_str(), 0, 0, 0);
        } else if (item.find('@') != std::string::npos) {
            XMSG(1, RESOLVE_MODNUM, " in=%02d: adding %s from user (%s) fwd", c, item.c_str(), user.c_str());
            add_fwd(c, ("<" + item + ">").c_str());
        } else {
            XMSG(1, RESOLVE_MODNUM, " in=%02d: Ignoring invalid forward info (%s)", c, item.c_str());
        }
    }
    return keep ? 1 : 0;
}

int bad_filename(const char *path)
{
    static const char *const devs[] = {"lpt1.", "lpt2.", "lpt3.", "lpt4.", "com1.", "com2.", "com3.",
                                       "com4.", "com5.", "com6.", "aux.",  "nul.",  "prn.",  "con."};
    if (!path) return 0;
    for (const char *p = path; *p; p++) {
        if (*p != '/' && *p != '\\') continue;
        for (const char *d : devs)
            if (strncmp(p + 1, d, strlen(d)) == 0) return 1;
    }
    return 0;
}

int process_userfwds(int c, const char *fname, int uid, int gid, const char *domain, const char *user)
{
    Chan *ch = fwd_chan(c);
    if (!ch || !fname || !*fname) return 0;
    if (cmd_doneuserfwd(c, fname)) {
        XMSG(1, RESOLVE_MODNUM, " in=%02d: *ERROR* self-referential forward file chain stopped at %s", c, fname);
        return 0;
    }
    cmd_adddatastring(&ch->userfwds, fname);
    XMSG(1, RESOLVE_MODNUM, " in=%02d: opening user forward file %s", c, fname);
    if (bad_filename(fname)) {
        XMSG(1, RESOLVE_MODNUM, "Bad forward filename (%s)\n", fname);
        return 0;
    }
    if (fwd_depth >= FWD_MAXDEPTH) {
        XMSG(1, RESOLVE_MODNUM, " in=%02d: *ERROR* user forward files have exceed safe recusion depth at %s", c,
             fname);
        return 0;
    }
    int fd = open_forward(c, fname, uid);
    if (fd < 0) return 0;
    std::vector<std::string> lines = read_lines(fd);
    fwd_depth++;
    int count = 0;
    bool keep = false;
    for (std::string line : lines) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.size() <= 1) continue;
        keep |= forward_line(c, fname, line, uid, gid, domain, user, count);
    }
    fwd_depth--;
    XMSG(1, RESOLVE_MODNUM, " in=%02d: closing user forward file %s", c, fname);
    return keep ? 0 : count;
}
