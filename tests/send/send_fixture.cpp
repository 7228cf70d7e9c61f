// Stand-ins for the engine, the resolver and the outcome module as the
// outbound channel sees them, and the fixture of the outbound unit tests.
#include "send_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "ov_conf/ov_conf.h"
#include "dns.h"
#include "domains.h"
#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "orvane.h"
#include "queue.h"
#include "startup.h"
#include "tcp.h"

// Replaces the network engine, the resolver and the outcome module with recorders, so that a test
// can drive the outbound channel by hand and look at what it did. Engine and resolver calls arrive
// through function tables and land in net, which also holds the answers a test sets beforehand.
// Nothing here calls back by itself: replies and close notices are passed to send_step by the test
// or a helper. SetUp rebuilds the tree, the tables and the slots, then loads a base configuration
// that conf can replace later in the same test.
FakeNet net;

// ---- The engine's outbound entry points and the resolver ----
namespace {

tcp_fn fn_table[TCP_MINCHANS];
int state_table[TCP_MINCHANS];
char *outbf_table[TCP_MINCHANS];
int outlen_table[TCP_MINCHANS];
int64_t time_table[TCP_MINCHANS];
// Channels share these buffers modulo 64: channels 10 and 74 would both use entry 10.
char outbufs[64][TCP_OUTBF];

int net_open(const char *dst_name, tcp_fn fn, int p1, int xport)
{
    // Recorded before the refusal check, so attempts on unreachable addresses show up in opens
    // too.
    net.opens.emplace_back(dst_name, xport);
    if (net.unreachable.count(dst_name)) return -1;
    int c = net.next_chan++;
    net.open.insert(c);
    chan_fn[c] = fn;
    (void)p1;
    chan_state[c] = T_NEXTCMD;
    chan_outbf[c] = outbufs[c % 64];
    chan_outlen[c] = 0;
    chan_time[c] = lib_timesec();
    return c;
}

// Data is recorded in full even when block is set; only the return value changes to 0. A blocked
// chunk therefore appears once in out unless the caller writes it again.
int net_write(int c, const char *data, int len, int)
{
    if (!net.open.count(c)) return -1;
    net.out[c].append(data, len);
    return net.block ? 0 : len;
}

// Unlike net_write, this ignores block and always drains the channel's buffer.
int net_write_bf(int c)
{
    if (!net.open.count(c)) return -1;
    net.out[c].append(chan_outbf[c], chan_outlen[c]);
    int n = chan_outlen[c];
    chan_outlen[c] = 0;
    return n;
}

void net_sending(int c, tcp_fn fn, int n) { net.sending[c] = fn ? n : -1; }
void net_cork(int c, int on) { net.corked[c] = on; }
int net_isopen(int c) { return net.open.count(c) ? 1 : 0; }

// The channel stays in net.open, so net_isopen still reports 1 and writes are still recorded.
void net_closesend(int c)
{
    net.closesent.insert(c);
    chan_state[c] = T_CLOSING;
    chan_fn[c] = nullptr;
}

// No close notice follows from here; a test passes "Channel closed" to send_step itself.
void net_disable(int c)
{
    net.disabled.push_back(c);
    net.open.erase(c);
    chan_state[c] = T_CLOSING;
}

void net_addsleepy(const char *ip) { net.sleepy_added.push_back(ip); }
int net_checksleepy(const char *ip) { return net.sleepy.count(ip) ? 1 : 0; }

int net_ssl_init(int, int, char *reason)
{
    strcpy(reason, "SSL not supported by this binary");
    return 0;
}

int net_lookup_que(const char *name, mx_fn, int, int, int)
{
    net.lookups.push_back(name);
    return net.lookup_answer;
}

void net_freechan(int tag) { net.freed_lookups.push_back(tag); }

// Installs the stand-ins above as the engine and the resolver, with the
// engine's channel tables and outbound time-out.
void net_install()
{
    // Value-initialising first leaves every entry not assigned below null, whatever an earlier
    // test installed.
    trelk_engine = engine_ops{};
    trelk_engine.open = net_open;
    trelk_engine.write = net_write;
    trelk_engine.write_bf = net_write_bf;
    trelk_engine.sending = net_sending;
    trelk_engine.cork = net_cork;
    trelk_engine.isopen = net_isopen;
    trelk_engine.closesend = net_closesend;
    trelk_engine.disable = net_disable;
    trelk_engine.addsleepy = net_addsleepy;
    trelk_engine.checksleepy = net_checksleepy;
    trelk_engine.ssl_init = net_ssl_init;
    trelk_resolver = resolver_ops{};
    trelk_resolver.lookup_que = net_lookup_que;
    trelk_resolver.freechan = net_freechan;
    tcp_tablesize = TCP_MINCHANS;
    chan_fn = fn_table;
    chan_state = state_table;
    chan_outbf = outbf_table;
    chan_outlen = outlen_table;
    chan_time = time_table;
    tcp_timeout_out = 600;
}

} // namespace

// ---- The life cycle ----
void autohost_store(const char *dom) { net.autohosts.push_back(dom); }

// ---- The outcome module ----
int rtysent[SEND_RTY];

// Fills slot n from net.index, or returns 0 with the slot untouched when ok is 0.
int send_readidx(int n)
{
    const FakeIndex &x = net.index;
    if (!x.ok) return 0;
    Out &o = outs[n];
    o.revpath = x.revpath;
    o.flags = x.flags;
    o.envid = x.envid;
    o.size = x.size;
    o.msgid = x.msgid;
    for (const IdxRcpt &r : x.rcpts) {
        fwddata *f = new fwddata{};
        f->path = r.path;
        f->uinfo = r.reply;
        f->flags = r.flags;
        f->orcpt = r.orcpt;
        f->rty = r.rty;
        // Pushing at the front reverses the order: index recipients a, b end up in the list as b,
        // a.
        f->next = o.fwdfirst;
        o.fwdfirst = f;
    }
    return 1;
}

int send_flush_rewrites(int) { return 0; }

// Copies the paths marked at the time of the call, so later changes to the slot do not alter the
// record. The recipient list itself is left in place.
int send_bounce(int n, int state, const char *reason)
{
    Bounce b{n, state, reason, {}};
    for (fwddata *f = outs[n].fwdfirst; f; f = f->next)
        if (f->cur == 1) b.served.push_back(f->path);
    net.bounces.push_back(b);
    return 1;
}

// ---- Helpers ----
int last_chan() { return net.next_chan > 10 ? net.next_chan - 1 : -1; }

std::string take(int c)
{
    std::string s = net.out[c];
    net.out[c].clear();
    return s;
}

void remote_close(int n, int c)
{
    // Closed before the step, so writes made while the notice is handled already fail with -1.
    net.open.erase(c);
    send_step(n, "Channel closed");
}

IdxRcpt rc(const std::string &p, int flags, const std::string &orcpt)
{
    IdxRcpt r;
    r.path = p;
    r.flags = flags;
    r.orcpt = orcpt;
    return r;
}

void SendTest::SetUp()
{
    // A table case may start over within one test: the old tree goes first.
    if (!root.empty()) system(("rm -rf '" + root + "'").c_str());
    // mkdtemp writes the final name into its argument, hence a writable array.
    char tpl[] = "/tmp/send_test_XXXXXX";
    root = mkdtemp(tpl);
    work = root + "/work/";
    logdir = root + "/log/";
    mkdir(work.c_str(), 0750);
    mkdir(logdir.c_str(), 0750);
    net = FakeNet{};
    net_install();
    net.index.rcpts = {rc("<bob@remote.example>")};
    // Recipients and files are released before the slot is overwritten, since the assignment would
    // drop the only pointers to them.
    for (Out &o : outs) {
        while (o.fwdfirst) {
            fwddata *f = o.fwdfirst->next;
            delete o.fwdfirst;
            o.fwdfirst = f;
        }
        if (o.f) fclose(o.f);
        o = Out{};
    }
    // Relies on net_install having set tcp_tablesize and the table pointers.
    for (int c = 0; c < tcp_tablesize; c++) {
        chan_fn[c] = nullptr;
        chan_state[c] = T_CLOSED;
    }
    nbusy = 0;
    gotdns = 1;
    suspend = 0;
    send_autohost_hook = autohost_store;
    verbose = debose = 1;
    noprintf = 1;
    conf("");
}

void SendTest::TearDown()
{
    for (Out &o : outs)
        if (o.f) {
            fclose(o.f);
            o.f = nullptr;
        }
    msg_closelog();
    que_init();
    system(("rm -rf '" + root + "'").c_str());
}

// Can be called repeatedly in one test; each call replaces the whole configuration. Each line in
// extra must end with a newline. A failed read ends only this function, and the caller carries on.
void SendTest::conf(const std::string &extra)
{
    std::string name = root + "/test.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ovc_read opens it.
    std::ofstream(name) << "work_path " << work << "\nlog_path " << logdir << "\ntrelk_path " << root
                        << "/\nhost_domain test.example\nhost_domain other.example\n" << extra;
    msg_closelog();
    ovc_clear();
    ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
    ASSERT_EQ(ovc_read(name.c_str()), 0) << ovc_serrors();
    msg_init();
    msg_openlog();
    lib_prepdomtable(1);
    que_init();
}

int SendTest::start(const char *dst, int msg)
{
    int n = send_new(msg, dst, 0);
    // The empty reply stands for no input yet; a negative slot number is returned without
    // stepping.
    if (n >= 0) send_step(n, "");
    return n;
}

int SendTest::greeted(const std::vector<std::string> &caps, const std::string &extra)
{
    conf("gateway remote.example 127.0.2.91\n" + extra);
    int n = start("remote.example");
    int c = last_chan();
    if (n < 0 || c < 0) return -1;
    send_step(n, "220 peer ESMTP");
    take(c);
    send_step(n, "250-peer greets you");
    // Only the last capability gets the final form: SIZE, HELP become "250-SIZE" and "250 HELP".
    // With no capabilities, the line below ends the reply instead.
    for (size_t i = 0; i < caps.size(); i++) send_step(n, ((i + 1 < caps.size() ? "250-" : "250 ") + caps[i]).c_str());
    if (caps.empty()) send_step(n, "250 peer");
    return n;
}

std::string SendTest::log_text()
{
    // Pushes out text still buffered in the log stream, which the separate read below would
    // otherwise miss.
    if (logfile) fflush(logfile);
    std::ifstream f(logdir + "trelk.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
