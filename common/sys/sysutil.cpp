// The shared helpers of sysutil.h: clocks, bounded copies, ASCII case,
// daemonising and the stack-trace text. Linked by every program of the suite
// (library orv_sys); needs nothing but the C library.
#include "sysutil.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "spawn_start.h"

char *ncpy(char *dst, const char *src, int len)
{
    // A negative len counts as 0, so dst still needs room for one byte, the terminator.
    if (len < 0) len = 0;
    int i = 0;
    if (src)
        for (; i < len && src[i]; i++) dst[i] = src[i];
    dst[i] = 0;
    // This byte is written even after a short copy: with len 10 and "ab", both dst[2] and dst[10]
    // become 0, so dst must really hold len + 1 bytes.
    dst[len] = 0;
    return dst;
}

char *ncat(char *dst, const char *src, int len)
{
    if (len < 0) len = 0;
    // len bounds the whole result, not the added part: "abc" plus "xyz" with len 5 gives "abcxy".
    int l = (int)strnlen(dst, (size_t)len);
    if (src)
        for (int i = 0; l < len && src[i]; i++) dst[l++] = src[i];
    dst[l] = 0;
    dst[len] = 0;
    return dst;
}

char *strupr(char *s)
{
    // Bytes outside a to z stay as they are whatever the locale, so UTF-8 sequences survive.
    for (char *p = s; *p; p++)
        if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
    return s;
}

char *strlwr(char *s)
{
    for (char *p = s; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
    return s;
}

std::string sys_vformat(const char *format, va_list ap)
{
    char bf[2048];
    // This consumes ap; the caller still owns it and calls va_end.
    vsnprintf(bf, sizeof bf, format, ap);
    return bf;
}

std::string sys_format(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string s = sys_vformat(format, ap);
    va_end(ap);
    return s;
}

int64_t lib_gmtime() { return (int64_t)time(nullptr); }
int64_t lib_timesec() { return (int64_t)time(nullptr); }

int64_t lib_msecs()
{
    static int64_t base = -1;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t now = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    // The first call sets the base and returns 0; the monotonic clock keeps later values
    // unaffected by changes to the wall clock.
    if (base < 0) base = now;
    return now - base;
}

int lib_detach() { return spawn_detach(); }

int make_backtrace(char *backtrace_text, int size)
{
    if (size < 2) return 0;
    snprintf(backtrace_text, (size_t)size - 1,
             "%s:%d: execinfo.h not included, so no backtrace produced\n", "backtrace", 16);
    return 0;
}
