// Tests of the configuration reload paths of trelk: include lines are
// recognised as the reader does, the smart-reload copy reads back to the
// configuration it was made from, a failed reload keeps the configuration
// in force, and the bad-user and own-host-name lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "trelk/core/log.h"
#include "proto.h"
#include "startup.h"
#include "stats.h"

namespace {

// A scratch directory for one test. The destructor also runs when a failed ASSERT leaves the test
// early, so the files go away then too.
struct Tree {
    std::string dir;
    Tree()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a literal. The five subdirectories made next are the ones base() names in its
        // path settings.
        char t[] = "/tmp/trelk_main_XXXXXX";
        dir = mkdtemp(t);
        for (const char *d : {"work", "log", "drop", "sentrel", "home"}) mkdir((dir + "/" + d).c_str(), 0700);
    }
    ~Tree() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string p(const std::string &name) const { return dir + "/" + name; }
    void write(const std::string &name, const std::string &text) const
    {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the next load. Writing the same name again replaces the old content.
        std::ofstream(p(name)) << text;
    }
    // A missing file reads as an empty string, so callers see a failed text check and not an error
    // from here.
    std::string read(const std::string &name) const
    {
        std::ifstream f(p(name));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // An empty drop or work selects the directory in this tree; other values are written
    // unchanged, which lets a test plant a bad path. The text ends with a newline so that callers
    // can append further settings.
    std::string base(const std::string &admin, const std::string &drop = "", const std::string &work = "") const
    {
        return "trelk_path " + p("home/") + "\nwork_path " + (work.empty() ? p("work/") : work) +
               "\nlog_path " + p("log/") + "\ndrop_path " + (drop.empty() ? p("drop/") : drop) +
               "\nsentrel_path " + p("sentrel/") + "\ndns_host 127.0.0.1\nsysadmin " + admin + "\n";
    }
};

// All values of a key, in order.
std::vector<std::string> values(int key)
{
    // The strings are copies, so a list taken before a reload can be compared with one taken after
    // it.
    std::vector<std::string> v;
    for (int i = 0; ovc_getn(key, i); i++) v.push_back(ovc_getn(key, i));
    return v;
}

// Loads path as start-up does with the steps a reload relies on.
void load(const std::string &path)
{
    // A failed ASSERT here ends only this helper; the calling test goes on. conf_keepgood is
    // reached only after a read without errors.
    noprintf = 1;
    ovc_clear();
    cfile = path;
    ASSERT_EQ(ovc_read(path.c_str()), 0) << ovc_serrors();
    conf_keepgood(path.c_str());
    lib_prepdomtable(0);
}

// Runs smart-reload slices until the copy was taken.
void smart_reload(int monitor)
{
    // The limit of 100 ticks turns a reload that never ends into a failed test instead of a hang.
    reload_start(monitor);
    for (int i = 0; i < 100 && reload_busy(); i++) reload_tick();
    ASSERT_FALSE(reload_busy());
}

} // namespace

TEST(Collate, IncludeLinesAsTheReaderSeesThem)
{
    // Leading blanks and letter case do not matter, but the # and the word must touch. Characters
    // stuck to the keyword are dropped, so "#includefoo c.conf" names c.conf, and a bare
    // "#include" still counts, with an empty name.
    struct Case {
        const char *line;
        int is;
        const char *name;
    } cases[] = {
        {"#include a.conf", 1, "a.conf"},
        {"   #INCLUDE\tb.conf trailing words", 1, "b.conf"},
        {"#include  two.conf", 1, "two.conf"},
        {"#includefoo c.conf", 1, "c.conf"},
        {"#include", 1, ""},
        {"#incl a.conf", 0, ""},
        {"# include a.conf", 0, ""},
        {"printall #include a.conf", 0, ""},
        {"host_domain #include", 0, ""},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        std::string name;
        EXPECT_EQ(collate_isinclude(c.line, name), c.is) << c.line;
        // The name is checked only for recognised lines.
        if (c.is) {
            EXPECT_EQ(name, c.name) << c.line;
        }
    }
}

TEST(SmartReload, CopyReadsBackToTheSameConfiguration)
{
    Tree t;
    // No newline ends this file, so the copy has to add one before its closing marker; otherwise
    // the marker would run into the max_rcpts value. The check for "\n#smart reloading done" below
    // covers this.
    t.write("inner.conf", "host_domain inner.example\nmax_rcpts 7");
    t.write("mid.conf", "host_domain mid1.example\n  #Include " + t.p("inner.conf") +
                            " ignored words\n#include " + t.p("missing.conf") +
                            "\nhost_domain mid2.example\n");
    t.write("self.conf", "forward_from_ip 10.0.0.1\n#include " + t.p("self.conf") + "\n");
    t.write("orvane.conf", t.base("a@x.example") + "host_domain first.example\n#include " + t.p("mid.conf") +
                               "\n#include " + t.p("self.conf") + "\nhost_domain last.example\n");
    load(t.p("orvane.conf"));
    std::vector<std::string> hosts = values(M_DOMAIN), fips = values(M_FORWARDIP);
    // Each nested read of self.conf adds one address, so ten values mean ten reads before its
    // include of itself was ignored.
    EXPECT_EQ(fips.size(), 10u); // the reader stops at its deepest level
    std::string admin = ovc_get(M_SYSADMIN);

    smart_reload(0);
    std::string copy = t.read("work/temp.conf");
    struct stat st;
    ASSERT_EQ(stat(t.p("work/temp.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(copy.find("#smart reload including " + t.p("mid.conf") + " from " + t.p("orvane.conf") + "\n"),
              std::string::npos);
    EXPECT_NE(copy.find("#smart reload not including " + t.p("missing.conf") + " from " + t.p("mid.conf") + ":"),
              std::string::npos);
    EXPECT_NE(copy.find("\n#smart reloading done including " + t.p("inner.conf") + "\n\n"), std::string::npos);
    // Included text must stand where its include line was, as the order of host_domain values
    // depends on it.
    EXPECT_LT(copy.find("mid1.example"), copy.find("inner.example"));
    EXPECT_LT(copy.find("inner.example"), copy.find("mid2.example"));
    const std::string last = "# Smart reload successfully finished collating this file\n";
    // Must hold before the subtraction below, which would wrap around for a copy shorter than the
    // closing line.
    ASSERT_GT(copy.size(), last.size());
    EXPECT_EQ(copy.substr(copy.size() - last.size()), last);

    // The reload took the copy; host_domain also holds the own addresses again.
    EXPECT_EQ(values(M_FORWARDIP), fips);
    EXPECT_EQ(ovc_get(M_SYSADMIN), admin);
    std::vector<std::string> now = values(M_DOMAIN);
    // Guards the iterator range below. Only the front of the list is compared because the reload
    // appends own addresses after the configured hosts.
    ASSERT_GE(now.size(), hosts.size());
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + hosts.size()), hosts);
    EXPECT_EQ(now.back(), "127.0.0.1");
    // Set only in inner.conf, two includes deep, so it shows that nested settings survive the
    // copy.
    EXPECT_STREQ(ovc_get(M_MAXRCPT), "7");
}

TEST(SmartReload, MonitorKeepsOlderCopies)
{
    Tree t;
    t.write("orvane.conf", t.base("a@x.example"));
    load(t.p("orvane.conf"));
    // Three monitored reloads leave three files: temp.conf and the numbered 1 and 2. A temp.conf3
    // would be one too many.
    for (int i = 0; i < 3; i++) smart_reload(1);
    EXPECT_EQ(access(t.p("work/temp.conf").c_str(), F_OK), 0);
    EXPECT_EQ(access(t.p("work/temp.conf1").c_str(), F_OK), 0);
    EXPECT_EQ(access(t.p("work/temp.conf2").c_str(), F_OK), 0);
    EXPECT_NE(access(t.p("work/temp.conf3").c_str(), F_OK), 0);
    smart_reload(0);
    EXPECT_EQ(access(t.p("work/temp.conf").c_str(), F_OK), 0);
}

TEST(Reload, FailedReloadKeepsTheConfigurationInForce)
{
    Tree t;
    std::string conf = t.p("orvane.conf");
    t.write("orvane.conf", t.base("old@x.example") + "host_domain old.example\n");
    load(conf);
    // Texts that are written carry the new sysadmin, so a setting taken from a refused file would
    // show. The second uses a regular file as a parent directory, which no directory check can
    // pass. The unreadable case has to stay last, because the retry below follows from it.
    struct Case {
        const char *what;
        std::string text; // new content; empty: the file is removed
    } cases[] = {
        {"drop_path with ~", t.base("new@x.example", t.p("bad~dir/"))},
        {"directory check", t.base("new@x.example", "", t.p("orvane.conf/sub/"))},
        {"unreadable", ""},
    };
    for (const Case &c : cases) {
        if (c.text.empty()) unlink(conf.c_str());
        else t.write("orvane.conf", c.text);
        EXPECT_EQ(ini_reload(nullptr), 0) << c.what;
        EXPECT_STREQ(ovc_get(M_SYSADMIN), "old@x.example") << c.what;
        EXPECT_EQ(lib_isme("old.example"), ISME_PRIMARY) << c.what;
        EXPECT_EQ(std::string(ovc_get(M_DROPDIR)), t.p("drop/")) << c.what;
    }
    // The unreadable file is tried once more 2 seconds later.
    t.write("orvane.conf", t.base("new@x.example") + "host_domain new.example\n");
    // Lets the retry fall due; the test then calls the check itself.
    sleep(2);
    reload_retrycheck();
    EXPECT_STREQ(ovc_get(M_SYSADMIN), "new@x.example");
    EXPECT_EQ(lib_isme("new.example"), ISME_PRIMARY);
    // The old host is gone, so a successful reload replaces the host list and does not add to it.
    EXPECT_EQ(lib_isme("old.example"), ISME_REMOTE);
    EXPECT_EQ(values(M_DOMAIN).back(), "127.0.0.1");
}

TEST(Reload, ConfigurationWarningsAreLogged)
{
    Tree t;
    std::string conf = t.p("orvane.conf");
    t.write("orvane.conf", t.base("a@x.example"));
    conf_msginit();
    load(conf);
    // Comes after load because the log directory is itself a setting, log_path.
    conf_msglogopen(); // as start-up does once the main log is open
    ASSERT_TRUE(msg_openlog());
    // Written after the first load, so the warnings looked for below can only come from the
    // reload.
    t.write("loop.conf", "#include " + t.p("loop.conf") + "\n");
    t.write("orvane.conf", t.base("a@x.example") + "max_msgsize notanumber\n#include " + t.p("nosuch.conf") +
                               "\n#include " + t.p("loop.conf") + "\n");
    // Warnings do not make a reload fail: it returns 1 and the bad number falls back to the
    // default.
    EXPECT_EQ(ini_reload(nullptr), 1);
    EXPECT_EQ(ovc_kget(M_MAXMSG), 2048);
    // Closed before reading so that the file holds the complete log.
    msg_closelog();
    std::string log = t.read("log/trelk.log");
    for (const std::string &w : std::vector<std::string>{"Numeric setting max_msgsize {notanumber} is not a number, default 2048 used",
                                 "ovc_readn: Can't open orvane.conf include file " + t.p("nosuch.conf"),
                                 "Include level too deep 10 ignoring include file " + t.p("loop.conf")}) {
        EXPECT_NE(log.find("*** Warning *** " + w + "\n"), std::string::npos) << w << "\n" << log;
    }
    ovc_emsg(nullptr, nullptr, nullptr);
}

TEST(Housekeeping, BadUserNamesKeepTheLastTen)
{
    // The table is global to the program, so entries left from earlier must go first. The names
    // are heap strings owned by the table, and free accepts the null slots.
    for (int i = 0; i < BADNAME_MAX; i++) {
        free(badnames[i]);
        badnames[i] = nullptr;
        badnamect[i] = 0;
    }
    baduser_add("u0");
    baduser_add("u1");
    baduser_add("u1");
    // This makes eleven distinct names, u0 to u10, for ten places. The oldest, u0, drops out and
    // u1 moves to the front together with its count of 2.
    for (int i = 2; i < 11; i++) baduser_add(("u" + std::to_string(i)).c_str());
    EXPECT_STREQ(badnames[0], "u1");
    EXPECT_EQ(badnamect[0], 2);
    EXPECT_STREQ(badnames[9], "u10");
    EXPECT_EQ(badnamect[9], 1);
}

TEST(Housekeeping, OwnHostNamesIgnoreCase)
{
    misc_init(1);
    autohost_store("Mx.Example.ORG");
    EXPECT_EQ(autohost_find("mx.example.org"), 1);
    EXPECT_EQ(autohost_find("other.example.org"), 0);
    // The second misc_init(1) must empty the list of own names, so the name found before is
    // unknown again.
    misc_init(1);
    EXPECT_EQ(autohost_find("mx.example.org"), 0);
}
