// Test harness of the resolver: a temporary work directory with its
// configuration, a settable clock, the callback recorder that checks the
// exactly-once contract, a small select loop that drives the resolver's
// hooks the way the engine does, and the start and stop of the DNS servers
// (the Debian nsd and the Python fixture) on loopback addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "dns.h"

// A temporary directory, removed with its contents.
struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/orvdnsXXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream(file(name)) << text;
    }
    std::string read(const std::string &name) const
    {
        std::ifstream f(file(name));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

// The resolver's clock: real time plus an offset the tests move forward.
inline int64_t g_clock_offset = 0;
inline int64_t test_clock() { return (int64_t)time(nullptr) + g_clock_offset; }

// Results handed to the callback, by tag, in arrival order.
inline std::map<int, std::vector<std::string>> g_results;
inline void record_cb(int tag, const char *result) { g_results[tag].push_back(result); }

// Loads a configuration with the given name servers and work directory.
inline void dns_config(const TempDir &d, const std::string &hosts, const std::string &extra = "")
{
    ovc_clear();
    std::string text = "work_path " + d.path + "/\n";
    std::istringstream hs(hosts);
    for (std::string h; hs >> h;)
        text += "dns_host " + h + "\n";
    d.write("orvane.conf", text + extra);
    ovc_read(d.file("orvane.conf").c_str());
}

// Frees every channel and empties the caches: each test starts afresh.
inline void dns_reset()
{
    for (int x = 0; x < MX_NCHAN; x++)
        if (mxchan[x].state != BK_IDLE)
            mx_freeslot(x);
    mxc_age(1);
    dns_disk_clear();
    g_results.clear();
    g_clock_offset = 0;
    mx_clock = test_clock;
    dns_fails = 0;
}

// One engine-like pass: wait on the resolver's sockets, then tick it.
inline void dns_pass(int wait_ms = 20)
{
    fd_set rd;
    FD_ZERO(&rd);
    mx_setfd(&rd);
    int maxfd = -1;
    for (int x = 0; x < mx_get_nhandle(); x++)
        maxfd = std::max(maxfd, mx_get_handle(x));
    timeval tv{0, wait_ms * 1000};
    select(maxfd + 1, &rd, nullptr, nullptr, &tv);
    mx_bkgnd();
}

// Drives the resolver until done() holds or the time bound passes.
inline bool dns_run(const std::function<bool()> &done, int max_ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        dns_pass();
    }
    return true;
}

// Queues one lookup and drives it to its end; the callback's results.
inline std::vector<std::string> dns_lookup(const std::string &name, int type, int tag,
                                           int max_ms = 5000)
{
    if (mx_lookup_que(name.c_str(), record_cb, tag, 0, type) != 1)
        return {"(not queued)"};
    dns_run([&] { return !g_results[tag].empty(); }, max_ms);
    return g_results[tag];
}

// True once a TCP connection to addr:53 succeeds.
inline bool port_open(const std::string &addr)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    bool ok = connect(s, (sockaddr *)&sa, sizeof sa) == 0;
    close(s);
    return ok;
}

// A child server process, stopped and reaped on destruction.
struct ServerProc {
    pid_t pid = -1;
    void start(const std::vector<std::string> &argv)
    {
        pid = fork();
        if (pid == 0) {
            std::vector<char *> av;
            for (const auto &a : argv)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
    }
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int st;
        for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) == 0; i++)
            usleep(20000);
        if (waitpid(pid, &st, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        pid = -1;
    }
    ~ServerProc() { stop(); }
};

// Starts the Python fixture on addr:53; false when it did not come up.
inline bool start_fixture(ServerProc &p, const TempDir &d, const std::string &addr,
                          const std::string &log, bool silent = false)
{
    std::vector<std::string> av = {"/usr/bin/python3", std::string(DNS_TEST_DIR) + "/fake_dns.py",
                                   "--addr", addr, "--log", d.file(log)};
    if (silent)
        av.push_back("--silent");
    p.start(av);
    for (int i = 0; i < 250; i++) {
        if (access((d.file(log) + ".ready").c_str(), F_OK) == 0)
            return true;
        usleep(20000);
    }
    return false;
}

// Lines of the fixture's query log that equal "name type".
inline int query_count_now(const TempDir &d, const std::string &log, const std::string &line)
{
    std::istringstream in(d.read(log));
    int n = 0;
    for (std::string l; std::getline(in, l);)
        n += l == line;
    return n;
}

// The count once the fake servers have written their logs: a server logs a
// query after reading it, which on a loaded machine can trail the answer
// (or the time-out) by a moment, so a count of 0 is given 5 s to grow.
inline int query_count(const TempDir &d, const std::string &log, const std::string &line)
{
    int n = query_count_now(d, log, line);
    for (int i = 0; i < 100 && n == 0; i++) {
        usleep(50000);
        n = query_count_now(d, log, line);
    }
    return n;
}
