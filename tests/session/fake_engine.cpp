// Recording fake of the connection engine for the session-layer tests, and
// the temporary-tree fixture.
#include "fake_engine.h"

#include <cstring>

#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "monitor.h"
#include "tcp.h"
#include "domains.h"

FakeEngine fake;
int tcp_timeout_in = 0;

namespace {
int hook_write(int c, const char *data, int len, int) { fake.out[c].append(data, len); return len; }
const char *txt(std::map<int, std::string> &m, int c)
{
    auto it = m.find(c);
    return it == m.end() ? "xx.xx.xx.xx" : it->second.c_str();
}
} // namespace

int tcp_write(int c, const char *data, int len, int loud) { return hook_write(c, data, len, loud); }
void tcp_close(int c) { fake.closed.insert(c); }
void tcp_close_slow(int c) { fake.slow.insert(c); }
void tcp_pause(int c, const char *, int) { fake.paused.insert(c); fake.pauses++; }
void tcp_unpause(int c) { fake.paused.erase(c); fake.unpauses++; }
int tcp_isopen(int) { return 1; } // a close takes effect in a later pass of the loop
int tcp_peer_gone(int c) { return fake.gone.count(c) ? 1 : 0; }
void tcp_doclose(int c) { fake.closed.insert(c); }
const char *tcp_chan_ipnum(int c) { return txt(fake.ip, c); }
const char *tcp_chan_ipname(int c) { return txt(fake.name, c); }
const char *tcp_chan_ipus(int c) { return txt(fake.us, c); }
datalist *tcp_getrules(int c) { return fake.rules.count(c) ? fake.rules[c] : nullptr; }

void fake_reset()
{
    for (auto &r : fake.rules) cmd_freedata(&r.second);
    fake = FakeEngine{};
    tcp_timeout_in = 0;
}

void SessionTree::SetUp()
{
    session_test_wire();
    char t[] = "/tmp/orvsessXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root = t;
    work = root + "/work/";
    log = root + "/log/";
    mkdir(work.c_str(), 0700);
    mkdir(log.c_str(), 0700);
    fake_reset();
    tcp_write_hook = hook_write;
    verbose = debose = 1;
    noprintf = 1;
    flushlog = 1;
    hideself = 0;
    offline = 0;
    fd_init();
    fail_init();
    badip_reset();
    configure("");
}

void SessionTree::TearDown()
{
    for (int c = 0; c < CHAN_MAX; c++)
        if (chans[c]) cmd_event(c, nullptr, CE_CLOSE);
    msg_closelog();
    tcp_write_hook = nullptr;
    fake_reset();
    ovc_clear();
    std::filesystem::remove_all(root);
}

void SessionTree::configure(const std::string &extra)
{
    std::string conf = root + "/test.conf";
    std::ofstream(conf) << "work_path " << work << "\nlog_path " << log << "\ntrelk_path " << root
                        << "/\nhost_domain mail.example.test\nmsg_filter "
                        << root << "/nofilter.txt\n" << extra;
    ovc_clear();
    ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
    ASSERT_EQ(ovc_read(conf.c_str()), 0) << ovc_serrors();
    msg_init();
    lib_prepdomtable(1);
    fromip_init();
    cmd_init(0);
}

void SessionTree::connect(int c, const std::string &ip, const std::string &name, const std::string &us)
{
    fake.ip[c] = ip;
    fake.name[c] = name;
    fake.us[c] = us;
    cmd_event(c, (ip + " " + name).c_str(), CE_CONNECT);
}

std::string SessionTree::line(int c, const std::string &text)
{
    fake.out[c].clear();
    cmd_event(c, text.c_str(), CE_LINE);
    return fake.out[c];
}

std::string SessionTree::mainlog() { return slurp(log + "trelk.log"); }

datalist *hits(std::vector<std::tuple<int, const char *, const char *>> v)
{
    datalist *head = nullptr, **tail = &head;
    for (auto &[code, zone, param] : v) {
        datalist *d = new datalist{};
        d->num1 = code;
        d->string1 = strdup(zone);
        d->string2 = param ? strdup(param) : nullptr;
        *tail = d;
        tail = &d->next;
    }
    return head;
}
