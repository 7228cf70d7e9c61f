// SMTP-side manager password file "ctlpass.dat": one line, the password
// scrambled with the local host name as lower-case hexadecimal ending in
// "00". Uses the scrambling shared with the POP side, so either module reads
// the other's file. The file is written 0600 through a temporary name,
// synced, then renamed into place. Nothing is logged.
#include "ctlpass_smtp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctlscramble.h"
#include "sysutil.h"

namespace {

std::string pass_path(const char *dir)
{
    char bf[4200];
    snprintf(bf, sizeof bf, "%s%cctlpass.dat", dir ? dir : "", '/');
    return bf;
}

} // namespace

int smtp::get_pass(char *pass, const char *path)
{
    FILE *f = fopen(pass_path(path).c_str(), "re");
    if (!f) return 1;
    char line[CTLPASS_SMTP_BUF];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got) return 2;
    line[strcspn(line, "\r\n")] = 0;
    std::string host = sys_hostname();
    const char *pw = x_unhide(host.c_str(), line);
    memset(line, 0, sizeof line);
    if (!pw || !*pw) return 2;
    size_t n = strnlen(pw, CTLPASS_SMTP_BUF - 1);
    memcpy(pass, pw, n);
    pass[n] = 0;
    memset((void *)pw, 0, n);
    return 0;
}

int smtp::save_pass(const char *pass, const char *path)
{
    size_t n = strlen(pass);
    if (n == 0 || n > CTLPASS_SMTP_MAXPASS) return 2;
    std::string name = pass_path(path);
    std::string host = sys_hostname();
    const char *hex = x_hide(host.c_str(), pass);
    if (!hex) return 2;
    return ctl_write_file(name.c_str(), (std::string(hex) + "\n").c_str());
}
