// Unit tests of the POP manager client's helpers: the argument text of the
// SMTP report, the PELMOXTRA line, the bounded compare and the read codes
// of tsocket_read.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lib_hash.h"
#include "pelmoctl.h"
#include "pelmoctl.h"

namespace {

TEST(PelmoctlText, StatisticsArgumentsEachFollowedByABlank)
{
    const char *v[] = {"pelmoctl", "-i", "x", "statistics", "-a", "dom.example", "12/30", "to", "1/2"};
    std::vector<std::string> s(v, v + 9);
    std::vector<char *> argv;
    for (std::string &a : s) argv.push_back(a.data());
    EXPECT_EQ(statistics_text(9, argv.data(), 3), "-a dom.example 12/30 to 1/2 ");
    EXPECT_EQ(statistics_text(4, argv.data(), 3), "");
}

TEST(PelmoctlText, PelmoxtraLine)
{
    std::string want = "pelmoxtra " + std::to_string(lib_hash("pw", 42)) + " add_user Kelp\r\n";
    EXPECT_EQ(pelmoxtra_line("pw", 42, {"add_user", "Kelp"}), want);
    EXPECT_NE(pelmoxtra_line("pw", 43, {"status"}), pelmoxtra_line("pw", 42, {"status"}));
}

TEST(PelmoctlText, CommandLineLimit)
{
    // "pelmoxtra ", up to 8 digits and a blank leave 980 characters.
    EXPECT_TRUE(command_fits({"status", std::string(973, 'x')}));
    EXPECT_FALSE(command_fits({"status", std::string(974, 'x')}));
    EXPECT_TRUE(command_fits({}));
}

TEST(PelmoctlText, Strnequal)
{
    EXPECT_EQ(strnequal("shutdown", "shut", 4), 0);
    EXPECT_EQ(strnequal(nullptr, "a", 1), -1);
    EXPECT_EQ(strnequal("a", nullptr, 1), -1);
    EXPECT_LT(strnequal("abc", "abd", 3), 0);
}

TEST(PelmoctlNet, TsocketReadCodes)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char bf[16];
    EXPECT_EQ(tsocket_read(sv[0], bf, sizeof bf, 1), -3); // nothing within the second
    ASSERT_EQ(write(sv[1], "hello", 5), 5);
    EXPECT_EQ(tsocket_read(sv[0], bf, 3, 1), 3); // at most size bytes
    EXPECT_EQ(std::string(bf, 3), "hel");
    EXPECT_EQ(tsocket_read(sv[0], bf, sizeof bf, 0), 2); // 0: no limit
    close(sv[1]);
    EXPECT_EQ(tsocket_read(sv[0], bf, sizeof bf, 1), 0); // closed
    close(sv[0]);
    EXPECT_EQ(tsocket_read(sv[0], bf, sizeof bf, 1), -2); // the wait fails on a closed descriptor
}

} // namespace

// The client's services, as pelmoctl installs them.
int main(int argc, char **argv)
{
    pelmoctl_install_services();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
