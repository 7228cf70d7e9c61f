// Setup program: file primitives. Every file setup writes goes through an
// exclusive temporary name in the target's directory, gets its owner and
// mode on the descriptor, is synced and renamed over the target, so no
// symbolic link is followed, a running program is replaced without ETXTBSY
// and an interrupted run leaves the old file.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysutil.h"
#include "setup/setup.h"

namespace {

std::string dir_of(const std::string &path)
{
    size_t s = path.rfind('/');
    if (s == std::string::npos) return ".";
    return s == 0 ? "/" : path.substr(0, s);
}

} // namespace

int safe_write(const std::string &path, const std::string &data, uid_t uid, gid_t gid, mode_t mode)
{
    std::string tmp;
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; i++) {
        tmp = dir_of(path) + "/.ovsetup." + std::to_string(getpid()) + "." + std::to_string(i);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return 0;
    bool ok = sys_write_all(fd, data.data(), data.size()) && fchown(fd, uid, gid) == 0 && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    int e = errno;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return 1;
    e = errno;
    unlink(tmp.c_str());
    errno = e;
    return 0;
}

bool read_file(const std::string &path, std::string &data)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    data.clear();
    char bf[8192];
    ssize_t n;
    while ((n = read(fd, bf, sizeof bf)) > 0) data.append(bf, (size_t)n);
    int e = errno;
    close(fd);
    errno = e;
    return n == 0;
}

bool setup::file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// True when pid is a live process (above 1) running the program prog.
bool pid_is(pid_t pid, const std::string &prog)
{
    if (pid <= 1) return false;
    char link[PATH_MAX];
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(exe.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = 0;
    // A program replaced since it started shows its old path as deleted.
    std::string l = link;
    const std::string gone = " (deleted)";
    if (l.size() > gone.size() && l.compare(l.size() - gone.size(), gone.size(), gone) == 0)
        l.resize(l.size() - gone.size());
    char real[PATH_MAX];
    if (!realpath(prog.c_str(), real)) return l == prog;
    return l == real || l == prog;
}

bool make_dir(const std::string &path, mode_t mode)
{
    if (path.empty() || mkdir(path.c_str(), mode) != 0) return false;
    chmod(path.c_str(), mode); // past the umask
    return true;
}

std::string first_word(const std::string &line)
{
    size_t b = line.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = line.find_first_of(" \t\r\n", b);
    std::string w = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    for (auto &c : w) c = (char)tolower((unsigned char)c);
    return w;
}

std::vector<std::string> raw_lines(const std::string &data)
{
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        size_t end = nl == std::string::npos ? data.size() : nl + 1;
        v.push_back(data.substr(pos, end - pos));
        pos = end;
    }
    return v;
}
