// Scheduled manager commands (see regular.h). Each due command runs as an
// internal manager call on a channel slot without a socket, so its replies
// go nowhere; the filler word stands where a password hash would be and is
// never compared.
#include "regular.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log.h"
#include "ov_conf/ov_conf.h"
#include "pop_pending.h"
#include "server.h"
#include "wild.h"

namespace {

enum { PART_MAX = 511, LIST_MAX = 100 };

// Head first: the last value of the configuration runs first.
std::vector<regular_node> regular_commands;

// Splits "MINUTES HOURS COMMAND"; false when a part is missing.
bool parse(const char *v, regular_node &n)
{
    std::string s = v;
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return false;
    size_t b = s.find(' ', a);
    if (b == std::string::npos) return false;
    size_t c = s.find_first_not_of(' ', b);
    if (c == std::string::npos) return false;
    size_t d = s.find(' ', c);
    if (d == std::string::npos || d + 1 >= s.size()) return false;
    n.minutes = s.substr(a, b - a).substr(0, PART_MAX);
    n.hours = s.substr(c, d - c).substr(0, PART_MAX);
    n.command = s.substr(d + 1).substr(0, PART_MAX);
    return !n.command.empty();
}

// "a-b" with two numbers: true and the bounds.
bool range(const std::string &item, int &a, int &b)
{
    size_t h = item.find('-');
    if (h == 0 || h == std::string::npos || h + 1 >= item.size()) return false;
    for (size_t i = 0; i < item.size(); i++)
        if (i != h && !isdigit((unsigned char)item[i])) return false;
    a = atoi(item.c_str());
    b = atoi(item.c_str() + h + 1);
    return true;
}

} // namespace

void regular_free()
{
    log_info("freeing regular pelmoctl commands");
    regular_commands.clear();
}

void regular_init()
{
    if (!regular_commands.empty()) regular_free();
    log_info("loading regular pelmoctl commands");
    const char *v;
    for (int i = 0; (v = ovc_getn(C_REGULAR, i)) != nullptr; i++) {
        regular_node n;
        if (!parse(v, n)) {
            log_error("found illegal regular command %s", v);
            continue;
        }
        regular_commands.insert(regular_commands.begin(), n);
        log_debug("added command {%s}", n.command.c_str());
    }
}

const std::vector<regular_node> &regular_list() { return regular_commands; }

int time_match(int value, const char *list)
{
    std::string l = std::string(list ? list : "").substr(0, LIST_MAX);
    size_t pos = 0;
    while (pos <= l.size()) {
        size_t e = l.find(',', pos);
        if (e == std::string::npos) e = l.size();
        std::string item = l.substr(pos, e - pos);
        pos = e + 1;
        int a, b;
        if (range(item, a, b)) {
            if (a <= b ? (value >= a && value <= b) : (value >= a || value <= b)) return 1;
        } else if (!item.empty() && match_wild(item.c_str(), std::to_string(value).c_str())) {
            return 1;
        }
    }
    return 0;
}

int conf_isat(const char *minutes, const char *hours, long now)
{
    time_t t = (time_t)now;
    struct tm tm;
    localtime_r(&t, &tm);
    return time_match(tm.tm_min, minutes) && time_match(tm.tm_hour, hours);
}

int conf_isat(const char *minutes, const char *hours) { return conf_isat(minutes, hours, (long)time(nullptr)); }

void regular_execute()
{
    // The due commands are taken first: a scheduled RELOAD rebuilds the
    // list while the rest of this minute's commands are still to run.
    long now = (long)time(nullptr);
    std::vector<std::string> due;
    for (const regular_node &n : regular_commands)
        if (conf_isat(n.minutes.c_str(), n.hours.c_str(), now)) due.push_back(n.command);
    if (due.empty()) return;
    int c = tcp_getchan();
    if (c < 0) {
        log_error("no free channel for regular pelmoctl commands");
        return;
    }
    for (const std::string &command : due) {
        log_debug("executing regular pelmoctl command {%s}", command.c_str());
        std::string line = "quillmarsh " + command;
        cmd_pelmoxtra(c, line.data(), 1);
    }
    tcp_chan_release(c);
}
