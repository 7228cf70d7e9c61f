// Domain-user table of the SMTP server: pattern/real-user pairs read from
// the `domusers` file into 10000 buckets keyed by the domain part, the
// match of an RCPT address, the drop name that keeps a domain user's mail
// apart, and the reload on a changed modification time (housekeeping).
#include "domuser.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trelk/core/lib.h"

namespace {

std::vector<DOMUSER> table[DOMUSER_BUCKETS]; // newest entry last
int64_t lastf = 0;

// Stores the first two tokens of a line; comments and short lines are skipped.
void read_line(const char *line)
{
    static const char sep[] = " \t\r\n";
    const char *p = line + strspn(line, sep);
    size_t n1 = strcspn(p, sep);
    if (!n1 || *p == '#') return;
    std::string wild(p, n1);
    p += n1;
    p += strspn(p, sep);
    size_t n2 = strcspn(p, sep);
    if (!n2) return;
    DOMUSER d{lib_lower(wild), lib_lower(std::string(p, n2))};
    table[domuser_hash(d.wild.c_str())].push_back(d);
}

} // namespace

int domuser_hash(const char *s)
{
    const char *at = strchr(s, '@');
    const char *p = at ? at : s;
    uint32_t h = 0;
    for (; *p; p++) h = h * 8 + (uint32_t)(int32_t)(signed char)tolower((unsigned char)*p);
    return abs((int32_t)h % DOMUSER_BUCKETS);
}

void domuser_clear()
{
    for (auto &b : table) b.clear();
    lastf = 0;
}

int domuser_reload(const char *fname, char *reason)
{
    if (reason) reason[0] = 0;
    if (!fname || !*fname) return 1;
    struct stat st;
    int64_t mt = stat(fname, &st) == 0 ? (int64_t)st.st_mtime : 0;
    if (mt == lastf) return 1;
    lastf = mt;
    FILE *f = fopen(fname, "r");
    if (!f) {
        if (reason) snprintf(reason, DOMUSER_REASON, "Could not open (%s) %s", fname, strerror(errno));
        return 0;
    }
    for (auto &b : table) b.clear();
    char *buf = nullptr;
    size_t cap = 0;
    while (getline(&buf, &cap, f) >= 0) read_line(buf);
    free(buf);
    fclose(f);
    return 1;
}

int domuser_find(const char *address, std::string &real, std::string &drop)
{
    std::string a = lib_lower(address ? address : "");
    const auto &b = table[domuser_hash(a.c_str())];
    for (auto it = b.rbegin(); it != b.rend(); ++it) {
        if (!match_wild(it->wild.c_str(), a.c_str())) continue;
        real = it->user;
        drop = domuser_dropuser(real);
        return 1;
    }
    return 0;
}

std::string domuser_dropuser(const std::string &real)
{
    size_t at = real.find('@');
    if (at == std::string::npos) return real;
    return real.substr(0, at) + "__" + real.substr(at + 1);
}

std::string domuser_answer(const std::string &answer, const std::string &drop)
{
    if (drop.empty() || answer.empty() || answer[0] == '-') return answer;
    size_t b1 = answer.find(' ');
    size_t b2 = b1 == std::string::npos ? b1 : answer.find(' ', b1 + 1);
    size_t b3 = b2 == std::string::npos ? b2 : answer.find(' ', b2 + 1);
    if (b3 == std::string::npos) return answer;
    return answer.substr(0, b2 + 1) + "config" + drop + answer.substr(b3);
}
