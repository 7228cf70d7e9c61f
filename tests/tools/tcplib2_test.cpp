// Address literals, line-end conversion (also across reads), the reply
// reader over a socket pair and tcp_openx's lower-casing and bind failure.
#include "tcplib2.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

TEST(Tcplib2, Isip) {
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"127.0.0.1", 1},       {"[10.1.2.3]", 1},    {"999.999.999.999", 1}, {"1.2.3", 0},
        {"1.2..3.4", 0},        {".1.2.3", 0},        {"1.2.3.", 0},          {"localhost", 0},
        {"1.2.3.4a", 0},        {"[1.2.3.]", 0},      {"1.2.3.4]", 1},        {"", 0},
        {"[1.2.3.4]x", 0},      {"1.2.3.4.5", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(isip(c.text), c.want) << c.text;
}

// A lone CR, a lone LF and the pair CR LF each count as one line end. The reversed order LF CR is
// two, so "\n\r" becomes two CR LF pairs.
TEST(Tcplib2, FixCrlf) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"a\nb\r\nc\rd", "a\r\nb\r\nc\r\nd"}, {"", ""}, {"\r\n\r\n", "\r\n\r\n"}, {"\n\r", "\r\n\r\n"},
        {"x\r", "x\r\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(std::string(fix_crlf(c.in)), c.out) << c.in;
}

TEST(Tcplib2, CrlfAcrossReads) {
    struct {
        std::vector<std::string> reads;
        const char *out;
    } cases[] = {
        {{"HELO x\r", "\nQUIT\r\n"}, "HELO x\r\nQUIT\r\n"},
        {{"HELO x\n", "\nQUIT"}, "HELO x\r\n\r\nQUIT"},
        {{"a\r", "\r", "\n"}, "a\r\n\r\n"},
        {{"a\r", "b"}, "a\r\nb"},
    };
    for (auto &c : cases) {
        // The state lives across the reads of one row. It remembers a CR that ended a read, so an
        // LF opening the next one belongs to the same line end and adds no empty line.
        crlf_state st;
        std::string out;
        for (auto &r : c.reads)
            crlf_convert(st, r.data(), r.size(), out);
        EXPECT_EQ(out, c.out);
    }
}

TEST(Tcplib2, ReplyReader) {
    struct {
        std::vector<std::string> sends;
        int code;
        const char *last;
    } cases[] = {
        {{"220 hi\r\n"}, 220, "220 hi"},
        {{"250-one\r\n250-two\r\n250 three\r\n"}, 250, "250 three"},
        {{"25", "0-a\r", "\n250 b", "\r\n"}, 250, "250 b"},
        {{"451 later\n"}, 451, "451 later"},
        {{"354"}, TCP_CLOSED, ""},
    };
    for (auto &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        for (auto &s : c.sends)
            ASSERT_EQ(write(sv[1], s.data(), s.size()), ssize_t(s.size()));
        // Closing before reading is fine, as bytes already sent stay readable and end of file
        // comes after them. It also makes the unfinished "354" report TCP_CLOSED instead of a
        // reply code.
        close(sv[1]);
        tcp_reader r{sv[0], {}};
        std::string text;
        // Lines such as "250-one" announce more to come; the reply ends at the line with a blank
        // after the code, and that line is the text returned.
        EXPECT_EQ(tcp_reply(r, 5, text), c.code) << c.last;
        if (c.code > 0) {
            EXPECT_EQ(text, c.last);
        }
        close(sv[0]);
    }
}

TEST(Tcplib2, ReplyTimeout) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "220-more", 8), 8);
    tcp_reader r{sv[0], {}};
    std::string text;
    // The peer is still open, so the unfinished line ends in a timeout and not in TCP_CLOSED.
    EXPECT_EQ(tcp_reply(r, 1, text), TCP_TIMEOUT);
    close(sv[0]);
    close(sv[1]);
}

TEST(Tcplib2, OpenLowerCasesAndRefusesBadBind) {
    // The name is lower-cased in place, so the caller must pass a writable array, not a string
    // literal.
    char host[] = "LocalHost";
    int fd = tcp_openx(host, 1, nullptr);  // nothing listens on port 1
    EXPECT_STREQ(host, "localhost");
    EXPECT_EQ(fd, -1);
    char lit[] = "127.0.0.1";
    // A local address that cannot be used makes the call fail instead of connecting from a default
    // one, and an error text is left for tcperror.
    EXPECT_EQ(tcp_openx(lit, 1, "not.an.address"), -1);
    EXPECT_STRNE(tcperror(), "");
}

// The -bs relay's account of the replies owed: the client's lines and the
// server's replies in the order they crossed the relay.
TEST(Tcplib2, PipeTracking) {
    struct step {
        bool client;
        const char *line;
    };
    struct {
        const char *name;
        std::vector<step> steps;
        bool answered;
        // messages counts the final dots that got a reply, accepted or refused. failed counts
        // refused messages and refused DATA commands, so it can exceed messages, as in the DATA
        // row with 0 and 1.
        int messages, failed;
    } cases[] = {
        {"whole session piped before any reply",
         {{1, "HELO c"}, {1, "MAIL FROM:<a@x>"}, {1, "RCPT TO:<b@x>"}, {1, "DATA"}, {1, "Subject: s"}, {1, ""},
          {1, "QUIT ..."}, {1, "."}, {1, "QUIT"}, {0, "220 hi"}, {0, "250 hello"}, {0, "250 ok"}, {0, "250 ok"},
          {0, "354 go"}, {0, "250 queued"}, {0, "221 bye"}},
         true, 1, 0},
        {"replies still owed", {{1, "HELO c"}, {1, "NOOP"}, {0, "220 hi"}, {0, "250-a"}, {0, "250 b"}}, false, 0, 0},
        {"DATA refused: the lines after it were commands",
         {{1, "HELO c"}, {1, "DATA"}, {1, "hello"}, {1, "."}, {0, "220 hi"}, {0, "250 hello"}, {0, "503 no rcpt"},
          {0, "500 what"}, {0, "500 what"}},
         true, 0, 1},
        {"message refused at the dot",
         {{1, "data"}, {0, "220 hi"}, {0, "354 go"}, {1, "text"}, {1, "."}, {0, "554 spam"}}, true, 1, 1},
        {"reply to the dot missing",
         {{1, "DATA"}, {0, "220 hi"}, {0, "354 go"}, {1, "text"}, {1, "."}}, false, 0, 0},
    };
    for (auto &c : cases) {
        pipe_track t;
        // The server speaks first, so one reply is owed before the client sends a line. Without
        // this entry "220 hi" would be matched to the first command and each later reply would be
        // one off.
        t.waits.push_back(PIPE_W_CMD);  // the greeting
        // What a piped line means may depend on a later reply. After DATA is answered with 503,
        // "hello" and "." were commands after all, and each is owed one of the two 500 replies.
        // After 354 they would be message text, with a single reply for the dot.
        for (const step &s : c.steps) {
            if (s.client)
                pipe_client_line(t, s.line);
            else
                pipe_server_line(t, s.line);
        }
        EXPECT_EQ(pipe_answered(t), c.answered) << c.name;
        EXPECT_EQ(t.messages, c.messages) << c.name;
        EXPECT_EQ(t.messages_failed, c.failed) << c.name;
    }
}

TEST(Tcplib2, MailDateAndSafeNames) {
    // mail_date is expected to show offset +0000, so the zone is fixed first; tzset makes the C
    // library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(mail_date(0), "Thu, 1 Jan 1970 00:00:00 +0000");
    // Two ids made in direct succession must differ, so the clock's seconds alone would not be
    // enough.
    std::string a = mail_msgid("x.example"), b = mail_msgid("x.example");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.front(), '<');
    EXPECT_EQ(a.substr(a.size() - 11), "@x.example>");
    // Separators, the newline and a leading dot become underscores, while the second dot stays.
    // The length is unchanged at nine characters.
    EXPECT_EQ(safe_file_name("../a/b\\c\n", 100), "_._a_b_c_");
    EXPECT_EQ(safe_file_name(std::string(300, 'x'), 200), std::string(200, 'x'));
}
