// The end of data at the line level: only CR LF "." CR LF ends a message.
// A "." reached through a bare LF or CR is message data, the commands that
// follow it are message data too, and a message holding a bare CR or LF is
// refused at its real end while the session goes on.
#include "data_fixture.h"
#include "stats.h"

namespace {

using Smuggling = DataTest;

const std::string HEAD = "Subject: t\r\n\r\nbody";
const std::string EMBEDDED = "MAIL FROM:<evil@x.example>\r\nRCPT TO:<victim@y.example>\r\nDATA\r\nsmuggled\r\n";
const std::string REAL_END = "\r\n.\r\n";

TEST_F(Smuggling, OnlyTheRealEndEndsTheMessage)
{
    struct Case {
        const char *name;
        std::string seq;
        bool bare;
    };
    const Case cases[] = {
        {"LF . LF", "\n.\n", true},           {"CRLF . LF", "\r\n.\n", true}, {"LF . CRLF", "\n.\r\n", true},
        {"CR . CRLF", "\r.\r\n", true},       {"CR . CR", "\r.\r", true},     {"LF . CR", "\n.\r", true},
        {"CRLF NUL . CRLF", std::string("\r\n\0.\r\n", 6), false},
    };
    configure("received_template R\n");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        g_end = EndSeen{};
        transaction("<s@x.example>", {{"u", "<u@mail.example.test>", ""}});
        int64_t rej = totrej;
        ASSERT_EQ(feed("DATA\r\n").substr(0, 4), "354 ");
        std::vector<int> states;
        std::string replies = feed(HEAD + k.seq + EMBEDDED + "tail" + REAL_END, &states);
        ASSERT_FALSE(states.empty());
        // Every line up to the real end was message data.
        for (size_t i = 0; i + 1 < states.size(); i++) EXPECT_EQ(states[i], C_DATA) << "line " << i;
        EXPECT_EQ(states.back(), C_NORM);
        if (k.bare) {
            EXPECT_EQ(replies, "550 Message refused: bare CR or LF in message data\r\n");
            EXPECT_EQ(g_end.calls, 0);
            EXPECT_EQ(totrej, rej + 1);
            EXPECT_EQ(chans[C]->ctstate, 0);
            EXPECT_NE(access(file_tmp(C), F_OK), 0);
        } else {
            EXPECT_EQ(replies, "250 chain\r\n");
            ASSERT_EQ(g_end.calls, 1);
            EXPECT_EQ(g_end.file, "Received: R\nSubject: t\nX-Rcpt-To: <u@mail.example.test>\n\nbody\n .\nMAIL FROM:<evil@x.example>\n"
                                  "RCPT TO:<victim@y.example>\nDATA\nsmuggled\ntail\n");
        }
        EXPECT_EQ(chans[C]->fwdfirst, nullptr);
        // The session goes on with commands.
        EXPECT_EQ(feed("NOOP\r\n"), "250 Command NOOP OK\r\n");
    }
}

TEST_F(Smuggling, CleanMessagesAfterARefusal)
{
    configure("received_template R\n");
    transaction("<s@x.example>", {{"u", "", ""}});
    EXPECT_EQ(message("a\nb\r\n.\r\n"), "550 Message refused: bare CR or LF in message data\r\n");
    transaction("<s@x.example>", {{"u", "", ""}});
    EXPECT_EQ(message("S: a\r\n\r\n..\r\n.x\r\n\r\n.\r\n"), "250 chain\r\n");
    EXPECT_EQ(g_end.file, "Received: R\nS: a\n\n..\n.x\n\n");
}

TEST_F(Smuggling, EndingsOfEachLine)
{
    struct Line {
        const char *text;
        int end;
        bool ends_message;
    };
    struct Case {
        const char *name;
        std::vector<Line> lines;
        bool refused;
    };
    const Case cases[] = {
        // The DATA command's own CR LF starts the data: "." at once is an end.
        {"empty message", {{".", TCP_EOL_CRLF, true}}, false},
        {"dot after a cut piece", {{"long", TCP_EOL_NONE, false}, {".", TCP_EOL_CRLF, false},
                                   {".", TCP_EOL_CRLF, true}}, false},
        {"dot ended by bare LF", {{"a", TCP_EOL_CRLF, false}, {".", TCP_EOL_LF, false},
                                  {".", TCP_EOL_CRLF, false}, {".", TCP_EOL_CRLF, true}}, true},
        {"CR CR LF", {{"a\r", TCP_EOL_CRLF, false}, {".", TCP_EOL_CRLF, true}}, true},
        {"dot with trailing blank", {{". ", TCP_EOL_CRLF, false}, {".", TCP_EOL_CRLF, true}}, false},
    };
    configure("received_template R\n");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        g_end = EndSeen{};
        transaction("<s@x.example>", {{"u", "", ""}});
        ASSERT_EQ(feed("DATA\r\n").substr(0, 4), "354 ");
        std::string replies;
        for (const Line &l : k.lines) {
            fake.out[C].clear();
            g_line_end = l.end;
            cmd_event(C, l.text, CE_LINE);
            replies += fake.out[C];
            EXPECT_EQ(chans[C]->state, l.ends_message ? C_NORM : C_DATA) << l.text;
        }
        EXPECT_EQ(replies, k.refused ? "550 Message refused: bare CR or LF in message data\r\n" : "250 chain\r\n");
        EXPECT_EQ(g_end.calls, k.refused ? 0 : 1);
    }
}

} // namespace
