// Tests of the language files: use before initialisation, the file format
// (comments, end at an empty line, empty translations, escapes, the pair
// limit), the two-entry cache, and my_lang_get's status prefixes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ov_conf/ov_conf.h"
#include "lang.h"
#include "pelmo/lib.h"
#include "pelmo/log.h"
#include "poptest.h"

namespace {

// The fixture makes log messages visible to the tests: channel 0 is subscribed to live copies,
// these end up in fake.writes, and logged() searches them there.
struct LangTest : ::testing::Test {
    TmpDir d;
    void SetUp() override
    {
        // The record is emptied before channel 0 is subscribed, so logged() finds only messages of
        // the running test. Debug level lets the Info lines through that some tests look for.
        fake_reset();
        lang_set_log(pop_lang_log);
        set_loglvl(LOG_DEBUG);
        logging_on(0);
    }
    void TearDown() override { logging_off(0); }
    std::string lang_file(const std::string &name, const std::string &text)
    {
        // The path is returned so that it can go straight into lang_read. Using a name twice in
        // one test overwrites the earlier file.
        std::string p = d.file(name);
        write_file(p, text);
        return p;
    }
};

// Runs first in this program: nothing has called lang_init yet.
TEST_F(LangTest, UseBeforeInitKeepsText)
{
    // These checks depend on process-wide state: they hold only while no lang_init has run, so
    // this test has to stay ahead of the others, which all call it.
    EXPECT_STREQ(lang_get("Hello"), "Hello");
    EXPECT_TRUE(logged("Error: cannot use language translation without calling lang_init"));
    fake_reset();
    EXPECT_EQ(lang_read(lang_file("a.lng", "Hello\nBonjour\n").c_str()), 0);
    EXPECT_TRUE(logged("cannot use language translation without calling lang_init"));

    ASSERT_EQ(lang_init(), 1);
    // Without this reset the messages from before lang_init would still be in the record. After
    // lang_init, the complaint changes from the missing lang_init to the missing lang_read.
    fake_reset();
    EXPECT_STREQ(lang_get("Hello"), "Hello");
    EXPECT_TRUE(logged("Error: lang_get was called before lang_read"));
}

TEST_F(LangTest, FileFormat)
{
    lang_init();
    // An empty line means two things here. After "Keep me" it stands where a translation is due
    // and makes that translation empty; after the "Two lines" pair it stands where an English text
    // is due and ends the file, so "After end" is not loaded.
    std::string f = lang_file("fr.lng", "# a comment\n"
                                        "Hello\r\n"
                                        "Bonjour\r\n"
                                        "Keep me\n"
                                        "\n"
                                        "Two lines\n"
                                        "Deux\\nlignes \\t kept\n"
                                        "\n"
                                        "After end\n"
                                        "Apres\n");
    ASSERT_EQ(lang_read(f.c_str()), 1);
    EXPECT_STREQ(lang_get("Hello"), "Bonjour");
    EXPECT_STREQ(lang_get("Keep me"), "Keep me"); // empty translation
    // The file holds a backslash and an n, which become one newline. The backslash and t stay as
    // two characters.
    EXPECT_STREQ(lang_get("Two lines"), "Deux\nlignes \\t kept");
    EXPECT_STREQ(lang_get("After end"), "After end"); // behind the empty line
    EXPECT_STREQ(lang_get("# a comment"), "# a comment");
    fake_reset();
    EXPECT_STREQ(lang_find("Unknown text"), "Unknown text");
    EXPECT_TRUE(logged("Info: No language translation for Unknown text"));
    // The three pairs tried are "Hello", "Keep me" and "Two lines"; the comment line and the text
    // behind the end are not counted.
    EXPECT_TRUE(logged("tried 3"));
    EXPECT_STREQ(lang_find(""), "");
}

TEST_F(LangTest, EscapesInEnglishAndFifthLineEnd)
{
    lang_init();
    // The escaped \r\n in the English line is converted too, so the key matches a text with a real
    // carriage return and newline. The empty fifth line falls where an English text is due and
    // ends the file before E.
    std::string f = lang_file("e.lng", "A\\r\\nB\nab\nC\ncd\n\nE\nef\n");
    ASSERT_EQ(lang_read(f.c_str()), 1);
    EXPECT_STREQ(lang_get("A\r\nB"), "ab");
    EXPECT_STREQ(lang_get("C"), "cd");
    EXPECT_STREQ(lang_get("E"), "E");
}

TEST_F(LangTest, AtMostThousandPairs)
{
    lang_init();
    std::string text;
    // The loop writes pairs 0 to 1004. The thousandth pair is t999, so t1000 is the first one left
    // out, and lang_read still reports success.
    for (int i = 0; i < 1005; i++) text += "t" + std::to_string(i) + "\nu" + std::to_string(i) + "\n";
    ASSERT_EQ(lang_read(lang_file("big.lng", text).c_str()), 1);
    EXPECT_STREQ(lang_get("t0"), "u0");
    EXPECT_STREQ(lang_get("t999"), "u999");
    EXPECT_STREQ(lang_get("t1000"), "t1000");
}

TEST_F(LangTest, TwoEntryCache)
{
    lang_init();
    // All three files translate the same word, so the answer tells which file is active. The entry
    // numbers checked below rely on a going into entry 0 and b into entry 1.
    std::string a = lang_file("a.lng", "Yes\nOui\n");
    std::string b = lang_file("b.lng", "Yes\nJa\n");
    std::string c = lang_file("c.lng", "Yes\nSi\n");
    ASSERT_EQ(lang_read(a.c_str()), 1);
    ASSERT_EQ(lang_read(b.c_str()), 1);
    EXPECT_STREQ(lang_get("Yes"), "Ja");
    fake_reset();
    ASSERT_EQ(lang_read(c.c_str()), 1);
    EXPECT_TRUE(logged("found oldest entry 0 in cache"));
    EXPECT_STREQ(lang_get("Yes"), "Si");

    // b is still loaded: switching to it reads nothing, even after a change on disk.
    write_file(b, "Yes\nChanged\n");
    fake_reset();
    ASSERT_EQ(lang_read(b.c_str()), 1);
    EXPECT_TRUE(logged("already cached - entry 1"));
    EXPECT_FALSE(logged("clearing cache"));
    EXPECT_STREQ(lang_get("Yes"), "Ja");

    // a was replaced and is loaded again into the entry loaded longest ago (b's).
    fake_reset();
    // Loads so far were a into 0, b into 1, c into 0. Entry 1 is replaced although b was the last
    // one selected, because age is counted from loading and not from use.
    ASSERT_EQ(lang_read(a.c_str()), 1);
    EXPECT_TRUE(logged("found oldest entry 1 in cache"));
    EXPECT_STREQ(lang_get("Yes"), "Oui");
    // c still sits in entry 0, as only entry 1 was overwritten.
    ASSERT_EQ(lang_read(c.c_str()), 1);
    EXPECT_STREQ(lang_get("Yes"), "Si");
}

TEST_F(LangTest, MissingFileAndEmptyNameSwitchOff)
{
    lang_init();
    std::string a = lang_file("a.lng", "Yes\nOui\n");
    ASSERT_EQ(lang_read(a.c_str()), 1);
    fake_reset();
    // A failed read does not leave the previous language active: the lookup below returns the
    // English text until a file is read successfully again.
    EXPECT_EQ(lang_read(d.file("none.lng").c_str()), 0);
    EXPECT_TRUE(logged("Error: could not open language file " + d.file("none.lng")));
    EXPECT_STREQ(lang_get("Yes"), "Yes");
    ASSERT_EQ(lang_read(a.c_str()), 1);
    EXPECT_STREQ(lang_get("Yes"), "Oui");
    EXPECT_EQ(lang_read(""), 0);
    EXPECT_STREQ(lang_get("Yes"), "Yes");
    EXPECT_EQ(lang_read(nullptr), 0);
    ASSERT_EQ(lang_read(a.c_str()), 1);
    // Loading a again first makes sure there is a translation to switch off.
    lang_english();
    EXPECT_STREQ(lang_get("Yes"), "Yes");
}

struct PrefixCase {
    const char *in, *want;
};

TEST_F(LangTest, MyLangGetKeepsStatusPrefix)
{
    lang_init();
    // The second pair has the status prefix inside its key. It would be found if the whole reply
    // were looked up, so it shows that only "trap" is searched for.
    std::string f = lang_file("pop.lng", "No such message\nPas de message\n"
                                         "-ERR trap\nwrong\n"
                                         "Mailbox locked\nBoite verrouillee\n");
    // The test does not call lang_read itself; my_lang_get takes the file from the
    // language_file_pelmo setting.
    ASSERT_EQ(load_conf(d, "language_file_pelmo " + f + "\n"), 0);
    const PrefixCase cases[] = {
        {"-ERR No such message", "-ERR Pas de message"},
        {"+OK No such message", "+OK Pas de message"},
        {"-DEAD Mailbox locked", "-DEAD Boite verrouillee"},
        {"No such message", "Pas de message"},
        {"-ERR trap", "-ERR trap"}, // only the rest after the prefix is looked up
        {"-ERR untranslated", "-ERR untranslated"},
        {"-ERR ", "-ERR "},
    };
    for (const auto &c : cases) EXPECT_STREQ(my_lang_get(c.in), c.want) << c.in;
    EXPECT_STREQ(my_lang_get(nullptr), "");
    // The input has 5 + 700 = 705 characters, and the result is cut to 511.
    std::string big = "-ERR " + std::string(700, 'q');
    EXPECT_EQ(strlen(my_lang_get(big.c_str())), 511u);

    ovc_clear();
    // This configuration names no language file, so the reply must stay English although pop.lng
    // was in use just before.
    ASSERT_EQ(load_conf(d, "log_level error\n"), 0);
    EXPECT_STREQ(my_lang_get("-ERR No such message"), "-ERR No such message");
    ovc_clear();
}

} // namespace
