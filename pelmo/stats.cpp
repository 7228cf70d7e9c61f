// The POP3 server's session statistics: one line per session that reached
// the transaction state, appended when the session closes to the day's
// file "pelmo<Mmmdd>.stats" in stats_path (login and logout time, user,
// peer address, messages and bytes retrieved), and the running totals
// since start. The statistics report of the POP manager client reads the
// files. Serves the session close, the manager commands and shutdown.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "pelmo.h"
#include "pop_pending.h"
#include "server.h"
#include "vdomain.h"

namespace {

FILE *sf = nullptr;     // the open statistics file
std::string sfile;      // its name
int t_msgs = 0;         // messages retrieved by all sessions since start
double t_bytes = 0;     // bytes of those messages

std::string today_file()
{
    const char *d = ovc_get(C_STATS_PATH);
    if (!d || !*d) return "";
    std::string dir = d;
    if (dir.back() != '/') dir += '/';
    return dir + "pelmo" + mmmdd() + ".stats";
}

// Opens name for appending, created with mode 0640; null on failure.
FILE *open_append(const std::string &name)
{
    const int fl = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(name.c_str(), fl | O_CREAT | O_EXCL, 0640);
    if (fd >= 0) fchmod(fd, 0640); // whatever the process's umask
    else if (errno == EEXIST) fd = open(name.c_str(), fl);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "a");
    if (!f) close(fd);
    return f;
}

} // namespace

const char *mmmdd()
{
    static char bf[7];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char t[32];
    asctime_r(&tm, t); // "Www Mmm dd hh:mm:ss yyyy\n"
    snprintf(bf, sizeof bf, "%.3s%c%c", t + 4, t[8] == ' ' ? '0' : t[8], t[9]);
    return bf;
}

void log_stats(int c)
{
    std::string name = today_file();
    if (name.empty()) return;
    if (name != sfile) {
        close_stats();
        sfile = name;
        log_info("Using stats file %s", sfile.c_str());
        sf = open_append(sfile);
        if (!sf) {
            log_error("log_stats: Open failed for stats file %s - %s", sfile.c_str(), strerror(errno));
            sfile.clear();
            return;
        }
    }
    if (!sf) return;
    const pop3chan &p = pchan[c];
    fprintf(sf, "%d %d %s %s %d %d\n", p.pwtime, (int)lib_timesec(), get_vdn_name(p.user), tcp_ip_num(c), p.msgs_sent,
            p.bytes_sent);
    t_msgs += p.msgs_sent;
    t_bytes += p.bytes_sent;
}

void close_stats()
{
    if (sf) fclose(sf);
    sf = nullptr;
    sfile.clear();
}

void flush_stats()
{
    if (sf) fflush(sf);
}

void get_stats(int *msgs, double *kbytes)
{
    if (msgs) *msgs = t_msgs;
    if (kbytes) *kbytes = t_bytes / 1000.0;
}
