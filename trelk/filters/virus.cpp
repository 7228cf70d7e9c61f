// Scanner runner of the SMTP server: starts the configured virus-scanner
// command for one extracted file or the whole message (no shell, the
// envelope in MAILFROM and RCPTTO), polls it without blocking and judges
// how it ended. Serves the outside-checker hand-off (extern.cpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trelk/core/lib.h"
#include "mfilter.h"
#include "orvane.h"
#include "virus.h"
#include "xmsg.h"

namespace {

enum { SCAN_MAXARGV = 11 };

struct scanrec {
    int chan;
    int pid;
    std::string file;
    int64_t limit; // kill time (lib_timesec)
};

std::vector<scanrec> scanlist;  // newest first
std::vector<int> killed;        // killed scanners not reaped yet

[[noreturn]] void scan_child(const std::vector<std::string> &argv_words, const char *from, const char *to)
{
    schizo = 1;
    setenv("MAILFROM", from ? from : "", 1);
    setenv("RCPTTO", to && *to ? to : "unknown", 1);
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        dup2(nul, 0);
        if (nul > 2) close(nul);
    }
    struct rlimit rl;
    long maxfd = (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ? (long)rl.rlim_cur : 4096;
    for (long fd = 3; fd < maxfd; fd++) close((int)fd);
    std::vector<char *> argv;
    for (const std::string &w : argv_words) argv.push_back((char *)w.c_str());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127); // not a verdict: judged as a failed scan
}

// Judges a wait status: clean only on exit 0 with the file still there.
int judge(int st, const std::string &file)
{
    if (!WIFEXITED(st)) return VIRUS_FAILED;
    bool there = access(file.c_str(), F_OK) == 0;
    if (WEXITSTATUS(st) == 0) return there ? VIRUS_CLEAN : VIRUS_INFECTED;
    if (WEXITSTATUS(st) == 1) return VIRUS_INFECTED;
    return VIRUS_FAILED;
}

void reap_killed()
{
    for (size_t i = 0; i < killed.size();) {
        int st;
        int r = waitpid(killed[i], &st, WNOHANG);
        if (r == killed[i] || (r < 0 && errno == ECHILD)) killed.erase(killed.begin() + i);
        else i++;
    }
}

} // namespace

void virus_init()
{
    scanlist.clear();
    killed.clear();
}

int virus_start(int c, const char *cmdline, const char *file, const char *msgfile, const char *mailfrom,
                const char *rcptto, int64_t limit)
{
    for (const scanrec &s : scanlist)
        if (s.chan == c) {
            XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** Got a virus scan request for busy channel", c);
            return 0;
        }
    std::string line = cmdline ? cmdline : "";
    std::vector<std::string> words;
    if (line.size() > 255 || !process_split(line, words) || words.empty() || words[0].empty()) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: Unbalanced quotes in virus scanner command %s", c, line.c_str());
        return 0;
    }
    bool macro = false;
    for (std::string &w : words) {
        if (w == "$FILE" || w == "$FILE$") {
            w = file;
            macro = true;
        } else if (w == "$MESSAGE" || w == "$MESSAGE$") {
            w = msgfile;
            macro = true;
        }
    }
    if (!macro) words.push_back(file);
    std::string shown;
    for (const std::string &w : words) shown += w + " ";
    // The path must reach the program: a scan of something else is no scan.
    for (size_t i = SCAN_MAXARGV; i < words.size(); i++)
        if (words[i] == file || words[i] == msgfile) {
            XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** Virus scanner command has too many words %s", c,
                 shown.c_str());
            return 0;
        }
    if (words.size() > SCAN_MAXARGV) words.resize(SCAN_MAXARGV);
    fflush(nullptr);
    int pid = fork();
    if (pid < 0) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** fork failed for virus scanner %s (%s)", c, shown.c_str(),
             strerror(errno));
        return 0;
    }
    if (pid == 0) scan_child(words, mailfrom, rcptto);
    scanlist.insert(scanlist.begin(), scanrec{c, pid, file, limit});
    XMSG(1, MFILTER_MODNUM, " in=%02d: Successfully spawned virus scanner pid %d, command %s", c, pid, shown.c_str());
    return 1;
}

int virus_isalive(int c)
{
    for (const scanrec &s : scanlist)
        if (s.chan == c) return 1;
    return 0;
}

void virus_checkall(virus_done_fn done)
{
    reap_killed();
    for (size_t i = 0; i < scanlist.size();) {
        scanrec s = scanlist[i];
        int st = 0;
        int r = waitpid(s.pid, &st, WNOHANG);
        int verdict;
        if (r == 0) {
            if (s.limit <= 0 || lib_timesec() < s.limit) {
                i++;
                continue;
            }
            kill(s.pid, SIGKILL);
            killed.push_back(s.pid);
            verdict = VIRUS_TIMEDOUT;
        } else if (r == s.pid)
            verdict = judge(st, s.file);
        else
            verdict = VIRUS_FAILED;
        scanlist.erase(scanlist.begin() + i);
        if (done) done(s.chan, s.file.c_str(), verdict);
    }
    reap_killed();
}

void virus_scrub(int c)
{
    for (size_t i = 0; i < scanlist.size();) {
        if (scanlist[i].chan != c) {
            i++;
            continue;
        }
        kill(scanlist[i].pid, SIGKILL);
        killed.push_back(scanlist[i].pid);
        scanlist.erase(scanlist.begin() + i);
    }
    reap_killed();
}
