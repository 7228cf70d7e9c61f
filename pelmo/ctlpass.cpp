// POP-side manager password file: "ctlpass.dat" in the directory the caller
// names holds one line, the password scrambled with the local host name
// (ctlscramble.h) as lower-case hexadecimal ending in "00". The file is
// replaced through a temporary name, created with mode 0600, and synced
// before it takes the place of the old one.
#include "ctlpass.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ctlscramble.h"
#include "log.h"
#include "lib.h"

namespace {

const char *pass_file = "ctlpass.dat";
enum { LINE_MAX_DIGITS = 2 * CTLPASS_MAX + 2 };

std::string pass_path(const char *dir) { return std::string(dir ? dir : "") + "/" + pass_file; }

// Reads the first line of f into line; false when it has more than
// LINE_MAX_DIGITS characters or there is none.
bool read_first_line(FILE *f, std::string &line)
{
    char bf[LINE_MAX_DIGITS + 3];
    if (!fgets(bf, sizeof bf, f)) return false;
    size_t l = strcspn(bf, "\r\n");
    if (l > LINE_MAX_DIGITS) return false;
    bf[l] = 0;
    line = bf;
    memset(bf, 0, sizeof bf);
    return true;
}


} // namespace

namespace pop {

int get_pass(char *pass, const char *path)
{
    std::string name = pass_path(path);
    FILE *f = fopen(name.c_str(), "re");
    if (!f) {
        log_debug("get_pass: Cant open password file %s", name.c_str());
        return 0;
    }
    std::string line;
    bool ok = read_first_line(f, line);
    fclose(f);
    const char *pw = ok ? x_unhide(pop::tcp_hostname(), line.c_str()) : nullptr;
    if (!pw || !*pw) {
        log_error("get_pass: Error reading from password file");
        return 0;
    }
    strncpy(pass, pw, CTLPASS_MAX);
    pass[CTLPASS_MAX] = 0;
    memset((void *)pw, 0, strlen(pw));
    return 1;
}

int save_pass(const char *pass, const char *path)
{
    size_t n = strlen(pass);
    if (n == 0 || n > CTLPASS_MAX) {
        log_error("save_pass: Password must have 1 to %d characters", CTLPASS_MAX);
        return 0;
    }
    std::string name = pass_path(path);
    std::string line = std::string(x_hide(pop::tcp_hostname(), pass)) + "\n";
    int rc = ctl_write_file(name.c_str(), line.c_str());
    if (rc == 1) {
        filemsg("save_pass: Cant open password file %s - %s", name.c_str(), strerror(errno));
        return 0;
    }
    if (rc == 2) {
        filemsg("save_pass: Error writting to password file");
        return 0;
    }
    return 1;
}

} // namespace pop
