// List matching: IP patterns, the fast tables, domain and address patterns
// with keywords, keyed lists, IP literals and message ids.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mail_fixture.h"
#include "iplist.h"

namespace {

// Shared by the ListMatch tests. ban_ip mixes a literal, a wildcard, a range and a plain negation;
// forward_from_ip holds nothing but a negation, so it shows the difference between table and
// value-by-value matching. The rbl_except lines carry a zone pattern, a blank and a comma list,
// except "novaluehere", which has no second part.
const char *base_conf =
    "host_domain main.example\n"
    "host_domain *.net\n"
    "vdomain shop 10.0.0.9 shop.example /tmp/shopdrop\n"
    "ban_ip 10.0.0.5\n"
    "ban_ip 192.168.1.*\n"
    "ban_ip !10.9.9.9\n"
    "ban_ip 172.16-31.*.*\n"
    "forward_from_ip !10.9.9.9\n"
    "rbl_except_ip zen.* 10.0.0.*,192.168.1.1\n"
    "rbl_except_ip novaluehere\n"
    "rbl_except_mail * *@local\n"
    "rbl_except_rcpt bl.example joe@*,ann@*\n"
    "msgid_suffix ids.example\n";

// Reloads base_conf before each test, so tests may remove or add values freely. The fast tables
// are not reset by load_conf, so the tests that build them also drop them at the end.
class ListMatch : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override { load_conf(dir, base_conf); }
};

TEST(MatchIp, PatternTable)
{
    // A range covers one field and may be open at either end: "0-3" takes 2 but not 4, "-127"
    // takes 127 but not 128, and "1-" takes 255. A leading "!" turns the result round, so "!10.*"
    // accepts 192.168.1.1. Range patterns need four filled fields on both sides, and an empty or
    // absent field gives 0. Without a range, the text is compared as it stands, and a trailing
    // blank is enough to miss.
    struct { const char *pat, *ip; int want; } cases[] = {
        {"10.0-3.*.*", "10.2.200.1", 1},
        {"10.0-3.*.*", "10.4.0.1", 0},
        {"!10.*", "192.168.1.1", 1},
        {"!10.*", "10.1.1.1", 0},
        {"192.168.*", "192.168.5.7", 1},
        {"192.168.5.*", "192.168.50.7", 0},
        {"10.1-3.*.-127", "10.2.9.127", 1},
        {"10.1-3.*.-127", "10.2.9.128", 0},
        {"10.1-3.*.-127", "10.0.9.1", 0},
        {"10.1-3.*.-127", "10.4.9.1", 0},
        {"10.1-.*.*", "10.255.0.0", 1},
        {"10.1-3.*.*", " 10.2.1.1\t", 1},   // blanks around the IP are ignored
        {"10.1-3.*.*", "10..1.1", 0},
        {"10..1-3.*", "10.2.1.1", 0},
        {"10.1-3.*", "10.2.1.1", 0},        // fewer than four fields
        {"10.1-3.*.*", "10.2.1", 0},
        {"!10.1-3.*.*", "10.2.0.0", 0},
        {"*", "anything", 1},
        {"1.2.3.4", "1.2.3.4", 1},
        {"1.2.3.4", "1.2.3.40", 0},
        {"1.2.3.4", "1.2.3.4 ", 0},         // wildcard patterns compare the exact text
    };
    for (auto &c : cases) EXPECT_EQ(lib_matchip(c.pat, c.ip), c.want) << c.pat << " vs [" << c.ip << "]";
}

TEST_F(ListMatch, FastTableAgreesWithPatternsExceptPlainNegation)
{
    // Begins without tables, so the next checks see the value-by-value behaviour.
    lib_prepfastmatchip(0);
    // Before preparation the plain "!10.9.9.9" value is a real negation.
    EXPECT_EQ(lib_matchipconf(M_FORWARDIP, "1.1.1.1"), 1);
    EXPECT_EQ(lib_fastmatchipconf(M_IPBAN, "10.0.0.5"), 0); // no table yet
    lib_prepfastmatchipconf(M_IPBAN, 0);
    lib_prepfastmatchipconf(M_FORWARDIP, 0);
    struct { const char *ip; int want; } cases[] = {
        {"10.0.0.5", 1},     // literal, bucket 5
        {"10.0.1.5", 0},     // same bucket, other text
        {"10.0.0.6", 0},
        {"192.168.1.77", 1}, // wildcard bucket
        {"172.20.1.1", 1},   // range in the wildcard bucket
        {"172.32.1.1", 0},
        {"10.9.9.9", 0},     // a plain negated value never matches in a table
        {"1.1.1.1", 0},
    };
    // Once a table exists, lib_matchipconf must give the same answer as the fast lookup, so both
    // are asked.
    for (auto &c : cases) {
        EXPECT_EQ(lib_fastmatchipconf(M_IPBAN, c.ip), c.want) << c.ip;
        EXPECT_EQ(lib_matchipconf(M_IPBAN, c.ip), c.want) << c.ip;
    }
    EXPECT_EQ(lib_matchipconf(M_FORWARDIP, "1.1.1.1"), 0);
    // A reload drops the tables; a key is then tested value by value again.
    lib_prepfastmatchip(1);
    EXPECT_EQ(lib_fastmatchipconf(M_IPBAN, "10.0.0.5"), 0);
    EXPECT_EQ(lib_matchipconf(M_IPBAN, "10.0.0.5"), 1);
    EXPECT_EQ(lib_matchipconf(M_FORWARDIP, "1.1.1.1"), 1);
}

TEST_F(ListMatch, RebuildingATableFollowsNewValues)
{
    lib_prepfastmatchip(0);
    lib_prepfastmatchipconf(M_IPBAN, 0);
    ovc_removen(M_IPBAN, 0);
    ovc_putn(M_IPBAN, "10.0.0.7");
    lib_prepfastmatchipconf(M_IPBAN, 1);
    EXPECT_EQ(lib_fastmatchipconf(M_IPBAN, "10.0.0.5"), 0);
    EXPECT_EQ(lib_fastmatchipconf(M_IPBAN, "10.0.0.7"), 1);
    // Leaves no table behind for the tests that follow in this process.
    lib_prepfastmatchip(1);
}

TEST_F(ListMatch, DomainPatterns)
{
    // "local" covers host and virtual domains, "remote" is what is neither, and "hostdomains" and
    // "vdomains" each exclude the other kind. Other patterns ignore case and a trailing dot but
    // must cover the whole name.
    struct { const char *wild, *dom; int want; } cases[] = {
        {"remote", "other.org", 1},
        {"remote", "main.example", 0},
        {"local", "Main.Example.", 1},
        {"local", "shop.example", 1},
        {"local", "other.org", 0},
        {"hostdomains", "x.net", 1},
        {"hostdomains", "shop.example", 0},
        {"vdomains", "shop.example", 1},
        {"vdomains", "main.example", 0},
        {"*.EXAMPLE", "Sub.example.", 1},
        {"sub.example", "SUB.EXAMPLE", 1},
        {"sub.example", "sub.example.org", 0},
    };
    for (auto &c : cases) EXPECT_EQ(lib_matchdom(c.wild, c.dom), c.want) << c.wild << " vs " << c.dom;
}

TEST_F(ListMatch, AddressPatterns)
{
    // Angle brackets are ignored on either side, and a keyword after the "@" classifies the domain
    // while the part before it is matched separately: "bob@local" refuses joe although
    // main.example is local. An empty pattern or address matches nothing, not even with "*".
    struct { const char *wild, *addr; int want; } cases[] = {
        {"*@local", "joe@main.example", 1},
        {"*@local", "joe@other.org", 0},
        {"<j*@LOCAL>", "<joe@shop.example>", 1},
        {"bob@local", "joe@main.example", 0},
        {"*@vdomains", "joe@main.example", 0},
        {"*@hostdomains", "joe@a.net", 1},
        {"*@remote", "joe@other.org", 1},
        {"*@remote", "joe", 0},                // no domain to classify
        {"joe@other.org", "JOE@OTHER.ORG", 0}, // the whole-address test is in exact case
        {"joe@other.org", "<joe@other.org>", 1},
        {"*@*.net", "a@b.net", 1},
        {"*", "", 0},
        {"", "x@y", 0},
    };
    for (auto &c : cases) EXPECT_EQ(lib_matchaddr(c.wild, c.addr), c.want) << c.wild << " vs " << c.addr;
    EXPECT_EQ(lib_matchaddr(nullptr, "a@b"), 0);
    EXPECT_EQ(lib_matchaddr("*", nullptr), 0);
}

TEST_F(ListMatch, KeyedLists)
{
    struct { int key; const char *first, *s; int type, want; } cases[] = {
        {M_RBL_EXCEPT_IP, "zen.example", "10.0.0.44", 0, 1},
        {M_RBL_EXCEPT_IP, "zen.example", "192.168.1.1", 0, 1},
        {M_RBL_EXCEPT_IP, "zen.example", "192.168.1.2", 0, 0},
        {M_RBL_EXCEPT_IP, "other.zone", "10.0.0.44", 0, 0},
        {M_RBL_EXCEPT_IP, "novaluehere", "novaluehere", 2, 0}, // a value without a blank is ignored
        {M_RBL_EXCEPT_MAIL, "any.zone", "joe@main.example", 1, 1},
        {M_RBL_EXCEPT_MAIL, "any.zone", "joe@other.org", 1, 0},
        {M_RBL_EXCEPT_RCPT, "bl.example", "ann@x", 2, 1},
        {M_RBL_EXCEPT_RCPT, "bl.example", "bob@x", 2, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(lib_matchskipconf(c.key, c.first, c.s, c.type), c.want) << c.first << " " << c.s;
}

TEST(IsIp, LiteralTable)
{
    // Needs exactly four non-empty fields of digits. A closing bracket is accepted at the very end
    // even without an opening one, but not inside a field.
    struct { const char *s; int want; } cases[] = {
        {"10.1.2.3", 1}, {"[10.1.2.3]", 1}, {"10.1.2", 0},  {"10..2.3", 0}, {"10.1.2.3.", 0},
        {".10.1.2", 0},  {"10.1.2.3]", 1},  {"10.1].2.3", 0}, {"10.a.2.3", 0}, {"", 0},
        {"[]", 0},       {"1.2.3.4.5", 0},
    };
    for (auto &c : cases) EXPECT_EQ(lib_isip(c.s), c.want) << c.s;
}

// Splits an id into its number and its domain.
void split_id(const char *id, std::string &num, std::string &dom)
{
    const char *at = strchr(id, '@');
    // ASSERT_NE can only return from a void function, which is why both parts come back through
    // references.
    ASSERT_NE(at, nullptr) << id;
    num.assign(id, at - id);
    dom = at + 1;
    EXPECT_EQ(num.find_first_not_of("0123456789"), std::string::npos) << id;
}

TEST_F(ListMatch, MessageIdsAreUnique)
{
    // Two buffers, as both ids must be at hand for the comparison.
    char a[MSGID_BUF], b[MSGID_BUF];
    get_msgid(a);
    get_msgid(b);
    std::string na, da, nb, db;
    split_id(a, na, da);
    split_id(b, nb, db);
    EXPECT_EQ(da, "ids.example");
    EXPECT_NE(na, nb);
    // Within one second only the sequence digits differ.
    if (na.size() == nb.size() && na.substr(0, na.size() - 2) == nb.substr(0, nb.size() - 2)) {
        // atoi reads decimal even with a leading zero, so "08" counts as 8.
        EXPECT_EQ(atoi(nb.substr(nb.size() - 2).c_str()), atoi(na.substr(na.size() - 2).c_str()) + 1);
    }
    // Without a msgid_suffix the id falls back to the primary host domain.
    ovc_remove(M_MSGID);
    get_msgid(a);
    split_id(a, na, da);
    EXPECT_EQ(da, "main.example");
}

} // namespace
