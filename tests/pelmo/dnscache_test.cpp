// Host-name cache: freshness of good and failed entries (on a clock of the
// test's own), the 400 entries with their turn-about reuse, forward lookups
// of dotted names, and one real reverse lookup through a child process that
// is answered, and reaped, without the caller ever blocking in it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <poll.h>
#include <sys/wait.h>

#include "pelmo/dnscache.h"
#include "sysutil.h"

namespace {

int64_t fake_now = 5000000;
int64_t fake_clock() { return fake_now; }

struct Cache : ::testing::Test {
    void SetUp() override
    {
        dns_clock = fake_clock;
        dns_clear();
    }
    void TearDown() override
    {
        dns_clock = lib_timesec;
        dns_clear();
    }
};

TEST_F(Cache, Freshness)
{
    struct {
        const char *name;
        int ok, reverse;
        int64_t fresh_for; // seconds the entry stays fresh
    } cases[] = {
        {"good.test", 1, 1, 604799}, {"good.test", 1, 0, 604799},
        {"", 0, 1, 259199},          {"bad.test", 0, 0, 3599},
    };
    for (auto &c : cases) {
        dns_clear();
        int64_t t0 = fake_now;
        int i = pop::dns_add(c.name, "192.0.2.1", c.ok);
        fake_now = t0 + c.fresh_for;
        EXPECT_EQ(pop::dns_ageok(i, c.reverse), 1) << c.name << c.reverse;
        fake_now = t0 + c.fresh_for + 1;
        EXPECT_EQ(pop::dns_ageok(i, c.reverse), 0) << c.name << c.reverse;
        fake_now = t0;
    }
}

TEST_F(Cache, ReverseAnswersByAddress)
{
    char name[100];
    EXPECT_EQ(tcp_getname(name, "192.0.2.9"), -1); // never looked up
    pop::dns_add("", "192.0.2.9", 0);
    EXPECT_EQ(tcp_getname(name, "192.0.2.9"), 0);
    // a later answer with a name replaces the failed entry
    pop::dns_add("host9.test", "192.0.2.9", 1);
    EXPECT_EQ(dns_count(), 1);
    EXPECT_EQ(tcp_getname(name, "192.0.2.9"), 1);
    EXPECT_STREQ(name, "host9.test");
    fake_now += 604800;
    EXPECT_EQ(tcp_getname(name, "192.0.2.9"), -1); // stale: look again
}

TEST_F(Cache, FourHundredEntriesThenReuseInTurn)
{
    for (int i = 0; i < DNS_ENTRIES; i++)
        EXPECT_EQ(pop::dns_add(("h" + std::to_string(i)).c_str(), "192.0.2.1", 1), i);
    EXPECT_EQ(pop::dns_add("h0", "192.0.2.2", 1), 0); // a known name keeps its entry
    EXPECT_EQ(pop::dns_add("new1", "192.0.2.3", 1), 0);
    EXPECT_EQ(pop::dns_add("new2", "192.0.2.4", 1), 1);
    EXPECT_EQ(pop::dns_find_name("h0"), -1);
    EXPECT_EQ(pop::dns_find_name("H2"), 2); // names match in any letter case
    EXPECT_EQ(dns_count(), DNS_ENTRIES);
    std::string longname(150, 'x');
    int i = pop::dns_add(longname.c_str(), "192.0.2.5", 1);
    EXPECT_EQ(pop::dns_find_name(std::string(99, 'x').c_str()), i); // kept to 99 characters
}

TEST_F(Cache, ForwardLookupOfDottedNames)
{
    char addr[16] = "";
    EXPECT_EQ(tcp_getaddr("192.0.2.77", addr), 1);
    EXPECT_STREQ(addr, "192.0.2.77");
    EXPECT_EQ(tcp_getaddr("1.2.3", addr), 0); // inet_pton refuses the short form
    EXPECT_EQ(tcp_getaddr("", addr), 0);
    EXPECT_EQ(tcp_getaddr(nullptr, addr), 0);
    EXPECT_EQ(tcp_getaddr("999.1.1.1", addr), 0);
    EXPECT_EQ(pop::dns_ageok(pop::dns_find_name("999.1.1.1"), 0), 1); // the failure is cached
}

TEST(ReverseChild, AnswersWithoutBlockingAndIsReaped)
{
    dns_clear();
    ASSERT_EQ(rdns_start("127.0.0.1"), 1);
    EXPECT_EQ(rdns_running("127.0.0.1"), 1);
    EXPECT_EQ(rdns_start("127.0.0.1"), 1); // the running lookup is shared
    char name[100] = "";
    int r = -1;
    int64_t t0 = lib_timesec();
    while (rdns_running("127.0.0.1") && lib_timesec() - t0 < RDNS_TIMEOUT + 3) {
        std::vector<pollfd> v;
        rdns_pollfds(v);
        poll(v.data(), v.size(), 100);
        rdns_poll(&v);
    }
    EXPECT_EQ(rdns_running("127.0.0.1"), 0);
    r = tcp_getname(name, "127.0.0.1");
    EXPECT_NE(r, -1) << "the child's answer was not taken";
    if (r == 1) {
        EXPECT_STRNE(name, "");
    }
    // every child is reaped once it has ended
    for (int i = 0; i < 50; i++) {
        rdns_poll(nullptr);
        if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) break;
        usleep(20000);
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    dns_clear();
}

} // namespace
