// Scanner runner of the SMTP server: starts the configured virus-scanner
// command for one extracted file or the whole message (no shell, the
// envelope in MAILFROM and RCPTTO), polls it without blocking and judges
// how it ended. Serves the outside-checker hand-off (extern.cpp).
#include <fcntl.h>
#include <signal.h>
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
#include "spawn.h"

namespace {

enum { SCAN_MAXARGV = 11 };

struct scanrec {
    int chan;
    int pid;
    std::string file;
    int64_t limit; // kill time (lib_timesec)
    int status;    // the start's status pipe until the child is reaped
    std::string shown; // the command, for the log
};

// Kills a scanner and leaves it to be reaped later; its status pipe closed.
void scan_kill(scanrec &s)
{
    kill(s.pid, SIGKILL);
    spawn_reap_later(s.pid);
    if (s.status >= 0) close(s.status);
    s.status = -1;
}

std::vector<scanrec> scanlist; // newest first

// The scanner's side before the exec: the envelope in its environment.
struct scan_env {
    const char *from, *to;
};

int scan_setup(void *arg)
{
    const scan_env *e = (const scan_env *)arg;
    schizo = 1;
    setenv("MAILFROM", e->from ? e->from : "", 1);
    setenv("RCPTTO", e->to && *e->to ? e->to : "unknown", 1);
    return 0;
}

// Judges an exit code (-1: no normal exit): clean only on exit 0 with the
// file still there.
int judge(int code, const std::string &file)
{
    if (code < 0) return VIRUS_FAILED;
    bool there = access(file.c_str(), F_OK) == 0;
    if (code == 0) return there ? VIRUS_CLEAN : VIRUS_INFECTED;
    if (code == 1) return VIRUS_INFECTED;
    return VIRUS_FAILED;
}

} // namespace

void virus_init()
{
    scanlist.clear();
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
    std::vector<const char *> argv;
    for (const std::string &w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    scan_env env{mailfrom, rcptto};
    spawn_req req;
    req.argv = argv.data();
    req.setup = scan_setup;
    req.arg = &env;
    int err = 0, status = -1;
    int pid = spawn_begin(req, &status, &err);
    if (pid < 0) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** fork failed for virus scanner %s (%s)", c, shown.c_str(),
             strerror(err));
        return 0;
    }
    scanlist.insert(scanlist.begin(), scanrec{c, pid, file, limit, status, shown});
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
    spawn_reap();
    for (size_t i = 0; i < scanlist.size();) {
        scanrec s = scanlist[i];
        int code = -1, err = 0;
        int r = spawn_reaped(s.pid, &scanlist[i].status, &code, &err);
        int verdict;
        if (r == 0) {
            if (s.limit <= 0 || lib_timesec() < s.limit) {
                i++;
                continue;
            }
            scan_kill(scanlist[i]);
            verdict = VIRUS_TIMEDOUT;
        } else if (err) {
            // A scanner that could not start has scanned nothing.
            XMSG(4, MFILTER_MODNUM, " in=%02d: *** Error *** fork failed for virus scanner %s (%s)", s.chan,
                 s.shown.c_str(), strerror(err));
            verdict = VIRUS_FAILED;
        } else if (r == 1)
            verdict = judge(code, s.file);
        else
            verdict = VIRUS_FAILED;
        scanlist.erase(scanlist.begin() + i);
        if (done) done(s.chan, s.file.c_str(), verdict);
    }
    spawn_reap();
}

void virus_scrub(int c)
{
    for (size_t i = 0; i < scanlist.size();) {
        if (scanlist[i].chan != c) {
            i++;
            continue;
        }
        scan_kill(scanlist[i]);
        scanlist.erase(scanlist.begin() + i);
    }
    spawn_reap();
}
