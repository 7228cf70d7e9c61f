// Watchdog settings: the keys of the shared configuration file that the
// watchdog needs (its directory, the log and work paths, the list server's
// directory, the manager port and its peers, the mail time zone), read by
// the configuration library like every other program of the suite, from
// the file the identity table names ("/etc/orvane.conf" by default).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "mailid/mailid.h"
#include "ov_conf.h"
#include "watchdog/sentrel.h"

wd_settings wd;

namespace {

// The configuration library's messages of one read, logged once the log's
// place is known.
std::vector<std::string> read_msgs;

void keep_msg(const char *text)
{
    std::string t = text ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    read_msgs.push_back(t);
}

bool readable(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Appends every word of the file's own manager_ip_address values to the
// manager list. The key table's default (every address) is not taken: a
// file without the key keeps the manager port on the loopback address.
void add_managers()
{
    if (!ovc_get_nodefault(C_MAN_IP_ADDR)) return;
    for (int n = 0; const char *v = ovc_getn(C_MAN_IP_ADDR, n); n++) {
        std::string s = v;
        const char *sep = " \t,\r\n";
        for (size_t b = s.find_first_not_of(sep); b != std::string::npos; b = s.find_first_not_of(sep, b)) {
            size_t e = s.find_first_of(sep, b);
            if (!wd.managers.empty()) wd.managers += ' ';
            wd.managers += s.substr(b, e == std::string::npos ? std::string::npos : e - b);
            b = e;
        }
    }
}

} // namespace

int gethome_from(const char *path)
{
    if (!readable(path)) {
        log("*** FATAL *** No config file found.");
        return 0;
    }
    ovc_emsg(keep_msg, nullptr, nullptr);
    ovc_clear();
    ovc_read(path);
    ovc_emsg(nullptr, nullptr, nullptr);
    ovc_set_did(0);
    wd.home = ovc_get(M_SNPATH); // a directory value ends in "/" (or "\")
    wd.corvel_path = ini_get(M_CORVEL_PATH);
    wd.log_path = ini_get(M_LOGPATH);
    wd.work_path = ini_get(M_WORK);
    wd.snport = atoi(ovc_get(M_OVSVR_PORT));
    if (ovc_true(M_SENTREL_NOLISTEN)) wd.nolisten = 1;
    wd.timezone = ovc_get(M_TIMEZONE);
    add_managers();
    for (const std::string &m : read_msgs) log("%s", m.c_str());
    read_msgs.clear();
    return 1;
}

int gethome() { return gethome_from(mailid_config()); }
