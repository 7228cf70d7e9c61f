// The identity table: built-in values, overrides from the identity file,
// and when the overrides become visible.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "mailid/mailid.h"

namespace {

// Points mailid_idfile at a path in a fresh temporary directory, where no file exists until a test
// writes one. Values are loaded once and then kept for the process, so mailid_reset runs before
// and after each test to make the next one load again.
struct Identity : ::testing::Test {
    std::string dir, file;
    void SetUp() override
    {
        char t[] = "/tmp/mailidXXXXXX";
        // mkdtemp fills in the XXXXXX in place, so t has to be a writable array.
        dir = mkdtemp(t);
        file = dir + "/mail_server.id";
        // Only a pointer into file is handed over, so file must not be changed afterwards.
        mailid_idfile = file.c_str();
        mailid_reset();
    }
    void TearDown() override
    {
        std::system(("rm -rf '" + dir + "'").c_str());
        mailid_reset();
    }
};

TEST_F(Identity, BuiltInValuesWithoutFile)
{
    EXPECT_STREQ(mailid_config(), "/etc/orvane.conf");
    EXPECT_STREQ(mailid_get(MAILID_NAME), "Orvane");
    EXPECT_STREQ(mailid_get(MAILID_NAME_LOWER), "orvane");
    EXPECT_STREQ(mailid_get(-1), "");
    EXPECT_STREQ(mailid_get(7), "");
    EXPECT_STREQ(mailid_root("x.dat"), "/etc/x.dat");
}

TEST_F(Identity, FileOverridesAfterInit)
{
    // A word without a value passes silently, whereas an unknown key with a value is reported.
    std::ofstream(file) << "# comment line\nconfig other.conf\nname Brand extra\nlonely\nbogus v\nname Final\n";
    EXPECT_STREQ(mailid_get(MAILID_NAME), "Orvane"); // not read yet
    testing::internal::CaptureStdout();
    // mailid_config triggers the load; the mailid_get before it did not.
    EXPECT_STREQ(mailid_config(), "/etc/other.conf");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid mail_server.id (bogus v)\n");
    EXPECT_STREQ(mailid_get(MAILID_NAME), "Final"); // later lines win
}

TEST_F(Identity, FileIsReadOncePerProcess)
{
    // Loading with no file present still counts as done, so the file written next is ignored.
    EXPECT_EQ(mailid_init(), 1);
    std::ofstream(file) << "config late.conf\n";
    EXPECT_STREQ(mailid_config(), "/etc/orvane.conf");
}

} // namespace
