// Hashed spool naming for drop files and bin directories, shared by the
// SMTP server, the POP side and the list server. A user name is encoded
// into a safe file name (reversible with decode_invalid) and hashed into
// zero to two directory levels, so large installations spread their drops.
#include "spool_hash.h"

#include <cstring>
#include <string>

// Lower-cases ASCII letters only.
static char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// True when c may not appear in a file name. "/" is always invalid: a name
// element must never split into directories, whatever the set says.
static bool is_invalid(char c, const char *invalid)
{
    if (c == '/') return true;
    if (!invalid || !*invalid) return false;
    return strchr(invalid, lower_ascii(c)) != nullptr;
}

// The encoded form of name into out; false when it would exceed HASH_MAX.
static bool encode_to(std::string &out, const char *name, const char *invalid)
{
    static const char hex[] = "0123456789abcdef";
    out.clear();
    for (const char *p = name; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (*p == ',' || is_invalid(*p, invalid)) {
            out += ',';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += *p;
        }
        if (out.size() > HASH_MAX) return false;
    }
    return true;
}

// The clean name: invalid characters and "." removed, ASCII lower-cased.
static std::string clean_name(const char *name, const char *invalid)
{
    std::string s;
    for (const char *p = name; *p; p++)
        if (*p != '.' && !is_invalid(*p, invalid)) s += lower_ascii(*p);
    return s;
}

// Remainder that is never negative, so high bytes still give a letter.
static int mod_pos(long v, int m)
{
    long r = v % m;
    return int(r < 0 ? r + m : r);
}

// Level 1: one letter from the signed sum of the first four characters.
static std::string level1(const std::string &clean)
{
    long sum = 0;
    for (size_t i = 0; i < clean.size() && i < 4; i++) sum += (signed char)clean[i];
    return std::string(1, char('a' + mod_pos(sum, 26)));
}

// Level 2: first character, "/", second character (first again if alone).
static std::string level2(const std::string &clean)
{
    std::string s(1, clean[0]);
    s += '/';
    s += clean.size() > 1 ? clean[1] : clean[0];
    return s;
}

// Level 3: "n_" plus letter and digit of the even-position sum, "/", then
// letter and digit of the odd-position sum (each modulo 256).
static std::string level3(const std::string &clean)
{
    long a = 0, b = 0;
    for (size_t i = 0; i < clean.size() && i < 490; i++) {
        if (i % 2 == 0)
            a += (signed char)clean[i];
        else
            b += (signed char)clean[i];
    }
    int ha = mod_pos(a, 256), hb = mod_pos(b, 256);
    std::string s = "n_";
    s += char('a' + ha / 10);
    s += char('0' + ha % 10);
    s += '/';
    s += char('a' + hb / 10);
    s += char('0' + hb % 10);
    return s;
}

// True when s ends with a path separator ("/" or a backslash).
static bool ends_sep(const std::string &s)
{
    return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

int hash_new(char *dir, const char *xto, const char *invalid, int level, int append,
             char *userpart, int oldfubar)
{
    (void)oldfubar;
    if (!dir) return 0;
    std::string enc, path = dir;
    const char *name = xto ? xto : "";
    bool enc_ok = encode_to(enc, name, invalid);
    std::string clean = clean_name(name, invalid);
    dir[0] = 0;
    if (path.empty() || !*name || clean.empty() || !enc_ok || enc.empty()) return 0;
    if (level < 0 || level > 3) return 0;
    if (!ends_sep(path)) path += '/';
    if (level == 1) path += level1(clean);
    if (level == 2) path += level2(clean);
    if (level == 3) path += level3(clean);
    if (append == 1) {
        if (!ends_sep(path)) path += '/';
        path += enc;
    }
    if (path.size() > HASH_MAX) return 0;
    memcpy(dir, path.c_str(), path.size() + 1);
    if (userpart) memcpy(userpart, enc.c_str(), enc.size() + 1);
    return 1;
}

const char *encode_invalid(const char *username, const char *invalid, int oldfubar)
{
    (void)oldfubar;
    static char bf[HASH_MAX + 1];
    std::string enc;
    bf[0] = 0;
    if (username && encode_to(enc, username, invalid))
        memcpy(bf, enc.c_str(), enc.size() + 1);
    return bf;
}

// Value of one hex digit, or -1.
static int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = lower_ascii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

const char *decode_invalid(const char *username)
{
    static char bf[HASH_MAX + 1];
    bf[0] = 0;
    if (!username || strlen(username) > HASH_MAX) return bf;
    size_t o = 0;
    for (const char *p = username; *p; p++) {
        // A comma followed by two hex digits (not 00) stands for that byte.
        if (*p == ',' && p[1] && p[2]) {
            int hi = hexval(p[1]), lo = hexval(p[2]);
            if (hi >= 0 && lo >= 0 && (hi | lo)) {
                bf[o++] = char(hi * 16 + lo);
                p += 2;
                continue;
            }
        }
        bf[o++] = *p;
    }
    bf[o] = 0;
    return bf;
}

char *encode_last(char *path, const char *invalid)
{
    char *slash = strrchr(path, '/');
    char *last = slash ? slash + 1 : path;
    std::string enc;
    size_t head = size_t(last - path);
    if (!encode_to(enc, last, invalid) || head + enc.size() > HASH_MAX) {
        path[0] = 0;
        return path;
    }
    memcpy(last, enc.c_str(), enc.size() + 1);
    return path;
}

std::string list_dropbase(const std::string &corvel_drop, const std::string &lists_drop,
                          const std::string &drop_path)
{
    if (!corvel_drop.empty()) return corvel_drop;
    if (!lists_drop.empty()) return lists_drop;
    return drop_path;
}

std::string list_droppath(const std::string &base, const std::string &list,
                          const std::string &domain, const std::string &suffix,
                          const char *invalid, int level)
{
    char dir[HASH_MAX + 1], enc[HASH_MAX + 1] = "";
    if (base.size() > HASH_MAX || list.empty()) return "";
    memcpy(dir, base.c_str(), base.size() + 1);
    if (!hash_new(dir, list.c_str(), invalid, level, 0, enc, 0)) return "";
    std::string path = dir;
    if (!ends_sep(path)) path += '/';
    path += domain + enc + suffix;
    return path.size() > HASH_MAX ? "" : path;
}
