// Configuration collation for the SMTP server: recognises include lines
// exactly as the configuration reader does and expands a file with its
// includes into one flat text. Serves the smart reload (line by line, in
// slices) and the reload, which keeps the last good configuration as such
// a flat text to fall back on.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "startup.h"

// Longest line the reader keeps; longer lines are cut to this many characters.
enum { READER_LINE_KEPT = 1995 };

int collate_isinclude(const std::string &raw, std::string &name)
{
    std::string line = raw.substr(0, READER_LINE_KEPT);
    if (line.compare(0, 8, "printall") == 0) return 0; // the reader's switch line
    size_t end = line.size();
    while (end > 0 && (unsigned char)line[end - 1] < '!') end--;
    size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos || p >= end) return 0;
    size_t e = line.find_first_of(" \t\n", p);
    if (e == std::string::npos || e > end) e = end;
    std::string token = line.substr(p, e - p);
    if (token[0] != '#' || token.size() < 8 || strncasecmp(token.c_str(), "#include", 8) != 0)
        return 0;
    size_t v = line.find_first_not_of(" \t", e);
    std::string value = v == std::string::npos || v >= end ? "" : line.substr(v, end - v);
    name = value.substr(0, value.find_first_of(" \t"));
    return 1;
}

int collate_getline(FILE *f, std::string &line)
{
    line.clear();
    int c;
    while ((c = getc(f)) != EOF) {
        if (c == '\n') return 1;
        line += (char)c;
    }
    return line.empty() ? 0 : 1;
}

file_ptr collate_open(const char *name)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "r");
    if (!f) close(fd);
    return file_ptr(f);
}

namespace {

// Appends file f (read at include level lvl) to out.
void collate_file(FILE *f, int lvl, std::string &out)
{
    std::string line, name;
    while (collate_getline(f, line)) {
        if (!collate_isinclude(line, name)) {
            out += line;
            out += '\n';
            continue;
        }
        if (lvl >= COLLATE_MAXLEVEL) continue; // the reader ignores it too
        file_ptr inc = collate_open(name.c_str());
        if (inc) collate_file(inc.get(), lvl + 1, out);
    }
}

} // namespace

int collate_all(const char *path, std::string &out)
{
    out.clear();
    file_ptr f = collate_open(path);
    if (!f) return 0;
    collate_file(f.get(), 0, out);
    return 1;
}
