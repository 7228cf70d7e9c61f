// New-format alias tables: line syntax with whole long lines, case
// preference, files serving several scopes, list aliases by encoded name
// and the order of alias-file and list-alias tables.
#include "alias_fixture.h"

namespace {

struct NewAlias : AliasTree {
    std::string global, domfile, lists, longtargets;
    void SetUp() override
    {
        RcptTree::SetUp();
        longtargets = "first@main.example";
        for (int i = 0; i < 300; i++) longtargets += ",member" + std::to_string(i) + "@main.example";
        longtargets += ",tail:x@main.example";
        global = put("aliases", "info: a\n"
                                "Info: b\n"
                                "Help: hb\n"
                                "help: ha\n"
                                "spaced : x\n"
                                "multi: one\n"
                                "# a comment does not end the entry\n"
                                "  two\n"
                                "\n"
                                "nocolon line\n"
                                "  lost\n"
                                "long: " + longtargets + "\n"
                                "sales: file-sales\n");
        domfile = put("dom.aliases", "shopinfo: s@shop.example\n");
        lists = put_lists("  drop_path /var/corvel/drops\n"
                                        "list sales\n"
                                        "list news@Shop.Example\n"
                                        "list a,b\n"
                                        "list evil/../x\n"
                                        "list ctl\x01name\n"
                                        "list dom\n"
                                        "domain ../up\n");
        configure("use_old_alias false\nalias_file " + global + "\nalias_file_domain shop.example " + domfile +
                  "\nalias_file_domain both.example " + global + "\nalias_file_domain third.example " + domfile +
                  " extra\ncorvel_path " + root + "/corvel\ncorvel_robot corvelbot\nhash_spool 0\n");
        alias_init(0);
    }
};

TEST_F(NewAlias, Lookups)
{
    struct { const char *user, *dom, *want; } cases[] = {
        {"info", nullptr, "a"},
        {"INFO", nullptr, "b"},
        {"help", nullptr, "ha"},          // exact spelling, in either file order
        {"HELP", nullptr, "ha"},          // one spelling only: the first met (newest)
        {"Help", nullptr, "hb"},
        {"spaced", nullptr, ""},          // the name keeps its blank
        {"spaced ", nullptr, "x"},
        {"multi", nullptr, "one, two"},
        {"nocolon line", nullptr, ""},
        {"postmaster", nullptr, ""},      // no built-in entry in this format
        {"shopinfo", "shop.example", "s@shop.example"},
        {"shopinfo", nullptr, ""},
        {"info", "both.example", "a"},    // one file serving two scopes
        {"shopinfo", "third.example", ""}, // a third word is part of the path
        {"sales", nullptr, "file-sales"}, // alias files before list aliases
        {"sales-request", nullptr, "/var/corvel/drops/sales-request"},
        {"news", "shop.example", "/var/corvel/drops/Shop.Examplenews"},
        {"news-bounce", "shop.example", "/var/corvel/drops/Shop.Examplenews-bounce"},
        {"news", nullptr, ""},
        {"news", "nocare", "/var/corvel/drops/Shop.Examplenews"},
        {"a,2cb", nullptr, "/var/corvel/drops/a,2cb"}, // names from the encoded list name
        {"a,b", nullptr, ""},
        {"a,2cb-request", nullptr, "/var/corvel/drops/a,2cb-request"}, // encoded for -request too
        {"corvelbot", nullptr, "/var/corvel/drops/listserv"}, // the command drop
    };
    for (auto &t : cases) EXPECT_EQ(get(t.user, t.dom), t.want) << t.user << " " << (t.dom ? t.dom : "(none)");
}

TEST_F(NewAlias, LongLinesStayWhole)
{
    EXPECT_EQ(get("long", nullptr), longtargets);
    EXPECT_EQ(get("tail", nullptr), "");
}

TEST_F(NewAlias, RefusedListsAndMissingFiles)
{
    std::string l = mainlog();
    EXPECT_NE(l.find("list (evil/../x) domain () in " + lists), std::string::npos);
    EXPECT_NE(l.find("list (dom) domain (../up) in " + lists), std::string::npos);
    EXPECT_NE(l.find("list (ctl\x01name) domain () in " + lists), std::string::npos);
    EXPECT_EQ(get("dom", nullptr), "");
    EXPECT_EQ(get("ctl\x01name", nullptr), "");
    EXPECT_NE(l.find("***ERROR*** Could not open alias file " + domfile + " extra to read."), std::string::npos);
}

TEST_F(NewAlias, ReloadRebuildsEverything)
{
    put("aliases", "info: changed\n");
    alias_reload(0, 0);
    EXPECT_EQ(get("info", nullptr), "changed");
    EXPECT_EQ(get("multi", nullptr), "");
    EXPECT_EQ(get("sales", nullptr), "/var/corvel/drops/sales");
}

} // namespace
