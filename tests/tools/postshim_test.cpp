// The sendmail stand-in's spool: header completion, recipients from the
// header, Bcc removal, dot and body rules; the address collector and the
// configuration reader.
#include "tools/postshim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Spools text through ps_spool; the spooled text.
static std::string spool(ps_run &r, const std::string &text) {
    // The stream reads straight from the string's own buffer. Mode "r" never writes to it, which
    // is what makes the const_cast acceptable, and text must outlive the stream.
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    EXPECT_TRUE(ps_spool(r, in, out));
    // open_memstream sets buf and len for good only on a flush or close, so out is closed before
    // the string is built from them. The buffer then belongs to this function, which frees it.
    fclose(out);
    fclose(in);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Puts one blank between entries, so that a whole recipient list, its order included, can be
// compared as a single string.
static std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (auto &a : v)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

TEST(Postshim, Collector) {
    struct {
        const char *line, *want;
    } cases[] = {
        {"To: a@x.example, b@y.example", "<a@x.example> <b@y.example>"},
        {"To: alice", "<alice>"},
        {"Cc: \"Bob Smith\" <bob@x.example> (Bob)", "<bob@x.example>"},
        {"Bcc: Carol <carol@x.example>", "<carol@x.example>"},
        {"\t,d@x.example", "<d@x.example>"},
        {"To:", ""},
    };
    for (auto &c : cases) {
        // ps_collect adds to r.rcpts, so each line needs a fresh run. The row that starts with a
        // tab is therefore a continuation line with no header line before it, and its leading
        // comma yields no empty recipient.
        ps_run r;
        ps_collect(r, c.line);
        EXPECT_EQ(join(r.rcpts), c.want) << c.line;
    }
}

TEST(Postshim, AngleAndHelo) {
    // Of several words the address is the one kept, text already in angle brackets is not wrapped
    // again, and an empty string becomes the null address "<>".
    EXPECT_EQ(ps_angle("Joe joe@x.example"), "<joe@x.example>");
    EXPECT_EQ(ps_angle("<a@b>"), "<a@b>");
    EXPECT_EQ(ps_angle(""), "<>");
    EXPECT_EQ(ps_angle("joe"), "<joe>");
    EXPECT_EQ(ps_helo_domain("joe@host.example"), "host.example");
    // The closing bracket must not end up in the domain.
    EXPECT_EQ(ps_helo_domain("<joe@host.example>"), "host.example");
}

TEST(Postshim, RecipientWithLineBreakSkipped) {
    ps_run r;
    // Written into an SMTP session, this text would become a second RCPT command. It is refused
    // whole instead of being cut at the line break, and the run still accepts the next address.
    EXPECT_FALSE(ps_add_rcpt(r, "a@x\r\nRCPT TO:<b@y>"));
    EXPECT_TRUE(ps_add_rcpt(r, "a@x"));
    EXPECT_EQ(join(r.rcpts), "<a@x>");
}

TEST(Postshim, Spool) {
    struct {
        const char *name;
        // t stands for -t and takes recipients from the header. i stands for -i, with which a line
        // holding a single dot is text and only the end of input closes the message.
        bool t, i;
        // Used for the To line when the header has none. It is not added to the collected
        // recipients, so rows without -t expect an empty list.
        const char *rcpt_line;
        std::string in, out, rcpts;
    } cases[] = {
        {"-t with Bcc", true, false, "",
         "To: a@x.example, b@x.example\nBcc: c@x.example\n  d@x.example\nSubject: s\n\nbody\n",
         "To: a@x.example, b@x.example\nSubject: s\nFrom: <me@h.example>\n\nbody\n",
         "<a@x.example> <b@x.example> <c@x.example> <d@x.example>"},
        {"lower-case bcc removed", true, false, "", "to: a@x.example\nBCC: c@x.example\n\nb\n",
         "to: a@x.example\nFrom: <me@h.example>\n\nb\n", "<a@x.example> <c@x.example>"},
        {"no header", false, false, "<r@x.example>", "hello\nworld\n",
         "From: <me@h.example>\nTo: <r@x.example>\n\nhello\nworld\n", ""},
        {"no body", false, false, "<r@x.example>", "Subject: only\n",
         "Subject: only\nFrom: <me@h.example>\nTo: <r@x.example>\n\n[message did not contain a body]\n", ""},
        {"dot ends without -i", false, false, "<r>", "From: x\nTo: y\n\na\n.\nb\n", "From: x\nTo: y\n\na\n", ""},
        {"dot kept with -i", false, true, "<r>", "From: x\nTo: y\n\na\n.\n.x\n", "From: x\nTo: y\n\na\n.\n.x\n", ""},
        {"Bcc in body copied", true, false, "", "To: a@x\n\nBcc: z@x\n", "To: a@x\nFrom: <me@h.example>\n\nBcc: z@x\n",
         "<a@x>"},
        {"header recipients not wanted", false, false, "<r>", "To: a@x\nCc: c@x\n\nb\n",
         "To: a@x\nCc: c@x\nFrom: <me@h.example>\n\nb\n", ""},
        {"CR LF input", false, false, "<r>", "From: x\r\nTo: y\r\n\r\nb\r\n", "From: x\nTo: y\n\nb\n", ""},
        {"long lines kept", false, false, "<r>",
         "From: x\nTo: y\nReferences:" + std::string(880, 'r') + "\n\n" + std::string(2000, 'a') + "\n",
         "From: x\nTo: y\nReferences:" + std::string(880, 'r') + "\n\n" + std::string(2000, 'a') + "\n", ""},
        {"over-long body line broken", false, false, "<r>", "From: x\nTo: y\n\n" + std::string(4100, 'a') + "\n",
         "From: x\nTo: y\n\n" + std::string(4000, 'a') + "\n" + std::string(100, 'a') + "\n", ""},
        {"over-long header folded at a blank", false, false, "<r>",
         "From: x\nTo: y\nReferences: " + std::string(3000, 'r') + " " + std::string(1500, 's') + "\nX: z\n\nb\n",
         "From: x\nTo: y\nReferences: " + std::string(3000, 'r') + "\n " + std::string(1500, 's') + "\nX: z\n\nb\n",
         ""},
        {"CR inside a line kept", false, false, "<r>", "From: x\nTo: y\n\na\rb\r\n", "From: x\nTo: y\n\na\rb\n", ""},
    };
    for (auto &c : cases) {
        // Date and message id stay unset here, which is why no expected text has a Date or
        // Message-ID line; AddedLines covers those.
        ps_run r;
        r.sender = "me@h.example";
        r.header_rcpts = c.t;
        r.eof_only = c.i;
        r.rcpt_line = c.rcpt_line;
        // In the first row the Bcc line and its continuation both vanish from the output, and From
        // goes in after the last header line. Over-long lines break at 4000 characters: a body
        // line of 4100 becomes 4000 and 100, while a header line of 4513 is folded earlier, at its
        // blank after 3012.
        EXPECT_EQ(spool(r, c.in), c.out) << c.name;
        // Addresses from a removed Bcc line must still be here, otherwise those recipients would
        // get no mail.
        EXPECT_EQ(join(r.rcpts), c.rcpts) << c.name;
    }
}

// Missing lines are added in the order From, To, Date, Message-ID, after the header lines already
// there. Existing ones are recognised whatever their case, so "date:" and "Message-Id:" prevent a
// second copy. Quotes and backslashes in the full name get a backslash, because the name is
// written as a quoted string.
TEST(Postshim, AddedLines) {
    struct {
        const char *name, *full_name;
        std::string in, out;
    } cases[] = {
        {"all added", "Cron Daemon", "Subject: s\n\nb\n",
         "Subject: s\nFrom: \"Cron Daemon\" <me@h.example>\nTo: <r@x>\nDate: D\nMessage-ID: <id@h>\n\nb\n"},
        {"quotes in the name", "A \"B\" \\C", "Subject: s\n\nb\n",
         "Subject: s\nFrom: \"A \\\"B\\\" \\\\C\" <me@h.example>\nTo: <r@x>\nDate: D\nMessage-ID: <id@h>\n\nb\n"},
        {"present ones kept", "N", "date: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-Id: <own@x>\nFrom: a@x\nTo: b@x\n\nb\n",
         "date: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-Id: <own@x>\nFrom: a@x\nTo: b@x\n\nb\n"},
        {"no name", "", "To: b@x\n\nb\n", "To: b@x\nFrom: <me@h.example>\nDate: D\nMessage-ID: <id@h>\n\nb\n"},
    };
    for (auto &c : cases) {
        ps_run r;
        r.sender = "me@h.example";
        r.rcpt_line = "<r@x>";
        r.full_name = c.full_name;
        r.date = "D";
        r.msgid = "<id@h>";
        EXPECT_EQ(spool(r, c.in), c.out) << c.name;
    }
}

TEST(Postshim, FoldHeader) {
    EXPECT_EQ(ps_fold_header("Subject: short", 20), "Subject: short");
    // At width 14 "Subject: one" has 12 characters and " two" would make 16, so the line breaks
    // there; " two three" has 10 and " four" would make 15. The blank at the fold opens the next
    // line. In the case below, the first line is filled to exactly 10 characters and the remaining
    // five follow an added blank.
    EXPECT_EQ(ps_fold_header("Subject: one two three four", 14), "Subject: one\n two three\n four");
    // No blank to fold at: the rest goes on a continuation line all the same.
    EXPECT_EQ(ps_fold_header("X: " + std::string(12, 'a'), 10), "X: aaaaaaa\n aaaaa");
}

// Writes text into a new temporary file; its path.
static std::string temp_file(const std::string &text) {
    // mkstemp writes the chosen name over the X's, so path has to be a writable array. The file
    // stays on disk until the caller unlinks it.
    char path[] = "/tmp/postshim_confXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    return path;
}

// The values are the configuration library's: exact key names, defaults of
// the key table where the caller asks for them, directories without the
// trailing "/", domain blocks apart, #include files read and lines of any
// length whole (a long line's tail is no line of its own).
TEST(Postshim, ConfigGet) {
    std::string inc = temp_file("spool_dir /var/spool/in/,/var/spool/two\nsendmail_temp /var/tmp/ps\n");
    // The third comment line has 99 characters before " TRELK_PORT 7", so a reader working in
    // pieces of that size would take the tail for a setting. Port 2626 sits inside the domain
    // block and must not replace 2525.
    std::string path = temp_file("# TRELK_PORT 1\n#host_domain no\n# " + std::string(97, 'x') +
                                 " TRELK_PORT 7\nhost_domain  d.example\nTRELK_PORT\t2525\n"
                                 "domain other.example\nprefix ot\ndrop_path /var/o/\nto_ip 10.0.0.9\n"
                                 "TRELK_PORT 2626\nend_domain\n#include " + inc + "\n");
    EXPECT_EQ(config_get(path, "host_domain"), "d.example");
    EXPECT_EQ(config_get(path, "TRELK_PORT"), "2525");
    EXPECT_EQ(config_get(path, "trelk_port"), "");
    EXPECT_EQ(config_get(path, "sendmail_temp"), "/var/tmp/ps");
    // The first entry of the comma list is returned, without its trailing slash.
    EXPECT_EQ(config_get(path, "spool_dir"), "/var/spool/in");
    unlink(inc.c_str());
    EXPECT_EQ(config_get(path, "sendmail_temp"), "/tmp"); // the include is gone: the default
    EXPECT_EQ(config_get(path, "sendmail_temp", false), "");
    unlink(path.c_str());
    // With the configuration file itself gone the lookup gives an empty string and does not fail
    // in any other way.
    EXPECT_EQ(config_get(path, "host_domain"), "");

    // A key without a value and a port that is not a number both fall back to the defaults.
    std::string bare = temp_file("sendmail_temp\nTRELK_PORT none\n");
    EXPECT_EQ(config_get(bare, "sendmail_temp"), "/tmp");
    EXPECT_EQ(config_get(bare, "TRELK_PORT"), "25");
    EXPECT_EQ(config_get(bare, "host_domain", false), "");
    unlink(bare.c_str());

    // A "printall" line prints the lines read, never on standard output,
    // which carries the SMTP session of -bs.
    std::string loud = temp_file("printall\nhost_domain p.example\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(config_get(loud, "host_domain"), "p.example");
    // Pushes out whatever stdio still holds, so that stray output lands in the capture and is seen
    // by the check below.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    unlink(loud.c_str());
}
