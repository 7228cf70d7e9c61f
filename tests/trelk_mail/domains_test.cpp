// Host-domain and virtual-domain tables: classes of lib_isme, run-time
// additions, virtual-domain prefixes, drops and IP bindings.
#include <gtest/gtest.h>

#include "mail_fixture.h"

namespace {

// Every test starts from a new temporary directory and a store that load_conf clears and reads
// again, so what one test adds at run time does not reach the next.
class Domains : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override
    {
        // both.example is listed as a host and as a virtual domain, which lets Classes show which
        // one wins. The nd line has "sfx" where the others have an IP, and no drop path.
        load_conf(dir, "host_domain main.example\n"
                       "host_domain *.net\n"
                       "host_domain ex*\n"
                       "host_domain 10.1.2.3\n"
                       "host_domain both.example\n"
                       "vdomain shop 10.0.0.9 Shop.Example /tmp/shopdrop\n"
                       "vdomain bo 10.0.0.8 both.example /tmp/bothdrop\n"
                       "vdomain nd sfx nodrop.example\n");
    }
};

TEST_F(Domains, Classes)
{
    // Case and one trailing dot do not matter, and brackets around an IP are accepted. A plain
    // name has to match whole: main.example.org is remote although it begins with the primary
    // name, while exotic.org is a host through "ex*".
    struct { const char *name; int want; } cases[] = {
        {"main.example", ISME_PRIMARY},
        {"MAIN.EXAMPLE.", ISME_PRIMARY},
        {"host.net", ISME_HOST},
        {"a.b.NET", ISME_HOST},
        {"exotic.org", ISME_HOST},
        {"unrelated.org", ISME_REMOTE},
        {"main.example.org", ISME_REMOTE},
        {"10.1.2.3", ISME_HOST},
        {"[10.1.2.3]", ISME_HOST},
        {"10.1.2.4", ISME_REMOTE},
        {"shop.example", ISME_VDOMAIN},
        {"nodrop.example", ISME_VDOMAIN},
        {"both.example", ISME_HOST}, // a host domain wins over a virtual domain
        {"", ISME_REMOTE},
    };
    for (auto &c : cases) EXPECT_EQ(lib_isme(c.name), c.want) << c.name;
    EXPECT_STREQ(lib_domainname(), "main.example");
}

TEST_F(Domains, RunTimeAdditionsLastUntilRebuild)
{
    EXPECT_EQ(lib_isme("192.0.2.7"), ISME_REMOTE);
    // The address goes in with brackets and is then found with and without them.
    lib_adddomtable("[192.0.2.7]", 0);
    EXPECT_EQ(lib_isme("192.0.2.7"), ISME_HOST);
    EXPECT_EQ(lib_isme("[192.0.2.7]"), ISME_HOST);
    // Rebuilding takes the table from the configuration alone, so the address added above is
    // remote again.
    lib_prepdomtable(1);
    EXPECT_EQ(lib_isme("192.0.2.7"), ISME_REMOTE);
}

TEST_F(Domains, VirtualDomainLookups)
{
    char pref[VDOM_FIELD], drop[VDOM_FIELD], dom[VDOM_FIELD];
    ASSERT_EQ(lib_findvdom("SHOP.example", pref, drop), 1);
    EXPECT_STREQ(pref, "shop");
    EXPECT_STREQ(drop, "/tmp/shopdrop/"); // drop_path values end in "/"
    ASSERT_EQ(lib_findvdom("nodrop.example", pref, drop), 1);
    EXPECT_STREQ(pref, "nd");
    EXPECT_STREQ(drop, "");
    // A host domain is not a virtual domain, hence 0.
    EXPECT_EQ(lib_findvdom("main.example", pref, nullptr), 0);
    ASSERT_EQ(lib_find_ipvdomain("10.0.0.9", dom), 1);
    EXPECT_STREQ(dom, "shop.example");
    EXPECT_EQ(lib_find_ipvdomain("10.0.0.90", dom), 0);
    EXPECT_EQ(lib_find_ipvdomain("sfx", dom), 0); // no '.'
    // A caller that only wants a yes or no may pass null for the name.
    EXPECT_EQ(lib_find_ipvdomain("10.0.0.8", nullptr), 1);
}

TEST(DomainsDefault, PrimaryIsLoopbackWithoutHostDomain)
{
    TempDir dir;
    // The store is cleared on load, so no host_domain is left from an earlier test and the
    // loopback address becomes the primary name.
    load_conf(dir, "work_path /tmp/\n");
    EXPECT_STREQ(lib_domainname(), "127.0.0.1");
    EXPECT_EQ(lib_isme("127.0.0.1"), ISME_PRIMARY);
}

} // namespace
