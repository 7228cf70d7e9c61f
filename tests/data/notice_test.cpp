// The size limit: truncation of an oversized message to its first lines
// plus the notice text, the truncation notice to the sender (its address,
// sender, texts and recipients; none to the null sender or when every
// recipient asked NOTIFY=NEVER), and the limit lifted by nomaxsize.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

#include "data_fixture.h"
#include "mfilter.h"

namespace {

using SizeLimit = DataTest;

// The rule drawn above and below the truncation notice. It is a std::string so that the expected
// text can be built with + between string literals.
const std::string DASH(64, '-');

// Body line n of a big message: 100 bytes with its line feed in the file.
std::string body_line(int n)
{
    char bf[16];
    snprintf(bf, sizeof bf, "%03d", n);
    return bf + std::string(96, 'x');
}

// A message of 40 body lines after the header block.
std::string big_message(const std::string &headers)
{
    // Each header passed in must bring its own CR LF, since only the blank line closing the block
    // is added here. With an empty argument the block is the Subject line alone.
    std::string m = "Subject: big\r\n" + headers + "\r\n";
    // 40 lines of 100 stored bytes are 4000, well past the 2048 at which a limit of 1 stops taking
    // lines.
    for (int i = 1; i <= 40; i++) m += body_line(i) + "\r\n";
    return m + ".\r\n";
}

TEST_F(SizeLimit, TruncatedToFirstLinesPlusNotice)
{
    configure("received_template R\nmax_msgsize 1\n");
    transaction("<s@x.example>", {{"u", "<u@mail.example.test>", ""}});
    EXPECT_EQ(message(big_message("")), "250 chain\r\n");
    ASSERT_EQ(g_end.calls, 1);
    // Still 0 at the end of the message: the limit was hit, yet the sender gets a 250 and the end
    // handler runs once.
    EXPECT_EQ(g_end.takedata, 0);
    std::string want = "Received: R\nSubject: big\nX-Rcpt-To: <u@mail.example.test>\n\n";
    // Four lines of header block (59 bytes) and 16 body lines make 20 lines and 1659 bytes, so the
    // cut falls neither at 1024 bytes nor where lines stopped being taken.
    for (int i = 1; i <= 16; i++) want += body_line(i) + "\n";
    want += "\n" + DASH + "\nThis message has been truncated, as it exceeded the maximum size\nof 1k as specified by the "
            "system administrator.\nThe sender of this message has been notified of the problem.\n" +
            DASH + "\n\n";
    EXPECT_EQ(g_end.file, want);
    // The recorded size is that of the shortened file with its notice, not of what the client
    // sent.
    EXPECT_EQ(g_end.msgsize, (int)want.size());
    EXPECT_NE(access(smtp::file_work("newfie.tmp"), F_OK), 0);
    EXPECT_NE(mainlog().find("Incoming message too big (1)...ignoring subsequent lines"), std::string::npos);

    // An assertion, as the reference below needs an element to exist.
    ASSERT_EQ(g_queued.size(), 1u);
    const Queued &q = g_queued[0];
    EXPECT_EQ(q.to, "<s@x.example>");
    // The null reverse-path keeps a notice that fails from causing another bounce.
    EXPECT_EQ(q.revpath, "<>");
    EXPECT_EQ(q.uinfo, "None");
    EXPECT_EQ(q.domain, "mail.example.test");
    std::string head = "From: POSTMASTER@mail.example.test\nTo: <s@x.example>\nDate: ";
    // rfind from position 0 matches only at the start of the text. The date's value varies, so the
    // comparison stops before it and resumes at the Message-ID.
    EXPECT_EQ(q.text.rfind(head, 0), 0u) << q.text;
    EXPECT_NE(q.text.find("\nMessage-ID: <" + q.msgid + ">\nX-AutoResponder: mailer-daemon\nSubject: Failed delivery\n\n"
                          "Your message could not be delivered to the following address:\n<u@mail.example.test>\n"
                          "It exceeded the maximum message size of 1k as set by the system admininstrator.\n\n"),
              std::string::npos)
        << q.text;
    EXPECT_EQ(q.text.substr(q.text.size() - 2), "\n\n");
}

// A notice that cannot be written (the work directory is full) is logged
// as an error and not queued half-written, and leaves no file behind.
TEST_F(SizeLimit, UnwritableNoticesAreNotQueued)
{
    configure("received_template R\nsysadmin admin@mail.example.test\n");
    transaction("<s@x.example>", {{"u", "<u@mail.example.test>", ""}});
    // Mounting needs privileges, so the test is skipped without them. The mount covers the work
    // directory, and its tiny size lets the next steps fill it.
    if (mount("tmpfs", work.c_str(), "tmpfs", 0, "size=4k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    int fd = open((work + "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(512, 'f');
    // Writes until one fails for want of space: with 4k pages, eight blocks of 512 bytes fit. A
    // failed open leaves fd negative and skips the loop.
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) close(fd);
    // The name is also the wording expected in the log line. The lambdas capture nothing, so they
    // convert to plain function pointers.
    struct Case {
        const char *what;
        void (*run)();
    } cases[] = {
        {"truncation warning", [] { do_truncbounce(C, 1); }},
        {"messageloop warning", [] { cmd_alertloop(C); }},
    };
    // The checks in this loop are EXPECTs, which do not return early, so a failed one still lets
    // the unmount below run.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_queued.clear();
        // Only log text added after this point is searched, so the first case's error cannot
        // satisfy the second.
        size_t before = mainlog().size();
        c.run();
        EXPECT_TRUE(g_queued.empty());
        std::string added = mainlog().substr(before);
        EXPECT_NE(added.find("*** Error *** Unable to write message file " + std::string(file_tmp(NOTICE_CHAN)) +
                             " for " + c.what + ": "),
                  std::string::npos)
            << added;
        EXPECT_NE(access(file_tmp(NOTICE_CHAN), F_OK), 0);
    }
    // A lazy unmount detaches the directory even if a file in it is still open.
    umount2(work.c_str(), MNT_DETACH);
}

TEST_F(SizeLimit, LimitBoundary)
{
    // The check is made before each line: lines are taken while the file
    // holds less than M+1 kilobytes.
    configure("received_template R\nmax_msgsize 1\n");
    transaction("<s@x.example>", {{"u", "", ""}});
    feed("DATA\r\n");
    feed("S: x\r\n\r\n");
    Chan *ch = chans[C];
    // Flushed so that the bytes written so far are in the file itself; the position then tells how
    // much it holds.
    fflush(ch->f);
    long have = ftell(ch->f);
    // Fill the file to exactly 2047 bytes: the next line is still taken.
    std::string fill(2047 - have - 1, 'f');
    // The CR is not stored, so the fill and its line feed add 2047 - have bytes. With have at 60,
    // that is 1986 letters and one line feed.
    feed(fill + "\r\n");
    ASSERT_EQ(ftell(ch->f), 2047);
    // 2047 is below 2048, so the line goes in whole and the file grows to 2053. takedata changes
    // only when the next line is checked.
    feed("taken\r\n");
    EXPECT_EQ(ch->takedata, 1);
    feed("dropped\r\n");
    EXPECT_EQ(ch->takedata, 0);
    // Lines are still read after the limit, so the lone dot ends the message as usual.
    feed("also dropped\r\n.\r\n");
    // One search covers both refused lines, as the second contains the first's word.
    EXPECT_EQ(g_end.file.find("dropped"), std::string::npos);
    EXPECT_NE(g_end.file.find("taken\n"), std::string::npos);
}

TEST_F(SizeLimit, NoLimitForExemptTransactions)
{
    configure("received_template R\nmax_msgsize 1\n");
    transaction("<s@x.example>", {{"u", "", ""}});
    // Set before the data is sent, because the limit is checked line by line.
    chans[C]->nomaxsize = 1;
    message(big_message(""));
    EXPECT_EQ(g_end.takedata, 1);
    EXPECT_NE(g_end.file.find(body_line(40) + "\n"), std::string::npos);
    EXPECT_TRUE(g_queued.empty());
}

TEST_F(SizeLimit, TruncationNoticeRecipients)
{
    // conf is added to the base configuration and needs its own line feed. to and from are
    // compared only when sent is true, and an empty listed leaves the address list unchecked.
    struct Case {
        const char *name;
        std::string conf, revpath, headers;
        std::vector<Rcpt> rcpts;
        bool sent;
        std::string to, from, listed;
    };
    const Case cases[] = {
        {"null sender", "", "<>", "", {{"u", "<u@mail.example.test>", ""}}, false, "", "", ""},
        {"null sender with return path", "bounce_to_returnpath true\n", "<>", "Return-Path: <rp@x.example>\r\n",
         {{"u", "<u@mail.example.test>", ""}}, false, "", "", ""},
        {"all NOTIFY NEVER", "", "<s@x.example>", "",
         {{"u", "<u@mail.example.test>", "", NOTIFY_NEVER}, {"v", "<v@mail.example.test>", "", NOTIFY_NEVER}},
         false, "", "", ""},
        {"one NOTIFY NEVER", "", "<s@x.example>", "",
         {{"u", "<u@mail.example.test>", "", NOTIFY_NEVER}, {"v", "<v@mail.example.test>", "", 0}}, true,
         "<s@x.example>", "POSTMASTER@mail.example.test",
         "following address:\n<v@mail.example.test>\nIt exceeded"},
        {"several, ORCPT first", "", "<s@x.example>", "",
         {{"u", "<u@far.example>", "rfc822;u@orig"}, {"v", "", "rfc822;v@orig"}, {"w", "", ""}}, true,
         "<s@x.example>", "POSTMASTER@mail.example.test",
         "following addresses:\nrfc822;u@orig\nrfc822;v@orig\nw\nIt exceeded"},
        {"return path when asked", "bounce_to_returnpath true\n", "<s@x.example>", "Return-Path: rp@x.example\r\n",
         {{"u", "<u@mail.example.test>", ""}}, true, "<rp@x.example>", "POSTMASTER@mail.example.test", ""},
        {"return path ignored", "", "<s@x.example>", "Return-Path: rp@x.example\r\n",
         {{"u", "<u@mail.example.test>", ""}}, true, "<s@x.example>", "POSTMASTER@mail.example.test", ""},
        {"route removed", "", "<@relay.example:s@x.example>", "", {{"u", "<u@mail.example.test>", ""}}, true,
         "<s@x.example>", "POSTMASTER@mail.example.test", ""},
        {"local hops removed", "no_route false\n", "<@mail.example.test,@relay.example:s@x.example>", "",
         {{"u", "<u@mail.example.test>", ""}}, true, "<@relay.example:s@x.example>", "POSTMASTER@mail.example.test",
         ""},
        {"sender from second host domain", "host_domain second.test\n", "<s@x.example>", "",
         {{"u", "<u@far.example>", ""}, {"v", "<v@second.test>", ""}}, true, "<s@x.example>",
         "POSTMASTER@second.test", ""},
        {"repeated recipient skipped", "host_domain second.test\n", "<s@x.example>", "",
         {{"u", "<v@second.test>", ""}, {"w", "<w@far.example>", ""}, {"v", "<V@SECOND.test>", ""}}, true,
         "<s@x.example>", "POSTMASTER@SECOND.test", ""},
        {"remote recipients only", "", "<s@x.example>", "", {{"u", "<u@far.example>", ""}}, true, "<s@x.example>",
         "POSTMASTER@mail.example.test", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The channel is reused, so the previous case's state is dropped before the next
        // transaction.
        if (chans[C]) chan_clear(C, 1);
        g_queued.clear();
        configure("received_template R\nmax_msgsize 1\n" + k.conf);
        transaction(k.revpath, k.rcpts);
        message(big_message(k.headers));
        // Checked for the unsent cases too: the message was cut there as well, so a missing notice
        // is due to the sender or the NOTIFY values.
        EXPECT_EQ(g_end.takedata, 0);
        ASSERT_EQ(g_queued.size(), k.sent ? 1u : 0u);
        if (!k.sent) continue;
        const Queued &q = g_queued[0];
        EXPECT_EQ(q.to, k.to);
        EXPECT_EQ(q.text.rfind("From: " + k.from + "\nTo: " + k.to + "\n", 0), 0u) << "[" << q.text << "]";
        if (!k.listed.empty()) {
            EXPECT_NE(q.text.find(k.listed), std::string::npos) << q.text;
        }
    }
}

} // namespace
