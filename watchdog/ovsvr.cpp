// Watchdog manager port: a small line protocol for a web administration
// client. A connection gets a challenge ("hash N"), proves the manager
// password with lib_hash, and may then start and stop the watched services,
// fetch, date and replace the configuration file, the list definitions and
// the control files, fetch the watchdog's log and subscribe to its lines.
// Served between the watch passes from one select loop that also advances
// the restarts in progress (its time-out is their nearest step): lines are
// assembled per connection and every send is non-blocking, each with a
// deadline, so no peer holds up the watch passes; a start asked for is
// answered when its restart has finished, the connection's later lines
// waiting for it. A challenge is random,
// serves one proof within 60 s; a wrong proof makes its address wait (a
// growing pause, on the loop's timer, before its next line is answered) but
// never bars a right one; an address has at most 4 unauthenticated
// connections, each closed when it has not proved itself within 10 s; and
// what unauthenticated peers send is logged cut short, one line a second
// per address, so that no stranger can flood the log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mailid/mailid.h"
#include "guard.h"
#include "wild.h"
#include "ctlpass_smtp.h"
#include "watchdog/sentrel.h"

namespace {

// Serves manager connections as per-slot states driven by ovsvr_sleep, which waits in select until
// its time is up. Bytes read by slot_input gather in the slot, slot_lines cuts them into lines,
// and do_request runs a command or save_line stores upload data. Command handlers only queue text;
// flush sends it and closes a slot marked closing once its output is gone. A start parks the slot
// until ovsvr_started answers it and resumes the lines behind it. ovsvr_init opens the listener;
// without one the loop still advances restarts.
enum {
    // Slot 0 stands for the listening socket, so 20 slots leave 19 for connections.
    NSLOTS = 20,
    MAX_MONITORS = 64,
    LINE_SIZE = 1024,
    IO_DEADLINE_MS = 60000,
    OUT_MAX = 32 * 1024 * 1024,
    // The alert comes on the wrong proof after this many, the 11th; WRONG_QUIET is the number of
    // seconds without a wrong proof that restarts the count.
    WRONG_MAX = 10,
    WRONG_QUIET = 3600,
    TEXT_MAX = 999,
    // Longest piece of a file line put behind one "data " prefix, line end included.
    PIECE_MAX = 998,
    CONF_MIN_LINES = 10
};

// A "save" in progress. An fd of 0 or more is what switches the connection's lines from commands
// to upload data; lines go to tmp, and target is replaced only at the end.
struct upload {
    int fd = -1;
    std::string target, tmp;
    int lines = 0;
    bool failed = false;
};

// State of one connection; an fd of -1 marks the slot free. Assigning slot() resets the fields but
// closes nothing, so descriptors and counters must be given back first, as do_close does.
struct slot {
    int fd = -1;
    guard_challenge h; // the challenge sent, until a proof spends it
    int isauth = 0;
    std::string ip;       // the peer's address
    // Records that guard_open's count is still owed a guard_close; cleared after a right proof so
    // that do_close does not give it back twice.
    bool counted = false; // counted among its address's unauthenticated connections
    long since = 0;       // when it connected
    long hold = 0;        // its lines wait until then (its address's pause)
    int monitor = 0;
    bool closing = false; // close once the output is sent
    // in holds received bytes not yet cut into lines, out holds bytes the kernel has not yet
    // taken.
    std::string in, out;
    // last_in is the time of the last received bytes, out_since the time output began to wait or
    // last moved; deadlines measures from both.
    long last_in = 0, out_since = 0;
    upload up;
    mlist *starting = nullptr; // the entry whose start it waits for
    std::string start_name;
};

int lsock = -1;
slot slots[NSLOTS];
// One past the highest slot used so far. Loops over connections run from 1 to nlist - 1; closing a
// slot leaves nlist as it is, and tcp_accept reuses the gap.
int nlist = 1;
int monitorct = 0;
int wrong_count = 0;
long wrong_last = 0;
guard_table guards; // failed proofs, unauthenticated connections and log lines by address

// Milliseconds on the monotonic clock, so that setting the system time neither expires nor
// stretches a deadline or pause.
long mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Appends text for flush to send. Text that would take the output past OUT_MAX is dropped whole,
// and what was queued before it is still sent before the close.
void queue(slot &s, const std::string &text)
{
    if (s.fd < 0) return;
    // The write deadline starts when output begins to wait; adding to a backlog must not push it
    // back.
    if (s.out.empty()) s.out_since = mono_ms();
    if (s.out.size() + text.size() > OUT_MAX) {
        s.closing = true; // a peer that does not read loses its connection
        return;
    }
    s.out += text;
}

void tcp_printf(slot &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tcp_printf(slot &s, const char *fmt, ...)
{
    // Replies are cut at 999 bytes; file contents and log lines go straight to queue, where this
    // limit does not apply.
    char bf[TEXT_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(bf, sizeof bf, fmt, ap);
    va_end(ap);
    queue(s, bf);
}

// Closes the temporary file and returns the slot to command mode. The file itself is not removed
// here; save_line unlinks it before calling.
void upload_abort(slot &s)
{
    if (s.up.fd >= 0) close(s.up.fd);
    s.up = upload();
}

// Frees a slot and gives back what it holds: the upload, the monitor count, the address's
// connection count and the socket. Calling it on a free slot does nothing. The reset also clears
// starting, so a restart that finishes later no longer finds this connection.
void do_close(int i)
{
    slot &s = slots[i];
    if (s.fd < 0) return;
    if (s.up.fd >= 0) {
        // Prints errno, so it has to come before the calls below that may change it; deadlines
        // sets ETIMEDOUT for this line.
        qlog("Error reading on socket %s, Pending %d (%s)", strerror(errno), (int)s.in.size(), s.in.c_str());
        upload_abort(s);
    }
    if (s.isauth || guard_log_ok(guards, s.ip, mono_ms())) log("** Closing socket handle %d", s.fd);
    if (s.monitor) monitorct--;
    if (s.counted) guard_close(guards, s.ip);
    close(s.fd);
    s = slot();
}

// Sends what is queued without blocking; false when the slot was closed.
bool flush(int i)
{
    slot &s = slots[i];
    while (!s.out.empty()) {
        ssize_t w = send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        // The socket's buffer is full: the rest stays queued and ovsvr_sleep watches the slot for
        // writing.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (w <= 0) {
            qlog("Error writing on socket %s", strerror(errno));
            do_close(i);
            return false;
        }
        s.out.erase(0, (size_t)w);
        // Progress restarts the write deadline, so a slow peer that keeps reading is not cut off
        // during a long file.
        s.out_since = mono_ms();
    }
    if (s.closing) {
        do_close(i);
        return false;
    }
    return true;
}

// The hourly count of wrong proofs: past the limit an alert is logged once;
// it bars nobody, as a wrong proof never bars a right one.
void count_wrong(const std::string &ip)
{
    long now = lib_gmtime();
    // The count restarts only after a full hour without a wrong proof, because wrong_last moves
    // with each one. Ten wrong proofs log no alert, the 11th logs it, and the 12th is silent
    // again.
    if (wrong_count > 0 && now - wrong_last >= WRONG_QUIET) wrong_count = 0;
    wrong_count++;
    wrong_last = now;
    if (wrong_count == WRONG_MAX + 1)
        log("*** Warning *** %d wrong manager passwords within the hour, the last from %s", wrong_count, ip.c_str());
}

// ---- commands ----

void cmd_password(slot &s, const std::string &proof)
{
    // Taken before anything is checked, so the challenge is spent whether the proof turns out
    // right or wrong.
    int h = guard_take(s.h, mono_ms()); // one proof per challenge, within its time
    char pass[CTLPASS_SMTP_BUF] = {0};
    bool have = !wd.work_path.empty() && smtp::get_pass(pass, wd.work_path.c_str()) == 0;
    // Digits only and at most 9 of them: 999999999 still fits an int, so atoi cannot overflow.
    bool number = !proof.empty() && proof.size() <= 9 && proof.find_first_not_of("0123456789") == std::string::npos;
    // The proof must equal lib_hash of the stored password and the challenge. An h of 0 means
    // there is no valid challenge and fails, as does a password that could not be read.
    bool ok = have && number && h != 0 && atoi(proof.c_str()) == lib_hash(pass, h);
    memset(pass, 0, sizeof pass);
    if (ok) {
        log("** Password check passed");
        tcp_printf(s, "ok Password correct\r\n");
        s.isauth = 1;
        guard_passed(guards, s.ip);
        if (s.counted) guard_close(guards, s.ip);
        s.counted = false;
        return;
    }
    count_wrong(s.ip);
    long pause = (long)guard_failed(guards, s.ip, mono_ms());
    log("** Wrong password sent from %s, its next line waits %ld ms", s.ip.c_str(), pause);
    tcp_printf(s, "error Password incorrect, do you have matching versions of sentrel and ovadmin?\r\n");
    // The challenge is spent, so another try needs a new connection; the error text is still sent
    // before the close.
    s.closing = true;
}

// Answers at once when the service is unknown or already alive; otherwise begins a restart and
// leaves the answer to ovsvr_started.
void cmd_start(slot &s, const std::string &name)
{
    int pid = minion_findpid(name.c_str(), 0, nullptr);
    if (pid == -100) {
        log("*** Warning *** Couldn't figure out how to start %s", name.c_str());
        tcp_printf(s, "err Could not find service (%s) \r\n", name.c_str());
        return;
    }
    // Values from -9 to -1 are states rather than process numbers, so they count as not running
    // and are not passed to minion_isalive.
    if (!(pid >= -9 && pid <= -1) && minion_isalive(pid)) {
        log("** Start requested for alive service (%s)", name.c_str());
        tcp_printf(s, "ok Service (%s) already running\r\n", name.c_str());
        return;
    }
    mlist *m = minion_spawnpid(name.c_str());
    if (!m) {
        log("*** Warning *** Couldn't figure out how to start %s", name.c_str());
        tcp_printf(s, "err Could not find service (%s) \r\n", name.c_str());
        return;
    }
    // From here slot_lines stops and ovsvr_sleep no longer reads this socket, which keeps the
    // answers in the order of the commands.
    s.starting = m; // answered by ovsvr_started
    s.start_name = name;
}

// The answer to a start once its restart finished with r.
void start_answer(slot &s, int r)
{
    const char *name = s.start_name.c_str();
    // Only -1 and 0 count as failure; any other value, negative ones included, is answered as
    // started.
    if (r == -1 || r == 0) {
        log("*** Warning *** Could not start %s", name);
        tcp_printf(s, "err Could start service (%s) \r\n", name);
    } else {
        log("** Start service (%s)", name);
        tcp_printf(s, "ok Service (%s) started\r\n", name);
    }
}

// Looks the entry up directly, so the number comes from the entry even when its pid file is
// missing, unlike cmd_start, which goes through minion_findpid.
void cmd_stop(slot &s, const std::string &name)
{
    mlist *m = find_entry(name.c_str());
    if (!m) {
        log("*** Warning *** Couldn't figure out how to stop %s", name.c_str());
        tcp_printf(s, "err Could not find service (%s) \r\n", name.c_str());
        return;
    }
    int pid = m->mespawn;
    qlog("** Found pid %d for %s", pid, name.c_str());
    bool stopped = pid >= -8 && pid <= -1;
    // Nothing to kill: the leftover pid file is removed and the client still gets an ok, so
    // stopping twice is harmless to it.
    if (stopped || !minion_isalive(pid)) {
        unlink(m->pidf.c_str());
        if (stopped) log("** Stop requested for shutdown service (%s)", name.c_str());
        else log("** Stop requested for dead service (%s) ", name.c_str());
        tcp_printf(s, "ok Service (%s) already stopped\r\n", name.c_str());
        return;
    }
    if (!minion_kill(pid, m->pidf.c_str())) {
        tcp_printf(s, "err Could not stop service (%s) \r\n", name.c_str());
        return;
    }
    // The pid file and the ".go" marker go only after the kill succeeded; a failed stop leaves
    // both in place.
    unlink(m->pidf.c_str());
    unlink(marker_path(m->pidf, ".go").c_str());
    log("** Stop service (%s)", name.c_str());
    tcp_printf(s, "ok service (%s) stopped \r\n", name.c_str());
}

// Queues a file as "data " lines closed by "dataend". n counts bytes, not lines; 0, a negative n
// or one not below the file size sends the whole file.
void cmd_send_tail(slot &s, const std::string &path, int n)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        tcp_printf(s, "error cannot read file (%s) %s\r\n", path.c_str(), strerror(errno));
        return;
    }
    struct stat st;
    // With a size of 5000 and n of 200, reading starts at byte 4800, so the first data line may
    // begin in the middle of a line of the file.
    if (n > 0 && fstat(fileno(f), &st) == 0 && n < st.st_size) fseeko(f, st.st_size - n, SEEK_SET);
    std::string out;
    char bf[PIECE_MAX + 1];
    // fgets takes at most 998 characters, so a line of 2000 goes out as three data lines of 998,
    // 998 and 4 characters.
    while (fgets(bf, sizeof bf, f)) {
        size_t len = strlen(bf);
        if (len && bf[len - 1] == '\n') bf[--len] = 0;
        out += "data ";
        out.append(bf, len);
        out += "\r\n";
    }
    fclose(f);
    out += "dataend\r\n";
    // Queued in one call, so a result over OUT_MAX is dropped as a whole and the connection
    // closes.
    queue(s, out);
}

void cmd_send(slot &s, const std::string &name)
{
    log("** Send file %s", name.c_str());
    std::string path = ovsvr_file(name);
    if (path.empty()) tcp_printf(s, "error cannot send that file\r\n");
    else cmd_send_tail(s, path, 0);
}

void cmd_tail(slot &s, const std::string &name, int n)
{
    log("** Tail file %s (%d)", name.c_str(), n);
    // The only name accepted is "orvane.log", and it stands for the watchdog's own log, whose path
    // comes from sentrel_log and not from the client.
    if (name != "orvane.log" || sentrel_log().empty()) tcp_printf(s, "error cannot send that file\r\n");
    else cmd_send_tail(s, sentrel_log() + ".log", n);
}

void cmd_filemod(slot &s, const std::string &name)
{
    std::string path = ovsvr_file(name);
    if (path.empty()) {
        tcp_printf(s, "error not allowed to examine that file (%s)\r\n", name.c_str());
        return;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        tcp_printf(s, "error could not open file %s\r\n", strerror(errno));
        return;
    }
    tcp_printf(s, "ok date %d for file\r\n", (int)st.st_mtime);
    log("Sent date of %d for (%s)", (int)st.st_mtime, path.c_str());
}

// Opens the temporary file beside the target, which lets the later rename stay within one
// directory. Success sends no reply: the client goes on with its data lines, and the answer comes
// at "dataend".
void cmd_save(slot &s, const std::string &name)
{
    std::string target = ovsvr_file(name);
    if (target.empty()) {
        tcp_printf(s, "error could not open THAT file (%s)\r\n", name.c_str());
        return;
    }
    std::string tmp = target + "_new";
    struct stat st;
    // Keeps the target's mode without write permission for group and others: 0664 becomes 0644. A
    // target that does not exist yet gets 0600.
    mode_t mode = stat(target.c_str(), &st) == 0 ? (st.st_mode & 0755) : 0600;
    // O_NOFOLLOW refuses a symbolic link under the temporary name, and the file stays 0600 until
    // fchmod sets its mode.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode given to open applies only to a newly created file and is subject to the umask;
    // fchmod sets it exactly, also on a leftover file.
    if (fd < 0 || fchmod(fd, mode) != 0) {
        tcp_printf(s, "error could not open file %s\r\n", strerror(errno));
        if (fd >= 0) close(fd);
        return;
    }
    s.up.fd = fd;
    s.up.target = target;
    s.up.tmp = tmp;
}

// "dataend": the upload is synced and renamed over its target.
void save_finish(slot &s)
{
    upload &u = s.up;
    log("Closing file (%s)", u.tmp.c_str());
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file. A write that failed earlier skips the sync and counts as bad.
    bool bad = u.failed || fsync(u.fd) != 0;
    close(u.fd);
    u.fd = -1;
    if (bad) {
        log("Could not write (%s) (%s)", u.tmp.c_str(), strerror(errno));
        tcp_printf(s, "error could not write file %s\r\n", u.tmp.c_str());
        unlink(u.tmp.c_str());
    } else if (u.target == mailid_config() && u.lines < CONF_MIN_LINES) {
        log("Not over-writing file as we only wrote %d lines", u.lines);
        tcp_printf(s, "error file too short\r\n");
    } else {
        if (rename(u.tmp.c_str(), u.target.c_str()) == 0) {
            std::string dir = u.target.substr(0, u.target.rfind('/') + 1);
            // The rename is a change to the directory, so the directory is synced too to make it
            // last through a crash. Failing to open it does not fail the save.
            int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0) {
                fsync(dfd);
                close(dfd);
            }
            tcp_printf(s, "ok file saved\r\n");
        } else {
            log("Could not rename (%s) (%s) ", u.tmp.c_str(), strerror(errno));
            tcp_printf(s, "error could not rename file %s\r\n", strerror(errno));
        }
        log("Renamed to (%s)", u.target.c_str());
    }
    // Puts up.fd back to -1, so the next line is read as a command again.
    s.up = upload();
}

void save_line(slot &s, const std::string &line)
{
    std::string text;
    int r = upload_line(line, text);
    if (r == 0) {
        save_finish(s);
        return;
    }
    if (r < 0) {
        log("*** Warning *** Bad upload line for %s: upload abandoned", s.up.target.c_str());
        tcp_printf(s, "error bad upload line\r\n");
        unlink(s.up.tmp.c_str());
        upload_abort(s);
        return;
    }
    text += '\n';
    // A short or failed write only sets a flag. The remaining data lines are still consumed up to
    // "dataend", where save_finish reports the error; otherwise they would be run as commands.
    if (write(s.up.fd, text.data(), text.size()) != (ssize_t)text.size()) s.up.failed = true;
    s.up.lines++;
}

void cmd_sendlog(slot &s)
{
    if (monitorct >= MAX_MONITORS) {
        tcp_printf(s, "err too many logfile updates going out already\r\n");
        return;
    }
    tcp_printf(s, "ok sending logfile lines to you\r\n");
    // A second "sendlog" on the same connection must not count twice, since do_close subtracts
    // only one.
    if (!s.monitor) monitorct++;
    s.monitor = 1;
}

void cmd_close(slot &s, int i)
{
    log("** Close channel %d", i);
    tcp_printf(s, "ok closing connection\r\n");
    s.closing = true;
}

// A listening socket on port: loopback only unless peers are listed.
int tcp_listen(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(wd.managers.empty() ? INADDR_LOOPBACK : INADDR_ANY);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 25) != 0) {
        // close may change errno, and ovsvr_init prints it as the reason for the failure.
        int e = errno;
        if (fd >= 0) close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

const char *HELP[] = {"password xxxx\tAuthenticate connection",
                      "start orvane|pelmo|corvel|imvane\tStart the specified service",
                      "send orvane.conf\tSend config file",
                      "tail gazelt.log 20\tSend last 20 bytes of log file",
                      "close\tClose this manager link",
                      "ok\t\tStatus message for successfull command",
                      "error\tStatus for failed command"};

void log_request(const slot &s, const std::string &line)
{
    if (!s.isauth) {
        // A stranger's line: cut short, and one a second per address.
        if (!guard_log_ok(guards, s.ip, mono_ms())) return;
        if (line.compare(0, 8, "password") == 0) log("** svr request (password ********) from %s", s.ip.c_str());
        else log("** svr request from %s (%s)", s.ip.c_str(), guard_clip(line).c_str());
        return;
    }
    // Requests naming the configuration file are logged only up to that name: "send orvane.conf"
    // shows as "send" followed by "config file".
    size_t conf = line.find("orvane.conf");
    if (line.compare(0, 8, "password") == 0) log("** svr request (password ********)");
    else if (conf != std::string::npos) log("** svr request (%s config file)", line.substr(0, conf).c_str());
    else log("** svr request (%s)", line.c_str());
}

// Runs one command line. Before authentication only "password" is carried out; anything else that
// is not empty gets an error.
void do_request(int i, const std::string &line)
{
    slot &s = slots[i];
    if (line.empty()) return;
    log_request(s, line);
    std::vector<std::string> w;
    if (token_split(line.c_str(), w, 5) > 5 && s.isauth) log("*** Warning *** Too many tokens in this header line");
    // Pads missing words with empty strings, so arg and the third word can be read for any line; a
    // missing number becomes 0.
    w.resize(5);
    const std::string &cmd = w[0], &arg = w[1];
    int num = atoi(w[2].c_str());
    if (cmd == "password") {
        cmd_password(s, arg);
        return;
    }
    if (!s.isauth) {
        tcp_printf(s, "error NOT AUTHORIZED YET\r\n");
        return;
    }
    if (cmd == "start") cmd_start(s, arg);
    else if (cmd == "stop") cmd_stop(s, arg);
    else if (cmd == "save") cmd_save(s, arg);
    else if (cmd == "date") cmd_filemod(s, arg);
    else if (cmd == "send") cmd_send(s, arg);
    else if (cmd == "tail") cmd_tail(s, arg, num);
    else if (cmd == "sending") {
    } else if (cmd == "sendlog") {
        cmd_sendlog(s);
    } else if (cmd == "close") {
        cmd_close(s, i);
    } else if (cmd == "ok" || cmd == "error") {
        // The peer's text is passed as an argument and not as the format, so percent signs in it
        // have no effect.
        log("%s", line.c_str());
    } else if (cmd == "help") {
        for (const char *h : HELP) tcp_printf(s, "%s\r\n", h);
    } else {
        tcp_printf(s, "error unknown command, try help\r\n");
    }
}

void slot_lines(int i, bool waited);

// Reads what arrived on slot i and carries out its whole lines.
void slot_input(int i)
{
    // Makes one non-blocking read of at most 4096 bytes; anything more is left for the next pass,
    // so one busy peer cannot hold the loop.
    slot &s = slots[i];
    char bf[4096];
    ssize_t r = recv(s.fd, bf, sizeof bf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (r <= 0) {
        // With an upload open, do_close logs the loss itself, along with the bytes still pending.
        if (s.up.fd < 0) qlog("Error reading on socket %s", r == 0 ? "connection closed" : strerror(errno));
        do_close(i);
        return;
    }
    s.in.append(bf, (size_t)r);
    s.last_in = mono_ms();
    slot_lines(i, false);
}

// Carries out the whole lines that slot i holds; a stranger's lines wait
// while its address pauses after a wrong proof. A line that has waited its
// pause (waited) runs without waiting again for the pause its neighbours
// caused meanwhile.
void slot_lines(int i, bool waited)
{
    slot &s = slots[i];
    // Resetting waited in the loop step limits the exemption to the first line; a stranger's
    // further lines ask the guard again. Lines left when the loop stops stay in s.in for a later
    // call.
    for (; slots[i].fd >= 0 && !s.closing && !s.starting; waited = false) {
        // Upload lines skip the pause, as only an authenticated connection can have an upload
        // open.
        if (!s.isauth && s.up.fd < 0 && !waited) {
            long wait = (long)guard_wait(guards, s.ip, mono_ms());
            if (wait > 0) {
                // ovsvr_sleep calls back with waited set once this time has passed; until then the
                // slot is not read.
                s.hold = mono_ms() + wait;
                break;
            }
        }
        s.hold = 0;
        size_t nl = s.in.find('\n');
        // Without a newline, fewer than 1023 bytes wait for more. At 1023 or more the first 1023
        // are taken as a line: of 1500 bytes, 477 stay behind.
        if (nl == std::string::npos && s.in.size() < LINE_SIZE - 1) break;
        size_t take = nl == std::string::npos ? LINE_SIZE - 1 : nl + 1;
        std::string line = s.in.substr(0, take);
        s.in.erase(0, take);
        // Drops one newline and one carriage return, so both line endings work.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (s.up.fd >= 0) save_line(s, line);
        else do_request(i, line);
    }
}

std::string peer_addr(int fd)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    char addr[INET_ADDRSTRLEN] = "";
    if (getpeername(fd, (struct sockaddr *)&sa, &len) == 0) inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr);
    return addr;
}

// Rejects a peer outside the manager list; true when it may stay.
bool peer_allowed(int fd, const std::string &addr)
{
    if (wd.managers.empty()) return true;
    std::vector<std::string> pats;
    token_split(wd.managers.c_str(), pats, 1000);
    for (const std::string &p : pats)
        if (match_wild(p.c_str(), addr.c_str())) return true;
    if (guard_log_ok(guards, addr, mono_ms())) log("** Rejected connection from %s", addr.c_str());
    const char *msg = "Sorry. You're not allowed to connect here.\r\n";
    // Sent directly because a rejected peer has no slot to queue in; without blocking, the text
    // may be lost if it cannot go out at once.
    send(fd, msg, strlen(msg), MSG_NOSIGNAL | MSG_DONTWAIT);
    return false;
}

void tcp_accept()
{
    int fd = accept4(lsock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string ip = peer_addr(fd);
    if (!peer_allowed(fd, ip)) {
        close(fd);
        return;
    }
    // From here the connection counts against its address, so every later way out has to give the
    // count back: the full-table branch does so itself, do_close does so for a slot.
    if (!guard_open(guards, ip, mono_ms())) {
        if (guard_log_ok(guards, ip, mono_ms()))
            log("*** Warning *** Too many unauthenticated manager connections from %s: new connection refused",
                ip.c_str());
        const char *msg = "error too many connections from your address\r\n";
        send(fd, msg, strlen(msg), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        return;
    }
    // Starts at 1 because slot 0 belongs to the listener. The first free slot is reused; if there
    // is none, i ends at nlist and the range grows by one.
    int i = 1;
    while (i < nlist && slots[i].fd >= 0) i++;
    if (i >= NSLOTS) {
        log("*** Warning *** All manager connection slots in use: new connection refused");
        const char *msg = "error too many connections\r\n";
        send(fd, msg, strlen(msg), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        guard_close(guards, ip);
        return;
    }
    if (i == nlist) nlist++;
    slot &s = slots[i];
    s = slot();
    s.fd = fd;
    s.ip = ip;
    s.counted = true;
    s.last_in = s.since = mono_ms();
    if (guard_log_ok(guards, ip, s.since)) log("** Got new connection [%d] from %s", i, ip.c_str());
    // Without a random source there is no challenge: every proof fails.
    tcp_printf(s, "hash %d\r\n", guard_issue(s.h, s.since));
    flush(i);
}

// Closes slots whose line, upload or output is more than 60 s overdue.
void deadlines()
{
    long now = mono_ms();
    for (int i = 1; i < nlist; i++) {
        slot &s = slots[i];
        if (s.fd < 0) continue;
        // Reading is overdue only with an unfinished line or an open upload. An authenticated
        // connection with nothing pending either way may stay idle without limit.
        bool reading = !s.in.empty() || s.up.fd >= 0;
        // A held slot is spared even when its time is up. ovsvr_sleep calls this before it
        // releases held lines, so a proof that arrived in time is still judged before the limit
        // applies.
        if (!s.isauth && s.hold == 0 && now - s.since >= GUARD_PROOF_MS) {
            if (guard_log_ok(guards, s.ip, now))
                log("** No proof from %s within %d s: closing manager connection [%d]", s.ip.c_str(),
                    GUARD_PROOF_MS / 1000, i);
            do_close(i);
            continue;
        }
        if ((reading && now - s.last_in > IO_DEADLINE_MS) || (!s.out.empty() && now - s.out_since > IO_DEADLINE_MS)) {
            qlog("** Time-out on manager connection [%d]", i);
            // do_close prints errno for an interrupted upload; this makes it report a time-out.
            errno = ETIMEDOUT;
            do_close(i);
        }
    }
}

} // namespace

// Splits at runs of spaces; tabs are ordinary characters. At most limit words are stored but all
// are counted, so "a b c" with limit 2 stores a and b and returns 3, which is how callers notice
// surplus words.
int sentrel::token_split(const char *line, std::vector<std::string> &words, int limit)
{
    words.clear();
    int count = 0;
    const char *p = line;
    for (;;) {
        p += strspn(p, " ");
        if (!*p) break;
        size_t n = strcspn(p, " ");
        if (count < limit) words.emplace_back(p, n);
        count++;
        p += n;
    }
    return count;
}

// Maps the names a client may use to paths, and an empty result means refused. Client text is only
// compared and never built into a path, so a new file has to be added here by name.
std::string ovsvr_file(const std::string &name)
{
    if (name == "orvane.conf") return mailid_config();
    if (name == "lists.dat") return wd.corvel_path.empty() ? "" : file_corvel("lists.dat");
    if (name == "pelmo.wat" || name == "corvel.wat" || name == "imvane.wat" || name == "trelk.wat")
        return file_sentrel(name.c_str());
    return "";
}

int upload_line(const std::string &line, std::string &text)
{
    // Tested before the "data " prefix, and only by its first seven characters.
    if (line.compare(0, 7, "dataend") == 0) return 0;
    // An empty line of the file, sent without the space after "data".
    if (line == "data") {
        text.clear();
        return 1;
    }
    if (line.compare(0, 5, "data ") != 0) return -1;
    // Removes exactly five characters, so further leading spaces survive: "data   x" yields two
    // spaces and x.
    text = line.substr(5);
    return 1;
}

// Finds a service by the base name of its pid file up to the first dot, so a path ending in
// "/pelmo.pid" matches "pelmo". The first match wins; null when there is none.
mlist *find_entry(const char *name)
{
    for (mlist *m = minion1; m; m = m->next) {
        const char *b = strrchr(m->pidf.c_str(), '/');
        b = b ? b + 1 : m->pidf.c_str();
        std::string base(b, strcspn(b, "."));
        if (base == name) return m;
        log("** watfile for %s doesn't match %s", base.c_str(), name);
    }
    return nullptr;
}

// Returns the entry's recorded number, -100 when no entry matches, or -1 when its pid file is
// gone. With remove set, the file is deleted and the recorded number returned without that check.
// found, if given, receives the entry or null.
int minion_findpid(const char *name, int remove, mlist **found)
{
    mlist *m = find_entry(name);
    if (found) *found = m;
    if (!m) return -100;
    int pid = m->mespawn;
    if (remove) {
        unlink(m->pidf.c_str());
    } else if (access(m->pidf.c_str(), F_OK) != 0) {
        log("** %s missing, assumed dead", m->pidf.c_str());
        pid = -1;
    }
    qlog("** Found pid %d for %s", pid, name);
    return pid;
}

mlist *minion_spawnpid(const char *name)
{
    mlist *m = find_entry(name);
    if (!m || m->step) return m; // a restart in progress answers this start too
    // Both fields are cleared before the restart begins, and only when none is under way.
    m->cdie = 0;
    m->ignore = 0;
    restart_begin(m, 0, true);
    return m;
}

void ovsvr_started(mlist *m, int r)
{
    // Several connections may wait for the same entry; all of them get this result.
    for (int i = 1; i < nlist; i++) {
        slot &s = slots[i];
        if (s.fd < 0 || s.starting != m) continue;
        // Must be cleared before slot_lines, whose loop does not run while it is set; that call
        // then handles the lines that queued up behind the start.
        s.starting = nullptr;
        start_answer(s, r);
        slot_lines(i, false);
    }
}

int sentrel::ovsvr_init(int port, int nolisten)
{
    if (port == 0) port = 7110;
    nlist = 1;
    if (nolisten) return 0;
    log("** Listening for ovadmin on port %d", port);
    int fd = tcp_listen(port);
    if (fd < 0) {
        log("*** Error *** Could not listen on socket %s", strerror(errno));
        return 0;
    }
    lsock = fd;
    // Keeps slot 0 taken; the descriptor itself is owned through lsock.
    slots[0].fd = fd;
    monitorct = 0;
    return 1;
}

void ovsvr_close()
{
    // Closes directly without flush, so output still queued is dropped.
    for (int i = 1; i < nlist; i++) do_close(i);
    if (lsock >= 0) close(lsock);
    lsock = -1;
    // Only reset and not closed, because lsock was the same descriptor and is already closed.
    slots[0] = slot();
}

void ovsvr_tcplog(const char *line)
{
    for (int i = 1; i < nlist; i++)
        if (slots[i].fd >= 0 && slots[i].monitor) queue(slots[i], std::string(line) + "\r\n");
}

// Stands in for a plain sleep between watch passes. Signals, restarts and deadlines are handled at
// least once, even for 0 seconds.
void sentrel::ovsvr_sleep(int seconds)
{
    long end = mono_ms() + seconds * 1000L;
    for (;;) {
        sig_check();
        long wait = restart_advance();
        deadlines();
        long left = end - mono_ms();
        if (left <= 0) return;
        // Waits for the nearest of the next restart step, the end of the sleep and one second, so
        // signals and deadlines are looked at about once a second. With a step in 3000 ms and 400
        // ms left, it waits 400.
        wait = std::min(wait, std::min(left, 1000L));
        if (lsock < 0) {
            struct timespec ts = {wait / 1000, (wait % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
            continue;
        }
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        int top = lsock;
        FD_SET(lsock, &rd);
        for (int i = 1; i < nlist; i++) {
            slot &s = slots[i];
            if (s.fd < 0) continue;
            if (s.hold) {
                // The pause is over: the held line runs now, and slot_lines may set a new hold for
                // the lines after it.
                if (s.hold <= mono_ms()) slot_lines(i, true);
                if (s.fd < 0) continue;
                if (s.hold) wait = std::max(0L, std::min(wait, s.hold - mono_ms()));
            }
            // A slot that is closing, held or waiting for a start is not read, so its further
            // input stays in the kernel and s.in does not grow.
            if (!s.closing && !s.hold && !s.starting) FD_SET(s.fd, &rd);
            // A closing slot is watched even with no output, because flush is what closes it.
            if (!s.out.empty() || s.closing) FD_SET(s.fd, &wr);
            top = std::max(top, s.fd);
        }
        struct timeval tv = {wait / 1000, (wait % 1000) * 1000};
        int r = select(top + 1, &rd, &wr, nullptr, &tv);
        // After an error the sets are not valid, and after a time-out nothing is ready; both go
        // back to the top, where an interrupting signal is also handled.
        if (r <= 0) continue;
        for (int i = 1; i < nlist; i++) {
            if (slots[i].fd < 0) continue;
            int fd = slots[i].fd;
            if (FD_ISSET(fd, &rd)) slot_input(i);
            // slot_input may have closed the slot, so the descriptor is compared again. Replies
            // just queued are tried at once rather than one pass later.
            if (slots[i].fd == fd && (FD_ISSET(fd, &wr) || !slots[i].out.empty() || slots[i].closing)) flush(i);
        }
        // Accepting comes last, so a new connection, whose descriptor may reuse a number closed
        // above, is not tested against this pass's sets.
        if (FD_ISSET(lsock, &rd)) tcp_accept();
    }
}
