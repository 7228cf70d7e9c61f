// Scrambling and hexadecimal coding of the manager password file, used by
// the POP-side and SMTP-side manager password modules alike.
//
// Key stream: with h[i] the i-th character of the host name for i < 20
// (zero past the name's end and from position 20 on) and a running value r
// that starts at 0x9e, key byte i is r = (r * 7 + h[i] + 13 * i + 1) mod 256,
// so every key byte depends on its host-name character and on all earlier
// key bytes. A password byte p at position i is stored as (p + key[i]) mod
// 256 and read back as (stored - key[i]) mod 256.
#include "ctlscramble.h"
#include "sysutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { HOSTKEY_LEN = 20 };

char hexbuf[2 * (CTL_HIDE_MAX + 1) + 1];
unsigned char binbuf[CTL_HIDE_MAX + 2];
char textbuf[CTL_HIDE_MAX + 1];

// Fills k[0..n-1] with the key stream of host name key.
void key_stream(const char *key, unsigned char *k, int n)
{
    size_t hl = key ? strnlen(key, HOSTKEY_LEN) : 0;
    unsigned r = 0x9e;
    for (int i = 0; i < n; i++) {
        unsigned h = (size_t)i < hl ? (unsigned char)key[i] : 0;
        r = (r * 7 + h + 13u * (unsigned)i + 1) & 0xff;
        k[i] = (unsigned char)r;
    }
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

int hextobinx(const char *s)
{
    int a = hexval(s[0]);
    int b = a < 0 ? -1 : hexval(s[1]);
    return (a < 0 || b < 0) ? -1 : a * 16 + b;
}

const char *bintostrx(const unsigned char *s, int len)
{
    static const char *dig = "0123456789abcdef";
    if (len < 0) len = 0;
    if (len > CTL_HIDE_MAX + 1) len = CTL_HIDE_MAX + 1;
    for (int i = 0; i < len; i++) {
        hexbuf[2 * i] = dig[s[i] >> 4];
        hexbuf[2 * i + 1] = dig[s[i] & 15];
    }
    hexbuf[2 * len] = 0;
    return hexbuf;
}

const unsigned char *strtobinx(const char *s, int *xlen)
{
    size_t l = strlen(s);
    if (l % 2 || l / 2 > sizeof binbuf) return nullptr;
    for (size_t i = 0; i < l / 2; i++) {
        int v = hextobinx(s + 2 * i);
        if (v < 0) return nullptr;
        binbuf[i] = (unsigned char)v;
    }
    if (xlen) *xlen = (int)(l / 2);
    return binbuf;
}

const char *x_hide(const char *key, const char *pass)
{
    size_t n = strlen(pass);
    if (n > CTL_HIDE_MAX) return nullptr;
    unsigned char k[CTL_HIDE_MAX + 1], b[CTL_HIDE_MAX + 1];
    key_stream(key, k, (int)n);
    for (size_t i = 0; i < n; i++) b[i] = (unsigned char)((unsigned char)pass[i] + k[i]);
    b[n] = 0; // the terminating zero byte, written unscrambled as "00"
    const char *r = bintostrx(b, (int)n + 1);
    memset(b, 0, sizeof b);
    return r;
}

const char *x_unhide(const char *key, const char *hex)
{
    int xlen = 0;
    const unsigned char *b = strtobinx(hex, &xlen);
    if (!b || xlen < 1 || b[xlen - 1] != 0) return nullptr;
    int n = xlen - 1;
    unsigned char k[CTL_HIDE_MAX + 1];
    key_stream(key, k, n);
    for (int i = 0; i < n; i++) {
        unsigned char c = (unsigned char)(b[i] - k[i]);
        if (c == 0) return nullptr; // a zero inside the password: damaged line
        textbuf[i] = (char)c;
    }
    textbuf[n] = 0;
    memset(binbuf, 0, sizeof binbuf);
    return textbuf;
}

int ctl_write_file(const char *name, const char *line)
{
    std::string tmp = std::string(name) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return 1;
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        unlink(tmp.c_str());
        return 1;
    }
    bool ok = sys_write_all(fd, line, strlen(line)) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), name) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return 2;
    }
    return 0;
}
