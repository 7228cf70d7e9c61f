// Whole writes to a descriptor, for every program of the suite; in a file
// of its own so that a program that needs only this takes nothing else of
// the helpers (some programs keep their own clocks).
#include <fcntl.h>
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

bool sys_read_file(const std::string &path, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, (size_t)n);
    close(fd);
    return n == 0;
}
