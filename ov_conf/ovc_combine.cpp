// Include-flattening copy of the configuration file: copies a file with its
// "#include" lines expanded into one flat file, a little at a time, so that
// a server can prepare a reload between passes of its loop. The copy reads
// back as the same configuration: bytes are copied as they are, only a
// line's start can be an include, and every included file ends its lines.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ovc_internal.h"

enum { COMBINE_FILES = 10, COMBINE_LINE = 1998 };

// State of the one copy in progress.
static bool partway;
static FILE *in[COMBINE_FILES];
static FILE *out;
static int level;
static bool midline[COMBINE_FILES]; // the next piece read from in[i] continues a line

// Closes every open file of the copy and forgets it.
static void combine_reset()
{
    for (int i = 0; i < COMBINE_FILES; i++) {
        if (in[i]) fclose(in[i]);
        in[i] = nullptr;
        midline[i] = false;
    }
    if (out) fclose(out);
    out = nullptr;
    partway = false;
    level = 0;
}

// Opens a file for reading that child processes do not inherit.
static FILE *open_in(const char *name)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

// Starts a copy: opens the input and creates the output with mode 0600.
static int combine_start(const char *outfile, const char *infile)
{
    level = 0;
    if (!outfile || !infile) {
        ov_smsg("ovc_combine: infile or outfile = NULL");
        return -1;
    }
    in[0] = open_in(infile);
    if (!in[0]) {
        ov_smsg("ovc_combine: Can't open input file %s: %s", infile, strerror(errno));
        return -1;
    }
    int fd = open(outfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) fchmod(fd, 0600);
    out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        int e = errno;
        if (fd >= 0) close(fd);
        ov_smsg("ovc_combine: Can't open output file %s: %s", outfile, strerror(e));
        combine_reset();
        return -1;
    }
    partway = true;
    return 0;
}

// Reads at most max bytes, up to and including a newline; returns the count
// (0 at the end of the file). Unlike fgets it counts NUL bytes too.
static int read_piece(FILE *f, char *bf, int max)
{
    int n = 0, c;
    while (n < max && (c = getc(f)) != EOF) {
        bf[n++] = (char)c;
        if (c == '\n') break;
    }
    bf[n] = 0;
    return n;
}

// The file an include line names, taken as the reader takes it: the first
// token after "#include", ended by a blank or a tab.
static std::string include_name(const char *line)
{
    std::string l(line);
    while (!l.empty() && (unsigned char)l.back() < '!') l.pop_back();
    size_t v = l.find_first_of(" \t");
    if (v != std::string::npos) v = l.find_first_not_of(" \t", v);
    if (v == std::string::npos) return "";
    return l.substr(v, l.find_first_of(" \t", v) - v);
}

// Follows an "#include" line one level deeper; the rest of an over-long
// line is dropped, as the reader drops it.
static void combine_include(const char *line, bool whole)
{
    int c;
    if (!whole)
        while ((c = getc(in[level])) != EOF && c != '\n') {}
    std::string name = include_name(line);
    if (level > 8) {
        ov_smsg("Include level too deep %d ignoring include file %s", level, name.c_str());
        return;
    }
    ov_dmsg("Opening lvl %d include file %s", level + 1, name.c_str());
    FILE *f = open_in(name.c_str());
    if (!f) {
        ov_smsg("ovc_combine: Can't open include file %s: %s", name.c_str(), strerror(errno));
        return;
    }
    in[++level] = f;
    midline[level] = false;
}

// Copies one piece of a line; an included file's last line gets its newline.
static bool copy_piece(const char *bf, int n, bool whole)
{
    if (fwrite(bf, 1, n, out) != (size_t)n) return false;
    midline[level] = !whole;
    if (whole || level == 0) return true;
    int c = getc(in[level]);
    if (c != EOF) return ungetc(c, in[level]) != EOF;
    midline[level] = false;
    return fputc('\n', out) != EOF;
}

int ovc_combine(const char *outfile, const char *infile, int block)
{
    time_t started = time(nullptr);
    if (!partway && combine_start(outfile, infile) < 0) return -1;
    char bf[COMBINE_LINE + 2];
    for (;;) {
        int n = read_piece(in[level], bf, COMBINE_LINE);
        if (n == 0) {
            fclose(in[level]);
            in[level] = nullptr;
            if (level == 0) {
                int bad = fclose(out) != 0;
                out = nullptr;
                combine_reset();
                if (bad) {
                    ov_smsg("ovc_combine: Error writting to temp file: %s", strerror(errno));
                    return -1;
                }
                return 1;
            }
            ov_imsg("Finished lvl %d include file", level);
            level--;
            continue;
        }
        bool whole = bf[n - 1] == '\n';
        if (!midline[level] && strncmp(bf, "#include", 8) == 0) {
            combine_include(bf, whole);
        } else if (!copy_piece(bf, n, whole)) {
            ov_smsg("ovc_combine: Error writting to temp file: %s", strerror(errno));
            combine_reset();
            return -1;
        }
        if (time(nullptr) - started > block) return 0;
    }
}
