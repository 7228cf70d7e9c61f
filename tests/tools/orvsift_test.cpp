// The envelope robot's pattern pairs and its reply-line reader.
#include "tools/orvsift.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(Orvsift, PatternPairs) {
    struct {
        const char *pair, *in, *out;
        bool rewritten;
    } cases[] = {
        {"<*@old.example><*@new.example>", "<Joe@old.example>", "<Joe@new.example>", true},
        {"<*@OLD.example><*@new.example>", "<joe@Old.Example>", "<joe@new.example>", true},
        {"<**@old.example><*@new.example>", "<joe@old.example>", "<joe@new.example>", true},
        {"<**@old.example><@new.example>", "<joe@old.example>", "<joe@old.example>", false},
        {"<*.*@old><*@*.new>", "<a.b@old>", "<a@b.new>", true},
        {"<*@old.example><*@new.example>", "<joe@other.example>", "<joe@other.example>", false},
        {"<*@old.example><*@new.example>", "<joe@old.example.net>", "<joe@old.example.net>", false},
        {"<*@old.*><*@new.*>", "<joe@old.example>", "<joe@new.example>", true},
        {"<a@old.example><b@new.example>", "<a@old.example>", "<a@old.example>", false},
        {"*@old.example*@new.example", "<joe@old.example>", "<joe@old.example>", false},
        {"<*@x>", "<joe@x>", "<joe@x>", false},
        {"<*><>", "<joe@x>", "<joe@x>", false},  // too short
        {"<*a*a*a*a*a*a*a*a*a*a><*b*b*b*b*b*b*b*b*b*b>", "<1a2a3a4a5a6a7a8a9a10a>", "<1a2a3a4a5a6a7a8a9a10a>", false},
        {"<*@old><*@new>", "", "", false},
    };
    for (auto &c : cases) {
        // process() edits its argument in place, so each row works on its own copy, and both the
        // result and the text are checked.
        std::string v = c.in;
        EXPECT_EQ(process(c.pair, v), c.rewritten) << c.pair << " " << c.in;
        EXPECT_EQ(v, c.out) << c.pair << " " << c.in;
    }
}

TEST(Orvsift, PairsApplyInOrder) {
    std::string v = "<joe@a.example>";
    // The second pair matches only what the first one produced: a.example becomes b.example, then
    // c.example. With the calls swapped the address would stop at b.example.
    process("<*@a.example><*@b.example>", v);
    process("<*@b.example><*@c.example>", v);
    EXPECT_EQ(v, "<joe@c.example>");
}

TEST(Orvsift, Readln) {
    os_log_init("/nonexistent-dir/orvsift", false);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Three lines go out in one write, so bytes read past the first CR LF have to stay in the
    // reader for the next calls. A lone LF does not end a line.
    std::string sent = "220-a\r\n220 b\r\nline\nwith lone LF\r\n";
    ASSERT_EQ(write(sv[1], sent.data(), sent.size()), ssize_t(sent.size()));
    tcp_reader r{sv[0], {}};
    std::string line;
    long long deadline = tcp_now_ms() + 2000;
    ASSERT_TRUE(readln(r, deadline, line));
    EXPECT_EQ(line, "220-a");
    ASSERT_TRUE(readln(r, deadline, line));
    EXPECT_EQ(line, "220 b");
    ASSERT_TRUE(readln(r, deadline, line));
    EXPECT_EQ(line, "line\nwith lone LF");
    // Without CR LF these two bytes are no line, and closing the peer afterwards does not turn
    // them into one.
    ASSERT_EQ(write(sv[1], "25", 2), 2);
    EXPECT_FALSE(readln(r, tcp_now_ms() + 300, line));  // incomplete: timed out
    close(sv[1]);
    EXPECT_FALSE(readln(r, tcp_now_ms() + 2000, line));  // closed
    close(sv[0]);
}
