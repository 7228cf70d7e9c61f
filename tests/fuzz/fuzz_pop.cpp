// libFuzzer harness of the POP3 server pelmo: each input is the byte
// stream of one client. The server's modules are set up once per process
// in a temporary tree (a virtual domain with a passwd file of one user,
// no listening port, password checks against that file); every input then
// arrives through a socket pair attached to a channel as an accepted
// connection, and the engine's loop runs pass by pass until the input is
// taken and the replies are drained. When the first byte is odd, the
// stream is preceded by a login, so that the fuzzed lines meet the
// transaction commands of a mailbox of three messages (a fixture drop,
// burst at the login). Afterwards the connection is closed, the session
// must be gone, and the user's drop and store are made anew, so runs do not
// leak into each other.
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
#include <string>

#include "fuzz_tree.h"
#include "ov_conf/ov_conf.h"
#include "pelmo/ctlpass.h"
#include "pelmo/disabled.h"
#include "dotlock.h"
#include "pelmo/inip.h"
#include "lang.h"
#include "pelmo/log.h"
#include "pelmo/pop_pending.h"
#include "pelmo/prof.h"
#include "pelmo/regular.h"
#include "pelmo/server.h"
#include "pelmo/session.h"

namespace fs = std::filesystem;

namespace {

const char *const PEER_IP = "192.0.2.110";
const int MAX_PASSES = 3000; // loop passes of one input at most
const int MAX_MS = 1500;     // wall time of one input at most
const char LOGIN[] = "USER alice@example.test\r\nPASS secret\r\n";

std::string root;
bool trace = false; // FUZZ_POP_TRACE set: replies to standard error

void put(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// The user's drop: three messages, one with a dot line and CR LF ends.
const char DROP[] = "From a@example.org Sat Jan  1 00:00:00 2000\n"
                    "Subject: one\nFrom: a@example.org\n\nfirst body\n.dot line\n\n"
                    "From b@example.org Sat Jan  1 00:00:00 2000\n"
                    "Subject: two\r\nFrom: b@example.org\r\n\r\nsecond\r\nbody\r\n\n"
                    "From c@example.org Sat Jan  1 00:00:00 2000\n"
                    "Subject: three\nX-UIDL: fixed-id\n\nthird\n";

std::string make_tree()
{
    struct stat st;
    // the store syncs what it writes: in memory where there is a memory file system
    root = fuzz_tree("pop", stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp");
    for (const char *d : {"work", "log", "drop", "sentrel", "bins"}) fs::create_directories(root + "/" + d);
    std::string pw = root + "/virt.passwd";
    const char *hash = crypt("secret", "$1$fuzzsalt$");
    if (!hash) abort();
    put(pw, std::string("alice:") + hash + ":" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
                "::/nonexistent:/bin/false\n");
    std::string conf = root + "/orvane.conf";
    put(conf, "work_path " + root + "/work/\nlog_path " + root + "/log/\ndrop_path " + root +
                  "/drop/\nsentrel_path " + root + "/sentrel/\npelmo_path " + root + "/\nbin_path " + root +
                  "/bins/\nhost_domain mail.test\ndns_host 127.0.0.1\nlog_level debug\nguessing_allow true\n"
                  "pop_event_log burst,stat,list,listn,uidl,retr,dele,rset,last,quit,user,pass\n"
                  "vdomain ex @example.test example.test " + root + "/drop/\nvdomain_passwd example.test " + pw + "\n");
    return conf;
}

// The start-up sequence of the server without a listening socket,
// detaching, signal handlers, the pid file, slaves or authenticators.
void start_server(const std::string &conf)
{
    lang_init();
    // a manager password, so that the manager's commands meet their checks
    if (!pop::save_pass("fuzz-manager-pw", (root + "/work").c_str())) abort();
    if (ini_readp(conf.c_str()) != 0) abort();
    bull_init();
    bull_find();
    if (!inilog()) abort();
    pop::tcp_startup();
    single_disable(nullptr);
    regular_init();
    pop::pf_init();
    session_init();
    dotlock_setid(ovc_get(M_LOCK_ID));
    if (!users_init()) abort();
    tcp_init_poptimeout();
    tcp_set_maxchans();
}

void drain(int fd)
{
    char bf[16384];
    ssize_t n;
    while ((n = recv(fd, bf, sizeof bf, MSG_DONTWAIT)) > 0)
        if (trace) fwrite(bf, 1, (size_t)n, stderr);
}

int unread(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
}

int64_t ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Channel c (server side fd) has taken everything and waits, or is gone.
bool settled(int c, int fd, int gen)
{
    if (!pop::tcp_isopen(c) || tcp_generation(c) != gen) return true;
    (void)fd;
    return tcp_state(c) == T_WAITCMD && unread(fd) == 0;
}

void run_session(int c, int fd, int client, const std::string &in)
{
    int gen = tcp_generation(c);
    auto start = std::chrono::steady_clock::now();
    size_t off = 0;
    for (int pass = 0; pass < MAX_PASSES && ms_since(start) < MAX_MS; pass++) {
        if (off < in.size()) {
            ssize_t n = send(client, in.data() + off, in.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) off += (size_t)n;
        }
        pop::tcp_wait_pass();
        drain(client);
        if (off == in.size() && settled(c, fd, gen)) break;
    }
}

// The client goes away; the engine must free the channel.
void end_session(int c, int client)
{
    int gen = tcp_generation(c);
    close(client);
    for (int pass = 0; pass < 200 && pop::tcp_isopen(c) && tcp_generation(c) == gen; pass++) pop::tcp_wait_pass();
    if (pop::tcp_isopen(c) && tcp_generation(c) == gen) {
        fprintf(stderr, "fuzz_pop: the channel outlived its client (state %d)\n", tcp_state(c));
        abort();
    }
}

// A fresh mailbox: no store, the fixture drop.
void reset_mailbox()
{
    std::error_code ec;
    fs::remove_all(root + "/bins/ex_alice.bin", ec);
    for (const auto &e : fs::directory_iterator(root + "/drop", ec)) fs::remove_all(e.path(), ec);
    put(root + "/drop/ex_alice", DROP);
    for (const auto &e : fs::directory_iterator(root + "/log", ec)) fs::resize_file(e.path(), 0, ec);
}

void remove_tree() { fs::remove_all(root); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pelmo_install_services();
    trace = getenv("FUZZ_POP_TRACE") != nullptr;
    if (!trace && !freopen("/dev/null", "w", stdout)) abort();
    start_server(make_tree());
    atexit(remove_tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    reset_mailbox();
    std::string in = (data[0] & 1) ? LOGIN : "";
    in.append((const char *)data + 1, size - 1);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    int c = tcp_attach(sv[0], PEER_IP);
    if (c < 0) abort();
    run_session(c, sv[0], sv[1], in);
    end_session(c, sv[1]);
    return 0;
}
