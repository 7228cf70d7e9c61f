// Directory listings filtered by a wildcard pattern, for the POP-side
// programs (bulletins, bins, spool scans). Its line goes to the handler the
// program gives wild_find_set_log.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>

#include "wild.h"

static void (*log_line)(const char *line);

void wild_find_set_log(void (*fn)(const char *line)) { log_line = fn; }

// Calls fn for every entry of a directory except "." and ".."; -1 when unreadable.
template <typename FN>
static int each_entry(const char *xpath, FN fn)
{
    DIR *d = opendir(xpath);
    if (!d) {
        fprintf(stderr, "Could not read directory file %s\n", strerror(errno));
        return -1;
    }
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (!fn(e->d_name)) break;
        n++;
    }
    closedir(d);
    return n;
}

int wild_find2(const char *xpath, const char *wild, std::vector<std::string> &names)
{
    names.clear();
    bool over = false;
    int r = each_entry(xpath, [&](const char *name) {
        if (!match_wild(wild, name)) return true;
        if ((int)names.size() >= MAXWILD) { over = true; return false; }
        names.push_back(name);
        return true;
    });
    if (over && log_line) log_line("MAXWILD exceeded");
    else if (over) fputs("MAXWILD exceeded\n", stderr);
    return r < 0 ? 0 : (int)names.size();
}

int wild_find(const char *wild, std::vector<std::string> &names) { return wild_find2(".", wild, names); }

int wild_find_any(const char *xpath, const char *wild)
{
    bool found = false;
    each_entry(xpath, [&](const char *name) {
        if (match_wild(wild, name)) { found = true; return false; }
        return true;
    });
    return found;
}

