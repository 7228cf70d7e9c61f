// Fall-backs of the resolver: the partial MX result delivered when a
// follow-up query times out, and the disk cache "dns_disk.dat" in the work
// directory, which keeps the last good answer of every name across restarts
// and answers lookups that fail. Serves the lookup channels and the TCP
// client's time-out check.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "ov_conf/ov_conf.h"
#include "dns.h"
#include "monitor.h"
#include "xmsg.h"

// One remembered answer.
struct DCACHE {
    std::string name;
    std::string result;
};

static std::deque<DCACHE> dcache; // newest at the front
static int nfix = 0;

static const char *DISK_FILE = "dns_disk.dat";

int mx_gotsome(int x)
{
    mx_load_saved(x);
    std::string res = mx_sorted_addrs();
    mx_free();
    if (res.empty())
        return 0;
    XMSG(2, MX_MODNUM, "** gotsome (%s)", res.c_str());
    mx_success(x, res.c_str(), 1);
    return 1;
}

std::string dns_file(const char *name)
{
    return std::string(ovc_get(M_WORK)) + name;
}

// Names made of letters, digits, '-', '_' and '.' only.
static bool disk_name_ok(const char *s)
{
    for (; *s; s++)
        if (!isalnum((unsigned char)*s) && *s != '-' && *s != '_' && *s != '.')
            return false;
    return true;
}

// Results that keep the one-line "name|result" form of the file.
static bool disk_result_ok(const char *s)
{
    for (; *s; s++)
        if (*s == '|' || (unsigned char)*s < ' ' || *s == 127)
            return false;
    return true;
}

int dns_disk_add(const char *name, const char *result, int write)
{
    if (dcache.size() > 1000)
        dcache.pop_back();
    size_t nl = strlen(name);
    if (nl < 2 || nl > 100 || strlen(result) > 3996 || !disk_name_ok(name) ||
        !disk_result_ok(result))
        return 0;
    bool found = false;
    for (auto &d : dcache)
        if (d.name == name) {
            if (d.result == result)
                return 1;
            d.result = result;
            nfix++;
            found = true;
            break;
        }
    if (!found)
        dcache.push_front(DCACHE{name, result});
    if (!write)
        return 1;
    std::string path = dns_file(DISK_FILE);
    FILE *f = fopen_nofollow(path.c_str(), "a", PERM_WORK);
    if (!f) {
        XMSG(4, MX_MODNUM, "** Couldn't write to %s %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    fprintf(f, "%s|%s\n", name, result);
    fclose(f);
    if (nfix > 100) {
        nfix = 0;
        XMSG(1, MX_MODNUM, "** Writing compressed dns disk cache\n");
        dns_disk_write();
    }
    return 1;
}

int dns_disk_lookup(const char *name, std::string &result)
{
    for (const auto &d : dcache)
        if (d.name == name) {
            result = d.result.substr(0, 4095);
            return 1;
        }
    return 0;
}

// Adds one line of the file: name, "|", result.
static void disk_line(char *line)
{
    char *save = nullptr;
    char *name = strtok_r(line, "|\r\n", &save);
    char *result = name ? strtok_r(nullptr, "|\r\n", &save) : nullptr;
    if (name && result)
        dns_disk_add(name, result, 0);
}

int dns_disk_init()
{
    std::string path = dns_file(DISK_FILE);
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        XMSG(4, MX_MODNUM, "** Could not read dns disk cache %s %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    dcache.clear();
    nfix = 0;
    char line[4096];
    bool whole = true; // the previous piece ended its line
    while (fgets(line, 4095, f)) {
        bool ends = strchr(line, '\n') != nullptr;
        if (whole && ends)
            disk_line(line); // overlong lines are skipped whole
        whole = ends;
    }
    fclose(f);
    dns_disk_write();
    return 1;
}

int dns_disk_write()
{
    std::string path = dns_file(DISK_FILE);
    std::string tmp = path + ".tmp";
    FILE *f = fopen_nofollow(tmp.c_str(), "w", PERM_WORK);
    if (!f) {
        XMSG(4, MX_MODNUM, "** Could not write to %s %s\n", tmp.c_str(), strerror(errno));
        return 0;
    }
    for (const auto &d : dcache)
        fprintf(f, "%s|%s\n", d.name.c_str(), d.result.c_str());
    bool ok = fflush(f) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        XMSG(4, MX_MODNUM, "** Could not write to %s %s\n", path.c_str(), strerror(errno));
        remove(tmp.c_str());
        return 0;
    }
    return 1;
}

int dns_disk_count()
{
    return (int)dcache.size();
}

void dns_disk_clear()
{
    dcache.clear();
    nfix = 0;
}
