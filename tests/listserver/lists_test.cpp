// Tests of the list server's configuration reader, the lists.dat reader
// and the addresses and limits derived from a list's options.
#include <unistd.h>

#include <map>
#include <vector>

#include "ls_fixture.h"
#include "l_mail.h"

namespace {

// Writes small configuration and lists.dat files into the temporary tree, has them read, and
// compares the stored values and what is worked out from them: addresses, limits, option tests and
// drop file names. The configuration values and the lists are separate global stores, both reset
// by the fixture before each test. Tests that call ini_read first empty the values the fixture
// set, while ini_reload and list_reload replace what was loaded. Warnings of the configuration
// reader are held back until ini_checks writes them, so the log has to be read after that call.
struct DeriveCase {
    const char *what;
    const char *defs;          // lists.dat
    const char *corvel_domain; // "" for none
    // The full name as written on the list line, so a "name@dom" list is looked up with its
    // domain.
    const char *find;          // list to look at
    // The from option changes the first two but not bounce: "from news" gives news@ and
    // news-request@, yet talk-bounce@. A from with a full address is used unchanged for both email
    // and request.
    const char *email, *request, *bounce;
    // A max_size of 100 gives 100000, so the option counts in thousands, and 0 gives the same
    // 40000 as no line at all. For per_hour, 2k is 2000 and -5 falls back to 200.
    long max_size, per_hour;
};

// Together the rows fix the order in which a domain is chosen: the one in the list name, then the
// domain option, then corvel_domain, then host_domain.
const DeriveCase kDerive[] = {
    {"plain name", "list talk\n", "lists.org", "talk", "talk@lists.org",
     "talk-request@lists.org", "talk-bounce@lists.org", 40000, 200},
    {"host_domain when corvel_domain is empty", "list talk\n", "", "talk", "talk@host.org",
     "talk-request@host.org", "talk-bounce@host.org", 40000, 200},
    {"domain option", "list talk\ndomain dom.net\n", "lists.org", "talk", "talk@dom.net",
     "talk-request@dom.net", "talk-bounce@dom.net", 40000, 200},
    {"from as local part", "list talk\nfrom news\n", "lists.org", "talk", "news@lists.org",
     "news-request@lists.org", "talk-bounce@lists.org", 40000, 200},
    {"from as address", "list talk\nfrom news@other.org\n", "lists.org", "talk",
     "news@other.org", "news@other.org", "talk-bounce@lists.org", 40000, 200},
    {"name@dom wins over a later domain line", "list sales@dom.com\ndomain other.org\n",
     "lists.org", "sales@dom.com", "sales@dom.com", "sales-request@dom.com",
     "sales-bounce@dom.com", 40000, 200},
    {"max_size 0", "list talk\nmax_size 0\n", "lists.org", "talk", "talk@lists.org",
     "talk-request@lists.org", "talk-bounce@lists.org", 40000, 200},
    {"max_size 100", "list talk\nmax_size 100\n", "lists.org", "talk", "talk@lists.org",
     "talk-request@lists.org", "talk-bounce@lists.org", 100000, 200},
    {"max_per_user 2k", "list talk\nmax_per_user 2k\n", "lists.org", "talk", "talk@lists.org",
     "talk-request@lists.org", "talk-bounce@lists.org", 40000, 2000},
    {"max_per_user negative", "list talk\nmax_per_user -5\n", "lists.org", "talk",
     "talk@lists.org", "talk-request@lists.org", "talk-bounce@lists.org", 40000, 200},
    {"max_per_user 1", "list talk\nmax_per_user 1\n", "lists.org", "talk", "talk@lists.org",
     "talk-request@lists.org", "talk-bounce@lists.org", 40000, 1},
};

// ListTree brings the tree and the resets, the interface brings GetParam; every row runs as a test
// of its own with a new tree.
class Derive : public ListTree, public ::testing::WithParamInterface<DeriveCase> {};

TEST_P(Derive, Addresses)
{
    const DeriveCase &c = GetParam();
    ini_set(I_DOMAIN, c.corvel_domain);
    // Set for every row, though just the row without corvel_domain expects it, so the others show
    // that it is not preferred.
    ini_set(I_HOST_DOMAIN, "host.org");
    load(c.defs);
    List *l = list_find_name(c.find);
    // A failed ASSERT inside load leaves load and not this test, so the pointer needs its own
    // check before use.
    ASSERT_NE(l, nullptr) << c.what;
    EXPECT_EQ(list_email(l), c.email) << c.what;
    EXPECT_EQ(list_request(l), c.request) << c.what;
    EXPECT_EQ(list_bounce(l), c.bounce) << c.what;
    EXPECT_EQ(list_max_size(l), c.max_size) << c.what;
    EXPECT_EQ(max_per_hour(l), c.per_hour) << c.what;
}

// The generated tests are numbered by row, so a row inserted in the middle renumbers those after
// it; the what text identifies a failing row.
INSTANTIATE_TEST_SUITE_P(Lists, Derive, ::testing::ValuesIn(kDerive));

// A null list means the server's command address. Mail and requests share one address there, with
// no "-request" part, and list options read as not set.
TEST_F(ListTree, CommandAddressWithoutList)
{
    ini_set(I_DOMAIN, "lists.org");
    EXPECT_EQ(list_email(nullptr), "listserv@lists.org");
    EXPECT_EQ(list_request(nullptr), "listserv@lists.org");
    EXPECT_EQ(list_bounce(nullptr), "listserv-bounce@lists.org");
    EXPECT_EQ(max_per_hour(nullptr), 200);
    EXPECT_EQ(l_true(nullptr, L_ARCHIVE), 0);
}

struct TestWord {
    const char *value;
    // The two tests are not opposites: "yes" is not true, but it is not false either, giving 0 and
    // 1.
    int is_true, not_false;
};

TEST_F(ListTree, TestWords)
{
    // "untrue" passes as true and "TRUE" does not, so the letters "true" count wherever they stand
    // and their case matters.
    const TestWord cases[] = {
        {"true", 1, 1}, {"TRUE", 0, 1}, {"untrue", 1, 1}, {"false", 0, 0}, {"yes", 0, 1},
    };
    for (const TestWord &c : cases) {
        // Removes the list of the previous row, so that list_top returns the one just loaded.
        list_free();
        load(std::string("list talk\narchive ") + c.value + "\n");
        List *l = list_top();
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l_true(l, L_ARCHIVE), c.is_true) << c.value;
        EXPECT_EQ(l_notfalse(l, L_ARCHIVE), c.not_false) << c.value;
    }
}

TEST_F(ListTree, RepeatedOptionAppendsAndModerators)
{
    load("list talk\nmoderator Ann <ann@x.org>\nmoderator bob@y.org\n");
    List *l = list_top();
    ASSERT_NE(l, nullptr);
    // A second moderator line adds to the first with a comma instead of replacing it.
    EXPECT_EQ(l_str(l, L_MODERATOR), "Ann <ann@x.org>,bob@y.org");
    // The address is compared without its display name and without regard to case.
    EXPECT_EQ(list_ismod(l, "ANN@x.org"), 1);
    EXPECT_EQ(list_ismod(l, "Bob@Y.org"), 1);
    EXPECT_EQ(list_ismod(l, "carl@x.org"), 0);
    // A global switch: while it is on, an address that is not in the option passes as moderator
    // too. It is turned off again below.
    list_setmod(1);
    EXPECT_EQ(list_ismod(l, "carl@x.org"), 1);
    list_setmod(0);
}

TEST_F(ListTree, SetOrderSkippedLinesAndDirectories)
{
    // Of the six list lines two survive, first and a.b. The names "../escape" and "a/b" and the
    // line with no name are refused, and "bad" is dropped for the ".." in its domain.
    load("title before any list\n"
          "# comment\n"
          "list first\n"
          "Title  The first list  \n"
          "bogus_option 1\n"
          "list ../escape\n"
          "title stolen\n"
          "list a/b\n"
          "list\n"
          "title orphan\n"
          "list a.b\n"
          "list bad\n"
          "domain x/../y\n");
    ASSERT_EQ(lists.size(), 2u);
    // Reverse order of the file.
    EXPECT_EQ(l_str(&lists.front(), L_LIST), "a.b");
    EXPECT_EQ(l_str(&lists.back(), L_LIST), "first");
    // The key was written "Title" and the value had spaces around it. The title after the refused
    // "../escape" must not land on this list.
    EXPECT_EQ(l_str(&lists.back(), L_TITLE), "The first list");
    // "title orphan" followed a list line with no name and must not be carried over to the next
    // list.
    EXPECT_EQ(l_str(&lists.front(), L_TITLE), "");
    struct stat st;
    // The directory of a list has "_" for the dot in its name, so a.b is kept in a_b.
    ASSERT_EQ(stat((root + "/a_b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask leaves the permission bits: the directory is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(stat((root + "/escape").c_str(), &st), 0);
    EXPECT_EQ(list_find_name("A.B"), &lists.front());
    EXPECT_EQ(list_find_name("nothing"), nullptr);
}

TEST_F(ListTree, PasswordHiddenInDebugLog)
{
    // Must come before load, because the options are logged while the file is being read.
    log_set("debug");
    load("list talk\npassword s3cret\n");
    std::string log = get("corvel.log");
    EXPECT_NE(log.find("lists.dat-->password ********"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    // The masking touches the log alone; the stored option keeps the real value.
    EXPECT_EQ(l_str(list_top(), L_PASSWORD), "s3cret");
}

TEST_F(ListTree, MissingListsFile)
{
    EXPECT_EQ(read_lists(root + "/none.dat"), 0);
    EXPECT_NE(get("corvel.log").find("Unable to find ini file in  {"), std::string::npos);
}

// Key names in the file are exact, as for every program of the suite; the
// first value of a key counts and the reader's warnings reach the log at
// the next ini_checks.
TEST_F(ListTree, ConfigurationReader)
{
    put("c.conf", "# comment\n"
                  "CORVEL_DOMAIN  upper.org \n"
                  "corvel_domain  first.org \n"
                  "corvel_domain second.org\n"
                  "corvel_path /srv/lists/\n"
                  "corvel_bind\n"
                  "unknown_key 1\n"
                  "log_path " + root + "\n"
                  "corvel_loglvl error\n");
    // Drops the corvel_path and log_path set by the fixture, so the values checked come from
    // c.conf. That is why the file has to name log_path itself.
    ini_free();
    ASSERT_EQ(ini_read(root + "/c.conf"), 1);
    EXPECT_EQ(ini_get(I_DOMAIN), "first.org");
    // The slash at the end of the path is removed.
    EXPECT_EQ(ini_get(I_CORVEL_PATH), "/srv/lists");
    EXPECT_EQ(ini_get(I_BIND), "");
    EXPECT_EQ(get("corvel.log"), "");  // the warnings wait for ini_checks
    ini_checks();
    std::string log = get("corvel.log");
    EXPECT_NE(log.find("Unknown ini file setting {unknown_key} ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("Duplicate lines for non  multi setting 0 {corvel_domain=second.org} ignored"),
              std::string::npos) << log;
    // The line with the upper-case key is passed over without a warning that shows its value.
    EXPECT_EQ(log.find("upper.org"), std::string::npos) << log;
    put("c.conf", "corvel_loglvl warn\n");
    ASSERT_EQ(ini_read(root + "/c.conf"), 1);
    // Looking up a key by name ignores case, unlike the reading of the file above.
    EXPECT_EQ(ini_find("Corvel_Port"), I_PORT);
    EXPECT_EQ(ini_find("no_such"), -1);
    // A number outside the key range gives a placeholder name that can still be printed.
    EXPECT_STREQ(ini_getname(999), "!unknown ini setting!");
    EXPECT_STREQ(log_getlvl(), "warn");
    EXPECT_EQ(ini_read(root + "/missing.conf"), 0);
}

// Every key the list server reads has the default of the shared key table
// (its catalogue, which tests/ov_conf checks against the table itself).
TEST_F(ListTree, KeysNotSetHaveTheKeyTableDefaults)
{
    std::ifstream in(std::string(ORV_FIXTURES) + "/ovc_keytable.tsv");
    std::map<std::string, std::string> table;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) f.push_back(cell);
        if (f.size() >= 5 && !line.empty() && line[0] != '#') table[f[1]] = f[4] == "<none>" ? "" : f[4];
    }
    // Guards the loop below: with a missing or misread table each key would just be compared with
    // an empty default.
    ASSERT_GT(table.size(), 400u);
    for (int k = 0; k < I_COUNT; k++) {
        auto it = table.find(ini_getname(k));
        // A key that the table lacks must have an empty default.
        EXPECT_STREQ(ini_default(k), it == table.end() ? "" : it->second.c_str()) << ini_getname(k);
    }
    put("c.conf", "corvel_path /srv/lists/\nhash_spool 2\n");
    ini_free();
    ASSERT_EQ(ini_read(root + "/c.conf"), 1);
    EXPECT_TRUE(ini_true(I_USE_FLOCK));  // as the SMTP server that writes the drops
    EXPECT_EQ(ini_get(I_HASH_SPOOL), "2");
    EXPECT_EQ(ini_get(I_DROP_PATH), "./mail");
    EXPECT_EQ(ini_num(I_BOUNCE_DAYS), 14);
    EXPECT_EQ(ini_num(I_BOUNCE_COUNT), 1);
    EXPECT_EQ(ini_num(I_HOLD_DAYS), 14);
    put("c.conf", "use_flock false\nbounce_count 3\nbounce_days soon\n");
    ASSERT_EQ(ini_reload(root + "/c.conf"), 1);
    EXPECT_FALSE(ini_true(I_USE_FLOCK));
    EXPECT_EQ(ini_num(I_BOUNCE_COUNT), 3);
    EXPECT_EQ(ini_num(I_BOUNCE_DAYS), 14);  // not a number: the default
}

// Include files and domain blocks are read as by the other programs: keys
// of an included file count, a domain block's keys are not the list
// server's, a key neither gives has the key table's default (also when it
// comes after a domain block), and a missing include file is logged.
TEST_F(ListTree, IncludeFilesAndDomainBlocks)
{
    // Each value differs from its default, for instance port 7300 against 7111, so the checks
    // below can tell that the file was really read.
    put("inc.conf", "corvel_path " + root + "/lists/\nbounce_count 4\ncorvel_port 7300\n");
    // The domain block sits between the two include lines, and the last included file does not
    // exist on purpose.
    put("c.conf", "log_path " + root + "\n"
                  "#include " + root + "/inc.conf\n"
                  "domain other.example\nprefix ot\ndrop_path /var/other/\nto_ip 10.0.0.9\n"
                  "corvel_domain blocked.example\nbounce_days 2\nend_domain\n"
                  "#include " + root + "/none.conf\n");
    ini_free();
    ASSERT_EQ(ini_read(root + "/c.conf"), 1);
    EXPECT_EQ(ini_get(I_CORVEL_PATH), root + "/lists");
    EXPECT_EQ(ini_num(I_BOUNCE_COUNT), 4);
    EXPECT_EQ(ini_get(I_PORT), "7300");
    // Still the default: the 2 inside the domain block does not count, and neither does its
    // drop_path below.
    EXPECT_EQ(ini_num(I_BOUNCE_DAYS), 14);
    EXPECT_EQ(ini_get(I_DOMAIN), "127.0.0.1");  // host_domain's default, as for the SMTP server
    EXPECT_EQ(ini_get(I_DROP_PATH), "./mail");
    // Messages about include files are held back as well, so the log is read after this.
    ini_checks();
    std::string log = get("corvel.log");
    EXPECT_NE(log.find("Opening lvl 1 include file " + root + "/inc.conf"), std::string::npos) << log;
    EXPECT_NE(log.find("Can't open orvane.conf include file " + root + "/none.conf"), std::string::npos) << log;

    put("c.conf", "log_path " + root + "\n");
    ASSERT_EQ(ini_reload(root + "/c.conf"), 1);
    EXPECT_EQ(ini_get(I_CORVEL_PATH), "");  // a reload forgets the included values
    EXPECT_EQ(ini_get(I_PORT), "7111");
}

struct LevelCase {
    const char *conf;
    const char *level;
};

// corvel_loglvl wins over corvel_log_level when both are given: warn and debug give warn. With
// neither, or with "error", the level is info.
TEST_F(ListTree, LogLevelKeys)
{
    const LevelCase cases[] = {
        {"corvel_loglvl debug\n", "debug"},
        {"corvel_loglvl error\n", "info"},
        {"corvel_log_level debug\n", "debug"},
        {"corvel_loglvl warn\ncorvel_log_level debug\n", "warn"},
        {"", "info"},
    };
    for (const LevelCase &c : cases) {
        put("l.conf", c.conf);
        // A reload starts from the defaults. The last row needs this: its file is empty, and the
        // warn of the row before must not remain.
        ASSERT_EQ(ini_reload(root + "/l.conf"), 1);
        EXPECT_STREQ(log_getlvl(), c.level) << c.conf;
    }
}

TEST_F(ListTree, ReloadOfMissingFileKeepsValues)
{
    put("c.conf", "corvel_path /srv/lists\n");
    ASSERT_EQ(ini_reload(root + "/c.conf"), 1);
    // The failed reload returns 0 and leaves the old configuration in force, unlike list_reload,
    // which ends up with no lists.
    EXPECT_EQ(ini_reload(root + "/gone.conf"), 0);
    EXPECT_EQ(ini_get(I_CORVEL_PATH), "/srv/lists");
}

TEST_F(ListTree, ReloadKeepsCountersAndDropsCaches)
{
    load("list talk\n");
    List *l = list_top();
    l->upto = 5;
    // Adds one to the count in slot 3 and 99 to the amount beside it, as the two stats checks
    // below show.
    stats_add(l, 3, 99);
    put("talk/users.lst", "u:a@x.org\n");
    // Reading the members fills the cache that the reload has to drop.
    ASSERT_EQ(list_users_read(l).size(), 1u);
    put("lists.dat", "list talk\nlist news\n");
    ASSERT_EQ(list_reload(lists_file()), 1);
    ASSERT_EQ(lists.size(), 2u);
    // The list is looked up anew, as a pointer taken before the reload may no longer be valid.
    List *again = list_find_name("talk");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->upto, 5);
    EXPECT_EQ(again->stats_n[3], 1);
    EXPECT_EQ(again->stats_k[3], 99);
    EXPECT_FALSE(again->users_cached);
    // An unreadable file at a reload leaves no lists.
    unlink(lists_file().c_str());
    EXPECT_EQ(list_reload(lists_file()), 0);
    EXPECT_TRUE(lists.empty());
}

TEST_F(ListTree, DropFileNames)
{
    ini_set(I_DROP_PATH, "/var/drop");
    load("list talk@dom.org\ndomain other.org\nlist glob\nlist_global true\ndomain d.org\n"
         "list Plain\ndomain d.org\nlist a,b\n");
    // Domain, list name and suffix are joined with nothing between them: dom.org, talk and
    // -request give dom.orgtalk-request. The comma in "a,b" is written as a comma and its hex code
    // 2c, giving "a,2cb".
    struct Case {
        const char *list, *suffix, *want;
    } cases[] = {
        {"talk@dom.org", "-request", "/var/drop/dom.orgtalk-request"},  // "@domain" wins
        {"talk@dom.org", "", "/var/drop/dom.orgtalk"},
        {"glob", "-bounce", "/var/drop/glob-bounce"},                   // list_global
        {"Plain", "", "/var/drop/d.orgPlain"},
        {"a,b", "-request", "/var/drop/a,2cb-request"},                // encoded name
        {nullptr, "", "/var/drop/listserv"},                           // the command drop
    };
    for (const Case &c : cases)
        EXPECT_EQ(list_drop(c.list ? list_find_name(c.list) : nullptr, c.suffix), c.want)
            << (c.list ? c.list : "(command)") << c.suffix;
    // A "drop_path" line of lists.dat comes before drop_path, corvel_drop_path first;
    // every address of a list is hashed by the list name.
    list_free();
    // The drop_path line stands before any list, so it belongs to the whole file. It wins although
    // the /var/drop set above is still in force.
    load("drop_path /var/ldat\nlist talk\n");
    ini_set(I_HASH_SPOOL, "2");
    // Two hash levels are the first two letters of the list name, t and a, each a directory.
    EXPECT_EQ(list_drop(list_find_name("talk"), "-request"), "/var/ldat/t/a/talk-request");
    ini_set(I_DROP_PATH2, "/var/ldrop");
    // The command drop is hashed in the same way, by the l and i of listserv.
    EXPECT_EQ(list_drop(nullptr, ""), "/var/ldrop/l/i/listserv");
}

}  // namespace
