// Files of the watchdog directory: the control files ("*.wat") and the
// watch list built from them, the servers' pid files with their exit and
// restart markers, the watchdog's own locked pid file and stop marker, the
// copies of dead services' logs, and the pattern-filtered listing of the
// directory. Used by the watch loop and the manager port.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wild.h"
#include "watchdog/sentrel.h"

// Control files pass from watfile_read through watfile_line into a watfile, from which the
// start-up builds a list entry with minion_add. Services are then followed through their pid files
// and the marker files that marker_path names beside them. The watchdog's own pid file depends on
// order: putpid and pid_unlink do nothing until pid_lock has succeeded. Directory listings share
// one buffer, so a second dir_start discards the first listing.
mlist *minion1 = nullptr;

namespace {

enum { REST_MAX = 10000, DIR_MAX = 1000, DIR_NAME_MAX = 63, LINE_MAX_WAT = 255 };

// Stays open once locked, since closing it would release the flock; -1 means this process holds no
// lock.
int pid_fd = -1;           // the locked "sentrel.pid"
char pid_name[4200] = {0}; // its path, for the crash handlers

std::vector<std::string> dir_names;
size_t dir_pos = 0;

bool begins(const char *line, const char *key) { return strncmp(line, key, strlen(key)) == 0; }

} // namespace

// The result points into a static buffer that the next call overwrites. Nothing is put between
// directory and name, so wd.home must end in a separator.
const char *sentrel::file_sentrel(const char *name)
{
    static std::string bf;
    bf = wd.home + name;
    return bf.c_str();
}

const char *file_corvel(const char *name)
{
    static std::string bf;
    bf = wd.corvel_path + "/" + name;
    return bf.c_str();
}

// Replaces the last ".pid" and whatever follows it: "/run/a.pid" with ".go" gives "/run/a.go". A
// name without ".pid" gives an empty string, which callers must test for.
std::string marker_path(const std::string &pidf, const char *ext)
{
    size_t p = pidf.rfind(".pid");
    if (p == std::string::npos) return "";
    return pidf.substr(0, p) + ext;
}

// "/opt/a.sh -d" gives "/opt/a.pid"; without a dot the whole command text, arguments included, is
// kept.
std::string guess_pidf(const std::string &exec) { return exec.substr(0, exec.find('.')) + ".pid"; }

void watfile_line(watfile &w, const char *line)
{
    // Keys match by prefix and the value is everything after the first blank, so a line without a
    // blank is ignored.
    const char *blank = strchr(line, ' ');
    if (!blank) return;
    std::string value = blank + 1;
    if (begins(line, "exec")) {
        w.exec = value;
        w.has_exec = 1;
    } else if (begins(line, "time")) {
        w.time = atoi(value.c_str());
    } else if (begins(line, "rest")) {
        // minion_died gives up once the death count reaches this value: with 3, two deaths lead to
        // a restart and the third ends the watching.
        w.rest = std::min(atoi(value.c_str()), (int)REST_MAX);
    } else if (begins(line, "sysa")) {
        w.sysadmin = value;
        w.has_sysadmin = 1;
    } else if (begins(line, "logf")) {
        w.logfile = value;
        w.has_logfile = 1;
    } else if (begins(line, "pid")) {
        w.pidf = value;
        w.has_pidf = 1;
    } else if (begins(line, "disable true")) {
        w.disable = 1;
    }
}

// Only keys present in the file change w, so the current settings that minion_reload puts in
// beforehand survive when a key is absent.
int watfile_read(const char *path, watfile &w)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log("*** Error *** Cannot open %s:%s", path, strerror(errno));
        return 0;
    }
    struct stat st;
    // Checked on the open descriptor, so the file tested is the one read. The exec text is later
    // run by the shell, hence the demands on owner and mode.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        log("*** Error *** %s is not a file of ours or is writable by others: refused", path);
        close(fd);
        return 0;
    }
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return 0;
    }
    char line[LINE_MAX_WAT];
    while (fgets(line, sizeof line, f)) {
        // Must be determined before the newline is cut off. A last line without a newline also
        // counts as not whole, but the skip loop then meets the end of file at once.
        bool whole = strchr(line, '\n') != nullptr;
        size_t n = strlen(line);
        if (n && line[n - 1] == '\n') line[--n] = 0;
        if (n && line[n - 1] == '\r') line[--n] = 0;
        watfile_line(w, line);
        if (!whole) { // skip the rest of an over-long line
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
    }
    fclose(f);
    return 1;
}

int minion_add(int time, int rest, const char *exec, const char *logfile, const char *sysadmin,
               const char *pidf, int pid, const char *watf, int disable, int ignore)
{
    mlist *m = new mlist;
    m->time = time;
    m->rest = std::min(rest, (int)REST_MAX);
    m->dfile = exec;
    m->lfile = logfile;
    m->sysad = sysadmin;
    m->pidf = pidf;
    m->watf = watf;
    m->disable = disable;
    m->mespawn = (pid >= -8 && pid <= 0) ? -1 : pid;
    log("** I believe %s's pid to be %d", exec, m->mespawn);
    if (ignore) {
        m->mespawn = -1;
        m->ignore = 1;
    }
    // Goes in at the head: crunchfile relies on minion1 being the new entry when it stores the
    // file's time.
    m->next = minion1;
    minion1 = m;
    return 1;
}

// Gives -1 when there is neither pid file nor ".go" marker, and 1 when only the marker exists,
// which minion_check takes as a manual restart. An empty or non-numeric file gives 0, which counts
// as dead.
int minion_getpid(const char *pidf)
{
    std::string go = marker_path(pidf, ".go");
    if (go.empty()) return -1;
    FILE *f = fopen(pidf, "re");
    if (!f) return access(go.c_str(), F_OK) == 0 ? 1 : -1;
    char line[LINE_MAX_WAT] = {0};
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
    return atoi(line);
}

// Sends no signal: the request is the ".exit" file beside the pid file, and the pid argument is
// ignored.
int minion_kill(int, const char *pidf)
{
    std::string name = marker_path(pidf, ".exit");
    int fd = name.empty() ? -1 : open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "exit", 4) != 4) {
        log("** Eeep. can't write %s", name.c_str());
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);
    log("** Writing %s", name.c_str());
    return 1;
}

// For "/var/log/a.log" and n = 2 the name is "d_2a.ded" in the home directory.
std::string deadlog_name(const char *logfile, int n)
{
    const char *base = strrchr(logfile, '/');
    base = base ? base + 1 : logfile;
    std::string b(base, strcspn(base, "."));
    return wd.home + "d_" + std::to_string(n) + b + ".ded";
}

void minion_copylog(const char *logfile, int n)
{
    if (!logfile || !*logfile) return;
    log("** copying logfile %s", logfile);
    int in = open(logfile, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    std::string copy = deadlog_name(logfile, n);
    // O_EXCL below fails on an existing name, so the copy from an earlier death with the same
    // count has to go first.
    unlink(copy.c_str());
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        log("** Couldn't open %s: %s\n", copy.c_str(), strerror(errno));
        close(in);
        return;
    }
    char bf[65536];
    ssize_t r;
    while ((r = read(in, bf, sizeof bf)) > 0)
        if (write(out, bf, (size_t)r) != r) break;
    close(in);
    close(out);
    log("** Copied %s to %s\n", logfile, copy.c_str());
}

// Returns 1 with the lock held, 0 when flock fails, as when another process holds it, and -1 when
// the file cannot be opened. The file is not truncated here, so a running holder's pid stays
// readable.
int pid_lock()
{
    snprintf(pid_name, sizeof pid_name, "%s", file_sentrel("sentrel.pid"));
    pid_fd = open(pid_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (pid_fd < 0) return -1;
    if (flock(pid_fd, LOCK_EX | LOCK_NB) != 0) {
        close(pid_fd);
        pid_fd = -1;
        return 0;
    }
    return 1;
}

void pid_unlink()
{
    // The descriptor test keeps a process that failed to get the lock from removing the holder's
    // file.
    if (pid_fd >= 0 && pid_name[0]) unlink(pid_name);
}

int putpid()
{
    if (pid_fd < 0) return 0;
    char bf[32];
    int n = snprintf(bf, sizeof bf, "%d\n", (int)getpid());
    // Emptied first, so that a shorter pid leaves no digits of a longer old one behind.
    if (ftruncate(pid_fd, 0) != 0 || pwrite(pid_fd, bf, (size_t)n, 0) != n) return 0;
    return 1;
}

// Used by the crash handlers: only async-signal-safe calls.
void pid_unlink_signal()
{
    if (pid_fd >= 0 && pid_name[0]) unlink(pid_name);
}

int exit_check()
{
    const char *name = file_sentrel("sentrel.exit");
    if (access(name, F_OK) != 0) return 0;
    // Removed so that the next start does not stop on the same marker.
    unlink(name);
    pid_unlink();
    log("** sentrel.exit found... exiting nicely. Thankyou.");
    return 1;
}

int sentrel::dir_start(const char *dir, const char *pattern)
{
    dir_names.clear();
    dir_pos = 0;
    DIR *d = opendir(dir);
    if (!d) {
        log("*** Warning *** Could not read %s", dir);
        return 0;
    }
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (!strcmp(n, ".") || !strcmp(n, "..") || !match_wild(pattern, n)) continue;
        if (strlen(n) > DIR_NAME_MAX || dir_names.size() >= DIR_MAX) {
            log("*** Warning *** Skipping %s in %s", n, dir);
            continue;
        }
        dir_names.push_back(n);
    }
    closedir(d);
    // readdir returns names in no set order; sorting makes the listing repeatable.
    std::sort(dir_names.begin(), dir_names.end());
    return 1;
}

// The pointer stays valid until the next dir_start or dir_close.
const char *sentrel::dir_next() { return dir_pos < dir_names.size() ? dir_names[dir_pos++].c_str() : nullptr; }

void sentrel::dir_close()
{
    dir_names.clear();
    dir_pos = 0;
}
