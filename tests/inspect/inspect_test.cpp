// The content filter's rule file and line check, and the MIME inspection:
// nesting, hiding tricks of part headers, attachment rules, footers,
// extraction with fingerprints, uuencoded files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "filter.h"
#include "md5.h"
#include "mfilter.h"
#include "mime.h"

namespace {

// Hooks take no user pointer, so the fixture and the fake channel share these globals. Each test
// gets its own g_dir in SetUp, while g_chan and g_footers follow the Session constructed last.
std::string g_dir;
Chan *g_chan = nullptr;
std::vector<int> g_footers; // html flag of each footer written

// The channel number is ignored: the "1" that feed passes resolves to whichever Session was
// constructed last, and to null once a Session has ended.
Chan *test_chan(int) { return g_chan; }
void test_footer(int, int html) { g_footers.push_back(html); }

std::string tmpdir()
{
    // The array must be writable because mkdtemp replaces the X's in place. The result points into
    // this local array and is copied into the returned string before the array goes away.
    char t[] = "/tmp/inspectXXXXXX";
    return mkdtemp(t);
}

void write_file(const std::string &path, const std::string &text)
{
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when the caller parses it next.
    std::ofstream(path) << text;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the active rules with the given text and passes on filter_init's result. The tests
// expect 1 when at least one line became a rule and 0 when none did.
int load_rules(const std::string &text)
{
    std::string p = g_dir + "/rules.txt";
    write_file(p, text);
    return filter_init(p.c_str(), 1);
}

// Stands in for one client's message: it owns the channel data that the inspection fills in and
// publishes it through g_chan. Extracted files and lists are released when it goes out of scope,
// so a loop that needs fresh results constructs one per row.
struct Session {
    Chan ch{};
    Session(bool footer = false)
    {
        // Rules are numbered from 1 and -1 stands for no banned attachment, so the zero left by
        // the initializer would not do as a start value.
        ch.mimebadattach = -1;
        if (footer) ch.footer = "/nonexistent/footer";
        g_chan = &ch;
        g_footers.clear();
    }
    ~Session()
    {
        // The files must be unlinked before the list is freed, because string1 holds the only path
        // to each of them.
        for (datalist *d = ch.attachedfiles; d; d = d->next) unlink(d->string1);
        cmd_freedata(&ch.attachedfiles);
        mime_free(ch.mimeinfo);
        g_chan = nullptr;
    }
    // Feeds a message as DATA does: header lines, then body lines.
    void feed(const std::string &msg)
    {
        // getline strips the line feed but leaves a carriage return, hence the two forms of the
        // empty line that ends the header. That empty line itself still goes in as a header line.
        // From then on mimeinfo decides the route: if the header set it, body lines go to the MIME
        // check, otherwise to the uuencode scanner.
        std::istringstream in(msg);
        std::string line;
        bool body = false;
        while (std::getline(in, line)) {
            if (!body) {
                mime_checkline(1, line.c_str(), 0);
                if (line.empty() || line == "\r") body = true;
            } else if (ch.mimeinfo)
                mime_checkline(1, line.c_str(), 1);
            else
                uu_checkline(1, line.c_str());
        }
        // One more empty body line follows the message in either case, even when the body went
        // through the uuencode scanner.
        mime_checkline(1, "", 1);
    }
};

// Configuration, rules and hooks are process-wide, so they are reset before and after each test to
// keep results independent of test order. Extraction starts switched off; a test that wants it
// sets M_EXTRACTMIME itself.
class Inspect : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_dir = tmpdir();
        mime_chan_hook = test_chan;
        mime_footer_hook = test_footer;
        ovc_clear();
        ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
        write_file(g_dir + "/test.conf", "log_mime true\n");
        ASSERT_EQ(ovc_read((g_dir + "/test.conf").c_str()), 0) << ovc_serrors();
        ovc_remove(M_EXTRACTMIME);
        ovc_remove(M_EXTRACTMIMEEX);
        filter_init(nullptr, 1);
    }
    void TearDown() override
    {
        filter_init(nullptr, 1);
        ovc_remove(M_EXTRACTMIME);
        ovc_remove(M_EXTRACTMIMEEX);
        std::string cmd = "rm -rf " + g_dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

} // namespace

// datalist lists are freed by the session layer, which these tests do not link.
void cmd_freedata(datalist **head)
{
    // Strings are released with free and nodes with delete, so lists must be built with the
    // matching allocators. The successor is read before its node goes, and the head ends up null,
    // which makes a second call harmless.
    while (*head) {
        datalist *n = (*head)->next;
        free((*head)->string1);
        free((*head)->string2);
        delete *head;
        *head = n;
    }
}

TEST_F(Inspect, FilterLineTable)
{
    // Results carry the number of the deciding rule: negative for reject, positive for accept, 0
    // for no match. Lines that get no number shift the count, so "REJECT from:" is 7 although it
    // is the ninth line of the text.
    ASSERT_EQ(load_rules("reject subject $BLANK\n"                // 1
                         "reject_nocase X-Spam: SHOUTING\n"       // 2
                         "reject X-Exact: Exact\n"                // 3
                         "accept body ignored\n"                  // 4: numbered, no rule
                         "reject body viagra\n"                   // 5
                         "reject_case body CaseOnly\n"            // 6
                         "bogus body nothing\n"                   // not numbered
                         "reject body ab\n"                       // too short: not numbered
                         "REJECT from: *@bad.example\n"            // 7
                         "reject body xyz\n"                      // 8
                         "accept_nocase X-Spam: shouting loud\n"), // 9
              1);
    // When several rules match, the later one decides: "viagra xyz" contains the words of rules 5
    // and 8 and gives -8. Without a case suffix, body rules ignore case ("buy VIAGRA now" hits
    // rule 5) but header values do not ("X-Exact: EXACT" misses rule 3).
    struct Row {
        const char *line;
        int body;
        int want;
    } rows[] = {
        {"Subject:", 0, -1},           {"Subject: ", 0, -1},           {"subject: hello", 0, 0},
        {"X-Spam: shouting", 0, -2},   {"X-Spam: ShOuTiNg", 0, -2},   {"x-spam: very SHOUTING loud", 0, 9},
        {"X-Exact: Exact", 0, -3},     {"X-Exact: EXACT", 0, 0},      {"no colon here", 0, 0},
        {"buy VIAGRA now", 1, -5},     {"viagra", 1, -5},              {"CaseOnly here", 1, -6},
        {"caseonly here", 1, 0},       {"ends with xyz", 1, -8},       {"xyz", 1, -8},
        {"ignored", 1, 0},             {"From: a@bad.example", 0, -7}, {"From: a@good.example", 0, 0},
        {"viagra xyz", 1, -8},
    };
    for (const Row &r : rows) {
        char text[256];
        EXPECT_EQ(filter_checkline(r.line, r.body, text), r.want) << r.line;
        if (r.want == 0) {
            EXPECT_STREQ(text, "") << r.line;
        }
    }
    // The reported text is rebuilt from the parsed rule and not copied from the file: "subject
    // $BLANK" comes back with a colon and with asterisks around the value.
    char text[256];
    filter_checkline("Subject:", 0, text);
    EXPECT_STREQ(text, "reject subject: *$BLANK*");
    filter_checkline("x viagra", 1, text);
    EXPECT_STREQ(text, "reject body viagra");
}

TEST_F(Inspect, FilterFileWithoutRules)
{
    // None of the three lines yields a rule: the first word is too short, accept has no effect on
    // bodies, and the last is no rule at all. A missing file likewise counts as no rules, and a
    // null text buffer is accepted here.
    EXPECT_EQ(load_rules("reject body ab\naccept body longer text\nnonsense line\n"), 0);
    EXPECT_EQ(filter_init((g_dir + "/missing").c_str(), 0), 0);
    EXPECT_EQ(filter_checkline("accept body longer text", 1, nullptr), 0);
}

TEST_F(Inspect, BodyHashFoldsCase)
{
    EXPECT_EQ(filter_bhash("abc"), filter_bhash("ABC"));
    // The expected value is computed from capitals with weights 1, 64 and 256: 65 + 4224 + 17152 =
    // 21441, which leaves 1441 modulo 5000.
    EXPECT_EQ(filter_bhash("ABC"), (int)((65 + 64 * 66 + 256 * 67) % 5000));
}

namespace {

// Used as a printf format whose single %s receives the attachment name, so any literal percent
// sign added here must be doubled. The base64 body decodes to "hello world".
const char *kMixed = "Content-Type: multipart/mixed; boundary=\"XX\"\n"
                     "\n"
                     "preamble\n"
                     "--XX\n"
                     "Content-Type: text/plain\n"
                     "\n"
                     "hello\n"
                     "--XX\n"
                     "Content-Type: application/octet-stream; name=\"%s\"\n"
                     "Content-Transfer-Encoding: base64\n"
                     "\n"
                     "aGVsbG8gd29ybGQ=\n"
                     "--XX--\n";

std::string mixed(const char *name)
{
    char buf[1024];
    snprintf(buf, sizeof buf, kMixed, name);
    return buf;
}

} // namespace

TEST_F(Inspect, BannedAttachmentTricks)
{
    // The numbers expected below are positions in this text: .exe is 1, the accept for ok.exe is 2
    // and .Scr is 3. The accept cancels rule 1 for ok.exe, which therefore ends at -1, and
    // reject_case lets x.scr through.
    ASSERT_EQ(load_rules("reject attachment .exe\naccept attachment ok.exe\nreject_case attachment .Scr\n"), 1);
    // Here want is the positive number of the reject rule, unlike the signed result of
    // filter_checkline. In the RFC 2231 row %62 is "b" and %2E is ".", so the decoded name is
    // bad.exe.
    struct Row {
        std::string msg;
        int want;
    } rows[] = {
        {mixed("bad.exe"), 1},
        {mixed("BAD.EXE"), 1},
        {mixed("c:\\dir\\bad.exe"), 1},
        {mixed("ok.exe"), -1},
        {mixed("x.Scr"), 3},
        {mixed("x.scr"), -1},
        {mixed("readme.txt"), -1},
        // No blank after the colon, parameter names in capitals.
        {"Content-Type:multipart/mixed;BOUNDARY=b1\n\n--b1\nContent-Type:application/x;NAME=a.exe\n\nx\n--b1--\n", 1},
        // Boundary parameter on a continuation line.
        {"Content-Type: multipart/mixed;\n\tboundary=\"b2\"\n\n--b2\nContent-Type: text/plain\n"
         "Content-Disposition: attachment;\n filename=\"evil.exe\"\n\nx\n--b2--\n",
         1},
        // Harmless name= hiding the disposition's filename=.
        {"Content-Type: multipart/mixed; boundary=b3\n\n--b3\nContent-Type: application/x; name=\"doc.txt\"\n"
         "Content-Disposition: attachment; filename=\"doc.exe\"\n\nx\n--b3--\n",
         1},
        // RFC 2231 name.
        {"Content-Type: multipart/mixed; boundary=b4\n\n--b4\nContent-Type: application/x\n"
         "Content-Disposition: attachment; filename*=UTF-8''%62ad%2Eexe\n\nx\n--b4--\n",
         1},
        // Delimiter with trailing blanks.
        {"Content-Type: multipart/mixed; boundary=b5\n\n--b5   \nContent-Type: application/x; name=a.exe\n\nx\n"
         "--b5--  \n",
         1},
        // Nested level.
        {"Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/mixed; boundary=i\n\n--i\n"
         "Content-Type: application/x; name=deep.exe\n\nx\n--i--\n--o--\n",
         1},
        // Header-like lines of a preamble name nothing.
        {"Content-Type: multipart/mixed; boundary=p\n\nContent-Type: application/x; name=pre.exe\n--p\n\nx\n--p--\n",
         -1},
    };
    for (const Row &r : rows) {
        Session s;
        s.feed(r.msg);
        EXPECT_EQ(s.ch.mimebadattach, r.want) << r.msg;
    }
}

TEST_F(Inspect, HundredFirstPartNameIsIgnoredButEarlierPartsChecked)
{
    ASSERT_EQ(load_rules("reject attachment .exe\n"), 1);
    std::string m = "Content-Type: multipart/mixed; boundary=z\n\n";
    // Only part 101 carries the banned suffix, so a result of -1 means that its name was not
    // matched against the rules.
    for (int i = 1; i <= 101; i++)
        m += "--z\nContent-Type: application/x; name=p" + std::to_string(i) + (i == 101 ? ".exe" : ".txt") +
             "\n\nx\n";
    m += "--z--\n";
    Session s;
    s.feed(m);
    EXPECT_EQ(s.ch.mimebadattach, -1);
}

TEST_F(Inspect, TooDeepNestingIsFlagged)
{
    // Every part opens another multipart and none is closed, so the levels pile up to 41 with the
    // outer one. The flat message afterwards checks that the flag stays 0 in ordinary mail.
    std::string m = "Content-Type: multipart/mixed; boundary=L0\n\n";
    for (int i = 0; i < 40; i++)
        m += "--L" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=L" + std::to_string(i + 1) + "\n\n";
    Session s;
    s.feed(m);
    EXPECT_EQ(s.ch.mimetoodeep, 1);
    Session t;
    t.feed(mixed("a.txt"));
    EXPECT_EQ(t.ch.mimetoodeep, 0);
}

TEST_F(Inspect, FooterPlacement)
{
    // want lists the html flags in the order the footers are written. An alternative gets one per
    // text form, so {0, 1}; a mixed message gets one only if its first part is plain text. Base64
    // and quoted-printable parts get none, while 8bit does.
    struct Row {
        const char *msg;
        std::vector<int> want;
    } rows[] = {
        {"Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\nt\n--a\n"
         "Content-Type: text/html\n\n<p>h</p>\n--a--\n",
         {0, 1}},
        {"Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nt\n--m\n"
         "Content-Type: text/plain\n\nsecond\n--m--\n",
         {0}},
        {"Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: application/x\n\nt\n--m\n"
         "Content-Type: text/plain\n\nsecond\n--m--\n",
         {}},
        {"Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n"
         "Content-Transfer-Encoding: base64\n\ndA==\n--m--\n",
         {}},
        {"Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n"
         "Content-Transfer-Encoding: quoted-printable\n\nt=3D\n--m--\n",
         {}},
        {"Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n"
         "Content-Transfer-Encoding: 8bit\n\nt\n--m--\n",
         {0}},
    };
    for (const Row &r : rows) {
        Session s(true);
        s.feed(r.msg);
        EXPECT_EQ(g_footers, r.want) << r.msg;
    }
    // Constructing this Session also empties g_footers, so the {0} of the last row cannot be
    // mistaken for its result.
    Session none(false);
    none.feed(rows[0].msg);
    EXPECT_TRUE(g_footers.empty());
}

TEST_F(Inspect, ExtractionDirectoryChoice)
{
    std::string d = g_dir + "/x";
    // The first word is the directory and the remaining words are the extensions to extract. Only
    // the last suffix counts (a.b.com matches com), case is ignored, and something must stand
    // before the dot, so ".exe" is refused.
    ovc_putn(M_EXTRACTMIME, (d + "/ exe com").c_str());
    char dir[4096];
    struct Row {
        const char *name;
        int want;
    } rows[] = {{"a.exe", 1}, {"a.EXE", 1}, {"a.txt", 0}, {"exe", 0}, {".exe", 0}, {"a.b.com", 1}};
    for (const Row &r : rows) EXPECT_EQ(mime_createpref(dir, r.name), r.want) << r.name;
    // The directory did not exist beforehand: mime_createpref makes it with mode 0700 and returns
    // its path ending in a slash.
    ASSERT_EQ(mime_createpref(dir, "a.exe"), 1);
    EXPECT_EQ(std::string(dir), d + "/");
    struct stat st;
    ASSERT_EQ(lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An exclusion wins over the extension list: com is listed in both and is refused, while exe
    // still passes.
    ovc_putn(M_EXTRACTMIMEEX, "x com");
    EXPECT_EQ(mime_createpref(dir, "a.com"), 0);
    EXPECT_EQ(mime_createpref(dir, "a.exe"), 1);
    ovc_putn(M_EXTRACTMIMEEX, "all");
    EXPECT_EQ(mime_createpref(dir, "a.exe"), 0);
    // With "all" still in force the refusals below would return 0 for the wrong reason.
    ovc_remove(M_EXTRACTMIMEEX);
    // A directory writable by others, or a link, is refused.
    chmod(d.c_str(), 0777);
    EXPECT_EQ(mime_createpref(dir, "a.exe"), 0);
    chmod(d.c_str(), 0700);
    ovc_remove(M_EXTRACTMIME);
    // The target is back at mode 0700, so only the link itself can cause the refusal. The value
    // names no extensions, so the name "anything" is not what rules it out.
    std::string link = g_dir + "/lnk";
    ASSERT_EQ(symlink(d.c_str(), link.c_str()), 0);
    ovc_putn(M_EXTRACTMIME, link.c_str());
    EXPECT_EQ(mime_createpref(dir, "anything"), 0);
}

TEST_F(Inspect, ExtractsDecodedAttachments)
{
    std::string d = g_dir + "/x";
    // Without extension words every name qualifies, so .bin and .txt parts are both extracted.
    ovc_putn(M_EXTRACTMIME, d.c_str());
    // 3000 bytes of base64 on one line, plain text by disposition, quoted-printable.
    std::string raw;
    // Because 7 is odd, i * 7 runs through all 256 byte values, NUL and line feed included, so any
    // text handling of the decoded data would show up in the comparison. The 3000 bytes encode to
    // 4000 characters without padding.
    for (int i = 0; i < 3000; i++) raw += (char)(i * 7);
    std::vector<char> enc(raw.size() * 2);
    encode_base64(raw.data(), enc.data(), (int)raw.size() + 1);
    // The line "--not-a-boundary" looks like a delimiter but must neither end the part nor add
    // bytes to the file.
    std::string msg = "Content-Type: multipart/mixed; boundary=\"q\"\n\n--q\n"
                      "Content-Type: application/octet-stream; name=\"big.bin\"\n"
                      "Content-Transfer-Encoding: base64\n\n" +
                      std::string(enc.data()) +
                      "\n--not-a-boundary\n--q\n"
                      "Content-Disposition: attachment; filename=\"notes.txt\"\n\nline one\nline two\n--q\n"
                      "Content-Type: text/plain; name=\"q.txt\"\nContent-Transfer-Encoding: quoted-printable\n"
                      "Content-Disposition: attachment\n\na=3Db soft=\nend\n--q--\n";
    Session s;
    s.feed(msg);
    std::vector<std::string> paths, contents;
    // The list runs from the newest attachment to the oldest, so index 2 is big.bin, the first
    // part of the message. num1 holds the decoded size and string2 the fingerprint.
    for (datalist *p = s.ch.attachedfiles; p; p = p->next) {
        paths.push_back(p->string1);
        contents.push_back(slurp(p->string1));
        EXPECT_EQ((int)contents.back().size(), p->num1);
        EXPECT_EQ(strlen(p->string2), 32u);
        struct stat st;
        ASSERT_EQ(lstat(p->string1, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(contents[2], raw);
    EXPECT_EQ(contents[1], "line one\nline two\n");
    // =3D decodes to "=", and the "=" at the line end joins "soft" and "end".
    EXPECT_EQ(contents[0], "a=b softend\n");
    EXPECT_NE(paths[2].find("/x/tmp01_"), std::string::npos);
    EXPECT_EQ(paths[2].substr(paths[2].size() - 4), ".bin");
    // The same attachment gives the same fingerprint on another channel's message.
    std::string first = s.ch.attachedfiles->next->next->string2;
    Session t;
    t.feed(msg);
    EXPECT_EQ(first, t.ch.attachedfiles->next->next->string2);
    EXPECT_EQ(cmd_check_fp("big.bin", first.c_str(), 3000), 0);
    cmd_flag_fp("big.bin", first.c_str(), 3000);
    EXPECT_EQ(cmd_check_fp("big.bin", first.c_str(), 3000), 1);
    // The size is part of the key: the same name and fingerprint with 2999 bytes do not match.
    EXPECT_EQ(cmd_check_fp("big.bin", first.c_str(), 2999), 0);
    cmd_clear_fp(1);
    EXPECT_EQ(cmd_check_fp("big.bin", first.c_str(), 3000), 0);
}

TEST_F(Inspect, UudecodeTable)
{
    char out[64];
    // In "#86)C" the "#" gives the length, 35 - 32 = 3. The other characters less 32 are 24, 22, 9
    // and 35, whose six-bit groups join to 97, 98, 99, or "abc". A backquote means length 0, and
    // "#86)" lacks one character for its three bytes.
    struct Row {
        const char *line;
        int want;
        const char *text;
    } rows[] = {
        {"#86)C", 3, "abc"}, {"`", 0, ""}, {"", 0, ""}, {"#86)", -4, ""}, {"#86\x01C", -2, ""}, {"M", -1, ""},
    };
    for (const Row &r : rows) {
        // "M" announces 77 - 32 = 45 bytes. Only its row passes a size of 4, so that the length
        // exceeds the buffer and gives -1.
        int n = decode_uu(r.line, out, r.want == -1 ? 4 : sizeof out);
        EXPECT_EQ(n, r.want) << r.line;
        if (n > 0) {
            EXPECT_EQ(std::string(out, n), r.text);
        }
    }
}

TEST_F(Inspect, PlainUuencodedFile)
{
    ovc_putn(M_EXTRACTMIME, (g_dir + "/u txt").c_str());
    Session s;
    // This header declares no multipart, so the body takes the uuencode route in feed.
    s.feed("Subject: x\n\nhello\nbegin 644 dir/file.txt\n#86)C\n`\nend\n");
    ASSERT_NE(s.ch.attachedfiles, nullptr);
    EXPECT_EQ(slurp(s.ch.attachedfiles->string1), "abc");
    EXPECT_EQ(s.ch.attachedfiles->num1, 3);
    Session bad;
    // The data line is one character short, and the partial file must not remain listed as an
    // attachment.
    bad.feed("Subject: x\n\nbegin 644 b.txt\n#86)\n");
    EXPECT_EQ(bad.ch.attachedfiles, nullptr);
    Session other;
    // The data is valid this time; the file is left out because only txt is configured for
    // extraction.
    other.feed("Subject: x\n\nbegin 644 b.exe\n#86)C\nend\n");
    EXPECT_EQ(other.ch.attachedfiles, nullptr);
}
