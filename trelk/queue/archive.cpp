// Message archive copies of the SMTP server: appends a copy of each
// outgoing message to the day's ".out" mailbox in archive_out_dir, and the
// daily housekeeping of both archive sides (old days removed, a side culled
// above archive_limit) or, with archive_batch, the one-line batch file for
// an outside job. Serves outbound delivery (archive_out) and the logger's
// day change (archive_check through archive_check_hook).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ov_conf/ov_conf.h"
#include "ov_conf/ovc_keyenum.h"
#include "lang.h"
#include "trelk/core/lib.h"
#include "monitor.h"
#include "pending.h"
#include "queue.h"
#include "xmsg.h"

namespace {

enum { ARC_MODNUM = 49, ARC_LINE = 4096, ARC_MAXDAYS = 365 };

// Gives back the directory set under key with a closing '/', so a file name can be joined straight
// on. An unset key stays empty, which callers take as switched off.
std::string dir_of(int key)
{
    const char *v = ovc_get(key);
    std::string d = v ? v : "";
    if (!d.empty() && d.back() != '/') d += '/';
    return d;
}

// The archive file of the day `ago` days back: DIR + YYYYMonDD + suffix.
std::string day_file(const std::string &dir, int ago, const char *suffix)
{
    time_t t = time(nullptr) - (time_t)ago * 86400;
    struct tm tm;
    // Stays in the name when localtime_r fails; ago 0 gives today's file.
    char bf[16] = "YYYYMMMDD";
    if (localtime_r(&t, &tm)) snprintf(bf, sizeof bf, "%04d%s%02d", 1900 + tm.tm_year, sys_month_names[tm.tm_mon], tm.tm_mday);
    return dir + bf + suffix;
}

// Copies the dot-stuffed message in to the archive out, quoting "From ".
void copy_message(FILE *in, FILE *out, long cap)
{
    char line[ARC_LINE];
    long count = 0;
    while (fgets(line, sizeof line, in)) {
        const char *p = line;
        if (*p == '.') p++;
        // Lines that already carry '>' before "From " get one more, so ">From " becomes ">>From "
        // and the quoting can be undone by removing one.
        const char *q = p + strspn(p, ">");
        if (strncmp(q, "From ", 5) == 0) fputc('>', out);
        fputs(p, out);
        count += (long)strlen(p);
        // Tested after the write, so the line that crosses cap is still kept whole: with cap 8192
        // and 8150 bytes copied, a 100-byte line is written and the note says 8250.
        if (count > cap) {
            fprintf(out, lang_get("%sCopy of message truncated at %d bytes%s\n"), "--------------", (int)count,
                    "--------------");
            break;
        }
    }
}

// On failure gives 0 with ok false, leaving errno from stat for the caller to read.
long file_size(const std::string &path, bool &ok)
{
    struct stat st;
    ok = stat(path.c_str(), &st) == 0;
    return ok ? (long)st.st_size : 0;
}

// Culls one side (suffix) of dir above the size limit.
void cull(const std::string &dir, int days, long limit, const char *suffix, const char *side)
{
    long total = 0;
    int i = 1;
    // Adds up sizes from yesterday backwards; today's file is neither counted nor removed. With
    // days 15, limit 1000 and 600 bytes a day, the total reaches 1200 on day 2 and i stops at 3,
    // so days 3 to 14 go and the day that crossed the limit stays.
    for (; total < limit && i < days; i++) {
        std::string f = day_file(dir, i, suffix);
        bool ok = false;
        long sz = file_size(f, ok);
        // A day without mail has no file, so ENOENT is normal and counts as 0 bytes.
        if (!ok && errno != ENOENT)
            XMSG(4, ARC_MODNUM, "** Couldn't open %s archive %s: %s", side, f.c_str(), strerror(errno));
        total += sz;
    }
    if (i == 1) i = 2;
    if (i >= days) return;
    int n = days - i;
    // Subtracting 32 makes an ASCII lower-case letter a capital, so side must start with one.
    XMSG(4, ARC_MODNUM, "** %c%s message archive is too big. Culling %d old file%s", side[0] - 32, side + 1, n,
         n == 1 ? "" : "s");
    for (; i < days; i++) {
        std::string f = day_file(dir, i, suffix);
        if (access(f.c_str(), F_OK) != 0) continue;
        XMSG(4, ARC_MODNUM, "   Removing %s archive %s", side, f.c_str());
        dupremove(f.c_str(), __FILE__, __LINE__);
    }
}

void archive_rotate(const std::string &dir)
{
    const char *v = ovc_get(M_ARCDAYS);
    // The extra day makes the setting the number of past days kept: 14, also the default, gives
    // 15, and the file from 15 days ago is removed.
    int days = (v && *v ? atoi(v) : 14) + 1;
    if (days > ARC_MAXDAYS) days = ARC_MAXDAYS;
    if (days < 1) days = 1;
    for (const char *suffix : {".in", ".out"}) {
        // Looks at just this one day per suffix, so it counts on a run every day to keep the
        // directory trimmed.
        std::string f = day_file(dir, days, suffix);
        if (access(f.c_str(), F_OK) == 0) dupremove(f.c_str(), __FILE__, __LINE__);
    }
    const char *l = ovc_get(M_ARCLIMIT);
    long limit = l && *l ? atol(l) : 0;
    // Without a positive limit in bytes, age alone decides what is removed.
    if (limit <= 0) return;
    cull(dir, days, limit, ".in", "incoming");
    cull(dir, days, limit, ".out", "outgoing");
}

// Writes the batch file "archive" under work_path for the outside job.
void archive_dobatch()
{
    const char *cmd = ovc_get(M_ARCBATCH);
    std::string work = dir_of(M_WORK);
    time_t t = time(nullptr);
    struct tm tm;
    char date[32];
    if (localtime_r(&t, &tm))
        snprintf(date, sizeof date, " %04d %s %02d\n", 1900 + tm.tm_year, sys_month_names[tm.tm_mon], tm.tm_mday);
    else
        snprintf(date, sizeof date, " 0000 ??? 00\n");
    // The command is joined to the work directory, so it is named relative to it; date brings its
    // own leading blank and the newline.
    std::string text = work + (cmd ? cmd : "") + " " + date;
    std::string name = work + "archive";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0770);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size())
        XMSG(4, ARC_MODNUM, "*** Error *** Cannot write to file %s", name.c_str());
    // The mode given to open is reduced by the umask and ignored for an existing file, so it is
    // set again here.
    fchmod(fd, 0770);
    close(fd);
}

} // namespace

void archive_out(int qn)
{
    std::string dir = dir_of(M_ARCOUTDIR);
    if (dir.empty()) return;
    const char *v = ovc_get(M_ARCMSGSIZE);
    // The setting is in units of 1024 bytes; unset, zero, negative or non-numeric text gives 8,
    // thus 8192 bytes.
    long cap = (v && atol(v) > 0 ? atol(v) : 8) * 1024;
    const char *src = file_qitm(qn);
    FILE *in = fopen(src, "re");
    if (!in) {
        XMSG(4, ARC_MODNUM, "*** Error *** Cannot open file %s to archive: %s", src, strerror(errno));
        return;
    }
    std::string name = day_file(dir, 0, ".out");
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *out = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!out) {
        XMSG(4, ARC_MODNUM, "*** Error *** Cannot open file %s to archive out to: %s", name.c_str(), strerror(errno));
        // Reached with an open fd only if fdopen failed; after it succeeds, out owns fd and fclose
        // closes both.
        if (fd >= 0) close(fd);
        fclose(in);
        return;
    }
    struct stat st;
    // Sets a blank line between messages; the size is read before anything is written, so a new
    // file starts directly with its "From " line.
    if (fstat(fd, &st) == 0 && st.st_size > 0) fputs("\n", out);
    fprintf(out, "From mail archiver  %s", from_date());
    copy_message(in, out, cap);
    fclose(in);
    // Buffered text is flushed here, so a full disk may first show up at this point.
    if (fclose(out) != 0) XMSG(4, ARC_MODNUM, "*** Error *** Cannot write to file %s", name.c_str());
}

void archive_check()
{
    const char *batch = ovc_get(M_ARCBATCH);
    // A batch command replaces the built-in removal and culling altogether.
    if (batch && *batch) {
        archive_dobatch();
        return;
    }
    std::string in = dir_of(M_ARCINDIR), out = dir_of(M_ARCOUTDIR);
    if (!in.empty()) archive_rotate(in);
    if (!out.empty()) archive_rotate(out);
}
