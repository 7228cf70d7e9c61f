// Watchdog settings: the few keys of the shared configuration file that the
// watchdog needs (its directory, the log and work paths, the list server's
// directory, the manager port and its peers, the mail time zone), read by
// a small reader of its own from the fixed path "/etc/orvane.conf".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "watchdog/sentrel.h"

wd_settings wd;

namespace {

bool begins(const char *line, const char *key) { return strncmp(line, key, strlen(key)) == 0; }

// The text after the first blank (or tab when there is none), leading blanks
// and tabs skipped, up to the line end.
std::string after_blank(const char *line)
{
    const char *p = strchr(line, ' ');
    if (!p) p = strchr(line, '\t');
    if (!p) return "";
    p += strspn(p, " \t");
    std::string v = p;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

// The second word of the line (words split at blanks, tabs, CR and LF).
std::string second_word(const char *line)
{
    const char *sep = " \t\r\n";
    const char *p = line + strcspn(line, sep);
    p += strspn(p, sep);
    return std::string(p, strcspn(p, sep));
}

std::string with_slash(std::string v)
{
    if (v.empty() || (v.back() != '/' && v.back() != '\\')) v += '/';
    return v;
}

// Appends the words after the key to the manager list.
void add_managers(const char *line)
{
    std::string v = line;
    for (char &c : v)
        if (c == '\t' || c == ',' || c == '\r' || c == '\n') c = ' ';
    size_t p = v.find(' ');
    while (p != std::string::npos) {
        size_t s = v.find_first_not_of(' ', p);
        if (s == std::string::npos) break;
        size_t e = v.find(' ', s);
        std::string word = v.substr(s, e == std::string::npos ? std::string::npos : e - s);
        if (!wd.managers.empty()) wd.managers += ' ';
        wd.managers += word;
        p = e;
    }
}

} // namespace

int gethome_from(const char *path)
{
    FILE *f = fopen(path, "re");
    if (!f) {
        log("*** FATAL *** No config file found.");
        return 0;
    }
    int found = 0, tz_seen = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (begins(line, "sentrel_path")) {
            wd.home = with_slash(after_blank(line));
            found = 1;
        } else if (begins(line, "corvel_path")) {
            wd.corvel_path = second_word(line);
        } else if (begins(line, "log_path")) {
            wd.log_path = second_word(line);
        } else if (begins(line, "work_path")) {
            wd.work_path = second_word(line);
        } else if (begins(line, "ovsvr_port")) {
            wd.snport = atoi(after_blank(line).c_str());
        } else if (begins(line, "sentrel_nolisten")) {
            if (strcasecmp(after_blank(line).c_str(), "true") == 0) wd.nolisten = 1;
        } else if (begins(line, "timezone")) {
            if (!tz_seen) wd.timezone = after_blank(line);
            tz_seen = 1;
        } else if (begins(line, "manager_ip_address")) {
            add_managers(line);
        }
        // the rest of an over-long line is not a line of its own
        while (!strchr(line, '\n') && strlen(line) == sizeof line - 1 && fgets(line, sizeof line, f)) {
        }
    }
    fclose(f);
    return found;
}

int gethome() { return gethome_from("/etc/orvane.conf"); }
