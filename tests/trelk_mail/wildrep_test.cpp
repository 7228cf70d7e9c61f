// Wildcard replace: captures, anchoring, template filling and the result bound.
#include <gtest/gtest.h>

#include <string>

#include "wildrep.h"

namespace {

struct WrCase {
    const char *in, *wild, *tpl;
    int want;
    const char *result;
};

TEST(Wildrep, CaseTable)
{
    const WrCase cases[] = {
        {"Alpha-Beta", "*-beta", "%1-gamma", 1, "Alpha-gamma"},
        {"a.b.c", "*.*.*", "%3-%2-%1", 1, "c-b-a"},
        {"joe@Old.Example", "*@old.example", "%1@new.example", 1, "joe@new.example"},
        {"nothing here", "*@old.example", "%1@new.example", 0, "nothing here"},
        {"abc", "***", "x", 0, "abc"},
        {"abc", "", "x", 0, "abc"},
        {"alpha-beta-extra", "*-beta*", "%1", 1, "alpha"},
        {"alpha-beta-extra", "*-beta*", "%2", 1, "-extra"},
        {"Alpha-Beta", "*-beta", "%5", 1, "%5"},
        {"-beta", "*-beta", "%1", 1, "%1"},
        {"100%", "*%", "%1%% %x", 1, "100%% %x"},
        // Without a leading star the first piece must start the text.
        {"xjoe@a", "joe@*", "%1", 0, "xjoe@a"},
        {"joe@a", "joe@*", "%1", 1, "a"},
        // Without a trailing star the last piece must end the text.
        {"joe@old.example.attacker.test", "*@old.example", "%1@new", 0, "joe@old.example.attacker.test"},
        {"joe@old.example@old.example", "*@old.example", "[%1]", 1, "[joe@old.example]"},
        {"abc", "abc", "same", 1, "same"},
        {"abcd", "abc", "same", 0, "abcd"},
        {"ab", "a*b", "[%1]", 1, "[]"},
    };
    for (auto &c : cases) {
        char result[WILDREP_RESULTMAX + 1];
        EXPECT_EQ(wildrep(c.in, c.wild, c.tpl, result), c.want) << c.in << " / " << c.wild;
        EXPECT_STREQ(result, c.result) << c.in << " / " << c.wild;
    }
}

TEST(Wildrep, CaptureAndResultBounds)
{
    char result[WILDREP_RESULTMAX + 1];
    std::string big(900, 'q');
    std::string text = big + "@x";
    ASSERT_EQ(wildrep(text.c_str(), "*@x", "%1", result), 1);
    EXPECT_EQ(std::string(result), big);
    // Two copies of a 900-character capture do not fit: refused, text kept.
    EXPECT_EQ(wildrep(text.c_str(), "*@x", "%1%1", result), 0);
    EXPECT_EQ(std::string(result), text);
    // The trailing capture holds at most 999 characters.
    std::string tail = "a@" + std::string(1020, 'z');
    ASSERT_EQ(wildrep(tail.c_str(), "a@*", "%1", result), 1);
    EXPECT_EQ(std::string(result).size(), 999u);
}

TEST(Wildrep, TokenSplit)
{
    char s[] = "**ab***cd*ef*gh";
    char *p[10];
    ASSERT_EQ(w_token_split(s, p, "*", 8), 3);
    EXPECT_STREQ(p[0], "ab");
    EXPECT_STREQ(p[1], "cd");
    EXPECT_STREQ(p[2], "ef");
    EXPECT_EQ(p[3], nullptr);
    char e[] = "***";
    EXPECT_EQ(w_token_split(e, p, "*", 8), 0);
    EXPECT_EQ(p[0], nullptr);
}

TEST(Wildrep, BoundedCopy)
{
    char d[8];
    EXPECT_STREQ(w_ncpy(d, "abcdefghij", 5), "abcde");
    EXPECT_STREQ(w_ncpy(d, "ab", 5), "ab");
}

} // namespace
