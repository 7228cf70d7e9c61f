// The value store: lookup order and its domain asymmetries, path stripping,
// unit getters, the put/append/remove rules and the remembered results.
#include <gtest/gtest.h>

#include "conf_fixture.h"

namespace {

// A fresh, initialised store with the messages captured.
struct Store : ::testing::Test {
    TempDir dir;
    // Reading an empty text is what creates the store with its defaults. After ovc_clear alone the
    // getters give "" and ovc_put fails, as NoStoreGivesEmptyAnswers shows.
    void SetUp() override { ASSERT_EQ(read_text(dir, ""), 0); }
    void TearDown() override { ovc_clear(); }
};

TEST_F(Store, DefaultCountsAsOneValue)
{
    EXPECT_EQ(ovc_n(M_SMTP_PORT), 1);
    EXPECT_STREQ(ovc_getn(M_SMTP_PORT, 0), "25");
    EXPECT_EQ(ovc_getn(M_SMTP_PORT, 1), nullptr);
    EXPECT_EQ(ovc_n(M_GATEWAY), 0);
    EXPECT_EQ(ovc_getn(M_GATEWAY, 0), nullptr);
    // ovc_sgetn gives "" where ovc_getn gives null, so its result can be used as a string
    // directly.
    EXPECT_STREQ(ovc_sgetn(M_GATEWAY, 0), "");
    EXPECT_EQ(ovc_n(M_LOCK_ID), 1); // the empty default still counts
}

TEST_F(Store, OtherDomainFallsBackForValuesButNotForCount)
{
    ovc_putn(M_TAREXCEPT, "a");
    ovc_putn(M_TAREXCEPT, "b");
    ASSERT_EQ(ovc_set_did(3), 1);
    EXPECT_EQ(values(M_TAREXCEPT), (std::vector<std::string>{"a", "b"}));
    // The count covers the selected domain only, although the getters fall back to the global
    // values; a loop bounded by ovc_n would see nothing here.
    EXPECT_EQ(ovc_n(M_TAREXCEPT), 0);
    EXPECT_STREQ(ovc_get(M_TAREXCEPT), "a");
    EXPECT_EQ(ovc_get_nodefault(M_TAREXCEPT), nullptr);
    ovc_put(M_TAREXCEPT, "");
    EXPECT_STREQ(ovc_get(M_TAREXCEPT), ""); // a stored empty value hides the global one
    EXPECT_EQ(ovc_n(M_TAREXCEPT), 1);
    ovc_set_did(0);
}

TEST_F(Store, IniGetStripsOnlyTheDomainsOwnPath)
{
    ovc_put(M_WORK, "/var/x/");
    EXPECT_STREQ(ini_get(M_WORK), "/var/x");
    EXPECT_STREQ(ovc_get(M_WORK), "/var/x/");
    ovc_set_did(2);
    // Domain 2 has no work_path yet, so this is the global value, and it keeps its separator.
    EXPECT_STREQ(ini_get(M_WORK), "/var/x/");
    ovc_put(M_WORK, "/d2");
    // Now the value is the domain's own: ovc_put added the separator and ini_get takes it off
    // again.
    EXPECT_STREQ(ini_get(M_WORK), "/d2");
    EXPECT_STREQ(ovc_get(M_WORK), "/d2/");
    ovc_set_did(0);
    EXPECT_STREQ(ini_get(C_LAST), "");
    std::string longpath(300, 'p');
    ovc_put(M_LOGPATH, ("/" + longpath).c_str());
    EXPECT_EQ(std::string(ini_get(M_LOGPATH)), "/" + longpath); // never cut
}

TEST_F(Store, UnitGetters)
{
    // A letter sets the unit in steps of 1000, so "10 M" is 10000000 and "3b" is 3. Without one
    // the key's own unit applies: M_MAXMSG counts thousands, so 512 gives 512000, and M_MINSPACE
    // millions, so 4 gives 4000000. An unknown letter is ignored, which leaves "7x" at 7.
    struct { int key; const char *value; double nget; } rows[] = {
        {M_MAXINTQ, "10 M", 10000000}, {M_MAXMSG, "512", 512000}, {M_MAXMSG, "3b", 3},
        {M_MAXMSG, "2k", 2000},        {M_MINSPACE, "4", 4000000}, {M_MAXINTQ, "-1.5", -1.5},
        {M_MAXINTQ, "7x", 7},
    };
    for (auto &r : rows) {
        ovc_put(r.key, r.value);
        EXPECT_DOUBLE_EQ(ovc_nget(r.key), r.nget) << r.value;
    }
    conf_capture();
    ovc_put(M_MAXINTQ, "3000000000");
    // A result beyond the int range is held at the largest int and reported, instead of wrapping
    // to a negative number.
    EXPECT_EQ(ovc_bget(M_MAXINTQ), 2147483647);
    EXPECT_TRUE(saw(g_err, "ovc_bget: value overflow returned 2147483647 instead of 3000000000"));
    // In thousands this is 5000000000, too large for an int; in millions it is 5000000 and fits.
    ovc_put(M_MAXINTQ, "5000000 M");
    EXPECT_EQ(ovc_kget(M_MAXINTQ), 2147483647);
    EXPECT_TRUE(saw(g_err, "ovc_kget: value overflow"));
    EXPECT_EQ(ovc_mget(M_MAXINTQ), 5000000);
    ovc_put(M_MAXINTQ, "2.5k");
    EXPECT_EQ(ovc_bget(M_MAXINTQ), 2500);
    // 2.5 thousands are cut to 2, not rounded up.
    EXPECT_EQ(ovc_kget(M_MAXINTQ), 2);
    EXPECT_EQ(ovc_bget(-1), -1);
}

TEST_F(Store, PutFoldsBlanksUnlessKept)
{
    ovc_put(M_SYSADMIN, "  a   b \t c  ");
    // Each run of blanks and tabs becomes one blank, but ovc_put does not trim the ends; a line
    // read from a file has its ends trimmed before.
    EXPECT_STREQ(ovc_get(M_SYSADMIN), " a b c ");
    ovc_put(C_BULL_FROM, "Mail   desk\tx");
    EXPECT_STREQ(ovc_get(C_BULL_FROM), "Mail   desk\tx");
}

TEST_F(Store, PathValuesGetOneSeparator)
{
    // An empty path has to stay empty, as adding the separator would turn it into the root
    // directory.
    ovc_put(M_WORK, "");
    EXPECT_STREQ(ovc_get(M_WORK), "");
    ovc_put(M_WORK, "/w");
    EXPECT_STREQ(ovc_get(M_WORK), "/w/");
    // A closing backslash counts as a separator too, so no slash is added.
    ovc_put(M_WORK, "c:\\w\\");
    EXPECT_STREQ(ovc_get(M_WORK), "c:\\w\\");
    ovc_putn(M_SPOOLDIR, "/s1");
    ovc_putn(M_SPOOLDIR, "/s2/");
    EXPECT_EQ(values(M_SPOOLDIR), (std::vector<std::string>{"/s1/", "/s2/"}));
}

TEST_F(Store, IntegerKeys)
{
    conf_capture();
    EXPECT_EQ(ovc_put(M_MAXRCVD, "40"), 0);
    EXPECT_EQ(ovc_put(M_MAXRCVD, "99999999999"), 2); // kept, with a message
    EXPECT_STREQ(ovc_get(M_MAXRCVD), "99999999999");
    EXPECT_TRUE(saw(g_err, "ovc_put: F_INT value too large 99999999999 becomes"));
    // The test is whether the number atoi finds occurs in the text: 12 is in "12abc", so the value
    // passes as it is.
    EXPECT_EQ(ovc_putn(C_MAX_SESSIONS, "12abc"), 0);
    EXPECT_EQ(ovc_putn(C_MAX_SESSIONS, "abc"), 2); // atoi gives 0, "0" is not in the text
    // Unlike ovc_put, which kept the oversized value, ovc_putn drops the one it complains about,
    // though both return 2.
    EXPECT_EQ(values(C_MAX_SESSIONS), (std::vector<std::string>{"12abc"}));
    EXPECT_NE(std::string(ovc_serrors()).find("F_INT value too large abc becomes 0"), std::string::npos);
}

TEST_F(Store, PutReplacesFirstValueAndKeepsTheRest)
{
    ovc_putn(M_GATEWAY, "a");
    ovc_putn(M_GATEWAY, "b");
    ovc_put(M_GATEWAY, "z");
    EXPECT_EQ(values(M_GATEWAY), (std::vector<std::string>{"z", "b"}));
}

TEST_F(Store, RemoveValues)
{
    EXPECT_EQ(ovc_removen(M_GATEWAY, 0), 0); // empty list
    for (const char *v : {"a", "b", "c"}) ovc_putn(M_GATEWAY, v);
    // A position beyond the end gives 1 and changes nothing, whereas the empty list above gave 0.
    EXPECT_EQ(ovc_removen(M_GATEWAY, 5), 1);
    EXPECT_EQ(ovc_removen(M_GATEWAY, 1), 0);
    EXPECT_EQ(values(M_GATEWAY), (std::vector<std::string>{"a", "c"}));
    ovc_putn(M_GATEWAY, "d"); // the tail cache must not point at the removed node
    EXPECT_EQ(values(M_GATEWAY), (std::vector<std::string>{"a", "c", "d"}));
    conf_capture();
    EXPECT_EQ(ovc_removen(900, 0), -1);
    EXPECT_TRUE(saw(g_err, "ovc_removen: invalid index = 900"));
    ovc_set_did(4);
    ovc_put(M_GATEWAY, "x");
    ovc_set_did(0);
    EXPECT_EQ(ovc_remove(M_GATEWAY), 100 - 2); // 99 domain ids less the one that had values, global had
    EXPECT_EQ(ovc_n(M_GATEWAY), 0);
    EXPECT_EQ(ovc_remove(-2), -1);
}

TEST_F(Store, RememberedCountFollowsChanges)
{
    char why[64];
    ovc_putn(M_GATEWAY, "a");
    EXPECT_EQ(ovc_why(M_GATEWAY, why), 1);
    EXPECT_STREQ(why, "real value of i");
    // The same question again is answered from the remembered count, as the changed text shows.
    // The append that follows has to renew it, or ovc_n would still say 1.
    EXPECT_EQ(ovc_why(M_GATEWAY, why), 1);
    EXPECT_STREQ(why, "xn and last did");
    ovc_putn(M_GATEWAY, "b");
    EXPECT_EQ(ovc_n(M_GATEWAY), 2);
    EXPECT_EQ(ovc_why(M_SMTP_PORT, why), 1);
    EXPECT_STREQ(why, "this bit");
    EXPECT_EQ(ovc_why(-1, why), 0);
    EXPECT_STREQ(why, "one");
    EXPECT_EQ(ovc_why(M_VDOMAIN, why), 0);
    EXPECT_STREQ(why, "vdomain");
    // A walk in progress sees a value appended behind it.
    EXPECT_STREQ(ovc_getn(M_GATEWAY, 1), "b");
    // The walk stands on "b", the last value so far, so its remembered position must lead on to
    // the new one.
    ovc_putn(M_GATEWAY, "c");
    EXPECT_STREQ(ovc_getn(M_GATEWAY, 2), "c");
    EXPECT_STREQ(ovc_getn(M_GATEWAY, 0), "a"); // going back starts again
}

TEST_F(Store, TrueAndMatch)
{
    EXPECT_EQ(ovc_true(M_QUIET), 1); // default "true"
    ovc_put(M_QUIET, "TRUE");
    EXPECT_EQ(ovc_true(M_QUIET), 1);
    // Only the word true counts, in any case; "yes" is false.
    ovc_put(M_QUIET, "yes");
    EXPECT_EQ(ovc_true(M_QUIET), 0);
    EXPECT_EQ(ovc_true(-1), 0);
    ovc_putn(M_GATEWAY, "g1");
    EXPECT_EQ(ovc_match(M_GATEWAY, "g1"), 1);
    EXPECT_EQ(ovc_match(M_SMTP_PORT, "25"), 1); // the default counts
    ovc_set_did(1);
    EXPECT_EQ(ovc_match(M_GATEWAY, "g1"), 0); // no global fallback
    ovc_set_did(0);
}

TEST_F(Store, JoinedList)
{
    conf_capture();
    EXPECT_STREQ(ovc_get_list(M_SMTP_PORT), "25");
    // The first appended value takes the place of the default, so the list becomes 26,27 and not
    // 25,26,27.
    ovc_putn(M_SMTP_PORT, "26");
    ovc_putn(M_SMTP_PORT, "27");
    EXPECT_STREQ(ovc_get_list(M_SMTP_PORT), "26,27");
    EXPECT_STREQ(ovc_get_list(M_GATEWAY), "");
    EXPECT_TRUE(saw(g_err, "ovc_get_list: Not F_COMMA_SEP gateway"));
    // The wrong flag is reported as an error and the empty list as a debug message, so the call
    // goes on after its first complaint.
    EXPECT_TRUE(saw(g_dbg, "ovc_get_list: returned empty list"));
    EXPECT_STREQ(ovc_get_list(M_FILE_ALIAS), "");
    EXPECT_TRUE(saw(g_err, "ovc_get_list: Not F_MULTI alias_file"));
    EXPECT_STREQ(ovc_get_list(OVC_ROWS), "");
    EXPECT_TRUE(saw(g_err, "ovc_get_list: Invalid id passed " + std::to_string(OVC_ROWS)));
}

TEST_F(Store, DomainSelection)
{
    EXPECT_EQ(ovc_set_did(99), 1);
    EXPECT_EQ(ovc_get_did(), 99);
    EXPECT_EQ(ovc_set_did(100), 0); // only 0 .. max_did-1
    // A refused id selects the global domain instead of keeping 99.
    EXPECT_EQ(ovc_get_did(), 0);
    EXPECT_EQ(ovc_set_did(-1), 0);
    ovc_set_did(2);
    ovc_put(D_DOMAIN, "Example.COM");
    ovc_put(M_GATEWAY, "*.example.*");
    ovc_set_did(5);
    ovc_put(D_DOMAIN, "example.com");
    ovc_set_did(0);
    // The exact search passes over domain 2 because of its capitals; the search without case takes
    // it as the first match.
    EXPECT_EQ(ovc_find_did(D_DOMAIN, "example.com"), 5);
    EXPECT_EQ(ovc_findnc_did(D_DOMAIN, "example.com"), 2);
    // Here the stored value is the pattern and the argument the plain text; 0 means that no domain
    // matched.
    EXPECT_EQ(ovc_match_did(M_GATEWAY, "mx.example.org"), 2);
    EXPECT_EQ(ovc_match_did(M_GATEWAY, "mx.other.org"), 0);
    // An empty name must not match the domains that have no name stored.
    EXPECT_EQ(ovc_find_did(D_DOMAIN, ""), 0);
    EXPECT_EQ(ovc_set_domain("example.com"), 1);
    EXPECT_EQ(ovc_get_did(), 5);
    ovc_set_did(0);
}

TEST_F(Store, NoStoreGivesEmptyAnswers)
{
    ovc_clear();
    EXPECT_STREQ(ovc_get(M_SMTP_PORT), "");
    EXPECT_EQ(ovc_xget(M_SMTP_PORT), nullptr);
    EXPECT_EQ(ovc_n(M_SMTP_PORT), 0);
    EXPECT_EQ(ovc_put(M_SMTP_PORT, "1"), -1);
    EXPECT_EQ(ovc_remove(M_SMTP_PORT), 1);
    char why[32];
    ovc_why(M_SMTP_PORT, why);
    EXPECT_STREQ(why, "!VAL");
}

TEST_F(Store, ClearEmptiesEverything)
{
    ovc_putn(M_GATEWAY, "a");
    int global = 0;
    // Reading an empty text may already store some global values, so they are counted here instead
    // of assumed. M_VDOMAIN is left out because its lines are derived from the domains.
    for (int k = 0; k < C_LAST; k++) global += k != M_VDOMAIN && ovc_get_nodefault(k) != nullptr;
    // Another domain is selected first, so that the check below shows ovc_clear going back to 0.
    ovc_set_did(7);
    // C_LAST rows of 100 slots plus the value-less last row, less the global values.
    EXPECT_EQ(ovc_clear(), C_LAST * 100 + 100 - global);
    EXPECT_EQ(ovc_get_did(), 0);
    EXPECT_STREQ(ovc_serrors(), "");
}

} // namespace
