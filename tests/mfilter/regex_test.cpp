// The message filter's regular-expression engine: the semantics of its
// objects (repetition counts, committing groups, alternatives in order,
// boundaries, look-ahead, the first-character table), its compile errors
// and limits, and hostile patterns that must end within the work budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "trelk/filters/regex.h"

namespace {

using orvre::regex_t;
using orvre::RX_BUDGET;
using orvre::RX_ICASE;
using orvre::RX_MAXSTEPS;
using orvre::RX_NOMATCH;

struct Row {
    const char *pattern;
    int flags;
    std::string subject;
    int want; // 0 match, RX_NOMATCH
};

int search(const char *pattern, int flags, const std::string &subject, size_t *where = nullptr)
{
    regex_t re{};
    EXPECT_EQ(orvre::regcomp(&re, pattern, flags), 0) << pattern;
    int r = orvre::regexec(&re, subject.c_str(), where);
    orvre::regfree(&re);
    return r;
}

const Row rows[] = {
    // a ")" that closes nothing ends the pattern
    {"ab)cd", 0, "xaby", 0},
    {"ab)cd", 0, "cd", RX_NOMATCH},
    // counts in braces
    {"a{3,}", 0, "aaa", 0},
    {"a{3,}", 0, "aaaa", 0},
    {"a{3,}", 0, "aa", RX_NOMATCH},
    {"a{2}", 0, "aa", 0},
    {"a{2}", 0, "ba", RX_NOMATCH},
    {"ba{,2}c", 0, "bc", 0},
    {"ba{,2}c", 0, "baaac", RX_NOMATCH},
    {"ba{1,2}c", 0, "baac", 0},
    // only the empty text: nothing matches; an empty subject never matches
    {"^$", 0, "x", RX_NOMATCH},
    {"^$", 0, "", RX_NOMATCH},
    {"x*", 0, "xxx", RX_NOMATCH},
    {"x*", 0, "", RX_NOMATCH},
    {"abc", 0, "", RX_NOMATCH},
    {".", 0, "", RX_NOMATCH},
    // case
    {"hello", RX_ICASE, "say HeLLo there", 0},
    {"hello", 0, "say HeLLo there", RX_NOMATCH},
    {"[a-z]+", RX_ICASE, "ABC", RX_NOMATCH},
    {"[a-z]+", RX_ICASE, "ABc", 0},
    {"\\w", RX_ICASE, "!!", RX_NOMATCH},
    // a group commits to the first way its content matches
    {"(a|ab)c", 0, "abc", RX_NOMATCH},
    {"(ab|a)c", 0, "abc", 0},
    {"(?:ab|a)c", 0, "abc", 0},
    {"a|b", 0, "xb", 0},
    {"a|b", 0, "xc", RX_NOMATCH},
    {"(ab)+c", 0, "ababc", 0},
    {"(ab){2}c", 0, "abc", RX_NOMATCH},
    // boundaries
    {"\\bfoo", 0, "foo bar", 0},
    {"\\bfoo", 0, "a foo", 0},
    {"\\bfoo", 0, "afoo", RX_NOMATCH},
    {"\\Bfoo", 0, "afoo", 0},
    {"\\Bfoo", 0, "a foo", RX_NOMATCH},
    // negative look-ahead
    {"(?!spam)s", 0, "sale today", 0},
    {"(?!spam)s", 0, "spam", RX_NOMATCH},
    // "$" before CR or LF
    {"word$", 0, "a word\r\nmore", 0},
    {"word$", 0, "a words\r\n", RX_NOMATCH},
    {"^a", 0, "ba", RX_NOMATCH},
    // bytes of value 255 never start a match
    {".", 0, "\xff", RX_NOMATCH},
    {"\\xff", 0, "\xff", RX_NOMATCH},
    {"\\xe9t\\xe9", 0, "\xe9t\xe9", 0},
    // sets
    {"[^a]", 0, "aaa", RX_NOMATCH},
    {"[^a]", 0, "aab", 0},
    {"[c-a]", 0, "b", RX_NOMATCH},
    {"[c-a]", 0, "c", 0},
    {"[]x", 0, "x", RX_NOMATCH},
    {"[\\]]", 0, "]", 0},
    {"[\\n]", 0, "n", 0},
    {"[\\x41-\\x43]", 0, "B", 0},
    {"[a-]", 0, "-", 0},
    // classes and escapes
    {"\\d+", 0, "ab12", 0},
    {"\\D", 0, "123", RX_NOMATCH},
    {"a\\sb", 0, "a\tb", 0},
    {"a\\Sb", 0, "a b", RX_NOMATCH},
    {"\\x41", 0, "A", 0},
    {"a\\.c", 0, "abc", RX_NOMATCH},
    {"a.c", 0, "abc", 0},
    {"colou?r", 0, "color", 0},
    {"a\\tb", 0, "a\tb", 0},
    // modifier characters with nothing before them are literals; one modifier per object
    {"*a", 0, "*a", 0},
    {"+a", 0, "a", RX_NOMATCH},
    {"{x", 0, "{x", 0},
    {"a*?", 0, "b?", 0},
    {"a*?", 0, "aa", RX_NOMATCH},
    {"(a", 0, "a", 0},
};

class Engine : public ::testing::TestWithParam<Row> {};

TEST_P(Engine, Searches)
{
    const Row &r = GetParam();
    EXPECT_EQ(search(r.pattern, r.flags, r.subject), r.want) << r.pattern << " on " << r.subject;
}

INSTANTIATE_TEST_SUITE_P(Table, Engine, ::testing::ValuesIn(rows));

TEST(Engine, TellsWhereTheMatchStartsAndKeepsItsText)
{
    size_t where = 99;
    ASSERT_EQ(search("b+c", 0, "aabbbcdefghijklmnopqrstuvwxyz", &where), 0);
    EXPECT_EQ(where, 2u);
    char bf[64];
    orvre::regerror(0, nullptr, bf, sizeof bf);
    EXPECT_STREQ(bf, "bbbcdefghijklmnopqrs"); // 20 characters from the match on
    EXPECT_EQ(search("zz", 0, "abc"), RX_NOMATCH);
    orvre::regerror(0, nullptr, bf, sizeof bf);
    EXPECT_STREQ(bf, "None");
}

struct Bad {
    std::string pattern;
    const char *message;
};

TEST(Engine, CompileErrors)
{
    const Bad bad[] = {
        {"ab{2", "No right brace found {2"},
        {"x{3,4", "No right brace found {3,4"},
        {std::string(600, '(') + "a", "r_comp_all stack overflow"},
        {std::string(401, '(') + "a", "r_comp_all stack overflow"},
        {std::string(501, 'a'), "Too many objects in pattern"},
    };
    for (const Bad &b : bad) {
        regex_t re{};
        EXPECT_EQ(orvre::regcomp(&re, b.pattern.c_str(), 0), 1) << b.pattern;
        char bf[401];
        orvre::regerror(1, &re, bf, sizeof bf);
        EXPECT_STREQ(bf, b.message);
        EXPECT_EQ(orvre::regfree(&re), 1);
        EXPECT_EQ(re.list, nullptr);
    }
    regex_t ok{};
    EXPECT_EQ(orvre::regcomp(&ok, (std::string(200, '(') + "a").c_str(), 0), 0);
    EXPECT_EQ(orvre::regexec(&ok, "xa"), 0);
    orvre::regfree(&ok);
}

TEST(Engine, MessageTextIsCutToTheBuffer)
{
    regex_t re{};
    ASSERT_EQ(orvre::regcomp(&re, "a{1", 0), 1);
    char bf[8];
    orvre::regerror(1, &re, bf, sizeof bf);
    EXPECT_STREQ(bf, "No rig"); // size - 2 characters
    orvre::regfree(&re);
}

struct Hostile {
    const char *name;
    std::string pattern;
    std::string subject;
};

// Every hostile search ends inside its budget; the answer is no match or a
// search that gave up, never a hang.
TEST(Engine, HostilePatternsEndWithinTheBudget)
{
    const Hostile rows[] = {
        {"dot star", "a.*b", std::string(100000, 'a')},
        {"optional group", "(a?)+b", std::string(100000, 'a')},
        {"empty blanks group", "(\\s*)*x", std::string(100000, ' ')},
        {"nested stars", "((a*)*)*b", std::string(100000, 'a')},
        {"many stars", "a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')},
        {"deep nesting", std::string(600, '(') + "a" + std::string(600, ')'), std::string(1000, 'a')},
    };
    for (const Hostile &h : rows) {
        regex_t re{};
        orvre::regcomp(&re, h.pattern.c_str(), 0);
        int r = orvre::regexec(&re, h.subject.c_str());
        EXPECT_NE(r, 0) << h.name;
        EXPECT_LE(orvre::reg_steps(), (long)RX_MAXSTEPS + 1) << h.name;
        orvre::regfree(&re);
    }
    regex_t re{};
    orvre::regcomp(&re, "a.*b", 0);
    // the linear search answers; the backtracking matcher gives up
    EXPECT_EQ(orvre::regexec(&re, std::string(100000, 'a').c_str()), RX_NOMATCH);
    EXPECT_EQ(orvre::regexec_backtrack(&re, std::string(100000, 'a').c_str()), RX_BUDGET);
    // the budget is per search: the next one starts afresh
    EXPECT_EQ(orvre::regexec_backtrack(&re, "aab"), 0);
    orvre::regfree(&re);
    // a pattern that could reach the matcher's recursion limit is searched
    // by the matcher, under its budget
    std::string huge = "a.*b";
    for (int i = 0; i < 496; i++) huge += "c?";
    ASSERT_EQ(orvre::regcomp(&re, huge.c_str(), 0), 0);
    EXPECT_EQ(orvre::regexec(&re, std::string(100000, 'a').c_str()), RX_BUDGET);
    EXPECT_EQ(orvre::regexec(&re, "xaab"), 0);
    orvre::regfree(&re);
}

// Ordinary rules over ordinary bodies that made the backtracking matcher
// give up: the search answers, with the match where it begins.
TEST(Engine, OrdinaryRulesOnLongBodiesAnswer)
{
    std::string html, text;
    for (int i = 0; i < 100; i++)
        html += "<p><a href=\"http://www.example.com/page" + std::to_string(i) + ".html\">the next page of our catalogue, with this week's offers and news</a></p>\n";
    html += "<a href=\"http://files.example.com/setup.exe\">get it</a>\n";
    for (int i = 0; text.size() < 10000; i++) text += "Dear customer, this is line " + std::to_string(i) + " of the invoice text.\n";
    std::string text_hit = text + "your payment is overdue\n";
    // a starred object takes at most 9999 characters: a match begins at the
    // first opening word that close to the closing one
    auto first_start = [](const std::string &body, const char *open, const char *close) {
        size_t e = body.find(close), gap = 9999 + strlen(open);
        return body.find(open, e > gap ? e - gap : 0);
    };
    struct Case {
        const char *pattern;
        std::string subject;
        int want;
        size_t where;
    } cases[] = {
        {"http.*\\.exe", html, 0, first_start(html, "http", ".exe")},
        {"http.*\\.exe", std::string(html, 0, html.rfind("<a href")), RX_NOMATCH, 0},
        {"invoice.*overdue", text, RX_NOMATCH, 0},
        {"invoice.*overdue", text_hit, 0, first_start(text_hit, "invoice", "overdue")},
    };
    for (const Case &c : cases) {
        regex_t re{};
        ASSERT_EQ(orvre::regcomp(&re, c.pattern, RX_ICASE), 0);
        // (on the ordinary mail without a match the backtracking matcher gives up)
        if (c.want != 0) {
            EXPECT_EQ(orvre::regexec_backtrack(&re, c.subject.c_str()), RX_BUDGET) << c.pattern;
        }
        size_t where = SIZE_MAX;
        EXPECT_EQ(orvre::regexec(&re, c.subject.c_str(), &where), c.want) << c.pattern;
        if (c.want == 0) {
            EXPECT_EQ(where, c.where) << c.pattern;
        }
        orvre::regfree(&re);
    }
}

// The linear search agrees with the backtracking matcher (answer and
// position) on random patterns over a small alphabet, wherever the matcher
// ends inside its budget.
TEST(Engine, LinearSearchAgreesWithBacktracking)
{
    const char *const atoms[] = {"a", "b", "c", ".", "[ab]", "[^a]", "\\w", "\\s", "\\b", "\\B", "^", "$", "A"};
    const char *const mods[] = {"", "", "", "*", "+", "?", "{2}", "{1,3}", "{,2}", "{2,}"};
    unsigned seed = 12345;
    auto rnd = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    // a pattern of up to three levels: atoms, groups, look-aheads, alternatives
    std::function<std::string(int)> gen = [&](int depth) {
        std::string p;
        int n = 1 + (int)rnd(4);
        for (int i = 0; i < n; i++) {
            unsigned kind = rnd(10);
            if (depth > 0 && kind == 0) {
                p += "(" + gen(depth - 1) + ")" + mods[rnd(10)];
            } else if (depth > 0 && kind == 1) {
                p += "(?!" + gen(depth - 1) + ")";
            } else if (kind == 2 && !p.empty()) {
                p += "|";
            } else {
                p += std::string(atoms[rnd(13)]) + mods[rnd(10)];
            }
        }
        return p;
    };
    const char alphabet[] = "aabbc A\n_";
    int compared = 0;
    for (int i = 0; i < 20000; i++) {
        std::string pattern = gen(2);
        std::string subject;
        for (unsigned k = rnd(14); k > 0; k--) subject += alphabet[rnd(sizeof alphabet - 1)];
        for (int flags : {0, (int)RX_ICASE}) {
            regex_t re{};
            orvre::regcomp(&re, pattern.c_str(), flags);
            size_t w1 = SIZE_MAX, w2 = SIZE_MAX;
            int r2 = orvre::regexec_backtrack(&re, subject.c_str(), &w2);
            int r1 = orvre::regexec(&re, subject.c_str(), &w1);
            if (r2 != RX_BUDGET) {
                compared++;
                ASSERT_EQ(r1, r2) << "pattern " << pattern << " subject " << subject << " flags " << flags;
                if (r1 == 0) {
                    ASSERT_EQ(w1, w2) << "pattern " << pattern << " subject " << subject;
                }
            }
            orvre::regfree(&re);
        }
    }
    EXPECT_GT(compared, 30000);
}

} // namespace
