// Temporary tree, readers and second processes of the local-delivery tests.
#include "fwd.h"
#include "deliver_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ov_conf/ov_conf.h"
#include "dotlock.h"
#include "chan.h"
#include "deliver.h"
#include "domains.h"
#include "trelk/core/log.h"
#include "maillib.h"
#include "monitor.h"
#include "orvane.h"
#include "tcp.h"

namespace {

// Engine entry points the session layer calls (no engine here).
int quiet_write(int, const char *, int len, int) { return len; }
void quiet_chan(int) {}
void quiet_pause(int, const char *, int) {}
const char *local_ip(int) { return "127.0.0.1"; }
const char *local_name(int) { return "localhost"; }
datalist *no_rules(int) { return nullptr; }

// Installs the entry points above as the engine, with no time-out.
void quiet_engine_install()
{
    // Starting from a fresh value resets each entry not set below, so nothing installed earlier in
    // the same process carries over into this test.
    trelk_engine = engine_ops{};
    trelk_engine.write = quiet_write;
    trelk_engine.close = quiet_chan;
    trelk_engine.close_slow = quiet_chan;
    trelk_engine.pause = quiet_pause;
    trelk_engine.unpause = quiet_chan;
    trelk_engine.chan_ipnum = local_ip;
    trelk_engine.chan_ipname = local_name;
    trelk_engine.chan_ipus = local_ip;
    trelk_engine.getrules = no_rules;
    tcp_timeout_in = 0;
}

} // namespace

// Scans in stored order, so a repeated header gives its earliest value. A header that is present
// but empty returns "", which a test can tell apart from a missing one.
std::string ReadMsg::hdr(const std::string &name) const
{
    for (auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "<none>";
}

int ReadMsg::count(const std::string &name) const
{
    int n = 0;
    for (auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) n++;
    return n;
}

std::string ReadMsg::body() const
{
    // Looks for two LFs in a row. For "A: b\n\nhi" the match is at 4 and the body starts at 6,
    // "hi". A message with no empty line gives an empty body.
    size_t p = raw.find("\n\n");
    return p == std::string::npos ? "" : raw.substr(p + 2);
}

// Hex text back to bytes ("-" is empty).
static std::string unhex(const std::string &h)
{
    std::string out;
    if (h == "-") return out;
    // Takes two digits at a time: "4a6f" gives the bytes 0x4a and 0x6f. An odd last digit is
    // dropped, and text that is not hex makes std::stoi throw.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((char)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Runs the Python reader and parses its records.
static std::vector<ReadMsg> py_read(const char *kind, const std::string &path, bool *ok)
{
    // The shell sees the path between single quotes, so the path must not contain one itself.
    std::string cmd = std::string("/usr/bin/python3 ") + DELIVER_DIR + "/read_drop.py " + kind + " '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<ReadMsg> out;
    if (!p) {
        if (ok) *ok = false;
        return out;
    }
    std::string all;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    int st = pclose(p);
    // Records are parsed even when the reader failed, so a caller that passes no ok cannot tell a
    // failed read from a short or empty mailbox.
    if (ok) *ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string tag, a, b;
        w >> tag >> a >> b;
        // MSG opens a new record and the tags after it fill that record; anything before the first
        // MSG is skipped. "MSG", "SUB new", "HDR 41 42" make one message in "new" with header A of
        // value B.
        if (tag == "MSG") out.emplace_back();
        else if (out.empty()) continue;
        else if (tag == "FROM") out.back().from = unhex(a);
        else if (tag == "SUB") out.back().subdir = a;
        else if (tag == "RAW") out.back().raw = unhex(a);
        else if (tag == "HDR") out.back().headers.emplace_back(unhex(a), unhex(b));
    }
    return out;
}

std::vector<ReadMsg> py_mbox(const std::string &path, bool *ok) { return py_read("mbox", path, ok); }
std::vector<ReadMsg> py_maildir(const std::string &path, bool *ok) { return py_read("maildir", path, ok); }

std::vector<std::string> mutt_messages(const std::string &path, bool *have)
{
    std::vector<std::string> out;
    *have = access("/usr/bin/mutt", X_OK) == 0 && access("/usr/bin/script", X_OK) == 0;
    if (!*have) return out;
    // Only the unique name is needed: the descriptor is closed at once, and the shell commands
    // mutt runs append to the file by name.
    char t[] = "/tmp/orvmuttXXXXXX";
    int fd = mkstemp(t);
    if (fd < 0) return out;
    close(fd);
    std::string sep = "=====ORV-MUTT-SEPARATOR=====";
    // With pipe_split the command runs once per message, so each message is followed by its own
    // separator line. The escaped quotes survive the outer shell string that script receives
    // below.
    std::string inner = "mutt -n -F /dev/null -R -f '" + path +
                        "' -e 'set pipe_split=yes pipe_decode=no wait_key=no auto_tag=yes' -e 'push \\\"<tag-pattern>~A<enter><pipe-message>cat >> " +
                        t + "; echo " + sep + " >> " + t + "<enter><exit>\\\"'";
    // script gives mutt the terminal it needs, and timeout ends a mutt that hangs. Any failure
    // returns an empty list with *have still true, unlike a missing program.
    std::string cmd = "TERM=vt100 timeout 20 /usr/bin/script -qec \"" + inner + "\" /dev/null > /dev/null 2>&1 < /dev/null";
    if (system(cmd.c_str()) != 0) {
        unlink(t);
        return out;
    }
    std::string all = slurp(t);
    unlink(t);
    size_t pos = 0, s;
    // Each piece ends where a separator begins, so a message without a final newline is still
    // split properly. Text after the last separator is dropped.
    while ((s = all.find(sep + "\n", pos)) != std::string::npos) {
        out.push_back(all.substr(pos, s - pos));
        pos = s + sep.size() + 1;
    }
    return out;
}

std::string slurp(const std::string &path)
{
    // A file that cannot be opened reads as "", the same as an empty one; use size_of to tell them
    // apart.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}

std::vector<std::string> dir_names(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
    return out;
}

int64_t size_of(const std::string &path)
{
    struct stat st;
    // lstat reports on a symbolic link itself, not its target. A missing file gives -1, so it
    // differs from an empty one.
    return lstat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

std::string mbox_of(int n, const std::string &tag)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        // The empty line goes between messages, not after the last, so text appended to this drop
        // has to bring its own leading newline.
        if (i) s += "\n";
        s += "From old@example.org  Mon Dec 21 10:00:00 2026\nSubject: " + tag + " " + std::to_string(i) +
             "\nMessage-ID: <" + tag + std::to_string(i) + "@example.org>\n\nold body " + std::to_string(i) + "\n";
    }
    return s;
}

void DropTree::SetUp()
{
    // The engine and the hooks the program's start-up sets for these modules.
    quiet_engine_install();
    cmd_init_hook = deliver_init_step;
    cmd_clearfwds_hook = fwd_freechain;
    signal(SIGPIPE, SIG_IGN);
    char t[] = "/tmp/orvdlvXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root = t;
    // mkdtemp creates the directory with mode 0700; this lets other user ids reach the paths below
    // it.
    chmod(root.c_str(), 0755);
    work = root + "/work/";
    log = root + "/log/";
    mail = root + "/mail/";
    mkdir(work.c_str(), 0700);
    mkdir(log.c_str(), 0700);
    mkdir(mail.c_str(), 0755);
    verbose = debose = 1;
    noprintf = 1;
    flushlog = 1;
    schizo = 0;
    fd_init();
    configure("");
    cmd_cache_quotahit(nullptr);
    dlv_opened_hook = nullptr;
}

void DropTree::TearDown()
{
    for (pid_t p : kids) {
        // The group is killed first, then the process itself, because a child forked without
        // setpgid leads no group and only the second call reaches it.
        kill(-p, SIGKILL);
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    kids.clear();
    dlv_opened_hook = nullptr;
    dotlock_exit();
    dotlock_setid("");
    cmd_cache_quotahit(nullptr);
    msg_closelog();
    ovc_clear();
    std::filesystem::remove_all(root);
}

void DropTree::configure(const std::string &extra)
{
    std::string conf = root + "/test.conf";
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before ovc_read opens it.
    std::ofstream(conf) << "work_path " << work << "\nlog_path " << log << "\ntrelk_path " << root
                        << "/\ndrop_path " << mail << "\nhost_domain main.example\nhost_domain other.example\n"
                        << extra;
    ovc_clear();
    ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
    ASSERT_EQ(ovc_read(conf.c_str()), 0) << ovc_serrors();
    msg_init();
    lib_prepdomtable(1);
}

std::string DropTree::put_msg(int c, const std::string &text)
{
    std::string p = file_tmp(c);
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

std::string DropTree::put(const std::string &name, const std::string &text, int mode)
{
    std::string p = root + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    // Set explicitly, since the umask shapes the mode of a new file and rewriting an existing one
    // keeps its old mode.
    chmod(p.c_str(), mode);
    return p;
}

std::string DropTree::mainlog() { return slurp(log + "trelk.log"); }

pid_t DropTree::spawn(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // its own group: stopping it stops what it started
        std::vector<char *> a;
        for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a full path. If it fails, _exit ends the
        // child without running the test program's exit handlers.
        execv(a[0], a.data());
        _exit(127);
    }
    // A failed fork must stay out of the list: killing the negated value of -1 would signal
    // process 1, and -1 itself every process within reach.
    if (pid > 0) kids.push_back(pid);
    return pid;
}

void DropTree::stop(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    reap(pid);
}

int DropTree::reap(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    // Forgetting the reaped pid keeps TearDown from signalling a number the system may have given
    // to another process.
    for (size_t i = 0; i < kids.size(); i++)
        if (kids[i] == pid) kids.erase(kids.begin() + (long)i);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

pid_t DropTree::hold_flock(const std::string &path, double secs)
{
    // -o: only flock itself holds the lock, not the sleep it runs.
    pid_t pid = spawn({"/usr/bin/flock", "-o", "-x", path, "-c", "sleep " + std::to_string(secs)});
    // Held once our own non-blocking try on another open file is refused.
    for (int i = 0; i < 400; i++) {
        // Locks of flock belong to the open file, so this separate open conflicts with the
        // helper's. If the try succeeds, close releases it and the helper, which waits for the
        // lock, can take it. After 400 tries 5 ms apart, about two seconds, the result is -1.
        int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            int r = flock(fd, LOCK_EX | LOCK_NB);
            close(fd);
            if (r != 0) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

int DropTree::run_limited(int64_t limit, const std::function<int()> &fn)
{
    // Output still buffered would otherwise be copied into the child and could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // With the signal ignored, a write past the limit fails with EFBIG instead of killing the
        // child, so fn can handle the error.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = (rlim_t)limit;
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(120);
        // Only the low eight bits reach the parent, so fn should return 0 to 255, and 120 is also
        // what a failed setrlimit gives. Test expectations that fail inside fn are not counted in
        // the parent.
        _exit(fn());
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
