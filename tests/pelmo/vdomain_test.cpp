// Virtual-domain mappings: suffix and address conversion, real user names,
// domains, drop directories, authentication names, scan mode and the
// table's limits.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "pelmo/vdomain.h"
#include "pelmo_fixture.h"

namespace {

// Loads small mapping tables from text and checks how user names, domains and drop directories are
// derived from them. The internal form of a virtual user is the domain's prefix, an underscore and
// the bare name; some functions build it, others take it apart. The tables are shared state
// rebuilt by load_pop_conf, so each test loads its own lines before the first lookup. BASE holds
// one domain with a drop directory and one without, which shows the fallback to drop_path.
const char *BASE = "drop_path /var/spool/pop/\nhost_domain host.test\n"
                   "vdomain sales @shop.test shop.test /var/mail/sales\n"
                   "vdomain ip 192.0.2.7 ip.test\n";

TEST(Vdomain, SuffixAddressAndLookups)
{
    TmpTree t;
    load_pop_conf(t, std::string(BASE) + "authent_domain true\n");
    char u[80] = "joe@shop.test";
    // The name is rewritten in place, so the buffer must be writable and have room for the
    // prefixed form.
    EXPECT_EQ(check_vdsufix(u), 1);
    EXPECT_STREQ(u, "sales_joe");
    EXPECT_STREQ(vdm("sales_joe"), "joe");
    EXPECT_STREQ(get_vdrop("sales_joe"), "/var/mail/sales/");
    EXPECT_STREQ(get_vdn_name("sales_joe"), "joe@shop.test");
    char twice[80] = "joe@shop.test@shop.test";
    EXPECT_EQ(check_vdsufix(twice), 0);
    EXPECT_STREQ(get_vdn("192.0.2.7"), "ip_");
    EXPECT_STREQ(get_vdn("192.0.2.8"), "");
    EXPECT_STREQ(get_vdrop("ip_joe"), "/var/spool/pop/"); // no drop directory: drop_path
    char real[80] = "";
    EXPECT_STREQ(get_vdn_dom("mary_ann", real), "");
    // a prefix that names no domain is not stripped
    EXPECT_STREQ(real, "mary_ann");
    EXPECT_STREQ(vdm("mary_ann"), "mary_ann");
    EXPECT_STREQ(get_vdrop("mary_ann"), "/var/spool/pop/");
    EXPECT_STREQ(get_vdn_name("mary_ann"), "mary_ann@host.test");
    EXPECT_STREQ(get_vdn_dom("sales_joe", real), "shop.test");
    EXPECT_EQ(check_vdomain_exists("shop.*"), 1);
    EXPECT_EQ(check_vdomain_exists("host.test"), 1);
    EXPECT_EQ(check_vdomain_exists("other.test"), 0);
    char p[80] = "kim";
    add_vprefix(p, "ip.test");
    EXPECT_STREQ(p, "ip_kim");
}

TEST(Vdomain, ScanModeTakesTableOrder)
{
    // Both prefixes fit a_b_joe, and the line listed first wins: with "a" first the user is b_joe,
    // with "a_b" first it is joe.
    struct {
        const char *lines, *dom, *real, *drop;
    } cases[] = {
        {"vdomain a k1 a.test /d/a\nvdomain a_b k2 ab.test /d/ab\n", "a.test", "b_joe", "/d/a/"},
        {"vdomain a_b k2 ab.test /d/ab\nvdomain a k1 a.test /d/a\n", "ab.test", "joe", "/d/ab/"},
    };
    for (auto &c : cases) {
        TmpTree t;
        load_pop_conf(t, std::string("vdomain_scan true\n") + c.lines);
        char real[80] = "";
        EXPECT_STREQ(get_vdn_dom("a_b_joe", real), c.dom);
        EXPECT_STREQ(real, c.real);
        EXPECT_STREQ(vdm("a_b_joe"), c.real);
        // get_vdrop follows the same scan-mode match
        EXPECT_STREQ(get_vdrop("a_b_joe"), c.drop);
    }
}

TEST(Vdomain, TableLimits)
{
    TmpTree t;
    std::string longp(70, 'p');
    load_pop_conf(t, "max_vdomain 2\nvdomain " + longp + " k1 long.test\nvdomain b k2 b.test\n"
                         "vdomain c k3 c.test\n");
    // The third vdomain line exceeds max_vdomain and is not stored, so its domain adds no prefix
    // below.
    EXPECT_EQ(vdm_count(), 2);
    char u[80] = "x";
    add_vprefix(u, "long.test");
    // The 70-character prefix is cut to 64 before the underscore and the name are added.
    EXPECT_EQ(std::string(u), std::string(64, 'p') + "_x");
    char c3[80] = "x";
    add_vprefix(c3, "c.test");
    EXPECT_STREQ(c3, "x");
}

} // namespace
