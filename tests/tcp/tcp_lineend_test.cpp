// Line assembly marks how each delivered line ended (CR LF, bare LF, or no
// end for a cut piece of an over-long line), and keeps a bare CR inside
// the line, so that message reception can tell the real end of data.
#include <string>
#include <vector>

#include "tcp_harness.h"

namespace {

struct Seen {
    std::string line;
    int end;
};
std::vector<Seen> g_seen;

// Records every delivered line with its ending (the engine fixture clears
// the event hook again).
struct LineEnd : EngineTest {
    void SetUp() override
    {
        EngineTest::SetUp();
        g_seen.clear();
        g_on_event = [](int c, const std::string &line, int kind) {
            if (kind == CE_LINE) g_seen.push_back({line, tcp_line_end(c)});
        };
    }
};

TEST_F(LineEnd, EachLineCarriesItsEnding)
{
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    client_send(cl, std::string("a\r\nb\n.\n.\r\nx\r.\ry\r\nz\r\r\n\r\n") + std::string(1, '\0') + ".\r\n");
    const std::vector<Seen> want = {
        {"a", TCP_EOL_CRLF}, {"b", TCP_EOL_LF},         {".", TCP_EOL_LF}, {".", TCP_EOL_CRLF},
        {"x\r.\ry", TCP_EOL_CRLF}, {"z\r", TCP_EOL_CRLF}, {"", TCP_EOL_CRLF}, {" .", TCP_EOL_CRLF},
    };
    ASSERT_TRUE(pump([&] { return g_seen.size() == want.size(); }));
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_seen[i].line, want[i].line);
        EXPECT_EQ(g_seen[i].end, want[i].end);
    }
}

TEST_F(LineEnd, PieceOfLongLineHasNoEnding)
{
    g_chanstate = 2; // message data: over-long lines arrive in pieces
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    client_send(cl, std::string(TCP_INMAX + 10, 'q') + "\n.\r\n");
    ASSERT_TRUE(pump([&] { return g_seen.size() >= 3; }));
    EXPECT_EQ(g_seen[0].end, TCP_EOL_NONE);
    EXPECT_EQ(g_seen.back().line, ".");
    EXPECT_EQ(g_seen.back().end, TCP_EOL_CRLF);
    EXPECT_EQ(g_seen[g_seen.size() - 2].end, TCP_EOL_LF);
}

} // namespace
