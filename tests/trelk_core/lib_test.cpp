// String, path and file helpers: tokenising command lines, splitting
// addresses and source routes, bracket and blank stripping, glob matching,
// the string hash, bounded channel writes, maildir names, directory
// creation, the directory iterator, the descriptor count and the block
// reader of line pieces.
#include "core_fixture.h"

#include <set>

namespace {

// Checks the string, path and file helpers through small tables of inputs and expected results,
// then through real files. The string tests need no set-up; those that pass text to a helper
// taking a writable buffer copy the literal into a local array first. The tests built on CoreTree
// work in its scratch directories under work and root, change settings with configure, and read
// what was sent to a channel from g_chan_out. SplitCase serves both splitting tests: the input,
// the limit handed to the helper, and the pieces expected back.
struct SplitCase {
    const char *line;
    int tmax;
    std::vector<std::string> want;
};

TEST(CmdSplit, WordsQuotesAndBrackets)
{
    // A blank inside angle brackets or quotes does not end a word, and an escaped quote does not
    // close the quotes. Leading blanks and line ends are skipped, but a trailing line end stays
    // with the last word. The limit includes the closing null pointer, so a limit of 3 yields two
    // words.
    SplitCase cases[] = {
        {"MAIL FROM:<a b@x.org> SIZE=10", 10, {"MAIL", "FROM:<a b@x.org>", "SIZE=10"}},
        {"  \r\nRCPT   TO:<u@x>\r\n", 10, {"RCPT", "TO:<u@x>\r\n"}},
        {"say \"a b\\\" c\" end", 10, {"say", "\"a b\\\" c\"", "end"}},
        {"tab\tinside word", 10, {"tab\tinside", "word"}},
        {"one two three four", 3, {"one", "two"}}, // the rest is ignored
        {"", 5, {}},
    };
    for (auto &c : cases) {
        char bf[200];
        strcpy(bf, c.line);
        char *p[20];
        int n = cmd_split(bf, p, c.tmax);
        std::vector<std::string> got(p, p + n);
        EXPECT_EQ(got, c.want) << c.line;
        // The list ends in a null pointer even for the empty line, where n is 0 and p[0] must be
        // null.
        EXPECT_EQ(p[n], nullptr) << c.line;
    }
}

TEST(SplitPath, SourceRoutesAndPlainPaths)
{
    // Every hop comes back in its own angle brackets, and a comma or colon inside quotes does not
    // split. Unlike in cmd_split, the limit counts stored parts alone: 2 gives two parts.
    SplitCase cases[] = {
        {"<@relay1.org,@relay2.org:user@dest.org>", 10, {"<@relay1.org>", "<@relay2.org>", "<user@dest.org>"}},
        {"<@relay.org:\"a,b:c\"@dest.org>", 10, {"<@relay.org>", "<\"a,b:c\"@dest.org>"}},
        {"<user@dest.org>", 10, {"<user@dest.org>"}},
        {"<@a,@b,@c:u@d>", 2, {"<@a>", "<@b>"}}, // parts beyond the slots are not stored
    };
    for (auto &c : cases) {
        char p[10][SPLIT_PATH_SLOT];
        int n = split_path(c.line, p, c.tmax);
        std::vector<std::string> got(p, p + n);
        EXPECT_EQ(got, c.want) << c.line;
    }
}

TEST(SplitDomain, QuotedLocalPartsAndBareWords)
{
    // The split is at the first @ outside quotes, so a@b@c gives user a and domain b@c. Without an
    // @ the whole text is taken as the domain, the user is left empty and the result is 0.
    struct { const char *in; int ret; const char *user, *dom; } cases[] = {
        {"<\"john smith\"@example.org>", 1, "john smith", "example.org"},
        {"<a@b@c>", 1, "a", "b@c"},
        {"\"x@y\"@z.org", 1, "x@y", "z.org"},
        {"<example.org>", 0, "", "example.org"},
        {"word", 0, "", "word"},
    };
    for (auto &c : cases) {
        char u[4096], d[4096];
        EXPECT_EQ(split_domain(c.in, u, d), c.ret) << c.in;
        EXPECT_STREQ(u, c.user) << c.in;
        EXPECT_STREQ(d, c.dom) << c.in;
    }
}

TEST(Strip, BracketsSpacesAndPaths)
{
    // A missing closing bracket is tolerated. The answer is read from the returned pointer, not
    // from bf.
    struct { const char *in, *want; } br[] = {
        {"[10.1.2.3]", "10.1.2.3"}, {"[10.1.2.3", "10.1.2.3"}, {"<a@b>", "a@b"}, {"plain", "plain"}};
    for (auto &c : br) {
        char bf[64];
        strcpy(bf, c.in);
        EXPECT_STREQ(strip_brackets(bf), c.want) << c.in;
    }
    // Blanks go unless they stand between the outer quotes. The outer quotes are dropped while the
    // nested pair in the third row stays, and a lone quote is dropped too.
    struct { const char *in, *want; } sp[] = {
        {" a b\tc ", "abc"},
        {"\"John Smith\" <j@x>", "John Smith<j@x>"},
        {"\"a \"b c\" d\" e", "a \"b c\" de"},
        {"x \"", "x"},
    };
    for (auto &c : sp) {
        char bf[64];
        strcpy(bf, c.in);
        EXPECT_STREQ(smtp::strip_spaces(bf), c.want) << c.in;
    }
    // Both kinds of slash end a directory part.
    char f[] = "dir/sub\\file.txt";
    EXPECT_STREQ(lib_strippath(f), "file.txt");
    // The prefix is compared without regard to case; a text that lacks it gives an empty string,
    // not the text itself.
    EXPECT_STREQ(str_remove("FROM:<a@b>", "from:"), "<a@b>");
    EXPECT_STREQ(str_remove("TO:<a@b>", "from:"), "");
}

TEST(Bounded, CopiesAndAppends)
{
    // The limit leaves out the terminating NUL, so the array must be one byte larger: 9 characters
    // in 10 bytes. For ncat it bounds the whole result, so 8 characters present leave room for two
    // of the three.
    char bf[10];
    EXPECT_STREQ(ncpy(bf, "abcdefghijklmnopqrst", 9), "abcdefghi");
    char cat[11] = "abcdefgh";
    EXPECT_STREQ(ncat(cat, "xyz", 10), "abcdefghxy");
}

TEST(Glob, PatternsAndSets)
{
    // In a set, a leading ^ negates, and a leading - or ] stands for itself. A ? needs exactly one
    // character, a star may match none, and letter case counts.
    struct { const char *p, *t; int m; } cases[] = {
        {"*", "", 1},          {"*.org", "mail.example.org", 1}, {"*.org", "example.com", 0},
        {"a?c", "abc", 1},     {"a?c", "ac", 0},                 {"[a-c]", "b", 1},
        {"[^a-c]", "b", 0},    {"[^a-c]", "x", 1},               {"[-a]", "-", 1},
        {"[]x]", "]", 1},      {"a\\*", "a*", 1},                {"a\\*", "ab", 0},
        {"ABC", "abc", 0},     {"**x", "x", 1},                  {"", "", 1},
        {"a*", "", 0},
    };
    for (auto &c : cases) EXPECT_EQ(match_wild(c.p, c.t), c.m) << c.p << " ~ " << c.t;
    EXPECT_EQ(domatch("", "**"), 1);
    EXPECT_EQ(match_wild_s("a[b]*", "a[b]zz"), 1); // only '*' and '\\' are special
    EXPECT_EQ(match_wild_s("a?", "ab"), 0);
    EXPECT_EQ(match_wild_s("\\*x", "*x"), 1);
}

TEST(Hash, NeverNegativeAndStable)
{
    // Long texts of high-bit characters drive the 32-bit sum negative.
    std::string s(40, '\xff');
    for (int i = 0; i < 200; i++) {
        s[i % 40] = (char)(0x80 + i);
        int h = lib_str_hash(s.c_str(), 97);
        // The % operator keeps the sign of its left operand, so a negative sum would give a
        // negative remainder unless the helper corrects it.
        EXPECT_GE(h, 0);
        EXPECT_LT(h, 97);
    }
    // The sum is multiplied by 8 before the next character is added: 97 * 8 + 98 = 874, which is
    // below 1000 and so comes out unchanged.
    EXPECT_EQ(lib_str_hash("ab", 1000), ('a' * 8 + 'b') % 1000);
}

TEST_F(CoreTree, TcpPrintfCutsLongText)
{
    std::string big(3000, 'x');
    EXPECT_EQ(tcp_printf(7, "%s", big.c_str()), 1);
    // The cut leaves room for the line end: 1998 characters of text plus CR and LF make 2000.
    ASSERT_EQ(g_chan_out[7].size(), 2000u);
    EXPECT_EQ(g_chan_out[7].substr(1998), "\r\n");
    EXPECT_EQ(g_chan_out[7].find_first_not_of('x'), 1998u);
    tcp_printf(8, "250 %s\r\n", "ok");
    EXPECT_EQ(g_chan_out[8], "250 ok\r\n");
}

TEST_F(CoreTree, MaildirNamesDifferInSameSecond)
{
    std::string a = lib_maildirname(work.c_str());
    std::string b = lib_maildirname(work.c_str());
    EXPECT_NE(a, b);
    std::string pid = "." + std::to_string(getpid());
    EXPECT_NE(a.find(pid), std::string::npos);
    // An existing name moves the time back by one second.
    std::ofstream(work + b);
    std::string c = lib_maildirname(work.c_str());
    EXPECT_NE(c, b);
    EXPECT_FALSE(std::filesystem::exists(work + c));
}

TEST_F(CoreTree, CheckdirCreatesParents)
{
    std::string d = root + "/a/b/c/";
    // The trailing slash makes c a directory to create. lib_mkpath below treats the part after the
    // last slash as a file name and stops at n.
    EXPECT_EQ(lib_checkdir(d.c_str(), 0750), 1);
    EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b/c"));
    std::ofstream(root + "/file");
    EXPECT_EQ(lib_checkdir((root + "/file").c_str(), 0750), 0);
    lib_mkpath((root + "/m/n/o").c_str());
    EXPECT_TRUE(std::filesystem::is_directory(root + "/m/n"));
    EXPECT_FALSE(std::filesystem::exists(root + "/m/n/o"));
}

TEST_F(CoreTree, CheckdirsSkipsHomeDropPath)
{
    configure("drop_path ~/mail/\narchive_in_dir " + root + "/arc/in/\n");
    EXPECT_EQ(lib_checkdirs(), 1);
    EXPECT_TRUE(std::filesystem::is_directory(root + "/arc/in"));
    // Taking the path literally would have made a directory called ~ in the current directory.
    EXPECT_FALSE(std::filesystem::exists("~"));
}

TEST_F(CoreTree, DirectoryIteratorSnapshots)
{
    for (const char *n : {"q_1.idx", "q_2.idx", "q_3.itm"}) std::ofstream(work + n);
    // A fresh start: one pass; every matching name at least once, none else.
    std::multiset<std::string> seen;
    dir_start(work.c_str(), "q_*.idx");
    while (const char *n = dir_next()) seen.insert(n);
    // Duplicates are allowed in a first pass, so the multiset is reduced to a set before
    // comparing.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
              (std::set<std::string>{"q_1.idx", "q_2.idx"}));
    // The pass ended; the next pass sees a file added meanwhile.
    std::ofstream(work + "q_4.idx");
    seen.clear();
    dir_start(work.c_str(), "q_*.idx");
    while (const char *n = dir_next()) seen.insert(n);
    EXPECT_EQ(seen.count("q_4.idx"), 1u);
    EXPECT_EQ(seen.count("q_3.itm"), 0u);
}

TEST_F(CoreTree, CountFilesInsideWorkPath)
{
    char bb[100];
    lib_countfiles(bb);
    EXPECT_STREQ(bb, "lots of file handles available");
    // The count must leave nothing in work; whatever is still there is reported by its path.
    for (auto &e : std::filesystem::directory_iterator(work))
        ADD_FAILURE() << "left behind: " << e.path();
    EXPECT_GT(smtp::lib_freespace(work.c_str()), 0);
    EXPECT_EQ(smtp::lib_freespace((root + "/missing").c_str()), -1);
}

TEST_F(CoreTree, LoggedRemoval)
{
    debose = 1;
    ASSERT_EQ(msg_openlog(), 1);
    std::ofstream(work + "gone");
    EXPECT_EQ(dupremove((work + "gone").c_str(), "caller", 42), 0);
    // The second removal fails because the file is gone, and a failed removal must not be logged
    // as done.
    EXPECT_NE(dupremove((work + "gone").c_str(), "caller", 43), 0);
    EXPECT_EQ(dupremove(nullptr, "caller", 44), 0);
    msg_closelog();
    std::string l = slurp(mainlog());
    EXPECT_NE(l.find("** Removed file " + work + "gone, from caller:42"), std::string::npos);
    EXPECT_EQ(l.find("caller:43"), std::string::npos);
}

// The pieces of a file as a byte-at-a-time reader gives them: through each
// line feed, at most max bytes, NUL bytes kept, lines that cross the
// reader's 64 KiB blocks whole, the text after the stream's position.
TEST(Pieces, LinesAcrossBlocksCutAtMax)
{
    std::string text = "skip\nab\n";
    // The explicit length keeps the embedded NUL. It also takes in the literal's own terminator,
    // so the next line starts with a NUL byte.
    text += std::string("nul\0in\n", 8);
    // With 16 bytes before it, the fill is 65517 long and yy ends at byte 65536. A block counted
    // from the stream's position, one byte in, ends after the first z, still inside the line.
    text += std::string(65536 - text.size() - 3, 'x') + "\nyy" + "zz\n"; // a line across the block end
    text += std::string(25, 'q') + "\n\n" + "no end";
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    for (size_t max : {10, 4096, 70000}) {
        SCOPED_TRACE(max);
        rewind(f);
        ASSERT_EQ(fgetc(f), 's');
        std::vector<std::string> want;
        std::string cur;
        for (size_t i = 1; i < text.size(); i++) {
            cur += text[i];
            // A line feed that is also byte number max closes one piece, not two. With max 10 the
            // 25 q's give pieces of 10, 10 and 6 bytes, the last with its line feed.
            if (text[i] == '\n' || cur.size() == max) want.push_back(cur), cur.clear();
        }
        if (!cur.empty()) want.push_back(cur);
        lib_pieces r;
        r.f = f;
        r.max = max;
        std::vector<std::string> got;
        const char *p;
        size_t n;
        while (lib_nextpiece(r, p, n)) got.emplace_back(p, n);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(got, want);
    }
    fclose(f);
}

} // namespace
