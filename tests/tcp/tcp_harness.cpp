// Test harness of the connection engine: the test session layer, the
// resolver stub and the fixture with its temporary tree and loopback
// clients (see tcp_harness.h).
#include "tcp_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "ov_conf/ov_conf.h"
#include "trelk/core/log.h"
#include "proto.h"

std::vector<Ev> g_events;
std::function<void(int, const std::string &, int)> g_on_event;
int g_chanstate = 1;
int g_recentpop = 0;
int g_authfollows = 0;
std::vector<Query> g_queries;
std::vector<int> g_freed_tags;
int g_mx_accept = 1;

// ---- Test session layer ----
void cmd_event(int c, const char *cmdline, int special)
{
    std::string line = cmdline ? cmdline : "";
    // Recorded before the callback runs, so a reaction already finds its own event at the end of
    // g_events.
    g_events.push_back({c, line, special});
    if (g_on_event) g_on_event(c, line, special);
}

int cmd_getchanstate(int) { return g_chanstate; }
int cmd_recentpop(int, const char *) { return g_recentpop; }
int cmd_authfollows(int) { return g_authfollows; }

// ---- Resolver stub: the engine's only resolver calls ----
namespace {

int stub_lookup_que(const char *name, mx_fn fn, int tag, int nocache, int type)
{
    // A value other than 1 is handed back unchanged and nothing is queued, so a refused query
    // can't be answered later.
    if (g_mx_accept != 1) return g_mx_accept;
    g_queries.push_back({name, fn, tag, nocache, type});
    return 1;
}

void stub_freechan(int tag)
{
    g_freed_tags.push_back(tag);
    // An erase moves the next query into slot i, so i steps back to test that slot too. For tags
    // 5, 5, 8 and tag 5, index 0 wraps below zero, the loop's increment brings it back to 0, and
    // the second 5 goes as well.
    for (size_t i = 0; i < g_queries.size(); i++)
        if (g_queries[i].tag == tag) g_queries.erase(g_queries.begin() + i--);
}

void stub_bkgnd() {}
int stub_get_nhandle() { return 0; }
int stub_get_handle(int) { return -1; }
void stub_close_slot(int) {}

} // namespace

bool answer_query(const std::string &result)
{
    if (g_queries.empty()) return false;
    // Copied and removed before the callback runs, because the callback may queue or cancel
    // queries and so change the vector under a reference.
    Query q = g_queries.front();
    g_queries.erase(g_queries.begin());
    q.fn(q.tag, result.c_str());
    return true;
}

std::vector<std::string> lines_of_kind(int c, int kind)
{
    std::vector<std::string> v;
    for (const Ev &e : g_events)
        if (e.c == c && e.kind == kind) v.push_back(e.line);
    return v;
}

// ---- Fixture ----
namespace {

// A port of 127.0.0.1 nothing uses now, taken below the range of outgoing
// connections: a port the kernel hands out for port 0 could be the next
// client connection's own end in a test running beside this one.
int free_port()
{
    int top = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // A failed read leaves 0 in top, and a limit of 10000 or less would make the modulus below
    // zero or negative; both fall back to 32768, giving ports 10000 to 32767.
    if (!(range >> top) || top <= 10000) top = 32768;
    std::mt19937 pick(std::random_device{}());
    for (int tries = 0; tries < 500; tries++) {
        int port = 10000 + int(pick() % unsigned(top - 10000));
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(port));
        // The bind is just a probe; the socket is closed at once so that the engine can take the
        // port itself.
        int r = bind(s, (sockaddr *)&sa, sizeof sa);
        close(s);
        if (r == 0) return port;
    }
    return 0;
}

} // namespace

void EngineTest::configure(const std::string &extra)
{
    ovc_clear();
    // The file is written whole each time, so lines from an earlier call are gone. Name lookups
    // are off unless extra mentions lookup_names itself.
    std::string text = "work_path " + root + "/work/\nlog_path " + root + "/log/\n" +
                       "dns_host 127.0.0.1\nbind_in 127.0.0.1\nsmtp_port " + std::to_string(port) +
                       "\n" +
                       (extra.find("lookup_names") == std::string::npos ? "lookup_names false\n" : "") + extra;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ovc_read opens it.
    std::ofstream(root + "/orvane.conf") << text;
    ovc_read((root + "/orvane.conf").c_str());
}

void EngineTest::SetUp()
{
    char t[] = "/tmp/orvtcpXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root = t;
    mkdir((root + "/work").c_str(), 0700);
    mkdir((root + "/log").c_str(), 0700);
    // Picked before configure, which writes the port into the file.
    port = free_port();
    configure("");
    verbose = debose = 1;
    flushlog = 1;
    logdata = 0;
    ASSERT_EQ(msg_openlog(), 1);
    // These globals outlive a fixture object, so what an earlier test left in them is cleared
    // here.
    g_events.clear();
    g_on_event = nullptr;
    g_chanstate = 1;
    g_recentpop = 0;
    g_authfollows = 0;
    g_queries.clear();
    g_freed_tags.clear();
    g_mx_accept = 1;
    tcp_hooks = TcpHooks{};
    // The engine under test, and the resolver stub in the resolver's place.
    trelk_engine = tcp_engine_ops;
    trelk_resolver = {stub_lookup_que, stub_freechan, nullptr, stub_bkgnd, stub_get_nhandle, stub_get_handle,
                      stub_close_slot};
    tcp_session = {cmd_event, cmd_getchanstate, cmd_recentpop, cmd_authfollows, nullptr};
    tcp_write_hook = tcp_write; // the core's channel writes, as trelk_wire sets them
    tcp_isclosing_hook = tcp_isclosing;
    tcp_startup();
    tcp_init();
    ASSERT_EQ(num_listen, 1);
    tcp_readtimeouts();
}

void EngineTest::TearDown()
{
    // Cleared first: the callback may refer to locals of the finished test body, and closing
    // channels below could still deliver events.
    g_on_event = nullptr;
    for (int i = 0; i < tcp_nchan; i++)
        if (chan[i] != -1 || chan_used[i]) tcp_doclose(i);
    for (int i = 0; i < num_listen; i++) socketclosemonitor(__FILE__, __LINE__, x_listens[i]);
    num_listen = 0;
    for (int fd : clients) close(fd);
    clients.clear();
    // Still open when a failed assertion ended a test between its fopen and fclose.
    if (logdump) {
        fclose(logdump);
        logdump = nullptr;
    }
    msg_closelog();
    std::system(("rm -rf '" + root + "'").c_str());
}

std::string EngineTest::log_text()
{
    std::ifstream f(msg_logname());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool EngineTest::pump(const std::function<bool()> &pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock and before any pass, so one that already holds
    // costs no pass, and the state after the last pass still counts.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        tcp_wait_pass();
    }
    return true;
}

void EngineTest::pump_for(int ms)
{
    pump([] { return false; }, ms);
}

int EngineTest::connect_from(const std::string &src)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, src.c_str(), &me.sin_addr);
    // The source port stays 0, so the kernel picks one; a failure is recorded but the descriptor
    // is still returned.
    if (bind(s, (sockaddr *)&me, sizeof me) != 0) ADD_FAILURE() << "bind " << src;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listen backlog, so this blocking call returns
    // although the engine, in the same thread, has not accepted yet.
    if (connect(s, (sockaddr *)&sa, sizeof sa) != 0) ADD_FAILURE() << "connect";
    clients.push_back(s);
    return s;
}

int EngineTest::connect_admitted(const std::string &src, int &client)
{
    // Events before this index belong to earlier clients, whose CE_CONNECT must not be taken for
    // the new one.
    size_t before = g_events.size();
    client = connect_from(src);
    int c = -1;
    pump([&] {
        for (size_t i = before; i < g_events.size(); i++)
            if (g_events[i].kind == CE_CONNECT) c = g_events[i].c;
        return c >= 0;
    });
    return c;
}

bool EngineTest::client_read(int fd, std::string &acc)
{
    char bf[65536];
    for (;;) {
        ssize_t n = recv(fd, bf, sizeof bf, MSG_DONTWAIT);
        if (n > 0) {
            acc.append(bf, n);
            continue;
        }
        // A negative result, such as nothing waiting, gives false and means that more may come.
        return n == 0; // end of input
    }
}

bool EngineTest::client_wait(int fd, std::string &acc, const std::string &text, int ms)
{
    return pump(
        [&] {
            // The result is ignored because the text may arrive together with the close; searching
            // acc also finds text split over several reads.
            client_read(fd, acc);
            return acc.find(text) != std::string::npos;
        },
        ms);
}

bool EngineTest::client_eof(int fd, std::string &acc, int ms)
{
    return pump([&] { return client_read(fd, acc); }, ms);
}

void EngineTest::client_send(int fd, const std::string &s)
{
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n != (ssize_t)s.size()) ADD_FAILURE() << "short send " << n;
}
