// Small string, file and matching utilities of the list server: address
// extraction from header values, case-insensitive comparisons, directory
// creation and listing, atomic file replacement and wildcard matching.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>

#include "l_lib.h"
#include "wild.h"

// Provides helpers that keep no state between calls. Case-insensitive comparison and list matching
// both lower their input through strlwr first. split_words feeds address extraction, display-name
// extraction and pattern lists, each with its own separators. file_split serves dir_scan, which
// needs the directory apart from the pattern, and file_replace, which syncs the directory after
// its rename. Extraction only picks out an address; valid_mailbox is the separate test of its
// form.
std::string corvel::strlwr(std::string s)
{
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
    // behaviour is undefined.
    for (char &c : s) c = char(tolower((unsigned char)c));
    return s;
}

// Returns 0 for equal and 1 for different, so the result cannot order strings. Only the first 999
// characters count.
int corvel::strcmpnc(const std::string &a, const std::string &b)
{
    return strlwr(a.substr(0, 999)) == strlwr(b.substr(0, 999)) ? 0 : 1;
}

// Both sides are cut to n characters first: "list" and "listing" are equal for n = 4 but differ
// for n = 5.
int strncmpnc(const std::string &a, const std::string &b, size_t n)
{
    return strlwr(a.substr(0, n)) == strlwr(b.substr(0, n)) ? 0 : 1;
}

size_t strstrnc(const std::string &text, const std::string &part)
{
    return strlwr(text).find(strlwr(part));
}

std::string fixdots(const std::string &name)
{
    std::string s = name;
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
}

std::string trim_spaces(const std::string &text)
{
    size_t b = 0, e = text.size();
    while (b < e && isspace((unsigned char)text[b])) b++;
    while (e > b && isspace((unsigned char)text[e - 1])) e--;
    return text.substr(b, e - b);
}

// Splits text at any of the separator characters, dropping empty words.
static std::vector<std::string> split_words(const std::string &text, const char *seps)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        // strchr also finds the terminating zero of seps, so the test of c keeps a NUL byte in
        // text from acting as a separator.
        if (strchr(seps, c) && c) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The text between the first pair of double quotes of w, or w.
static std::string unquote(const std::string &w)
{
    if (w.empty() || w[0] != '"') return w;
    size_t e = w.find('"', 1);
    return e == std::string::npos ? w.substr(1) : w.substr(1, e - 1);
}

// Tries bracketed text first, then the first word with an "@". Text without any "@" comes back
// unchanged and uncut, so a caller cannot take the result for an address without checking it.
std::string corvel::fix_email(const std::string &text)
{
    // An address in angle brackets wins over any display name.
    size_t lt = text.find('<');
    while (lt != std::string::npos) {
        size_t gt = text.find('>', lt);
        if (gt == std::string::npos) break;
        std::string in = trim_spaces(text.substr(lt + 1, gt - lt - 1));
        if (in.find('@') != std::string::npos) return unquote(in).substr(0, 200);
        lt = text.find('<', gt);
    }
    for (const std::string &w : split_words(text, " \t\r\n<>"))
        if (w.find('@') != std::string::npos) return unquote(w).substr(0, 200);
    return text;
}

std::string fix_from(const std::string &text)
{
    std::string out;
    for (const std::string &w : split_words(text, " \t\r\n\"'")) {
        if (w.find('@') != std::string::npos || w.find('<') != std::string::npos) continue;
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

int corvel::file_exists(const std::string &name)
{
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

// A missing file and an empty one both give 0.
long file_size(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

long long lib_file_mod(const std::string &name)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return 0;
    return (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

void file_split(const std::string &path, std::string &dir, std::string &name)
{
    size_t p = path.find_last_of("/\\");
    if (p == std::string::npos) {
        dir.clear();
        name = path;
    } else {
        dir = path.substr(0, p);
        name = path.substr(p + 1);
    }
}

int lib_mkdir(const std::string &path) { return mkdir(path.c_str(), 0700); }

void create_dir(const std::string &path)
{
    dmsg("Create dir (%.200s) ", path.c_str());
    size_t end = path.find_last_of("/\\");
    if (end == std::string::npos) return;
    // Parents come first: "/a/b/file" makes "/a", then "/a/b". Starting at 1 skips a leading "/",
    // and mkdir failures are ignored so that existing directories do not stop the walk.
    for (size_t i = 1; i <= end; i++)
        if (i == end || path[i] == '/' || path[i] == '\\') {
            if (path[i - 1] == '/' || path[i - 1] == '\\') continue;
            lib_mkdir(path.substr(0, i));
        }
}

std::vector<std::string> dir_scan(const std::string &pattern)
{
    std::string dir, part;
    file_split(pattern, dir, part);
    std::vector<std::string> out;
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (match_wild(part, n)) out.push_back(dir + "/" + n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Syncs the directory holding path, so a rename in it is durable.
static void sync_dir_of(const std::string &path)
{
    std::string dir, name;
    file_split(path, dir, name);
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The order matters: the content is synced before the rename, so path never names a file whose
// data is still unwritten, and the directory is synced last. Both paths must lie on one file
// system, since rename cannot cross to another.
bool file_replace(const std::string &path, const std::string &tmp, const std::string &content)
{
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t off = 0;
    bool ok = true;
    // write may take only part of the data, so off tracks what is done. Empty content skips the
    // loop and yields an empty file.
    while (ok && off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n <= 0) ok = false;
        else off += size_t(n);
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        // unlink may change errno, so the cause of the failure is kept for the caller.
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return false;
    }
    sync_dir_of(path);
    return true;
}

int corvel::match_wild(const std::string &pattern, const std::string &text)
{
    if (pattern == "*") return 1;
    return wild_domatch(text.c_str(), pattern.c_str(), WILD_OPEN_SET_LITERAL) == 1;
}

int match_list(const std::string &patterns, const std::string &text)
{
    std::string t = strlwr(text.substr(0, 990));
    int result = 0;
    for (const std::string &raw : split_words(patterns, ",")) {
        std::string pat = strlwr(trim_spaces(raw).substr(0, 100));
        bool neg = !pat.empty() && pat[0] == '!';
        if (neg) pat = trim_spaces(pat.substr(1));
        if (pat.empty()) continue;
        if (match_wild(pat, t)) result = neg ? 0 : 1;
    }
    return result;
}

// A domain of dot-separated labels of letters, digits and "-" (no label
// empty, none beginning or ending with "-"), or an address literal.
static bool valid_domain(const std::string &d)
{
    if (d.empty() || d.size() > 255) return false;
    if (d.front() == '[') return d.size() > 2 && d.back() == ']';
    size_t start = 0;
    // The bound includes d.size() so that a trailing dot is seen as an empty label: "a.org." comes
    // back with start = 6 and is refused, while "a.org" ends the loop.
    while (start <= d.size()) {
        size_t e = d.find('.', start);
        if (e == std::string::npos) e = d.size();
        if (e == start || e - start > 63 || d[start] == '-' || d[e - 1] == '-') return false;
        for (size_t i = start; i < e; i++)
            if (!isalnum((unsigned char)d[i]) && d[i] != '-') return false;
        start = e + 1;
    }
    return true;
}

bool valid_mailbox(const std::string &a)
{
    if (a.empty() || a.size() > 254) return false;
    for (char c : a) {
        unsigned char u = (unsigned char)c;
        // Printable ASCII without blanks, and none of the characters a
        // shell, a pipe alias or an SMTP command line would act on.
        if (u <= 0x20 || u >= 0x7f || strchr("|`$;<>()\\", c)) return false;
    }
    // The last "@" divides the address because a quoted local part may contain one itself. at is
    // also the length of the local part, hence the limit of 64.
    size_t at = a.rfind('@');
    if (at == std::string::npos || at == 0 || at > 64) return false;
    std::string local = a.substr(0, at);
    if (local.front() == '"') {
        if (local.size() < 3 || local.back() != '"') return false;
        if (local.find('"', 1) != local.size() - 1) return false;
    } else {
        if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos)
            return false;
        for (char c : local)
            if (!isalnum((unsigned char)c) && !strchr("!#%&'*+-/=?^_{}~.", c)) return false;
    }
    return valid_domain(a.substr(at + 1));
}

std::string random_hex(size_t bytes)
{
    std::vector<unsigned char> b(bytes);
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(b.data() + got, bytes - got, 0);
        // A signal may interrupt getrandom before it delivers anything; that is retried, while
        // other errors give up with an empty string.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        got += size_t(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}
