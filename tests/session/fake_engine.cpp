// Recording fake of the connection engine for the session-layer tests, and
// the temporary-tree fixture.
#include "fake_engine.h"

#include <cstring>

#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "monitor.h"
#include "tcp.h"
#include "domains.h"

// Stands in for the connection engine with functions that record calls in one global, fake, and
// answer from addresses and block-list hits that a test puts there. SessionTree builds on it:
// SetUp installs the hooks, makes a temporary tree and loads a configuration, connect and line
// then push events into the session layer, and TearDown closes what is open and removes the tree.
FakeEngine fake;

namespace {
// Appends, so several writes for one event read as one text, and returns len as if everything had
// been accepted.
int hook_write(int c, const char *data, int len, int) { fake.out[c].append(data, len); return len; }
const char *txt(std::map<int, std::string> &m, int c)
{
    // Looks the channel up without creating an entry; an unknown one gets the placeholder text.
    auto it = m.find(c);
    return it == m.end() ? "xx.xx.xx.xx" : it->second.c_str();
}
void fake_close(int c) { fake.closed.insert(c); }
void fake_close_slow(int c) { fake.slow.insert(c); }
void fake_pause(int c, const char *, int) { fake.paused.insert(c); fake.pauses++; }
void fake_unpause(int c) { fake.paused.erase(c); fake.unpauses++; }
int fake_isopen(int) { return 1; } // a close takes effect in a later pass of the loop
int fake_peer_gone(int c) { return fake.gone.count(c) ? 1 : 0; }
void fake_doclose(int c) { fake.closed.insert(c); }
const char *fake_chan_ipnum(int c) { return txt(fake.ip, c); }
const char *fake_chan_ipname(int c) { return txt(fake.name, c); }
const char *fake_chan_ipus(int c) { return txt(fake.us, c); }
datalist *fake_getrules(int c) { return fake.rules.count(c) ? fake.rules[c] : nullptr; }
} // namespace

void fake_engine_install()
{
    trelk_engine = engine_ops{};
    trelk_engine.write = hook_write;
    trelk_engine.close = fake_close;
    trelk_engine.close_slow = fake_close_slow;
    trelk_engine.pause = fake_pause;
    trelk_engine.unpause = fake_unpause;
    trelk_engine.isopen = fake_isopen;
    trelk_engine.peer_gone = fake_peer_gone;
    trelk_engine.doclose = fake_doclose;
    trelk_engine.chan_ipnum = fake_chan_ipnum;
    trelk_engine.chan_ipname = fake_chan_ipname;
    trelk_engine.chan_ipus = fake_chan_ipus;
    trelk_engine.getrules = fake_getrules;
}

void fake_reset()
{
    // The lists must be freed before the assignment below drops the pointers to them.
    for (auto &r : fake.rules) cmd_freedata(&r.second);
    fake = FakeEngine{};
    tcp_timeout_in = 0;
}

void SessionTree::SetUp()
{
    fake_engine_install();
    session_test_wire();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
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
    // Open channels are closed first, while the log, the hooks and the configuration are still
    // there for the close handling.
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
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before ovc_read opens it.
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
    // Earlier output, such as the greeting, is discarded so that the result belongs to this line
    // alone.
    fake.out[c].clear();
    cmd_event(c, text.c_str(), CE_LINE);
    return fake.out[c];
}

std::string SessionTree::mainlog() { return slurp(log + "trelk.log"); }

datalist *hits(std::vector<std::tuple<int, const char *, const char *>> v)
{
    // tail points at the link to fill next, which keeps the order of v; an empty v gives nullptr.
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
