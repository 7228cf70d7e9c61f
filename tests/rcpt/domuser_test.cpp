// Domain-user table: wildcard local parts, later lines winning, the drop
// name, the answer translation and the reload on a changed file time.
#include <unistd.h>

#include "rcpt_fixture.h"
#include "domuser.h"

namespace {

struct DomUsers : RcptTree {
    std::string file;
    void SetUp() override
    {
        RcptTree::SetUp();
        domuser_clear();
        file = put("domusers.txt", "# comment line\n"
                                   "*@shop.example   owner@real.example\n"
                                   "sales@shop.example\tSales@Real.Example  extra words\n"
                                   "x@*.example owner@real.example\n"
                                   "lonely\n"
                                   "   \n");
    }
    void TearDown() override
    {
        domuser_clear();
        RcptTree::TearDown();
    }
    std::string find(const char *addr)
    {
        std::string real, drop;
        if (!domuser_find(addr, real, drop)) return "-";
        return real + " " + drop;
    }
};

TEST_F(DomUsers, Lookups)
{
    char reason[DOMUSER_REASON];
    ASSERT_EQ(domuser_reload(file.c_str(), reason), 1);
    struct { const char *addr, *want; } cases[] = {
        {"anyone@shop.example", "owner@real.example owner__real.example"},
        {"SALES@Shop.Example", "sales@real.example sales__real.example"}, // later, more specific line
        {"x@a.example", "-"},  // a wildcard in the domain part is never found
        {"lonely", "-"},
        {"anyone@other.example", "-"},
    };
    for (auto &t : cases) EXPECT_EQ(find(t.addr), t.want) << t.addr;
}

TEST_F(DomUsers, DropNames)
{
    EXPECT_EQ(domuser_dropuser("bob@real.example"), "bob__real.example");
    EXPECT_EQ(domuser_dropuser("bob"), "bob");
    // A long real address still keeps its domain: two domains' users never share a drop.
    std::string lp(220, 'u'), real = lp + "@real.example";
    EXPECT_EQ(domuser_dropuser(real), lp + "__real.example");
}

TEST_F(DomUsers, AnswerTranslation)
{
    struct { const char *answer, *want; } cases[] = {
        {"+OK bob /var/mail/bob 100/100 quota=\"5\"", "+OK bob configbob__real.example 100/100 quota=\"5\""},
        {"+OK bob config 100/100", "+OK bob configbob__real.example 100/100"},
        {"-ERR bob none 0/0", "-ERR bob none 0/0"},
        {"+OK bob /var/mail/bob", "+OK bob /var/mail/bob"}, // fewer than four words
    };
    for (auto &t : cases) EXPECT_EQ(domuser_answer(t.answer, "bob__real.example"), t.want) << t.answer;
    EXPECT_EQ(domuser_answer("+OK bob x 1/1", ""), "+OK bob x 1/1");
}

TEST_F(DomUsers, ReloadFollowsModificationTime)
{
    char reason[DOMUSER_REASON];
    set_mtime(file, -100);
    ASSERT_EQ(domuser_reload(file.c_str(), reason), 1);
    EXPECT_EQ(find("anyone@shop.example"), "owner@real.example owner__real.example");

    put("domusers.txt", "*@shop.example new@real.example\n");
    set_mtime(file, -100); // same time: not read again
    EXPECT_EQ(domuser_reload(file.c_str(), reason), 1);
    EXPECT_EQ(find("anyone@shop.example"), "owner@real.example owner__real.example");

    set_mtime(file, -50); // new time: the whole table is replaced
    EXPECT_EQ(domuser_reload(file.c_str(), reason), 1);
    EXPECT_EQ(find("anyone@shop.example"), "new@real.example new__real.example");
    EXPECT_EQ(find("sales@shop.example"), "new@real.example new__real.example");

    unlink(file.c_str()); // vanished: reported once, the table stays
    EXPECT_EQ(domuser_reload(file.c_str(), reason), 0);
    EXPECT_EQ(std::string(reason), "Could not open (" + file + ") No such file or directory");
    EXPECT_EQ(find("anyone@shop.example"), "new@real.example new__real.example");
    EXPECT_EQ(domuser_reload(file.c_str(), reason), 1);
    EXPECT_STREQ(reason, "");
}

TEST_F(DomUsers, MissingAtStartAndEmptyName)
{
    char reason[DOMUSER_REASON];
    std::string missing = root + "/none.txt";
    EXPECT_EQ(domuser_reload(missing.c_str(), reason), 1);
    EXPECT_STREQ(reason, "");
    EXPECT_EQ(domuser_reload("", reason), 1);
    EXPECT_EQ(find("anyone@shop.example"), "-");
}

} // namespace
