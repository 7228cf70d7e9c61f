// libFuzzer harness of the SMTP server trelk: each input is the byte stream
// of one client. The server is started once per process in a temporary
// tree (a virtual domain with a passwd file, a drop directory, work and
// queue directories, no listening port, a resolver pointed at an unused
// loopback address); every input then arrives through a socket pair
// attached to a channel as an accepted connection, and the engine's loop
// runs pass by pass until the input is taken and the replies are drained.
// The connection is closed and everything a session left behind (files,
// queue entries, tallies) is removed, so runs do not leak into each other.
#include <crypt.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz_tree.h"
#include "ov_conf/ov_conf.h"
#include "dotlock.h"
#include "lang.h"
#include "alias.h"
#include "chan.h"
#include "deliver.h"
#include "dns.h"
#include "domains.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "lookup.h"
#include "maillib.h"
#include "mfilter.h"
#include "monitor.h"
#include "proto.h"
#include "queue.h"
#include "startup.h"
#include "tcp.h"
#include "virt.h"

namespace fs = std::filesystem;

namespace {

const char *const PEER_IP = "192.0.2.25"; // the client: neither local nor a relay
const char *const OWN_IP = "127.0.0.1";   // the address the virtual domain is bound to
const int OWNER = 43210;                  // owner of the passwd file and its users
const int MAX_PASSES = 4000;              // loop passes of one input at most
const int MAX_MS = 3000;                  // wall time of one input at most

std::string root;              // the temporary tree
std::set<std::string> keep;    // files of the tree after start-up
bool trace = false;            // FUZZ_SMTP_TRACE set: replies to standard error
// A second client that stays connected and idle, as on a busy server.
int idle_chan = -1, idle_fd = -1, idle_server_fd = -1;

// Writes a file of the tree.
void put(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Creates the tree: directories, passwd file and configuration; its path.
std::string make_tree()
{
    root = fuzz_tree("smtp");
    for (const char *d : {"work", "log", "drop", "sentrel", "home"}) fs::create_directories(root + "/" + d);
    std::string pw = root + "/virt.passwd";
    const char *hash = crypt("secret", "$1$fuzzsalt$");
    if (!hash) abort();
    put(pw, std::string("alice:") + hash + ":43210:43210:Alice:/home/alice:/bin/sh\n" +
                "bob:" + hash + ":43210:43210::/home/bob:/bin/sh\n");
    if (chown(pw.c_str(), OWNER, OWNER) != 0 && errno != EPERM) abort();
    std::string conf = root + "/orvane.conf";
    put(conf, "trelk_path " + root + "/home/\nwork_path " + root + "/work/\nlog_path " + root +
                  "/log/\ndrop_path " + root + "/drop/\nsentrel_path " + root + "/sentrel/\npelmo_path " + root +
                  "/home/\nsmtp_port 0\ndns_host 127.0.2.140\nhost_domain test.example\n"
                  "sysadmin postmaster@test.example\nlog_level debug\nshow_ehlo auth\nauth_allow relay\nmax_msgsize 12\n"
                  "vdomain vd 127.0.0.1 virt.example " + root + "/drop/\nvdomain_passwd virt.example " + pw + "\n");
    return conf;
}

// The start-up sequence of the server without listening, detaching,
// signal handlers, the pid file or the system resolver.
void start_server(const std::string &conf)
{
    fd_init();
    cfile = conf;
    version_text = "fuzz";
    ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
    if (ovc_read(cfile.c_str()) != 0) {
        fprintf(stderr, "fuzz_smtp: configuration: %s\n", ovc_serrors());
        abort();
    }
    conf_keepgood(cfile.c_str());
    lib_checkoldrbl();
    fromip_init();
    if (lib_checkvarious() != 0) abort();
    lib_prepdomtable(0);
    lib_prepfastmatchip(0);
    lib_prepfastmatchipconf(M_IPBAN, 0);
    lib_prepfastmatchipconf(M_FORWARDIP, 0);
    if (!lib_checkdirs()) abort();
    // The program's wiring, without the outbound delivery tick: nothing leaves.
    trelk_wire();
    tcp_hooks.send_background = nullptr;
    tcp_hooks.send_step = nullptr;
    tcp_hooks.send_isfree = nullptr;
    que_init();
    cmd_init(0);
    conf_logswitches(1);
    logfile = fopen("/dev/null", "w"); // every log line is formatted, none is kept
    noprintf = 1;
    verbose = debose = 1;
    tcp_startup();
    tcp_init();
    gotdns = bk_init() > 0;
    dotlock_exit();
    fail_init();
    lookup_cacheinit();
    misc_init(0);
    msg_init();
    virus_init();
    process_init();
    virt_init();
    alias_init(0);
    if (!lookup_init()) abort();
    // names_init without the system resolver: the loopback address only.
    ovc_putn(M_DOMAIN, OWN_IP);
    lib_adddomtable(OWN_IP, 0);
    dir_start_init();
    pf_init();
    lang_init();
    ontime = lib_timesec();
    realexit = 0;
    tcp_hooks.misc_background = misc_background;
    // Nothing leaves this process: no outbound delivery.
    tcp_hooks.send_background = nullptr;
    tcp_hooks.send_step = nullptr;
    // Every pass waits a moment at most, as on a server with timed work,
    // instead of up to half a second while a session waits for a step the
    // engine counts in seconds: inputs are run by the thousand, not by the dozen.
    tcp_hooks.timed_work = [] { return 1; };
}

// Every regular file of the tree.
std::set<std::string> tree_files()
{
    std::set<std::string> s;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_directory(ec)) s.insert(it->path().string());
    return s;
}

void remove_tree() { fs::remove_all(root); }

// Attaches fd as an accepted connection from PEER_IP; the channel number.
int attach(int fd)
{
    int c = tcp_getchan(TCP_IN);
    if (c < 0) abort();
    socketopenmonitor(__FILE__, __LINE__, fd);
    chan[c] = fd;
    close_on_exec_raw(fd);
    tcp_setblockraw(fd, 0);
    memset(&chan_sin[c], 0, sizeof chan_sin[c]);
    snprintf(chan_ipus[c], 21, "%s", OWN_IP);
    snprintf(chan_ipnum[c], 21, "%s", PEER_IP);
    snprintf(chan_ipname[c], 200, "%s", PEER_IP);
    tcp_getrevname(chan_ipnum[c], c);
    return c;
}

// Reads what the server wrote to the client (shown only when tracing).
void drain(int fd, bool show)
{
    char bf[16384];
    ssize_t n;
    while ((n = recv(fd, bf, sizeof bf, MSG_DONTWAIT)) > 0)
        if (trace && show) fwrite(bf, 1, (size_t)n, stderr);
}

// Bytes written to the server's side and not read by it yet.
int unread(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
}

// Keeps the idle client connected (again when a run ended its session);
// its NOOP counts as activity, so the idle time-out never ends it.
void keep_idle_client()
{
    if (idle_chan >= 0 && chan_used[idle_chan] == TCP_IN && chan[idle_chan] == idle_server_fd) {
        if (send(idle_fd, "NOOP\r\n", 6, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) abort();
        return;
    }
    if (idle_fd >= 0) close(idle_fd);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    idle_fd = sv[1];
    idle_server_fd = sv[0];
    idle_chan = attach(sv[0]);
}

// 1 when channel c is gone or waits for input with nothing left to read.
bool settled(int c, int server_fd)
{
    if (chan_used[c] == TCP_FREE || chan[c] != server_fd) return true;
    return chan_state[c] == T_WAITCMD && chan_outlen[c] == 0 && unread(server_fd) == 0;
}

// Milliseconds since start.
int64_t ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The descriptors of sockets and of files in the tree (the logs and the
// local delivery's append journal aside, which stay open once written):
// descriptor and target.
std::vector<std::string> open_fds()
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string to = fs::read_symlink(it->path(), ec).string();
        if (ec) continue;
        bool journal = to.find("/dropcut.jnl") != std::string::npos;
        if (to.compare(0, 7, "socket:") == 0 ||
            (to.compare(0, root.size(), root) == 0 && to.compare(root.size(), 5, "/log/") != 0 && !journal))
            out.push_back(it->path().filename().string() + " -> " + to);
    }
    return out;
}

// A closed session holds no descriptor any more.
void check_fds(size_t before)
{
    std::vector<std::string> now = open_fds();
    if (now.size() <= before) return;
    fprintf(stderr, "fuzz_smtp: %zu descriptors more after the session; open now:\n", now.size() - before);
    for (const std::string &f : now) fprintf(stderr, "  %s\n", f.c_str());
    abort();
}

// Feeds the input to the session on channel c (server side fd) from the
// client side client_fd until it is taken and answered, or the bounds hit.
void run_session(int c, int fd, int client_fd, const uint8_t *data, size_t size)
{
    auto start = std::chrono::steady_clock::now();
    size_t off = 0;
    for (int pass = 0; pass < MAX_PASSES && ms_since(start) < MAX_MS; pass++) {
        if (off < size) {
            ssize_t n = send(client_fd, data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) off += (size_t)n;
        }
        tcp_wait_pass();
        drain(client_fd, true);
        drain(idle_fd, false);
        if (off == size && settled(c, fd)) break;
    }
    if (trace)
        fprintf(stderr, "[input taken: %lld ms, state %d, out %d]\n", (long long)ms_since(start), chan_state[c],
                chan_outlen[c]);
}

// The client goes away: the engine notices the end of the stream and
// frees the channel (a channel still paused then is closed as the engine
// closes a failed one).
void end_session(int c, int client_fd)
{
    close(client_fd);
    for (int pass = 0; pass < 200 && chan_used[c] != TCP_FREE; pass++) tcp_wait_pass();
    if (chan_used[c] != TCP_FREE) {
        if (chan[c] != -1) tcp_disable(c);
        tcp_doclose(c);
    }
    for (int pass = 0; pass < 3; pass++) tcp_wait_pass();
    drain(idle_fd, false);
}

// A drop the session wrote must stay a mailbox: it begins with a "From "
// line, ends with a line feed, and every later "From " line follows an
// empty line (quoting keeps every other "From " off the start of a line).
void check_drop(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return; // a failed first append is cut back to nothing
    bool ok = text.compare(0, 5, "From ") == 0 && text.back() == '\n';
    for (size_t p = text.find("\nFrom "); ok && p != std::string::npos; p = text.find("\nFrom ", p + 1))
        ok = p > 0 && text[p - 1] == '\n';
    if (ok) return;
    fprintf(stderr, "fuzz_smtp: drop %s is no longer a mailbox\n", path.c_str());
    abort();
}

// Removes what a session left in the tree and in memory.
void reset_state()
{
    std::string drops = root + "/drop/";
    for (const std::string &f : tree_files())
        if (!keep.count(f)) {
            if (trace) fprintf(stderr, "[left: %s]\n", f.c_str());
            if (f.compare(0, drops.size(), drops) == 0 && f.find(".lock") == std::string::npos) check_drop(f);
            unlink(f.c_str());
        }
    que_init();
    badip_reset();
    fromip_init();
    tcp_clearsleepy();
    cmd_cache_quotahit(nullptr);
    dotlock_exit();
}

} // namespace

// The harness runs no program: a fork of the server is a fault. (The
// sanitizers start their symbolizer without this entry.)
extern "C" pid_t fork()
{
    fprintf(stderr, "fuzz_smtp: the server started a child process\n");
    abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    trace = getenv("FUZZ_SMTP_TRACE") != nullptr;
    if (!trace && !freopen("/dev/null", "w", stdout)) abort(); // the log's echo of level-3 lines
    start_server(make_tree());
    keep = tree_files();
    atexit(remove_tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    keep_idle_client();
    size_t fds_before = open_fds().size();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    int c = attach(sv[0]);
    run_session(c, sv[0], sv[1], data, size);
    end_session(c, sv[1]);
    reset_state();
    check_fds(fds_before);
    return 0;
}
