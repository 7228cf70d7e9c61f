// Whole writes to a descriptor, for every program of the suite; in a file
// of its own so that a program that needs only this takes nothing else of
// the helpers (some programs keep their own clocks).
#include <unistd.h>

#include <cerrno>

#include "sysutil.h"

bool sys_write_all(int fd, const void *buf, size_t n)
{
    const char *s = (const char *)buf;
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        s += w;
        n -= (size_t)w;
    }
    return true;
}
