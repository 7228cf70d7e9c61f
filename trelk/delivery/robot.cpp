// Child processes and program deliveries of the SMTP server: starts
// programs with split arguments, pipes, environment, identity and changed
// root (lookup processes and robots), reads lines from them, tests, kills
// and reaps them without blocking the select loop, and delivers a message
// to a robot through a feed file written to its standard input over as
// many background passes as it takes. Serves the lookup pool, local
// delivery ("|command" targets) and the shutdown paths.
#include "robot.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "monitor.h"
#include "orvane.h"
#include "pwwalk.h"
#include "tcp.h"
#include "wildrep.h"
#include "spawn.h"

robots *robot1 = nullptr;

namespace {

enum { REAP_GIVEUP = 50, STATUS_KEEP = 512, START_WAIT = 10 };

// A killed child that had not been reaped yet.
struct reaping {
    int pid;
    int64_t since;
    int warned;
};
std::vector<reaping> reapq;

// Exit status of reaped children (robot_exitcode); bounded.
std::map<int, int> exitcodes;

// Children started without waiting whose start is not known yet (the
// start's status pipe) or failed (status -1, until the child is reaped),
// with the program, by pid.
struct start_wait {
    int status;
    std::string prog;
};
std::map<int, start_wait> starting;

// Logs a start that failed in the words the operators know.
void start_failed(const char *prog, int err)
{
    XMSG(4, ROBOT_MODNUM, "*** Error *** Could not create child process %s %s (couldnt execl)\n", prog,
         strerror(err));
}

// A start that did not reach its exec in time: logged and counted as
// failed (the caller kills the child).
void start_late(int pid)
{
    auto it = starting.find(pid);
    if (it == starting.end() || it->second.status < 0) return;
    start_failed(it->second.prog.c_str(), ETIMEDOUT);
    close(it->second.status);
    it->second.status = -1;
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Records and logs how a reaped child ended; only a normal exit gives a code.
void note_end(int pid, int st)
{
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (exitcodes.size() >= STATUS_KEEP) exitcodes.erase(exitcodes.begin());
    exitcodes[pid] = code;
    if (WIFEXITED(st)) XMSG(1, ROBOT_MODNUM, "** Child process %d exited with status %d", pid, code);
    else if (WIFSIGNALED(st)) XMSG(1, ROBOT_MODNUM, "** Child process %d ended by signal %d", pid, WTERMSIG(st));
    else XMSG(1, ROBOT_MODNUM, "** Child process %d ended (status %d)", pid, st);
}

// One non-blocking wait: 1 reaped (or no such child), 0 still there.
int try_reap(int pid, int *err)
{
    int st = 0, r;
    do r = waitpid(pid, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    *err = 0;
    if (r == pid) {
        note_end(pid, st);
        // Ended: its start is known now; one that failed has no exit code.
        if (robot_started(pid) < 0) exitcodes[pid] = -1;
        starting.erase(pid);
        return 1;
    }
    if (r < 0) {
        *err = errno;
        return 1;
    }
    return 0;
}

// Closes one of our pipe ends and tells the descriptor monitor.
void close_fd(int fd)
{
    if (fd < 0) return;
    closemonitor(__FILE__, __LINE__, fd);
    close(fd);
}

// Logs a pipe failure in the three texts the operators know.
void pipe_error(int which, const char *label, const char *cmd)
{
    const char *why = errno == EMFILE ? "No more handles" : errno == ENFILE ? "table overflow" : "unknown error";
    XMSG(4, ROBOT_MODNUM, "*** Error *** couldn't create pipe %d for %s %s (%s)", which, label, cmd, why);
}

// What a robot's or lookup child's start needs in the child.
struct child_start {
    int isrobot;
    const char *rootpath;
    int uid, gid;
    const char *from, *rcpt, *addr, *msgsz, *ip;
};

// The child's side of robot_spawn before the exec: a robot's environment,
// the changed root and a robot's identity. 0, or the error that fails the
// start.
int child_setup(void *arg)
{
    const child_start *s = (const child_start *)arg;
    if (s->isrobot) {
        setenv("MAILFROM", s->from ? s->from : "", 1);
        setenv("RCPTTO", s->rcpt ? s->rcpt : "", 1);
        setenv("ADDRESS", s->addr ? s->addr : "", 1);
        setenv("MSGSIZE", s->msgsz ? s->msgsz : "", 1);
        setenv("FROMIP", s->ip ? s->ip : "", 1);
        struct passwd *pw = getpwuid((uid_t)s->uid);
        if (!pw) pw = getpwuid(0);
        const char *home = pw && pw->pw_dir ? pw->pw_dir : "/";
        const char *user = pw && pw->pw_name ? pw->pw_name : "root";
        setenv("HOME", home, 1);
        setenv("USER", user, 1);
        XMSG(1, ROBOT_MODNUM, "** Setting HOME=%s, USER=%s, uid=%d, gid=%d", home, user, s->uid, s->gid);
    }
    schizo = 1;
    realexit = 2; // no exit handler of the server in the child
    if (s->rootpath && *s->rootpath && (chroot(s->rootpath) != 0 || chdir("/") != 0)) return errno;
    if (s->isrobot) {
        gid_t g = (gid_t)s->gid;
        uid_t u = (uid_t)s->uid;
        if (setgroups(1, &g) != 0 || setgid(g) != 0 || setuid(u) != 0) return errno;
        // The identity must really have changed (no way back to the old one).
        if (getuid() != u || geteuid() != u || getgid() != g || getegid() != g) return EPERM;
    }
    return 0;
}

// The nth word for the "Created" line, or "".
const char *word_or_empty(const std::vector<std::string> &w, size_t n) { return n < w.size() ? w[n].c_str() : ""; }

// Reads one line of at most 4094 bytes; 0 at the end of the file.
int read_feedline(FILE *f, std::string &line)
{
    char bf[ROBOT_LINEMAX + 1];
    if (!fgets(bf, sizeof bf, f)) return 0;
    line = bf;
    return 1;
}

// 1 when fd can take bytes now.
int can_write(int fd)
{
    struct pollfd p = {fd, POLLOUT, 0};
    int r;
    do r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP));
}

// Unlinks and frees one record of the robot list.
void robot_unlink(robots *r)
{
    for (robots **pp = &robot1; *pp; pp = &(*pp)->next)
        if (*pp == r) {
            *pp = r->next;
            delete r;
            return;
        }
}

// Removes the feed file of a robot.
void remove_feed(int pid)
{
    char fn[1024];
    unlink(robot_file(fn, pid));
}

} // namespace

int robot_split(const char *line, std::vector<std::string> &words, std::string &bad)
{
    words.clear();
    std::string s = line ? line : "";
    size_t i = 0, n = s.size();
    while (i < n) {
        std::string w;
        while (i < n && s[i] != ' ') {
            char q = s[i];
            if (is_quote(q)) {
                size_t e = s.find(q, i + 1);
                if (e == std::string::npos) {
                    bad = s.substr(i);
                    return 0;
                }
                w.append(s, i, e - i + 1);
                i = e + 1;
            } else {
                w += s[i++];
            }
        }
        if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
        words.push_back(w);
        if (i < n) i++; // the blank after the word
    }
    return 1;
}

int robot_spawn(const char *cmdorg, int *robwrite, int *robread, int isrobot, const char *rootpath, int uid,
                int gid, const char *from, const char *rcpt, const char *addr, const char *msgsz, const char *ip,
                int nowait)
{
    const char *label = isrobot ? "robot" : "authent";
    const char *cmd = cmdorg ? cmdorg : "";
    *robwrite = *robread = -1;
    if (strlen(cmd) > ROBOT_CMDMAX) {
        XMSG(4, ROBOT_MODNUM, "*** Refusing %s command longer than %d characters: %.255s...", label, ROBOT_CMDMAX,
             cmd);
        return 0;
    }
    std::vector<std::string> words;
    std::string bad;
    if (!robot_split(cmd, words, bad)) {
        XMSG(4, ROBOT_MODNUM, "*** Unbalanced quotes in robot %s", bad.c_str());
        return 0;
    }
    if (words.size() > ROBOT_MAXARGS) {
        XMSG(4, ROBOT_MODNUM, "*** Refusing %s command with more than %d words: %s", label, ROBOT_MAXARGS, cmd);
        return 0;
    }
    if (words.empty() || words[0].empty()) {
        XMSG(4, ROBOT_MODNUM, "*** Refusing %s command without a program: (%s)", label, cmd);
        return 0;
    }
    int p1[2], p2[2] = {-1, -1};
    if (pipe(p1) != 0) {
        pipe_error(1, label, cmd);
        return 0;
    }
    if (!isrobot && pipe(p2) != 0) {
        pipe_error(2, label, cmd);
        close(p1[0]);
        close(p1[1]);
        return 0;
    }
    for (int fd : {p1[0], p1[1], p2[0], p2[1]})
        if (fd >= 0) openmonitor(__FILE__, __LINE__, fd);
    // The server's ends must not leak into later children.
    fcntl(p1[1], F_SETFD, FD_CLOEXEC);
    if (p2[0] >= 0) fcntl(p2[0], F_SETFD, FD_CLOEXEC);
    std::vector<const char *> argv;
    for (size_t i = 0; i < words.size() && i < ROBOT_MAXARGS; i++) argv.push_back(words[i].c_str());
    argv.push_back(nullptr);
    child_start cs{isrobot, rootpath, uid, gid, from, rcpt, addr, msgsz, ip};
    spawn_req req;
    req.argv = argv.data();
    req.fds.in = p1[0];
    // A robot's output is not read: it goes to /dev/null, so a robot that
    // writes never stalls on a full pipe or dies of a closed one.
    req.fds.out = isrobot ? -1 : p2[1];
    req.setup = child_setup;
    req.arg = &cs;
    req.root = rootpath && *rootpath ? rootpath : nullptr;
    int err = 0, status = -1;
    int pid = nowait ? spawn_begin(req, &status, &err) : spawn_start(req, &err);
    close_fd(p1[0]);
    close_fd(p2[1]);
    if (pid < 0) {
        start_failed(argv[0], err);
        close_fd(p1[1]);
        close_fd(p2[0]);
        return 0;
    }
    exitcodes.erase(pid);
    if (status >= 0) starting[pid] = start_wait{status, argv[0]};
    *robwrite = p1[1];
    *robread = p2[0];
    XMSG(1, ROBOT_MODNUM, "** Created %s %s, arg1 %s, arg2 %s, arg3 %s, arg4 %s, pid %d\n", label, cmd,
         word_or_empty(words, 1), word_or_empty(words, 2), word_or_empty(words, 3), word_or_empty(words, 4), pid);
    return pid;
}

int robot_started(int pid)
{
    auto it = starting.find(pid);
    if (it == starting.end()) return 1;
    start_wait &w = it->second;
    if (w.status < 0) return -1; // failed and logged; kept until the child is reaped
    int err = 0;
    int r = spawn_started(&w.status, &err);
    if (r == 0) return 0;
    if (r > 0) {
        starting.erase(it);
        return 1;
    }
    start_failed(w.prog.c_str(), err);
    return -1;
}

int robot_readln(int fd, char *buf, int len)
{
    int n = 0;
    while (n < len - 1) {
        char ch;
        ssize_t r = read(fd, &ch, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        buf[n++] = ch;
        if (ch == '\n' || ch == '\r') break;
    }
    if (len > 0) buf[n] = 0;
    return n;
}

int robot_isready(int fd)
{
    int n = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
}

int robot_isalive(int pid)
{
    if (pid <= 0) return 0;
    if (exitcodes.count(pid)) return 0;
    int err;
    return try_reap(pid, &err) ? 0 : 1;
}

int robot_kill(int pid)
{
    if (!robot_isalive(pid)) return 1;
    XMSG(2, ROBOT_MODNUM, "*** Warning *** Killing process, handle %d", pid);
    if (kill(pid, SIGKILL) != 0) XMSG(2, ROBOT_MODNUM, "*** Warning *** kill(%d) Failed, %s", pid, strerror(errno));
    int err;
    if (try_reap(pid, &err)) {
        if (err && err != ECHILD) XMSG(2, ROBOT_MODNUM, "** Error killing process %d: %s", pid, strerror(err));
        return 1;
    }
    // Not gone yet: reaped by robot_reap on a later pass, never waited for here.
    reapq.push_back(reaping{pid, lib_timesec(), 0});
    return 1;
}

void robot_reap()
{
    // The starts not known yet, so that each status pipe is closed soon
    // after its exec.
    std::vector<int> pending;
    for (const auto &k : starting)
        if (k.second.status >= 0) pending.push_back(k.first);
    for (int pid : pending) robot_started(pid);
    int64_t now = lib_timesec();
    for (size_t i = 0; i < reapq.size();) {
        int err;
        if (try_reap(reapq[i].pid, &err)) {
            if (err && err != ECHILD)
                XMSG(2, ROBOT_MODNUM, "** Error killing process %d: %s", reapq[i].pid, strerror(err));
            reapq.erase(reapq.begin() + i);
            continue;
        }
        if (!reapq[i].warned && now - reapq[i].since >= REAP_GIVEUP) {
            XMSG(2, ROBOT_MODNUM, "** Process %d resisted killing", reapq[i].pid);
            reapq[i].warned = 1;
        }
        i++;
    }
}

int robot_exitcode(int pid)
{
    auto it = exitcodes.find(pid);
    return it == exitcodes.end() ? -2 : it->second;
}

void robot_closehandles(robots *r)
{
    robot_closehandlesx(r->robwrite, r->robread);
    r->robwrite = r->robread = -1;
}

void robot_closehandlesx(int w, int r)
{
    close_fd(w);
    close_fd(r);
}

char *robot_file(char *buf, int n)
{
    sprintf(buf, "%sq_%d.rbt", ovc_get(M_WORK), n);
    return buf;
}

void cmd_getchroot(const char *domain, std::string &path)
{
    path.clear();
    for (int n = 0;; n++) {
        const char *v = ovc_getn(M_DOMCHROOT, n);
        if (!v) return;
        const char *sp = strchr(v, ' ');
        if (!sp) continue;
        if (std::string(v, sp - v) == (domain ? domain : "")) {
            path = sp + 1;
            return;
        }
    }
}

// Default user of a root robot: 1 with uid set, 0 when it may not run.
static int robot_defuid(int c, int *uid)
{
    const char *v = ovc_get(M_ROBOTDEFUID);
    if (*uid != 0 || !*v) return 1;
    int n;
    if (isalpha((unsigned char)*v)) {
        char user[PW_USERBUF];
        snprintf(user, sizeof user, "%s", v);
        struct passwd *pw = mygetpwnam(user, lib_domainname(), nullptr);
        if (!pw) {
            XMSG(4, ROBOT_MODNUM, " in=%02d: Cannot get uid for robot_defaultuser %s", c, v);
            return 0;
        }
        n = (int)pw->pw_uid;
    } else {
        n = atoi(v);
        if (n < 0) {
            XMSG(1, ROBOT_MODNUM, " in=%02d: Robot has root's uid. Non-execution requested.", c);
            return 0;
        }
        if (n == 0)
            XMSG(1, ROBOT_MODNUM, " in=%02d: robot_defaultuser has requested that this robot be run as root (%s).",
                 c, v);
    }
    XMSG(1, ROBOT_MODNUM, " in=%02d: Root-robot acquired uid of %d from robot_defaultuser", c, n);
    *uid = n;
    return 1;
}

// Default group of a root-group robot: 1 with gid set, 0 when it may not run.
static int robot_defgid(int c, int *gid)
{
    const char *v = ovc_get(M_ROBOTDEFGID);
    if (*gid != 0 || !*v) return 1;
    int n;
    if (isalpha((unsigned char)*v)) {
        struct group *gr = getgrnam(v);
        if (!gr) {
            XMSG(4, ROBOT_MODNUM, " in=%02d: Cannot get gid for robot_defaultuser %s", c, v);
            return 0;
        }
        n = (int)gr->gr_gid;
    } else {
        n = atoi(v);
        if (n == 0 && *ovc_get(M_ROBOTDEFUID))
            XMSG(1, ROBOT_MODNUM, " in=%02d: robot_defaultuser has requested that this robot be run as root (%s).",
                 c, v);
        if (n < 0) n = 0;
    }
    XMSG(1, ROBOT_MODNUM, " in=%02d: Root-robot acquired gid of %d from robot_defaultuser", c, n);
    *gid = n;
    return 1;
}

int cmd_deliver_robot(int c, const char *robot, int uid, int gid, const char *from, const char *rcpt,
                      const char *xaddr, robot_start_fn started, void *arg)
{
    std::string address;
    if (xaddr && *xaddr) {
        address = xaddr;
        if (address.find('@') == std::string::npos) address += std::string("@") + lib_domainname();
    } else {
        address = rcpt ? rcpt : "";
    }
    const char *p = robot ? robot : "";
    while (*p == ' ') p++;
    if (!*p) {
        XMSG(4, ROBOT_MODNUM, " in=%02d: Blank robot", c);
        return 1;
    }
    if (!robot_defuid(c, &uid) || !robot_defgid(c, &gid)) return 1;
    std::string text = p, domain = lib_domainname();
    size_t bar = text.find('|');
    if (bar != std::string::npos) {
        domain = text.substr(bar + 1);
        if (!domain.empty() && domain.back() == '>') domain.pop_back();
        text.resize(bar);
    }
    std::string root;
    cmd_getchroot(domain.c_str(), root);
    XMSG(1, ROBOT_MODNUM, " in=%02d: Looking up chroot for domain %s, got %s", c, domain.c_str(), root.c_str());
    std::string cmd = text;
    const char *prefix = ovc_get(M_SHELLPREF);
    if (*prefix) cmd = std::string(prefix) + " \"" + text + "\"";
    int64_t size = robot_preparefile(c, domain.c_str(), rcpt ? rcpt : "");
    if (size == 0) {
        XMSG(4, ROBOT_MODNUM, " in=%02d: File system error. Cannot spawn robot", c);
        return 1;
    }
    XMSG(2, ROBOT_MODNUM, " in=%02d: Calling robot cmd=%s, uid=%d, gid=%d", c, cmd.c_str(), uid, gid);
    char sz[32];
    snprintf(sz, sizeof sz, "%lld", (long long)size);
    int w, r;
    int pid = robot_spawn(cmd.c_str(), &w, &r, 1, root.c_str(), uid, gid, from, rcpt, address.c_str(), sz,
                          tcp_chan_ipnum(c), started != nullptr);
    char f0[1024], fp[1024];
    robot_file(f0, 0);
    if (pid == 0) {
        unlink(f0);
        return 1;
    }
    rename(f0, robot_file(fp, pid));
    XMSG(2, ROBOT_MODNUM, " in=%02d: Successfully Spawned robot pid=%d", c, pid);
    robot_add(r, w, pid);
    robot1->started = started;
    robot1->arg = arg;
    return 0;
}

int64_t robot_preparefile(int c, const char *dom, const char *rcpt)
{
    const char *msg = file_tmp(c);
    FILE *in = fopen(msg, "r");
    if (!in) {
        XMSG(4, ROBOT_MODNUM, "*** Error *** cannot open file %s to give to robot:%s", msg, strerror(errno));
        return 0;
    }
    char fn[1024];
    robot_file(fn, 0);
    int fd = open(fn, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        if (fd >= 0) close(fd);
        fclose(in);
        XMSG(4, ROBOT_MODNUM, "*** Error *** cannot open file %s to give to robot", fn);
        return 0;
    }
    const std::string host = lib_domainname();
    const bool subst = ovc_true(M_VDOMSUBST) && host != (dom ? dom : "");
    char wild[WILDREP_TEXTMAX + 1], tpl[WILDREP_TEXTMAX + 1];
    snprintf(wild, sizeof wild, "* %s *", host.c_str());
    snprintf(tpl, sizeof tpl, "%%1 %s %%2", dom ? dom : "");
    bool inhdr = true, gotrcpt = false;
    std::string line;
    while (read_feedline(in, line)) {
        if (inhdr && line == "\n") {
            if (!gotrcpt) fprintf(out, "X-Rcpt-To: %s\n", rcpt);
            inhdr = false;
        } else if (inhdr) {
            if (line.compare(0, 9, "X-Rcpt-To") == 0) gotrcpt = true;
            // Only lines the replace can take whole are rewritten; a longer
            // one is copied as it stands rather than cut.
            if (subst && !host.empty() && line.find(host) != std::string::npos && line.size() <= WILDREP_TEXTMAX) {
                char res[WILDREP_RESULTMAX + 1];
                if (wildrep(line.c_str(), wild, tpl, res) && strlen(res) < ROBOT_LINEMAX) {
                    XMSG(1, ROBOT_MODNUM, "** Robot turned: %s into %s", line.c_str(), res);
                    line = res;
                }
            }
        }
        fputs(line.c_str(), out);
    }
    fclose(in);
    bool ok = fflush(out) == 0;
    fclose(out);
    if (!ok) {
        XMSG(4, ROBOT_MODNUM, "*** Error *** cannot open file %s to give to robot", fn);
        unlink(fn);
        return 0;
    }
    struct stat st;
    if (stat(fn, &st) != 0) return 2048;
    return (int64_t)st.st_size;
}

void robot_add(int robread, int robwrite, int pid)
{
    robots *r = new robots{};
    r->pid = (uint32_t)pid;
    r->fpos = 0;
    r->robread = robread;
    r->robwrite = robwrite;
    r->lastrite = (int32_t)lib_timesec();
    r->next = robot1;
    robot1 = r;
}

// Ends the feeding of a robot: closes its pipes and, with drop, removes its feed file.
static void feed_stop(robots *r, bool drop)
{
    robot_closehandles(r);
    r->fpos = -1;
    if (drop) remove_feed((int)r->pid);
}

// Tells r's delivery how its start went (once).
static void tell_start(robots *r, int ok)
{
    robot_start_fn fn = r->started;
    r->started = nullptr;
    if (fn) fn(r->arg, ok);
}

// Kills a robot and forgets it, with its feed file when still being fed.
static void robot_drop(robots *r)
{
    tell_start(r, 0); // a start not known yet has not run the delivery
    robot_kill((int)r->pid);
    if (r->fpos >= 0) remove_feed((int)r->pid);
    robot_closehandles(r);
    robot_unlink(r);
}

void robot_feed(robots *r)
{
    if (r->robwrite < 0 || !can_write(r->robwrite)) return;
    int pid = (int)r->pid;
    if (!robot_isalive(pid)) {
        XMSG(1, ROBOT_MODNUM, "** cannot feed dead robot %d", pid);
        feed_stop(r, false);
        return;
    }
    XMSG(1, ROBOT_MODNUM, "** feeding robot %d, file %d", pid, r->robwrite);
    char fn[1024];
    robot_file(fn, pid);
    FILE *f = fopen(fn, "r");
    if (!f) {
        XMSG(4, ROBOT_MODNUM, "*** Error *** cannot open file %s for robot: %s", fn, strerror(errno));
        feed_stop(r, false);
        return;
    }
    fseek(f, r->fpos, SEEK_SET);
    int fl = fcntl(r->robwrite, F_GETFL);
    fcntl(r->robwrite, F_SETFL, fl | O_NONBLOCK);
    std::string line;
    int werr = 0;
    bool partial = false;
    while (read_feedline(f, line)) {
        ssize_t w;
        do w = write(r->robwrite, line.data(), line.size());
        while (w < 0 && errno == EINTR);
        if (w < 0) {
            werr = errno;
            break;
        }
        r->lastrite = (int32_t)lib_timesec();
        r->fpos += (int32_t)w;
        if ((size_t)w < line.size()) {
            partial = true;
            break;
        }
    }
    fclose(f);
    if (werr) {
        XMSG(1, ROBOT_MODNUM, "*** Warning *** robot %d choked on %d bytes (%s):%s", pid, (int)line.size(),
             line.c_str(), strerror(werr));
        // A robot that closed its input will never take the rest.
        if (werr == EPIPE) feed_stop(r, true);
        return;
    }
    if (partial) return;
    if (ovc_true(M_DOTROB)) {
        ssize_t w = write(r->robwrite, ".\n", 2);
        (void)w;
        XMSG(1, ROBOT_MODNUM, "** Sent dot to robot %d\n", pid);
    }
    XMSG(1, ROBOT_MODNUM, "** Done writing %d bytes to robot %d\n", r->fpos, pid);
    feed_stop(r, true);
}

// Whether r's start is known, telling its delivery once it is; a robot
// that could not start (or did not reach its exec in ten seconds) is
// dropped. False while not known yet.
static bool start_known(robots *r, int64_t now)
{
    int pid = (int)r->pid;
    int k = robot_started(pid);
    if (k == 0 && now - r->lastrite < START_WAIT) return false;
    if (k == 0) start_late(pid);
    if (k > 0) {
        tell_start(r, 1);
        return true;
    }
    robot_drop(r);
    return false;
}

void robot_tryemall()
{
    robot_reap();
    if (!robot1) return;
    int wait = ovc_bget(M_ROBTIMEOUT), tryt = ovc_bget(M_WRTTIMEOUT);
    int64_t now = lib_timesec();
    for (robots *r = robot1; r;) {
        robots *next = r->next;
        if (r->started && !start_known(r, now)) {
            r = next;
            continue;
        }
        if (r->fpos >= 0) {
            if (now - r->lastrite > tryt) {
                XMSG(4, ROBOT_MODNUM, "** Gave up trying to feed robot %d", (int)r->pid);
                feed_stop(r, true);
            } else {
                robot_feed(r);
            }
        }
        if ((r->fpos < 0 && now - r->lastrite >= wait) || !robot_isalive((int)r->pid)) robot_drop(r);
        r = next;
    }
}

void robot_genocide()
{
    while (robot1) robot_drop(robot1);
}

void robot_init()
{
    while (robot1) robot_unlink(robot1);
    std::string dir = ovc_get(M_WORK);
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        if (n > 4 && strcmp(e->d_name + n - 4, ".rbt") == 0) unlink((dir + e->d_name).c_str());
    }
    closedir(d);
}
