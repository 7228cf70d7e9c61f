// Recording stand-in for the connection engine, for unit tests that link the
// session layer and the modules above it without a real engine.
#include "engine_stub.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "trelk/core/log.h"
#include "tcp.h"

// Lets tests run the modules above the connection engine without sockets. engine_stub_configure()
// writes and reads a configuration, then installs the stub functions in trelk_engine; from then on
// writes and pauses land in this shared record by channel, where a test can inspect them. The
// directories must exist first, which engine_stub_tree() sees to. Nothing here clears the record,
// so it builds up across calls.
EngineLog engine;

int engine_stub_write(int c, const char *data, int len, int)
{
    engine.out[c].append(data, len);
    return len;
}

namespace {

// Engine entry points the session layer and the modules above it call.
int stub_write(int c, const char *data, int len, int loud) { return engine_stub_write(c, data, len, loud); }
void stub_close(int) {}
void stub_close_slow(int) {}
void stub_pause(int c, const char *, int) { engine.pauses[c]++; }
void stub_unpause(int c) { engine.unpauses[c]++; }
// Every channel counts as open, even after a close, since the close stubs keep no state.
int stub_isopen(int) { return 1; }
const char *stub_chan_ipnum(int) { return "127.0.0.1"; }
const char *stub_chan_ipname(int) { return "localhost"; }
const char *stub_chan_ipus(int) { return "127.0.0.1"; }
datalist *stub_getrules(int) { return nullptr; }

} // namespace

void engine_stub_install()
{
    // Starting from an empty table drops entries set earlier; those not assigned below stay
    // value-initialised.
    trelk_engine = engine_ops{};
    trelk_engine.write = stub_write;
    trelk_engine.close = stub_close;
    trelk_engine.close_slow = stub_close_slow;
    trelk_engine.pause = stub_pause;
    trelk_engine.unpause = stub_unpause;
    trelk_engine.isopen = stub_isopen;
    trelk_engine.chan_ipnum = stub_chan_ipnum;
    trelk_engine.chan_ipname = stub_chan_ipname;
    trelk_engine.chan_ipus = stub_chan_ipus;
    trelk_engine.getrules = stub_getrules;
}

std::string slurp(const std::string &path)
{
    // A missing file gives an empty string, not an error.
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

int engine_stub_tree(const std::string &prefix, std::string &root, std::string &work, std::string &log)
{
    std::string t = "/tmp/" + prefix + "XXXXXX";
    // mkdtemp() replaces the X characters in place, so t holds the real path only afterwards.
    if (!mkdtemp(t.data())) return -1;
    root = t;
    work = root + "/work/";
    log = root + "/log/";
    return mkdir(work.c_str(), 0700) == 0 && mkdir(log.c_str(), 0700) == 0 ? 0 : -1;
}

int engine_stub_configure(const std::string &root, const std::string &work, const std::string &log,
                          const std::string &extra)
{
    std::string conf = root + "/test.conf";
    std::ofstream(conf) << "work_path " << work << "\nlog_path " << log << "\ntrelk_path " << root
                        << "/\nhost_domain main.example\nhost_domain other.example\n" << extra;
    // Settings of an earlier call must go first, as tests configure repeatedly.
    ovc_clear();
    ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
    int rc = ovc_read(conf.c_str());
    if (rc != 0) return rc;
    msg_init();
    lib_prepdomtable(1);
    engine_stub_install();
    return 0;
}
