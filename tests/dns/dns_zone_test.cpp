// Resolver against a real authoritative server (the Debian nsd) on
// 127.0.2.53 port 53 over TCP, serving only the test's own zones from a
// temporary directory: MX with and without glue, A-only domains, CNAMEs,
// IP-literal mail hosts, name errors and PTR records.
#include <gtest/gtest.h>

#include "dns_harness.h"

namespace {

const char *NS_ADDR = "127.0.2.53";

const char *ZONE_EXAMPLE = R"($ORIGIN example.test.
$TTL 300
@          SOA ns admin 1 3600 600 86400 300
@          NS  ns
ns         A   192.0.2.1
glue       MX  20 mx2.glue
glue       MX  10 mx1.glue
mx1.glue   A   192.0.2.11
mx2.glue   A   192.0.2.12
noglue     MX  15 a.hosts.other.test.
noglue     MX  5  b.hosts.other.test.
aonly      A   192.0.2.30
alias      CNAME glue
literal    MX  10 192.0.2.40.
mixed      MX  10 dangling
mixed      MX  20 mx1.glue
nodata     TXT "no mail here"
hostless   MX  10 noaddr.hosts.other.test.
gonehost   MX  10 missing.hosts.other.test.
)";

const char *ZONE_OTHER = R"($ORIGIN other.test.
$TTL 300
@          SOA ns.example.test. admin.example.test. 1 3600 600 86400 300
@          NS  ns.example.test.
a.hosts    A   198.51.100.5
b.hosts    A   198.51.100.6
noaddr.hosts TXT "a mail host without address"
)";

const char *ZONE_REVERSE = R"($ORIGIN 2.0.192.in-addr.arpa.
$TTL 300
@          SOA ns.example.test. admin.example.test. 1 3600 600 86400 300
@          NS  ns.example.test.
11         PTR mx1.glue.example.test.
30         PTR aonly.example.test.
30         PTR www.example.test.
)";

// One nsd for the whole program: its own configuration, pid file and zone
// files, no remote control and nothing but its own zones.
struct Zone : ::testing::Test {
    static TempDir *dir;
    static ServerProc *nsd;

    static void SetUpTestSuite()
    {
        dir = new TempDir;
        nsd = new ServerProc;
        dir->write("example.test.zone", ZONE_EXAMPLE);
        dir->write("other.test.zone", ZONE_OTHER);
        dir->write("reverse.zone", ZONE_REVERSE);
        std::string d = dir->path;
        dir->write("nsd.conf", "server:\n  ip-address: " + std::string(NS_ADDR) +
                                   "\n  port: 53\n  do-ip6: no\n  username: \"\"\n"
                                   "  chroot: \"\"\n  zonesdir: \"" + d + "\"\n"
                                   "  pidfile: \"" + d + "/nsd.pid\"\n"
                                   "  xfrdfile: \"" + d + "/xfrd.state\"\n"
                                   "  zonelistfile: \"" + d + "/zone.list\"\n"
                                   "  database: \"\"\n  logfile: \"" + d + "/nsd.log\"\n"
                                   "  server-count: 1\n  verbosity: 1\n"
                                   "remote-control:\n  control-enable: no\n"
                                   "zone:\n  name: example.test\n  zonefile: example.test.zone\n"
                                   "zone:\n  name: other.test\n  zonefile: other.test.zone\n"
                                   "zone:\n  name: 2.0.192.in-addr.arpa\n  zonefile: reverse.zone\n");
        nsd->start({"/usr/sbin/nsd", "-d", "-c", dir->file("nsd.conf")});
        for (int i = 0; i < 250 && !port_open(NS_ADDR); i++)
            usleep(20000);
    }
    static void TearDownTestSuite()
    {
        delete nsd;
        delete dir;
    }
    void SetUp() override
    {
        ASSERT_TRUE(port_open(NS_ADDR)) << "nsd did not start: " << dir->read("nsd.log");
        dns_config(*dir, NS_ADDR);
        ASSERT_EQ(bk_init(), 1);
        dns_reset();
    }
    void TearDown() override { dns_reset(); }
};
TempDir *Zone::dir = nullptr;
ServerProc *Zone::nsd = nullptr;

TEST_F(Zone, LookupResults)
{
    struct Case {
        const char *name;
        int type;
        const char *result;
    } cases[] = {
        {"glue.example.test", 0, "192.0.2.11 192.0.2.12 "},
        {"GLUE.Example.Test.", 0, "192.0.2.11 192.0.2.12 "},
        {"noglue.example.test", 0, "198.51.100.6 198.51.100.5 "},
        {"aonly.example.test", 0, "192.0.2.30 "},
        {"alias.example.test", 0, "192.0.2.11 192.0.2.12 "},
        {"literal.example.test", 0, "192.0.2.40 "},
        {"mixed.example.test", 0, "192.0.2.11 "},
        {"nothere.example.test", 0, "invalid_domain"},
        {"nodata.example.test", 0, "invalid_domain"}, // neither MX nor address records
        // mail hosts without addresses (no records, or no such name): temporary
        {"hostless.example.test", 0, ""},
        {"gonehost.example.test", 0, ""},
        {"outside.invalid", 0, ""}, // refused: not this server's zone
        {"11.2.0.192.in-addr.arpa", 12, "mx1.glue.example.test. "},
        {"99.2.0.192.in-addr.arpa", 12, "invalid_domain"},
        {"2.0.192.in-addr.arpa", 12, ""}, // exists, but has no PTR record
    };
    int tag = 1;
    for (const auto &c : cases) {
        auto got = dns_lookup(c.name, c.type, tag);
        EXPECT_EQ(got, std::vector<std::string>{c.result}) << c.name;
        tag++;
    }
    // Every lookup has ended and given back its channel and socket.
    for (int x = 0; x < nchan; x++)
        EXPECT_EQ(mxchan[x].state, BK_IDLE) << x;
    EXPECT_EQ(nopen, 0);
}

// Only a name error is cached as one: a domain that failed twice within
// 100 s is answered from the cache, "invalid_domain" only after name errors.
TEST_F(Zone, OnlyNameErrorsAreCachedAsInvalid)
{
    struct Case {
        const char *name;
        const char *first;
        const char *cached;
    } cases[] = {
        {"nothere.example.test", "invalid_domain", "invalid_domain"},
        {"nodata.example.test", "invalid_domain", ""},
        {"hostless.example.test", "", ""},
        {"gonehost.example.test", "", ""},
    };
    int tag = 1;
    for (const auto &c : cases) {
        dns_reset();
        for (int i = 0; i < 2; i++, tag++)
            EXPECT_EQ(dns_lookup(c.name, 0, tag), std::vector<std::string>{c.first}) << c.name;
        ASSERT_EQ(mx_lookup_que(c.name, record_cb, tag, 0, 0), 1);
        mx_bkgnd();
        EXPECT_EQ(g_results[tag], std::vector<std::string>{c.cached}) << c.name;
        tag++;
    }
}

TEST_F(Zone, PtrWithTwoNames)
{
    auto got = dns_lookup("30.2.0.192.in-addr.arpa", 12, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == "aonly.example.test. www.example.test. " ||
                got[0] == "www.example.test. aonly.example.test. ")
        << got[0];
}

TEST_F(Zone, ManyLookupsAtOnceEachAnsweredOnce)
{
    // More lookups than the ten sockets allowed: the rest wait and start
    // as sockets are freed.
    const char *names[] = {"glue.example.test", "noglue.example.test", "aonly.example.test",
                           "alias.example.test", "literal.example.test"};
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(mx_lookup_que(names[i % 5], record_cb, i, 0, 0), 1);
    EXPECT_TRUE(dns_run([] { return g_results.size() == 30; }, 15000));
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(g_results[i].size(), 1u) << i;
    EXPECT_EQ(g_results[2], std::vector<std::string>{"192.0.2.30 "});
    EXPECT_LE(nopen, 10);
}

TEST_F(Zone, GoodAnswerGoesToDiskCache)
{
    dns_lookup("aonly.example.test", 0, 1);
    EXPECT_EQ(dir->read("dns_disk.dat").find("aonly.example.test.|192.0.2.30 \n") !=
                  std::string::npos,
              true);
}

} // namespace
