// The virus robot of the SMTP server: one persistent child program that
// takes a scan request per received message on its standard input
// ("<handle> SCAN <message file> <envelope file>") and answers one line
// per request on its standard output ("<handle> [verdict]"), in any order.
// The channel stays paused until its answer comes; the verdict goes back
// to the end-of-data chain (vrobot_catch_hook). Every way a scan can go
// wrong fails the message for now with a TEMPFAIL verdict: a robot that
// dies, is being restarted (at most every 10 seconds), stays silent past
// virus_robot_timeout for a request, cannot take a request at once, is
// replaced or removed by a reload, or answers with an unknown verdict.
// Nothing here blocks: pipes are non-blocking, answers are gathered across
// ticks and children are reaped with WNOHANG. Serves the start-up, the
// reload, the session layer's background tick and channel reset, and the
// end-of-data chain.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "mfilter.h"
#include "monitor.h"
#include "orvane.h"
#include "xmsg.h"
#include "spawn.h"

namespace {

enum {
    VR_LINEMAX = 4095,   // characters of an answer line
    VR_RESPAWN = 10,     // seconds between two starts
    VR_TIMEOUTS = 5,     // time-outs in a row before the robot is restarted
    VR_TEXTMAX = 200,    // characters of robot text passed on
    VR_DEFTIMEOUT = 60
};

struct vrobotjob {
    int64_t time; // when it was sent
    int channel;
    unsigned handle;
};

struct vrobotinfo {
    std::string proc;       // the command line it was started with
    unsigned tophandle = 1; // handle of the next request; kept across restarts
    int pid = 0;            // 0: not running (waiting for its restart)
    int64_t lastspawn = 0;  // time of the last start attempt
    int timeouts = 0;       // time-outs in a row
    int robread = -1, robwrite = -1;
    int status = -1;              // the start's status pipe until it is known
    std::vector<vrobotjob> job1; // pending requests, newest first
    std::string inbuf;           // answer text read but not yet a whole line
    int64_t inbuf_since = 0;     // when inbuf last started to fill
};

vrobotinfo vrobot; // proc empty: no robot configured

void close_pipe(int &fd)
{
    if (fd < 0) return;
    closemonitor(__FILE__, __LINE__, fd);
    close(fd);
    fd = -1;
}

// Kills the running robot and closes its pipes; the record stays.
void stop_process()
{
    if (vrobot.pid > 0) {
        kill(vrobot.pid, SIGKILL);
        spawn_reap_later(vrobot.pid);
        vrobot.pid = 0;
    }
    if (vrobot.status >= 0) close(vrobot.status);
    vrobot.status = -1;
    close_pipe(vrobot.robread);
    close_pipe(vrobot.robwrite);
    vrobot.inbuf.clear();
    spawn_reap();
}

// Sends the channel back to the end-of-data chain with a verdict.
void catch_channel(int c, const char *verdict)
{
    if (vrobot_catch_hook) vrobot_catch_hook(c, verdict);
    else XMSG(4, MFILTER_MODNUM, "*** Error *** in=%02d: no end-of-data chain to take the message", c);
}

// Fails every pending request for now (why goes into the log).
void flush_failed(const char *why)
{
    std::vector<vrobotjob> jobs;
    jobs.swap(vrobot.job1);
    for (const vrobotjob &j : jobs) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: Flushing vrobot call", j.channel);
        std::string v = std::string("TEMPFAIL ") + why;
        catch_channel(j.channel, v.c_str());
    }
}

// A command whose program can be run: its words in words.
bool runnable(const std::string &cmd, std::vector<std::string> &words)
{
    if (cmd.size() > 255 || !process_split(cmd, words) || words.empty() || words[0].empty()) return false;
    struct stat st;
    return stat(words[0].c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(words[0].c_str(), X_OK) == 0;
}

// Starts the configured robot; 1 when it runs.
int spawn()
{
    vrobot.lastspawn = lib_timesec();
    std::vector<std::string> words;
    if (!runnable(vrobot.proc, words)) return 0;
    int in[2], out[2];
    if (pipe(in) != 0) return 0;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return 0;
    }
    std::vector<const char *> argv;
    for (const std::string &w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    spawn_req req;
    req.argv = argv.data();
    req.fds.in = in[0];
    req.fds.out = out[1];
    req.setup = [](void *) {
        schizo = 1;
        realexit = 2; // no exit handler of the server in the child
        return 0;
    };
    int status = -1;
    int pid = spawn_begin(req, &status, nullptr);
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return 0;
    }
    for (int fd : {in[1], out[0]}) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        openmonitor(__FILE__, __LINE__, fd);
    }
    vrobot.pid = pid;
    vrobot.status = status;
    vrobot.robwrite = in[1];
    vrobot.robread = out[0];
    vrobot.timeouts = 0;
    vrobot.inbuf.clear();
    XMSG(4, MFILTER_MODNUM, "*** Spawned virus robot %s: pid is %d", vrobot.proc.c_str(), pid);
    return 1;
}

// Robot text fit for a reply and the log: no control bytes, bounded.
std::string clean_text(const std::string &s)
{
    std::string out;
    for (char ch : s) {
        if (out.size() >= VR_TEXTMAX) break;
        out += ((unsigned char)ch < 0x20 || ch == 0x7F) ? '_' : ch;
    }
    return out;
}

// The verdict handed on for an answer text (empty: the handle alone).
std::string verdict_of(const std::string &text)
{
    if (text.find_first_not_of(' ') == std::string::npos) return "OK";
    std::string word = text.substr(0, text.find(' '));
    for (const char *known : {"CLEAN", "MODIFIED", "TEMPFAIL", "DISCARD", "REJECT"})
        if (strcasecmp(word.c_str(), known) == 0) return clean_text(text);
    return "TEMPFAIL unknown virus robot verdict " + clean_text(text);
}

// Handles one answer line.
void answer(const std::string &line)
{
    vrobot.timeouts = 0;
    size_t n = 0;
    while (n < line.size() && line[n] >= '0' && line[n] <= '9') n++;
    if (n == 0 || n > 10 || (n < line.size() && line[n] != ' ')) {
        XMSG(1, MFILTER_MODNUM, "*** Got unexpected virus robot response %s for handle %d", clean_text(line).c_str(),
             0);
        return;
    }
    unsigned long handle = strtoul(line.substr(0, n).c_str(), nullptr, 10);
    std::string verdict = verdict_of(n < line.size() ? line.substr(n + 1) : "");
    for (size_t i = 0; i < vrobot.job1.size(); i++)
        if (vrobot.job1[i].handle == handle) {
            int c = vrobot.job1[i].channel;
            vrobot.job1.erase(vrobot.job1.begin() + i);
            XMSG(1, MFILTER_MODNUM, " in=%02d: Got virus response %s for handle %lu", c, verdict.c_str(), handle);
            catch_channel(c, verdict.c_str());
            return;
        }
    XMSG(1, MFILTER_MODNUM, "*** Got unexpected virus robot response %s for handle %lu", clean_text(line).c_str(),
         handle);
}

// Reads what the robot wrote and handles every whole line; false when
// the robot closed its output.
bool read_answers()
{
    char bf[1024];
    for (;;) {
        ssize_t r = read(vrobot.robread, bf, sizeof bf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break; // nothing more now
        if (r == 0) return false;
        if (vrobot.inbuf.empty()) vrobot.inbuf_since = lib_timesec();
        vrobot.inbuf.append(bf, (size_t)r);
        if (vrobot.inbuf.size() > 64 * 1024) break;
    }
    for (;;) {
        size_t e = vrobot.inbuf.find_first_of("\r\n");
        if (e == std::string::npos) break;
        std::string line = vrobot.inbuf.substr(0, e);
        vrobot.inbuf.erase(0, e + 1);
        if (line.size() > VR_LINEMAX) {
            XMSG(4, MFILTER_MODNUM, "*** Warning *** virus robot %d wrote a line of %d characters; ignored",
                 vrobot.pid, (int)line.size());
            continue;
        }
        if (!line.empty()) answer(line);
        if (vrobot.robread < 0) return true; // a verdict's reply changed the robot
        if (!vrobot.inbuf.empty()) vrobot.inbuf_since = lib_timesec();
    }
    if (vrobot.inbuf.size() > VR_LINEMAX) {
        XMSG(4, MFILTER_MODNUM, "*** Warning *** virus robot %d wrote more than %d characters without a line end",
             vrobot.pid, VR_LINEMAX);
        vrobot.inbuf.clear();
    }
    return true;
}

// The robot's time-out for one request in seconds.
int64_t request_timeout()
{
    int t = atoi(ovc_get(M_VROBOTTIMEOUT));
    return t > 0 ? t : VR_DEFTIMEOUT;
}

// Fails the requests older than the time-out; restarts after five in a row.
void check_timeouts(int64_t now)
{
    int64_t t = request_timeout();
    std::vector<int> late;
    for (size_t i = 0; i < vrobot.job1.size();) {
        if (now - vrobot.job1[i].time >= t) {
            late.push_back(vrobot.job1[i].channel);
            vrobot.job1.erase(vrobot.job1.begin() + i);
        } else
            i++;
    }
    // Half an answer that did not end in time must not spoil the next one.
    if (!vrobot.inbuf.empty() && (!late.empty() || now - vrobot.inbuf_since >= t)) {
        XMSG(4, MFILTER_MODNUM, "*** Warning *** virus robot %d left an answer unfinished; dropped", vrobot.pid);
        vrobot.inbuf.clear();
    }
    if (late.empty()) return;
    int pid = vrobot.pid;
    vrobot.timeouts++;
    XMSG(4, MFILTER_MODNUM, "*** Warning *** virus robot %d seems to have timed out. Flushing queue.", pid);
    for (int c : late) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: Flushing vrobot call", c);
        catch_channel(c, "TEMPFAIL virus robot timed out");
    }
    if (vrobot.timeouts < VR_TIMEOUTS || vrobot.pid != pid || pid == 0) return;
    XMSG(4, MFILTER_MODNUM, "*** Warning *** virus robot %d has timed out 5 times. Putting it out of it's misery.",
         pid);
    XMSG(4, MFILTER_MODNUM, "*** BANG ***");
    flush_failed("virus robot restarted");
    stop_process();
    XMSG(4, MFILTER_MODNUM, "*** Applying high voltage to the virus robot's neck-electrodes");
    if (spawn()) XMSG(4, MFILTER_MODNUM, "*** It's aliiiiiive!");
}

// True while the robot process exists.
bool alive()
{
    int code, err;
    if (spawn_reaped(vrobot.pid, &vrobot.status, &code, &err) == 0) return true;
    if (err)
        XMSG(4, MFILTER_MODNUM, "*** Error *** Could not spawn virus robot %s (%s)", vrobot.proc.c_str(),
             strerror(err));
    return false;
}

// A robot that ended (reaped: already waited for) or closed its output:
// its requests fail, and it is started again unless it started too recently.
void died(bool reaped)
{
    int pid = vrobot.pid;
    XMSG(4, MFILTER_MODNUM, "*** Warning *** virus robot %d seems to have died. Flushing queue.", pid);
    if (reaped) vrobot.pid = 0; // its number may belong to another process now
    stop_process();
    flush_failed("virus robot died");
    XMSG(4, MFILTER_MODNUM, "*** Warning *** virus robot %d seems to have died. Attempting resurrection.", pid);
    if (lib_timesec() - vrobot.lastspawn >= VR_RESPAWN && !spawn())
        XMSG(4, MFILTER_MODNUM, "*** Error *** Could not restart virus robot %s", vrobot.proc.c_str());
}

} // namespace

void (*vrobot_catch_hook)(int c, const char *verdict) = nullptr;

int cmd_vrobot_start()
{
    const char *v = ovc_get(M_VROBOT);
    std::string want = v ? v : "";
    if (want.find_first_not_of(' ') == std::string::npos) {
        flush_failed("virus robot removed by a reload");
        cmd_vrobot_kill();
        return 1;
    }
    if (want == vrobot.proc && vrobot.pid > 0) return 1;
    flush_failed("virus robot replaced by a reload");
    stop_process();
    vrobot.proc = want;
    if (spawn()) return 1;
    printf("*** FATAL *** Could not spawn virus robot %s\n", want.c_str());
    fflush(stdout);
    XMSG(4, MFILTER_MODNUM, "*** FATAL *** Could not spawn virus robot %s", want.c_str());
    return 0;
}

void cmd_vrobot_kill()
{
    stop_process();
    vrobot.job1.clear();
    vrobot.proc.clear();
}

void cmd_vrobot_throw(int c)
{
    if (vrobot.proc.empty()) {
        catch_channel(c, nullptr);
        return;
    }
    if (vrobot.pid <= 0 || vrobot.robwrite < 0) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: Virus robot is not running", c);
        catch_channel(c, "TEMPFAIL virus robot not running");
        return;
    }
    std::string msg = file_tmp(c), env = file_env(c);
    unsigned handle = vrobot.tophandle++;
    if (vrobot.tophandle == 0) vrobot.tophandle = 1;
    char bf[2200];
    int len = snprintf(bf, sizeof bf, "%u SCAN %s %s\r\n", handle, msg.c_str(), env.c_str());
    if (len <= 0 || len >= (int)sizeof bf) {
        catch_channel(c, "TEMPFAIL virus robot request too long");
        return;
    }
    XMSG(1, MFILTER_MODNUM, " in=%02d: Sent virus robot check for %s, handle %u", c, msg.c_str(), handle);
    ssize_t w;
    do w = write(vrobot.robwrite, bf, (size_t)len);
    while (w < 0 && errno == EINTR);
    if (w == len) {
        vrobot.job1.insert(vrobot.job1.begin(), vrobotjob{lib_timesec(), c, handle});
        return;
    }
    XMSG(4, MFILTER_MODNUM, " in=%02d: *** Warning *** virus robot %d could not take the request (%s)", c,
         vrobot.pid, w < 0 ? strerror(errno) : "partly written");
    if (w > 0) {
        // Half a line on its input: the robot cannot read the next request right.
        flush_failed("virus robot restarted");
        stop_process();
        spawn();
    }
    catch_channel(c, "TEMPFAIL virus robot could not take the request");
}

void cmd_vrobot_scrub(int c)
{
    for (size_t i = 0; i < vrobot.job1.size();) {
        if (vrobot.job1[i].channel == c) vrobot.job1.erase(vrobot.job1.begin() + i);
        else i++;
    }
}

void cmd_vrobot_background()
{
    spawn_reap();
    if (vrobot.proc.empty()) return;
    int64_t now = lib_timesec();
    if (vrobot.pid <= 0) {
        if (now - vrobot.lastspawn >= VR_RESPAWN && !spawn())
            XMSG(4, MFILTER_MODNUM, "*** Error *** Could not restart virus robot %s", vrobot.proc.c_str());
        return;
    }
    // Answers written before the robot ended still count.
    bool open = read_answers();
    if (vrobot.pid <= 0) return;
    bool running = alive();
    if (!running || !open) {
        died(!running);
        return;
    }
    if (vrobot.pid > 0) check_timeouts(now);
}
