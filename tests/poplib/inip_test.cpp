// Tests of the POP-side configuration loading: the manager-password
// branches, configuration errors, virtual-domain lines, the log level, the
// pool sizes across reloads, and the helpers for methods and paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "ov_conf/ov_conf.h"
#include "pelmo/ctlpass.h"
#include "pelmo/inip.h"
#include "pelmo/log.h"
#include "poptest.h"

namespace {

// Runs ini_readp on configuration files written to a temporary directory and checks its result,
// the settings it leaves and the calls it makes to the fake server parts. The fake records those
// calls and, like the log and the loaded configuration, is shared by the process, so SetUp resets
// it and TearDown clears the configuration. The result is 0 for a full load and 2 for a load that
// found no manager password. Tests that expect 0 therefore save a password first or configure one.
struct InipTest : ::testing::Test {
    TmpDir d;
    void SetUp() override
    {
        fake_reset();
        set_loglvl(LOG_DEBUG);
        logging_on(0);
    }
    void TearDown() override
    {
        logging_off(0);
        ovc_clear();
    }
    // Loads a configuration whose work directory is the temporary directory.
    int load(const std::string &text)
    {
        std::string name = d.file("pelmo_test.conf");
        write_file(name, "work_path " + d.path + "\nlog_level debug\n" + text);
        return ini_readp(name.c_str());
    }
};

// Pool sizes passed across reloads: the slots that exist, which never shrink.
// First in this program, so that no earlier load has created slots.
TEST_F(InipTest, PoolsKeepExistingSlots)
{
    ASSERT_EQ(pop::save_pass("pw", d.path.c_str()), 1);
    // The arguments are the numbers of slots that exist before each load. Asking for 12 auths
    // creates 10, and the later, smaller settings leave 6 and 10 in place, which is why the last
    // two rows are equal.
    const struct {
        const char *slaves, *auths;
        int schan_arg, achan_arg;
    } loads[] = {
        {"4", "3", 0, 0}, {"6", "12", 4, 3}, {"2", "1", 6, 10}, {"8", "2", 6, 10},
    };
    for (const auto &l : loads) {
        // Clears the recorded calls, so that each load must show exactly one for each pool.
        fake_reset();
        EXPECT_EQ(load(std::string("slave_number ") + l.slaves + "\nauthent_number " + l.auths + "\n"), 0);
        ASSERT_EQ(fake.schan_n.size(), 1u);
        EXPECT_EQ(fake.schan_n[0], l.schan_arg) << l.slaves;
        ASSERT_EQ(fake.achan_n.size(), 1u);
        EXPECT_EQ(fake.achan_n[0], l.achan_arg) << l.auths;
    }
    // The limit in use follows the last setting, 2, although 10 slots exist.
    EXPECT_EQ(max_auth(), 2);
}

TEST_F(InipTest, PasswordFromFile)
{
    ASSERT_EQ(pop::save_pass("from-file", d.path.c_str()), 1);
    EXPECT_EQ(load(""), 0);
    EXPECT_STREQ(ini_get(C_MAN_PSWD), "from-file");
    EXPECT_FALSE(logged("should no longer be stored"));
}

TEST_F(InipTest, ConfiguredPasswordIsMovedToTheFile)
{
    EXPECT_EQ(load("manager_password conf-pw\n"), 0);
    EXPECT_STREQ(ini_get(C_MAN_PSWD), "conf-pw");
    EXPECT_TRUE(logged("Manager passwords should no longer be stored in orvane.conf - saving encrypted form"));
    EXPECT_TRUE(logged("Please remove manager_password setting from orvane.conf.  Use pelmoctl password xyz to create new password"));
    // One byte more than the longest password, for the terminating zero.
    char got[CTLPASS_MAX + 1] = "";
    ASSERT_EQ(pop::get_pass(got, d.path.c_str()), 1);
    EXPECT_STREQ(got, "conf-pw");

    // Next load: the file wins and the setting is ignored.
    fake_reset();
    // The result is still 0, because the password saved by the first load is found.
    EXPECT_EQ(load("manager_password other-pw\n"), 0);
    EXPECT_TRUE(logged("Manager passwords should no longer be stored in orvane.conf - setting ignored"));
    EXPECT_STREQ(ini_get(C_MAN_PSWD), "conf-pw");
    // The manager password must not appear in the log.
    for (auto &l : live_lines(0)) EXPECT_EQ(l.find("conf-pw"), std::string::npos) << l;
}

TEST_F(InipTest, NoPasswordAnywhere)
{
    // 2 does not mean the load failed: the settings are in place, only the password is empty.
    EXPECT_EQ(load(""), 2);
    EXPECT_STREQ(ini_get(C_MAN_PSWD), "");
    EXPECT_TRUE(logged("No password is set for manager access"));
}

// A password saved after the load is taken from the file by itself, once;
// without a file the loaded password stays.
TEST_F(InipTest, PasswordReadAgainAfterASave)
{
    EXPECT_EQ(load(""), 2);
    EXPECT_EQ(reread_manager_password(), 0);
    EXPECT_STREQ(ini_get(C_MAN_PSWD), "");
    ASSERT_EQ(pop::save_pass("first", d.path.c_str()), 1);
    EXPECT_EQ(reread_manager_password(), 1);
    EXPECT_STREQ(ini_get(C_MAN_PSWD), "first");
    // The file has not changed since the last read, so nothing is taken.
    EXPECT_EQ(reread_manager_password(), 0);
    ASSERT_EQ(pop::save_pass("second", d.path.c_str()), 1);
    EXPECT_EQ(reread_manager_password(), 1);
    EXPECT_STREQ(ini_get(C_MAN_PSWD), "second");
    ASSERT_EQ(unlink(d.file("ctlpass.dat").c_str()), 0);
    EXPECT_EQ(reread_manager_password(), 0);
    EXPECT_STREQ(ini_get(C_MAN_PSWD), "second");
}

TEST_F(InipTest, ConfigurationErrorsStopBeforeTables)
{
    EXPECT_NE(ini_readp(d.file("missing.conf").c_str()), 0);
    // A missing file must leave the tables and pools of a running server untouched, so none of the
    // set-up calls may happen.
    EXPECT_EQ(fake.init_vdm_calls, 0);
    EXPECT_TRUE(fake.schan_n.empty());
    EXPECT_EQ(fake.poptimeout_calls, 0);
}

TEST_F(InipTest, VirtualDomainLines)
{
    ASSERT_EQ(pop::save_pass("pw", d.path.c_str()), 1);
    // Makes the fake refuse the vdomain line. The load still returns 0, and the refused line is
    // only reported in the log.
    fake.add_vdomain_result = 0;
    EXPECT_EQ(load("vdomain_passwd one.example /etc/pw.one\n"
                   "vdomain_passwd two.example /etc/pw.two\n"
                   "vdomain pre 10.0.0.1 three.example\n"),
              0);
    EXPECT_EQ(fake.init_vdm_calls, 1);
    EXPECT_EQ(fake.vpath, (std::vector<std::string>{"one.example /etc/pw.one", "two.example /etc/pw.two"}));
    ASSERT_EQ(fake.vdom.size(), 1u);
    EXPECT_NE(fake.vdom[0].find("three.example"), std::string::npos);
    EXPECT_TRUE(logged("Problem with vdomain line " + fake.vdom[0]));
}

TEST_F(InipTest, LevelFlushAndServices)
{
    ASSERT_EQ(pop::save_pass("pw", d.path.c_str()), 1);
    // Writes its own file because load() always puts "log_level debug" in front.
    std::string name = d.file("lvl.conf");
    write_file(name, "work_path " + d.path + "\nlog_level info\nlog_flush true\n");
    EXPECT_EQ(ini_readp(name.c_str()), 0);
    EXPECT_EQ(get_loglvl(), LOG_INFO);
    EXPECT_EQ(log_flush(), 1);
    EXPECT_EQ(fake.poptimeout_calls, 1);
    EXPECT_EQ(fake.acache_calls, 1);
    // The configuration does not name this setting, so this is its default.
    EXPECT_STREQ(ini_get(M_AUTHCACHE), "1000");
    // The flush setting belongs to the process and would otherwise carry over into later tests.
    set_log_flush(0);
}

TEST_F(InipTest, AuthMethodNames)
{
    const struct {
        const char *in, *lowered;
        int id;
    } cases[] = {
        {"External", "external", 4}, {"quindle", "quindle", 0}, {"UNIX_USER", "unix_user", 2},
        {"nt_user", "nt_user", 3},   {"Kerberos", "kerberos", 1}, {"ldap", "ldap", -1},
    };
    for (const auto &c : cases) {
        char bf[32];
        // get_auth_id lowers the name in place, even one it does not know, so it needs a writable
        // copy instead of the literal.
        strcpy(bf, c.in);
        EXPECT_EQ(get_auth_id(bf), c.id) << c.in;
        EXPECT_STREQ(bf, c.lowered);
    }
    EXPECT_STREQ(get_auth_name(4), "external");
    // Ids outside the table give an empty name, not a null pointer; -1 is also what get_auth_id
    // returns for an unknown name.
    EXPECT_STREQ(get_auth_name(5), "");
    EXPECT_STREQ(get_auth_name(-1), "");
}

TEST_F(InipTest, WorkAndWatchdogPaths)
{
    ASSERT_EQ(pop::save_pass("pw", d.path.c_str()), 1);
    EXPECT_EQ(load("sentrel_path /srv/watch/\n"), 0);
    // work_path is given without a final slash and sentrel_path with one; both results have
    // exactly one slash before the file name.
    EXPECT_EQ(std::string(pop::file_work("a.tmp")), d.path + "/a.tmp");
    EXPECT_STREQ(pop::file_sentrel("pelmo.exit"), "/srv/watch/pelmo.exit");
}

} // namespace
