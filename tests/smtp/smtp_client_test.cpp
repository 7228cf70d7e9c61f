// The blocking SMTP client against a scripted server on loopback: replies
// read whole and checked, failures at each step kept apart, pipelined and
// one-by-one command groups, dot-stuffed and long message lines, bounded
// waits, and connection failures.
#include "smtp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// One step of the server's script: wait for `lines` more whole lines from
// the client (0: none), then send `reply` as it stands ("" sends nothing;
// "close" ends the connection).
struct step {
    int lines;
    std::string reply;
};

// A server on 127.0.0.1 that plays one connection's script and keeps what
// the client sent. `early` counts the lines that had already arrived
// beyond those a step waited for when its reply went out.
struct fake_server {
    int lfd = -1, port = 0;
    std::vector<step> script;
    std::string got;
    std::vector<int> early;
    std::thread th;

    explicit fake_server(std::vector<step> s) : script(std::move(s))
    {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(lfd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        listen(lfd, 1);
        th = std::thread([this] { run(); });
    }
    ~fake_server()
    {
        if (th.joinable()) th.join();
        close(lfd);
    }
    size_t lines_in() const
    {
        size_t n = 0;
        for (char c : got) n += c == '\n';
        return n;
    }
    // Reads until `want` lines came in all; false when the client closed or went quiet.
    bool read_to(int fd, size_t want)
    {
        while (lines_in() < want) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return false;
            char b[65536];
            ssize_t n = read(fd, b, sizeof b);
            if (n <= 0) return false;
            got.append(b, size_t(n));
        }
        return true;
    }
    void run()
    {
        pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        int fd = accept(lfd, nullptr, nullptr);
        size_t want = 0;
        for (const step &s : script) {
            want += size_t(s.lines);
            if (!read_to(fd, want)) break;
            usleep(20000);  // lets a client that does not wait show it
            pollfd q = {fd, POLLIN, 0};
            if (poll(&q, 1, 0) == 1) {
                char b[65536];
                ssize_t n = read(fd, b, sizeof b);
                if (n > 0) got.append(b, size_t(n));
            }
            early.push_back(int(lines_in() - want));
            if (s.reply == "close") {
                shutdown(fd, SHUT_WR);
                break;
            }
            if (!s.reply.empty() && write(fd, s.reply.data(), s.reply.size()) < 0) break;
        }
        // Takes whatever else comes until the client closes.
        read_to(fd, size_t(-1));
        close(fd);
    }
    // Waits for the script's end and returns what the client sent.
    const std::string &sent()
    {
        if (th.joinable()) th.join();
        return got;
    }
};

smtp_conn connect_to(const fake_server &s)
{
    smtp_target t;
    t.host = "127.0.0.1";
    t.port = s.port;
    t.connect_ms = 2000;
    std::string err;
    smtp_conn c(smtp_connect(t, err));
    EXPECT_GE(c.fd, 0) << err;
    return c;
}

TEST(SmtpClient, RepliesReadWholeAndChecked)
{
    struct {
        std::string wire;
        int code;
        std::vector<std::string> lines;
    } cases[] = {
        {"220 ready\r\n", 220, {"220 ready"}},
        {"250-one\r\n250-two\r\n250 three\r\n", 250, {"250-one", "250-two", "250 three"}},
        {"250\r\n", 250, {"250"}},
        {"451 later\n", 451, {"451 later"}},  // a bare LF ends a line too
        {"554-no\r\n554 really not\r\n", 554, {"554-no", "554 really not"}},
        {"250-one\r\n550 two\r\n", 0, {"250-one", "550 two"}},  // codes that differ
        {"hello there\r\n", 0, {"hello there"}},                // no code
        {"25 short\r\n", 0, {"25 short"}},
        {"250x\r\n", 0, {"250x"}},
        {"354", SMTP_CLOSED, {}},         // no line end before the close
        {"250-more\r\n", SMTP_CLOSED, {"250-more"}},  // the last line never came
        {std::string(9000, 'x') + "\r\n", SMTP_TOOLONG, {}},
    };
    for (auto &c : cases) {
        fake_server s({{0, c.wire}, {0, "close"}});
        smtp_conn k = connect_to(s);
        smtp_reply r;
        EXPECT_EQ(smtp_read_reply(k, 3000, r), c.code) << c.wire.substr(0, 40);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.lines, c.lines) << c.wire.substr(0, 40);
        smtp_close(k);
    }
}

TEST(SmtpClient, ReplyLineSplitAcrossReads)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    smtp_conn c(sv[0]);
    std::thread w([&] {
        for (const char *p : {"25", "0-a\r", "\n250 b", "\r\n"}) {
            ASSERT_GT(write(sv[1], p, strlen(p)), 0);
            usleep(30000);
        }
    });
    smtp_reply r;
    EXPECT_EQ(smtp_read_reply(c, 3000, r), 250);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"250-a", "250 b"}));
    EXPECT_EQ(r.text(), "250-a 250 b");
    w.join();
    close(sv[0]);
    close(sv[1]);
}

int waits = 0;
void count_wait() { waits++; }

// A silent server costs the wait and no more; a waiting caller is called
// back about once a second meanwhile.
TEST(SmtpClient, SilentServerTimesOut)
{
    struct {
        int wait_ms;
        bool hook;
        int min_calls;
    } cases[] = {{300, false, 0}, {2500, true, 3}};
    for (auto &k : cases) {
        fake_server s({{1, ""}, {1, "close"}});  // the second line never comes
        smtp_conn c = connect_to(s);
        waits = 0;
        if (k.hook) c.on_wait = count_wait;
        smtp_reply r;
        long long t0 = smtp_now_ms();
        EXPECT_EQ(smtp_command(c, "NOOP", k.wait_ms, r), SMTP_TIMEOUT);
        long long took = smtp_now_ms() - t0;
        EXPECT_GE(took, k.wait_ms - 10);
        EXPECT_LT(took, k.wait_ms + 2000);
        EXPECT_GE(waits, k.min_calls);
        if (!k.hook) {
            EXPECT_EQ(waits, 0);
        }
        smtp_close(c);
    }
}

// Every step's refusal reaches the caller with its own code, temporary
// and permanent alike, and a group stops at a broken connection.
TEST(SmtpClient, RefusalsAtEachStep)
{
    struct {
        std::vector<std::string> replies;  // to MAIL, RCPT, RCPT, DATA
        std::vector<int> codes;
    } cases[] = {
        {{"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}, {250, 250, 250, 354}},
        {{"451 try later\r\n", "503 no\r\n", "503 no\r\n", "503 no\r\n"}, {451, 503, 503, 503}},
        {{"250 ok\r\n", "550 unknown\r\n", "452-full\r\n452 full\r\n", "554 none\r\n"}, {250, 550, 452, 554}},
        {{"250 ok\r\n", "421 closing\r\n", "close"}, {250, 421, SMTP_CLOSED}},
    };
    std::vector<std::string> cmds = {"MAIL FROM:<a@x>", "RCPT TO:<b@y>", "RCPT TO:<c@y>", "DATA"};
    for (bool pipelined : {false, true}) {
        for (auto &c : cases) {
            std::vector<step> script = {{0, "220 hi\r\n"}};
            for (size_t i = 0; i < c.replies.size(); i++)
                script.push_back({pipelined && i == 0 ? 4 : pipelined ? 0 : 1, c.replies[i]});
            fake_server s(script);
            smtp_conn k = connect_to(s);
            smtp_reply g;
            ASSERT_EQ(smtp_read_reply(k, 3000, g), 220);
            std::vector<smtp_reply> rs;
            size_t n = smtp_commands(k, cmds, pipelined, 3000, rs);
            std::vector<int> codes;
            for (auto &r : rs) codes.push_back(r.code);
            EXPECT_EQ(codes, c.codes) << pipelined << " " << c.replies[1];
            EXPECT_EQ(n, c.codes.back() < 0 ? c.codes.size() - 1 : c.codes.size());
            smtp_close(k);
        }
    }
}

// With PIPELINING offered the envelope goes out before the first reply is
// read; without it, each command waits for the reply to the one before.
TEST(SmtpClient, PipeliningWhereOffered)
{
    struct {
        std::string ehlo;
        bool offered;
    } cases[] = {
        {"250-mx.example\r\n250-SIZE 1000\r\n250-pipelining\r\n250 8BITMIME\r\n", true},
        {"250-mx.example\r\n250-SIZE 1000\r\n250 8BITMIME\r\n", false},
        {"250 mx.example\r\n", false},
    };
    for (auto &c : cases) {
        std::vector<step> script = {{0, "220 hi\r\n"}, {1, c.ehlo}};
        std::string three = "250 a\r\n250 b\r\n354 c\r\n";
        if (c.offered)
            script.push_back({3, three});
        else
            script.insert(script.end(), {{1, "250 a\r\n"}, {1, "250 b\r\n"}, {1, "354 c\r\n"}});
        script.push_back({1, "250 bye\r\n"});
        fake_server s(script);
        smtp_conn k = connect_to(s);
        smtp_reply r;
        ASSERT_EQ(smtp_read_reply(k, 3000, r), 220);
        ASSERT_EQ(smtp_ehlo(k, "client.example", 3000, r), 250);
        EXPECT_EQ(k.pipelining, c.offered);
        EXPECT_EQ(smtp_offers(k, "8BITMIME"), c.ehlo.find("8BITMIME") != std::string::npos);
        std::vector<smtp_reply> rs;
        EXPECT_EQ(smtp_commands(k, {"MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"}, k.pipelining, 3000, rs), 3u);
        EXPECT_EQ(rs.back().code, 354);
        EXPECT_EQ(smtp_command(k, "QUIT", 3000, r), 250);
        smtp_close(k);
        EXPECT_EQ(s.sent(), "EHLO client.example\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nQUIT\r\n");
        for (size_t i = 0; i < s.early.size(); i++) EXPECT_EQ(s.early[i], 0) << i;  // never ran ahead
    }
}

// Message lines go out dot-stuffed and whole, however long; text in wire
// form goes out as it is.
TEST(SmtpClient, MessageTextDotStuffedAndKeptWhole)
{
    std::vector<std::string> lines = {"Subject: t", "", ".", ".hidden", "..two", "a.b", "",
                                      std::string(998, 'x'), std::string(5000, 'y') + ".", "end"};
    std::string wire;
    for (auto &l : lines) wire += (l.size() && l[0] == '.' ? "." : "") + l + "\r\n";
    size_t n = 0;
    for (char ch : wire) n += ch == '\n';
    fake_server s({{0, "354 go\r\n"}, {int(n) + 2, "250 kept\r\n"}, {0, "close"}});
    smtp_conn k = connect_to(s);
    smtp_reply r;
    ASSERT_EQ(smtp_read_reply(k, 3000, r), 354);
    for (auto &l : lines) smtp_data_line(k, l);
    smtp_data_raw(k, "..already stuffed\r\n");
    ASSERT_TRUE(smtp_data_end(k));
    EXPECT_EQ(smtp_read_reply(k, 3000, r), 250);
    smtp_close(k);
    EXPECT_EQ(s.sent(), wire + "..already stuffed\r\n.\r\n");
}

TEST(SmtpClient, WriteToClosedPeerFailsQuietly)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    smtp_conn c(sv[0]);
    smtp_data_line(c, std::string(20000, 'z'));  // no SIGPIPE
    EXPECT_FALSE(smtp_flush(c));
    EXPECT_TRUE(c.write_failed);
    EXPECT_NE(c.err, 0);
    smtp_reply r;
    EXPECT_EQ(smtp_command(c, "QUIT", 1000, r), SMTP_CLOSED);
    close(sv[0]);
}

TEST(SmtpClient, ConnectFailures)
{
    // A port nothing listens on: the listener is closed before the attempt.
    int port;
    {
        fake_server s({{0, "close"}});
        port = s.port;
        smtp_conn k = connect_to(s);
        smtp_close(k);
    }
    struct {
        std::string host, bind;
        bool optional, ok;
    } cases[] = {
        {"127.0.0.1", "", false, false},
        {"[127.0.0.1]", "", false, false},
        {"no-such-host.invalid", "", false, false},
        {"127.0.0.1", "not.an.address", false, false},
    };
    for (auto &c : cases) {
        smtp_target t;
        t.host = c.host;
        t.port = port;
        t.bind = c.bind;
        t.bind_optional = c.optional;
        t.connect_ms = 2000;
        std::string err;
        EXPECT_EQ(smtp_connect(t, err), -1) << c.host;
        EXPECT_FALSE(err.empty()) << c.host;
    }
    // A local address that cannot be bound: refused, or passed over when optional.
    fake_server s({{0, "220 hi\r\n"}, {0, "close"}, {0, "close"}});
    smtp_target t;
    t.host = "LOCALHOST";
    t.port = s.port;
    t.bind = "192.0.2.77";
    std::string err;
    EXPECT_EQ(smtp_connect(t, err), -1);
    t.bind_optional = true;
    int bind_error = 0;
    t.host = "127.0.0.1";
    smtp_conn k(smtp_connect(t, err, &bind_error));
    ASSERT_GE(k.fd, 0) << err;
    EXPECT_EQ(bind_error, EADDRNOTAVAIL);
    smtp_reply r;
    EXPECT_EQ(smtp_read_reply(k, 3000, r), 220);
    smtp_close(k);
}

TEST(SmtpClient, AddressLiterals)
{
    struct {
        const char *text;
        bool want;
    } cases[] = {{"127.0.0.1", true},   {"[10.1.2.3]", true}, {"1.2.3", false},     {"1.2..3.4", false},
                 {".1.2.3", false},     {"1.2.3.", false},    {"localhost", false}, {"[1.2.3.4", false},
                 {"1.2.3.4]", false},   {"", false},          {"[]", false},        {"1.2.3.4.5", false}};
    for (auto &c : cases) EXPECT_EQ(smtp_is_literal(c.text), c.want) << c.text;
}

} // namespace
