// The manager channel's lock-out on a clock of the test's own (the bar
// after 20 failures from one address, its end after ten minutes, failures
// forgotten an hour after the first, the bar of everybody after 100
// failures from all addresses), the challenges and the keys the
// configuration listing masks; the report to the log (channel -1) with
// data logging on.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ov_conf/ov_conf.h"
#include "pelmo/log.h"
#include "pelmo/manager.h"
#include "pelmo/pop_pending.h"
#include "pelmo/server.h"
#include "sysutil.h"
#include "pelmo_fixture.h"

namespace {

int64_t fake_now = 2000000;
int64_t fake_clock() { return fake_now; }

struct Lockout : ::testing::Test {
    TmpTree t;
    void SetUp() override
    {
        manager_clock = fake_clock;
        manager_reset_failures();
        load_pop_conf(t, "");
    }
    void TearDown() override
    {
        manager_clock = lib_timesec;
        manager_reset_failures();
    }
};

TEST_F(Lockout, TwentyFailuresBarTheAddressForTenMinutes)
{
    const char *ip = "10.1.0.1";
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(manager_barred(ip), 0) << i;
        manager_failed(ip);
        fake_now += 10;
    }
    EXPECT_EQ(manager_barred(ip), 1);
    EXPECT_EQ(manager_barred("10.1.0.2"), 0); // another address goes on
    fake_now += 600 - 10 - 1; // the bar ends 600 s after the 20th failure (10 s ago)
    EXPECT_EQ(manager_barred(ip), 1);
    fake_now += 1;
    EXPECT_EQ(manager_barred(ip), 0);
    manager_failed(ip); // counting starts again
    EXPECT_EQ(manager_barred(ip), 0);
}

TEST_F(Lockout, OldFailuresAreForgottenAndSuccessStartsAfresh)
{
    const char *ip = "10.1.0.3";
    for (int i = 0; i < 19; i++) manager_failed(ip);
    fake_now += 3600; // more than 3599 s after the first
    manager_failed(ip);
    EXPECT_EQ(manager_barred(ip), 0);
    for (int i = 0; i < 18; i++) manager_failed(ip);
    manager_passed(ip);
    manager_failed(ip);
    EXPECT_EQ(manager_barred(ip), 0);
}

TEST_F(Lockout, ManyAddressesTogetherBarEverybody)
{
    for (int i = 0; i < 100; i++) manager_failed(("10.2.0." + std::to_string(i)).c_str());
    EXPECT_EQ(manager_barred("10.3.0.1"), 1);
    fake_now += 600;
    EXPECT_EQ(manager_barred("10.3.0.1"), 0);
}

TEST(Challenge, FreshPositiveValues)
{
    std::set<int> seen;
    for (int i = 0; i < 200; i++) {
        int v = xtra_challenge();
        EXPECT_GT(v, 0);
        seen.insert(v);
    }
    EXPECT_GT(seen.size(), 190u);
}

TEST(ConfigListing, SecretKeysAreMasked)
{
    for (int row : {C_MAN_PSWD, M_RAS_PASSWORD, M_AUTHOUT, M_CRAMKEY, C_QUINDLE_WORD, M_ATRNUSER})
        EXPECT_EQ(config_secret(row), 1) << ovc_name(row);
    for (int row : {M_VDOMPASS, C_LOG_PASSWORDS, C_PASS_LWR, M_LOOKUP, C_MAN_IP_ADDR})
        EXPECT_EQ(config_secret(row), 0) << ovc_name(row);
}

// Channel -1 is the log: with data logging on, a write to it neither reads
// a channel record (the sanitizer build sees any such read) nor logs a
// data line; the status report still reaches the log.
TEST(StatusToLog, NoChannelRecordWithDataLogging)
{
    TmpTree t;
    load_pop_conf(t, "log_data true\n");
    set_loglvl(LOG_INFO);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tcp_write_s(-1, "%s", "to nobody"), -1);
    EXPECT_EQ(tcp_write_s(POP_MAXCHAN, "%s", "to nobody"), -1);
    cmd_status(-1);
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("to nobody"), std::string::npos) << out;
    EXPECT_EQ(out.find("+OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Info: PELMO uptime = "), std::string::npos) << out;
    set_loglvl(LOG_ERROR);
}

} // namespace
