// Tests of hashed spool naming: hash levels 0 to 3, encoding of invalid
// characters and commas, non-ASCII names, refusals and the decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "spool_hash.h"

namespace {

struct HashCase {
    const char *base;
    const char *user;
    const char *invalid;
    int level;
    int append;
    int result;
    const char *dir;  // expected dir ("" when refused)
    const char *part; // expected encoded name (null: not checked)
};

const HashCase kCases[] = {
    // Level 0: only the separator, and the name when appended.
    {"/var/mail", "bob", "", 0, 0, 1, "/var/mail/", "bob"},
    {"/var/mail", "bob", "", 0, 1, 1, "/var/mail/bob", "bob"},
    {"/var/mail/", "bob", nullptr, 0, 1, 1, "/var/mail/bob", "bob"},
    {"c:\\mail\\", "bob", "", 0, 1, 1, "c:\\mail\\bob", "bob"},
    // Level 1: one letter, sum of the first four characters modulo 26.
    {"/var/mail", "bob", "", 1, 0, 1, "/var/mail/v", "bob"},
    {"/var/mail", "bob", "", 1, 1, 1, "/var/mail/v/bob", "bob"},
    {"/m", "Bobby", "", 1, 0, 1, "/m/p", "Bobby"}, // b+o+b+b = 405, 405 % 26 = 15
    // Level 2: first and second character of the clean name.
    {"/var/mail", "Bob.Smith", "", 2, 0, 1, "/var/mail/b/o", "Bob.Smith"},
    {"/var/mail", "Bob.Smith", "", 2, 1, 1, "/var/mail/b/o/Bob.Smith", "Bob.Smith"},
    {"/var/mail", "x", "", 2, 0, 1, "/var/mail/x/x", "x"},
    {"/var/mail", ".x", "", 2, 1, 1, "/var/mail/x/x/.x", ".x"},
    // Level 3: even and odd position sums modulo 256.
    {"/var/mail", "bob", "", 3, 0, 1, "/var/mail/n_t6/l1", "bob"},
    {"/var/mail", "alice", "", 3, 1, 1, "/var/mail/n_e7/u7/alice", "alice"},
    // Invalid characters are encoded, commas always, and dropped from the hash.
    {"/d", "a/b", "/\\", 0, 1, 1, "/d/a,2fb", "a,2fb"},
    {"/d", "a/b", "/\\", 2, 0, 1, "/d/a/b", "a,2fb"},
    {"/d", "a\\b", "/\\", 0, 1, 1, "/d/a,5cb", "a,5cb"},
    {"/d", "x,y", "/\\", 0, 1, 1, "/d/x,2cy", "x,2cy"},
    {"/d", "Quinn", "q", 2, 1, 1, "/d/u/i/,51uinn", ",51uinn"}, // compared lower-cased
    // "/" never stays in a name element, even when the set omits it.
    {"/d", "../x", ":", 0, 1, 1, "/d/..,2fx", "..,2fx"},
    // Bytes above 127: their own code when encoded, and still a letter or digit.
    {"/d", "\xe9mile", "\xe9", 0, 1, 1, "/d/,e9mile", ",e9mile"},
    {"/d", "\xe9\xe9\xe9\xe9", "", 1, 0, 1, "/d/m", nullptr}, // -92 mod 26 = 12
    {"/d", "bob\xe9", "", 1, 0, 1, "/d/y", nullptr},          // 284 mod 26 = 24
    {"/d", "\xe9\xe9", "", 3, 0, 1, "/d/n_x3/x3", nullptr},   // 233 = x3
    {"/d", "\xff\xfe", "", 3, 0, 1, "/d/n_z5/z4", nullptr},   // 255, 254
    // Refusals empty dir.
    {"/var/mail", "bob", "", 4, 0, 0, "", nullptr},
    {"/var/mail", "bob", "", -1, 0, 0, "", nullptr},
    {"", "bob", "", 0, 1, 0, "", nullptr},
    {"/var/mail", "", "", 0, 1, 0, "", nullptr},
    {"/var/mail", "...", "", 0, 1, 0, "", nullptr},
    {"/var/mail", "..", "", 2, 1, 0, "", nullptr},
    {"/var/mail", "/", "", 1, 1, 0, "", nullptr},
};

class HashNew : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashNew, GivesPathAndEncodedName)
{
    const HashCase &c = GetParam();
    char dir[HASH_MAX + 1], part[HASH_MAX + 1] = "unset";
    strcpy(dir, c.base);
    EXPECT_EQ(c.result, hash_new(dir, c.user, c.invalid, c.level, c.append, part, 0));
    EXPECT_STREQ(c.dir, dir);
    if (c.part) {
        EXPECT_STREQ(c.part, part);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HashNew, ::testing::ValuesIn(kCases));

// Results near the 498-character limit: exactly 498 passes, more is refused.
TEST(HashLimits, RefusesRatherThanCuts)
{
    std::string base = "/" + std::string(493, 'd'); // 494, plus "/" = 495
    char dir[HASH_MAX + 1];
    strcpy(dir, base.c_str());
    EXPECT_EQ(1, hash_new(dir, "abc", "", 0, 1, nullptr, 0));
    EXPECT_EQ(498u, strlen(dir));
    strcpy(dir, base.c_str());
    EXPECT_EQ(0, hash_new(dir, "abcd", "", 0, 1, nullptr, 0));
    EXPECT_STREQ("", dir);
    // An encoded name over the limit is refused even without a long base.
    std::string commas(200, ',');
    strcpy(dir, "/d");
    EXPECT_EQ(0, hash_new(dir, ("a" + commas).c_str(), "", 0, 0, nullptr, 0));
    EXPECT_STREQ("", dir);
    EXPECT_STREQ("", encode_invalid(commas.c_str(), "", 0));
    std::string ok(166, ',');
    EXPECT_EQ(498u, strlen(encode_invalid(ok.c_str(), "", 0)));
}

TEST(EncodeInvalid, EmptyAndNull)
{
    EXPECT_STREQ("", encode_invalid(nullptr, "/", 0));
    EXPECT_STREQ("", encode_invalid("", "/", 0));
    EXPECT_STREQ("a,2fb,2cc", encode_invalid("a/b,c", nullptr, 0));
    EXPECT_STREQ("a,3ab", encode_invalid("a:b", ":", 0));
}

struct DecodeCase {
    const char *in;
    const char *out;
};

TEST(DecodeInvalid, Table)
{
    const DecodeCase cases[] = {
        {"a,2fb", "a/b"},     {"x,2cy", "x,y"},   {",e9mile", "\xe9mile"},
        {"abc,", "abc,"},     {"abc,4", "abc,4"}, {",zz", ",zz"},
        {",00x", ",00x"},     {"plain", "plain"}, {",2C", ","},
        {"", ""},
    };
    for (const DecodeCase &c : cases) EXPECT_STREQ(c.out, decode_invalid(c.in)) << c.in;
}

// Whatever the name, decoding its encoded form gives it back.
TEST(DecodeInvalid, ReversesEncoding)
{
    const char *names[] = {"a/b", "x,y", ",,", "Bob.Smith", "\xe9\xff\x80", "a:b\\c", "tail,"};
    for (const char *n : names)
        EXPECT_STREQ(n, decode_invalid(encode_invalid(n, "/\\:\xe9\xff\x80", 0))) << n;
}

TEST(EncodeLast, ReencodesLastElementOnly)
{
    char p[HASH_MAX + 1];
    strcpy(p, "/var/mail,x/a,b");
    EXPECT_STREQ("/var/mail,x/a,2cb", encode_last(p, "/"));
    strcpy(p, "/var/mail/plain");
    EXPECT_STREQ("/var/mail/plain", encode_last(p, "/"));
    strcpy(p, "/var/mail/a:b");
    EXPECT_STREQ("/var/mail/a,3ab", encode_last(p, ":"));
    std::string longp = "/" + std::string(400, 'd') + "/" + std::string(40, ',');
    strcpy(p, longp.c_str());
    EXPECT_STREQ("", encode_last(p, "/"));
}

} // namespace
