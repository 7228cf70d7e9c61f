// The POP-side wildcard matcher, pattern lists and pattern-filtered
// directory listings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "wild.h"

namespace {

struct WildCase {
    const char *pattern, *text;
    int want;
};

// Two arguments, pattern first. A "]" right after "[" is a member of the set, so "[]]" matches
// "]". A set that is never closed still works by its members ("[abc" takes "b"), a final backslash
// stands for itself, and letter case counts ("Ab" refuses "ab").
TEST(Wild, MatchWild)
{
    WildCase cases[] = {
        {"*", "", 1},          {"a*", "", 0},        {"", "", 1},           {"", "a", 0},
        {"[a-c]x", "bx", 1},   {"[^a-c]x", "bx", 0}, {"[^a-c]x", "dx", 1},  {"[]]", "]", 1},
        {"[]]", "a", 0},       {"[-a]", "-", 1},     {"[a-]", "-", 1},      {"\\*", "*", 1},
        {"\\*", "a", 0},       {"a?c", "abc", 1},    {"a?c", "ac", 0},      {"*.example", "mx.example", 1},
        {"*.example", "mx.example.org", 0},           {"a*b*c", "aXbYc", 1}, {"a*b*c", "aXbY", 0},
        {"[abc", "b", 1},      {"Ab", "ab", 0},      {"**x", "yyx", 1},     {"a\\", "a\\", 1},
    };
    for (auto &c : cases) EXPECT_EQ(match_wild(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

// The one matcher under its three syntaxes: full (the POP side and the
// configuration), WILD_PLAIN (the SMTP server's match_wild_s) and
// WILD_OPEN_SET_LITERAL (the list server's patterns).
TEST(Wild, SyntaxChoices)
{
    // The last three columns are the results for one pair under each syntax: "[abc" is a set only
    // in the full one, where it matches "b", and matches its own text in the other two. The
    // backslash escape holds in all three, so "*\\*" wants a text ending in a star.
    struct { const char *pattern, *text; int full, plain, open_literal; } cases[] = {
        {"a?c", "abc", 1, 0, 1},       {"a?c", "a?c", 1, 1, 1},     {"[ab]x", "bx", 1, 0, 1},
        {"[ab]x", "[ab]x", 0, 1, 0},   {"[abc", "b", 1, 0, 0},      {"[abc", "[abc", 0, 1, 1},
        {"x[^]]", "x[^]]", 0, 1, 0},   {"*\\*", "ab*", 1, 1, 1},  {"*\\*", "a*b", 0, 0, 0},
        {"*.org", "a.org", 1, 1, 1},
        {"a*", "", 0, 0, 0},           {"[]", "[]", 0, 1, 1},       {"a[", "a[", 0, 1, 1},
    };
    for (auto &c : cases) {
        // Compared with == 1 so that a negative result counts as a plain mismatch.
        EXPECT_EQ(wild_domatch(c.text, c.pattern, 0) == 1, c.full == 1) << c.pattern << " ~ " << c.text;
        EXPECT_EQ(wild_domatch(c.text, c.pattern, WILD_PLAIN) == 1, c.plain == 1) << c.pattern << " ~ " << c.text;
        EXPECT_EQ(wild_domatch(c.text, c.pattern, WILD_OPEN_SET_LITERAL) == 1, c.open_literal == 1)
            << c.pattern << " ~ " << c.text;
        EXPECT_EQ(match_wild_s(c.pattern, c.text), c.plain) << c.pattern << " ~ " << c.text;
    }
}

TEST(Wild, DomatchPrunesWhenTextRunsOut)
{
    // Here the text comes first. -1 means the text ended with pattern left over, 0 that the
    // mismatch came with text still unread.
    EXPECT_EQ(domatch("ab", "abc"), -1);
    EXPECT_EQ(domatch("abc", "ab"), 0);
    EXPECT_EQ(domatch("xyz", "*q*"), -1);  // no position can succeed: stop at once
    EXPECT_EQ(domatch("xq", "*q*"), 1);
    EXPECT_EQ(domatch("", "?"), -1);
}

TEST(Wild, ListMatchLastMatchDecides)
{
    // Later entries override earlier ones, so swapping the two "example" entries turns 0 into 1.
    // An entry with "@" refuses as "!" does, an empty entry between commas matches the empty text,
    // and unlike match_wild letter case is ignored.
    struct { const char *list, *text; int want; } cases[] = {
        {"*.example,!bad.example", "Bad.Example", 0},
        {"*.example,!bad.example", "good.example", 1},
        {"!bad.example,*.example", "bad.example", 1},
        {"", "anything", 0},
        {"*,@spam.*", "spam.x", 0},
        {"a,,b", "", 1},
        {"a,", "a", 1},
        {"A*", "abc", 1},
    };
    for (auto &c : cases) EXPECT_EQ(list_match(c.list, c.text), c.want) << c.list << " ~ " << c.text;
}

TEST(Wild, DirectoryListings)
{
    char t[] = "/tmp/wildXXXXXX";
    std::string dir = mkdtemp(t);
    for (int i = 0; i < 1200; i++) std::ofstream(dir + "/m" + std::to_string(i) + ".msg") << "x";
    std::ofstream(dir + "/other.txt") << "x";
    std::vector<std::string> names;
    // Static, so that the lambda can use it without a capture and still convert to a plain
    // function pointer.
    static std::string lines; // what the listing hands to the program's handler
    wild_find_set_log([](const char *line) { lines += line; });
    EXPECT_EQ(wild_find2(dir.c_str(), "*.msg", names), 1000);
    // Equality also shows that the line came just once, although 200 files are over the limit.
    EXPECT_EQ(lines, "MAXWILD exceeded");
    wild_find_set_log(nullptr);
    EXPECT_EQ(names.size(), 1000u);
    // The vector still holds 1000 names here; the call replaces them, so names[0] is the new one.
    EXPECT_EQ(wild_find2(dir.c_str(), "*.txt", names), 1);
    EXPECT_EQ(names[0], "other.txt");
    // Ten files fit, m1109 to m1199, yet the result is 1: a yes or no, not a count.
    EXPECT_EQ(wild_find_any(dir.c_str(), "m11?9.msg"), 1);
    EXPECT_EQ(wild_find_any(dir.c_str(), "*.none"), 0);
    EXPECT_EQ(dir_exists(dir.c_str()), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wild_find2((dir + "/nope").c_str(), "*", names), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not read directory file"), std::string::npos);
    EXPECT_EQ(dir_exists((dir + "/nope").c_str()), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
