// The user index "users.idx": created empty, users added at first login
// found before and after a save, the file sorted by name with the 88-byte
// records, the drop-user flag from drop_users, a file of another
// version replaced by an empty one, records removed from the sorted
// part and from the added area, and the write after a login made by a
// child while the session's replies wait for it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pelmo/pop_pending.h"
#include "pelmo/server.h"
#include "pelmo/users.h"
#include "pelmo_fixture.h"
#include "tests/store/store_fixture.h"

namespace {

struct Users : ::testing::Test {
    TmpTree t;
    void SetUp() override { load_pop_conf(t, "work_path " + t.path + "/\ndrop_users *_drop\n"); }
    std::string file() const { return t.file("users.idx"); }
};

TEST_F(Users, AddedUsersAreFoundAndSavedSorted)
{
    ASSERT_EQ(users_init(), 1);
    EXPECT_EQ(slurp(file()).size(), 12u);
    EXPECT_EQ(slurp(file()).substr(0, 4), std::string("1.6\0", 4));
    pchan[3].hbna = 7;
    ASSERT_EQ(add_user(3, "zed"), 1);
    ASSERT_EQ(add_user(3, "anna_drop"), 1);
    EXPECT_EQ(add_user(3, "zed"), 0); // already there
    EXPECT_EQ(add_user(3, std::string(80, 'x').c_str()), 0);
    ASSERT_NE(find_user("zed"), nullptr);
    EXPECT_EQ(find_user("zed")->hbna, 7);
    EXPECT_EQ(find_user("nobody"), nullptr);
    ASSERT_EQ(save_userf(), 1);
    struct stat st;
    EXPECT_NE(stat((file() + "_new").c_str(), &st), 0); // renamed into place
    std::string f = slurp(file());
    ASSERT_EQ(f.size(), 12u + 2 * 88);
    int32_t n;
    memcpy(&n, f.data() + 8, 4);
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(f.data() + 12, "anna_drop");
    EXPECT_EQ(f[12 + 80], 1); // drop_user
    EXPECT_STREQ(f.data() + 12 + 88, "zed");
    EXPECT_EQ(f[12 + 88 + 80], 0);
    ASSERT_EQ(users_init(), 1); // loaded again: found in the sorted part
    EXPECT_EQ(nusers, 2);
    ASSERT_NE(find_user("anna_drop"), nullptr);
    EXPECT_EQ(find_user("anna_drop")->drop_user, 1);
    EXPECT_STREQ(user_name(1), "zed");
    EXPECT_EQ(user_name(2), nullptr);
}

TEST_F(Users, FileOfAnotherVersionStartsAgainEmpty)
{
    std::ofstream(file(), std::ios::binary) << std::string("1.5\0\0\0\0\0\1\0\0\0", 12) << std::string(88, 'q');
    ASSERT_EQ(users_init(), 1);
    EXPECT_EQ(nusers, 0);
    EXPECT_EQ(slurp(file()).size(), 12u);
}

TEST_F(Users, DeletedFromBothPartsTheRestIsFound)
{
    ASSERT_EQ(users_init(), 1);
    for (const char *n : {"carl", "amy", "eve"}) ASSERT_EQ(add_user(0, n), 1);
    ASSERT_EQ(save_userf(), 1); // sorted: amy carl eve
    for (const char *n : {"zoe", "bert"}) ASSERT_EQ(add_user(0, n), 1); // the added area
    EXPECT_EQ(del_user(0, "carl"), 1); // from the sorted part
    EXPECT_EQ(del_user(0, "zoe"), 1);  // from the added area
    EXPECT_EQ(del_user(0, "zoe"), 0);
    EXPECT_EQ(nusers, 3);
    for (const char *n : {"amy", "eve", "bert"}) EXPECT_NE(find_user(n), nullptr) << n;
    for (const char *n : {"carl", "zoe"}) EXPECT_EQ(find_user(n), nullptr) << n;
    ASSERT_EQ(add_user(0, "dan"), 1); // lands in the added area again
    EXPECT_NE(find_user("dan"), nullptr);
    ASSERT_EQ(save_userf(), 1);
    ASSERT_EQ(users_init(), 1);
    std::string names;
    for (int i = 0; user_name(i); i++) names += std::string(user_name(i)) + " ";
    EXPECT_EQ(names, "amy bert dan eve ");
}

} // namespace

namespace {

// What the peer of a socket can read now, without waiting.
std::string readable(int fd)
{
    std::string got;
    char bf[512];
    ssize_t n;
    while ((n = recv(fd, bf, sizeof bf, MSG_DONTWAIT)) > 0) got.append(bf, (size_t)n);
    return got;
}

} // namespace

TEST_F(Users, NewUserIsWrittenByAChildAndTheRepliesWaitForIt)
{
    ASSERT_EQ(users_init(), 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int c = tcp_attach(sv[0], "127.0.0.1");
    ASSERT_GE(c, 0);
    readable(sv[1]); // the greeting
    ASSERT_EQ(add_user(c, "zed"), 1);
    tcp_write_s(c, "+OK zed has 0 mail messages");
    // Held until the loop has taken the child's result, however fast it was.
    EXPECT_EQ(readable(sv[1]), "");
    std::string got;
    for (int i = 0; i < 500 && got.empty(); i++) {
        pop::tcp_wait_pass();
        got = readable(sv[1]);
    }
    EXPECT_EQ(got, "+OK zed has 0 mail messages\r\n");
    // The file held the user before the reply went out.
    std::string f = slurp(file());
    ASSERT_EQ(f.size(), 12u + 88);
    EXPECT_STREQ(f.data() + 12, "zed");
    pop::tcp_close(c);
    for (int i = 0; i < 50 && pop::tcp_isopen(c); i++) pop::tcp_wait_pass();
    close(sv[1]);
}
