// Legacy alias tables: file syntax, "Postmaster" from sysadmin, case
// preference, scopes and the domain suffix, list aliases with refused
// names, the change test, the VRFY branch and an a -> b -> a loop.
#include <unistd.h>

#include <filesystem>

#include "alias_fixture.h"
#include "chan.h"
#include "fwd.h"
#include "trelk/core/lib.h"
#include "maillib.h"

namespace {

struct OldAlias : AliasTree {
    std::string global, domfile, sfxfile, lists;
    void SetUp() override
    {
        RcptTree::SetUp();
        global = put("aliases", "# global aliases\n"
                                "info: a\n"
                                "Info: b\n"
                                "team : x , y,\n"
                                "nocolon line keeps the entry open\n"
                                "  z\n"
                                "after: p\n"
                                "# closes the entry\n"
                                "  q\n"
                                "loopa: loopb, user1\n"
                                "loopb: loopa, user1\n"
                                "inc: one, :include:/etc/list\n");
        domfile = put("dom.aliases", "sales: s@shop.example\n");
        sfxfile = put("sfx.aliases", "short: bob@loc\n");
        lists = put_lists("drop_path /var/corvel/drops\n"
                                        "list sales@shop.example\n"
                                        "list plain\n"
                                        "   domain other.example\n"
                                        "list ../evil\n"
                                        "list ok@..\\x\n"
                                        "list glob\n"
                                        "list gl@shop2.example\n"
                                        "   domain ignored.example\n"
                                        "   list_global true\n");
        for (auto *f : {&global, &domfile, &sfxfile}) set_mtime(*f, -3600);
        load("");
    }
    void load(const std::string &extra, const char *hash = "0")
    {
        configure("sysadmin admin@main.example\nalias_file " + global + "\nalias_file_domain shop.example " +
                  domfile + "\nalias_file_domain loc " + sfxfile + " example.com\ncorvel_path " + root +
                  "/corvel\ncorvel_robot corvelbot\nhash_spool " + hash + "\n" + extra);
        alias_init(0);
    }
};

TEST_F(OldAlias, Lookups)
{
    struct { const char *user, *dom, *want; } cases[] = {
        {"postmaster", nullptr, "admin@main.example"},
        {"POSTMASTER", nullptr, "admin@main.example"},
        {"info", nullptr, "a"},             // exact spelling wins
        {"Info", nullptr, "b"},
        {"INFO", nullptr, "b"},             // one spelling only: the first met (newest)
        {"team", nullptr, "x,y,z"},         // blanks removed, continuation appended
        {"after", nullptr, "p"},            // continuation after a comment is ignored
        {"inc", nullptr, "one,:include:/etc/list"}, // include members are left to the expansion
        {"sales", nullptr, "sales:" },      // placeholder, replaced below
        {"info", "shop.example", ""},       // global aliases are not scoped
        {"sales", "shop.example", "/var/corvel/drops/shop.examplesales,s@shop.example"},
        {"sales", "nocare", "/var/corvel/drops/shop.examplesales,s@shop.example"},
        {"short", "loc", "bob@loc.example.com"}, // domain suffix of a three-word value
        {"sales-request", "shop.example", "/var/corvel/drops/shop.examplesales-request"},
        {"sales-bounce", "SHOP.example", "/var/corvel/drops/shop.examplesales-bounce"},
        {"plain", "other.example", "/var/corvel/drops/other.exampleplain"},
        {"glob", nullptr, "/var/corvel/drops/glob"},
        {"corvelbot", nullptr, "/var/corvel/drops/listserv"}, // the command drop
        {"gl", "shop2.example", "/var/corvel/drops/gl"},  // list_global: no domain in the name
        {"gl-request", "shop2.example", "/var/corvel/drops/gl-request"},
        {"gl", "ignored.example", ""},                    // "@domain" wins over a domain line
        {"nobody", nullptr, ""},
    };
    for (auto &t : cases) {
        if (std::string(t.want) == "sales:") {
            EXPECT_EQ(get(t.user, t.dom), "") << "domain aliases need a domain";
            continue;
        }
        EXPECT_EQ(get(t.user, t.dom), t.want) << t.user << " " << (t.dom ? t.dom : "(none)");
    }
}

TEST_F(OldAlias, CopyFileAndRefusedLists)
{
    std::string copy = slurp(work + "aliases.ovl");
    EXPECT_EQ(copy.substr(0, 31), "Postmaster:admin@main.example\r\n");
    EXPECT_NE(copy.find("\r\nteam:x,y,z\r\n"), std::string::npos);
    EXPECT_EQ(copy.find("evil"), std::string::npos);
    EXPECT_EQ(copy.find("ok:"), std::string::npos);
    EXPECT_FALSE(lib_file_exists((work + "aliases.ovl.tmp").c_str()));
    std::string l = mainlog();
    EXPECT_NE(l.find("list (../evil) domain () in " + lists), std::string::npos);
    EXPECT_NE(l.find("list (ok) domain (..\\x) in " + lists), std::string::npos);
    EXPECT_NE(l.find("** Loading alias file (" + domfile + ") domain (shop.example)"), std::string::npos);
    EXPECT_EQ(founddl, 1);
}

TEST_F(OldAlias, HashedListDrops)
{
    load("", "1");
    std::string r = get("glob", nullptr);
    ASSERT_EQ(r.size(), std::string("/var/corvel/drops/x/glob").size());
    EXPECT_EQ(r.compare(0, 18, "/var/corvel/drops/"), 0);
    EXPECT_EQ(r.substr(19), "/glob");
}

TEST_F(OldAlias, ChangeTest)
{
    alias_reload(time(nullptr) + 10, 0); // nothing changed: the copy stays
    EXPECT_EQ(get("info", nullptr), "a");

    put("aliases", "info: changed\n");
    set_mtime(global, -3600); // older than the build: not noticed
    alias_reload(time(nullptr) + 10, 0);
    EXPECT_EQ(get("info", nullptr), "a");

    set_mtime(global, 10); // modified after the build
    alias_reload(time(nullptr) + 10, 0);
    EXPECT_EQ(get("info", nullptr), "changed");

    unlink(lists.c_str()); // lists.dat vanished
    alias_reload(time(nullptr) + 10, 0);
    EXPECT_EQ(founddl, 0);
    EXPECT_EQ(get("glob", nullptr), "");
    put("corvel/lists.dat", "list glob\n"); // and appeared again
    alias_reload(time(nullptr) + 10, 0);
    // the default drop_path "./mail/" is relative: the list target, a file
    // target, is made absolute against the working directory
    EXPECT_EQ(get("glob", nullptr), std::filesystem::current_path().string() + "/mail/glob");

    load("");
    std::string other = put("other.aliases", "info: other\n");
    configure("alias_file " + other + "\nhash_spool 0\n"); // a reload names another file
    alias_reload(time(nullptr) + 10, 1);
    EXPECT_EQ(get("info", nullptr), "other");
}

TEST_F(OldAlias, ConfiguredFileNames)
{
    EXPECT_EQ(alias_findconfig(global.c_str()), 1);
    EXPECT_EQ(alias_findconfig(("shop.example " + domfile).c_str()), 2);
    EXPECT_EQ(alias_findconfig(sfxfile.c_str()), 2);
    EXPECT_EQ(alias_findconfig("/nowhere"), 0);
}

TEST_F(OldAlias, VrfyBranch)
{
    ASSERT_NE(vrfy_alias_hook, nullptr);
    char t[256];
    EXPECT_EQ(vrfy_alias_hook("sales", "shop.example", t, sizeof t), 1);
    EXPECT_STREQ(t, "/var/corvel/drops/shop.examplesales,s@shop.example");
    EXPECT_EQ(vrfy_alias_hook("info", "main.example", t, sizeof t), 1); // then the global ones
    EXPECT_STREQ(t, "a");
    EXPECT_EQ(vrfy_alias_hook("short", "main.example", t, sizeof t), 1); // then any domain
    EXPECT_EQ(vrfy_alias_hook("nobody", "main.example", t, sizeof t), 0);
}

// Expands aliases the way address processing does, guarded by the
// done-aliases list; names that are no alias become local records.
void expand(int c, const std::string &name, const std::string &dom)
{
    std::string targets;
    if (!get_alias(name.c_str(), targets, nullptr)) {
        add_fwd_u(c, name.c_str(), (name + "*/m/" + name + "**1/1").c_str(), 0, 0, 0);
        return;
    }
    if (donealiases_check(name.c_str(), dom.c_str())) return;
    donealiases_add(name.c_str(), dom.c_str());
    size_t s = 0;
    while (s <= targets.size()) {
        size_t e = targets.find(',', s);
        if (e == std::string::npos) e = targets.size();
        expand(c, targets.substr(s, e - s), dom);
        s = e + 1;
    }
}

TEST_F(OldAlias, LoopGivesOneCopy)
{
    chan_init(3);
    Chan *ch = chans[3];
    ch->e_rcpt.crcpt = "<loopa@main.example>";
    ch->e_rcpt.orig = 1;
    donealiases_clear();
    expand(3, "loopa", "main.example");
    int n = 0;
    for (const fwddata *f = ch->fwdfirst; f; f = f->next, n++) EXPECT_EQ(f->path, "user1");
    EXPECT_EQ(n, 1);
    EXPECT_EQ(donealiases_check("loopa", "main.example"), 1);
    EXPECT_EQ(donealiases_check("loopb", "main.example"), 1);
    donealiases_clear();
}

} // namespace
