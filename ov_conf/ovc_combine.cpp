// Include-flattening copy of the configuration file: copies a file with its
// "#include" lines expanded into one flat file, a little at a time, so that
// a server can prepare a reload between passes of its loop.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ovc_internal.h"

enum { COMBINE_FILES = 10, COMBINE_LINE = 1998 };

// State of the one copy in progress.
static bool partway;
static FILE *in[COMBINE_FILES];
static FILE *out;
static int level;

// Closes every open file of the copy and forgets it.
static void combine_reset()
{
    for (int i = 0; i < COMBINE_FILES; i++) {
        if (in[i]) fclose(in[i]);
        in[i] = nullptr;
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

// Follows an "#include" line one level deeper.
static void combine_include(const char *line)
{
    char name[COMBINE_LINE + 1];
    if (sscanf(line, "%*s %1998s", name) != 1) return;
    if (level > 8) {
        ov_smsg("Include level too deep %d ignoring include file %s", level, name);
        return;
    }
    ov_dmsg("Opening lvl %d include file %s", level + 1, name);
    FILE *f = open_in(name);
    if (!f) {
        ov_smsg("ovc_combine: Can't open include file %s: %s", name, strerror(errno));
        return;
    }
    in[++level] = f;
}

int ovc_combine(const char *outfile, const char *infile, int block)
{
    time_t started = time(nullptr);
    if (!partway && combine_start(outfile, infile) < 0) return -1;
    char bf[COMBINE_LINE + 2];
    for (;;) {
        if (!fgets(bf, COMBINE_LINE + 1, in[level])) {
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
        if (strncmp(bf, "#include", 8) == 0) {
            combine_include(bf);
        } else if (fputs(bf, out) == EOF) {
            ov_smsg("ovc_combine: Error writting to temp file: %s", strerror(errno));
            combine_reset();
            return -1;
        }
        if (time(nullptr) - started > block) return 0;
    }
}
