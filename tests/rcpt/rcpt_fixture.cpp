// Recording engine stand-in and the temporary tree of the recipient tests.
#include "rcpt_fixture.h"

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ov_conf/ov_conf.h"
#include "trelk/chan.h"
#include "trelk/domains.h"
#include "trelk/log.h"
#include "trelk/orvane.h"
#include "trelk/tcp.h"

EngineLog engine;
int tcp_timeout_in = 0;

namespace {
int hook_write(int c, const char *data, int len, int)
{
    engine.out[c].append(data, len);
    return len;
}
} // namespace

// Engine entry points the session layer calls.
int tcp_write(int c, const char *data, int len, int loud) { return hook_write(c, data, len, loud); }
void tcp_close(int) {}
void tcp_close_slow(int) {}
void tcp_pause(int, const char *, int) {}
void tcp_unpause(int c) { engine.unpauses[c]++; }
const char *tcp_chan_ipnum(int) { return "127.0.0.1"; }
const char *tcp_chan_ipname(int) { return "localhost"; }
const char *tcp_chan_ipus(int) { return "127.0.0.1"; }
void cmd_vrobot_catch(int, const char *) {}
datalist *tcp_getrules(int) { return nullptr; }

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void RcptTree::SetUp()
{
    char t[] = "/tmp/orvrcptXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root = t;
    work = root + "/work/";
    log = root + "/log/";
    mkdir(work.c_str(), 0700);
    mkdir(log.c_str(), 0700);
    engine = EngineLog{};
    tcp_write_hook = hook_write;
    verbose = debose = 1;
    noprintf = 1;
    flushlog = 1;
    configure("");
}

void RcptTree::TearDown()
{
    for (int c = 0; c < CHAN_MAX; c++)
        if (chans[c]) chan_clear(c, 0);
    msg_closelog();
    tcp_write_hook = nullptr;
    ovc_clear();
    std::filesystem::remove_all(root);
}

void RcptTree::configure(const std::string &extra)
{
    std::string conf = root + "/test.conf";
    std::ofstream(conf) << "work_path " << work << "\nlog_path " << log << "\ntrelk_path " << root
                        << "/\nhost_domain main.example\nhost_domain other.example\n" << extra;
    ovc_clear();
    ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
    ASSERT_EQ(ovc_read(conf.c_str()), 0) << ovc_serrors();
    msg_init();
    lib_prepdomtable(1);
}

std::string RcptTree::put(const std::string &name, const std::string &text)
{
    std::string p = root + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
}

void RcptTree::set_mtime(const std::string &path, long delta)
{
    struct utimbuf u;
    u.actime = u.modtime = time(nullptr) + delta;
    ASSERT_EQ(utime(path.c_str(), &u), 0);
}

std::string RcptTree::mainlog() { return slurp(log + "trelk.log"); }
