// DATA streaming from a stored message file: CR LF line ends, dot-stuffed
// lines unchanged, long lines continued across steps without an added line
// end, the step limits, blocked writes, and the host-name substitution in
// Received lines.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "send_fixture.h"
#include "trelk/core/lib.h"
#include "queue.h"
#include "tcp.h"

namespace {

// Streams file name through send_readchunk; the chunks in order.
std::vector<std::string> chunks_of(const std::string &name)
{
    std::vector<std::string> out;
    Out &o = outs[0];
    o = Out{};
    o.f = fopen(name.c_str(), "rb");
    int atend = 0;
    for (int guard = 0; guard < 1000 && !atend; guard++) {
        std::string buf;
        if (!send_readchunk(o, buf, &atend)) break;
        out.push_back(buf);
        o.f_seek = ftell(o.f);
    }
    fclose(o.f);
    o.f = nullptr;
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v) s += x;
    return s;
}

int crlfs(const std::string &s)
{
    int n = 0;
    for (size_t p = 0; (p = s.find("\r\n", p)) != std::string::npos; p += 2) n++;
    return n;
}

// Steps slot n through the greeting, EHLO, MAIL and one RCPT.
void to_data(int n)
{
    for (const char *reply : {"220 hi", "250 hi", "250 ok", "250 ok"}) send_step(n, reply);
}

} // namespace

TEST_F(SendTest, DataLinesAreSentWholeWithCrLf)
{
    const std::string l2000(2000, 'x'), l5000(5000, 'y'), l3999(3999, 'z');
    std::string stored = "Subject: x\n\nline\n..\n...\n..hidden\n" + l2000 + "\n" + l2000 + "\n" + l2000 + "\n" +
                         l5000 + "\n" + l3999 + "\n" + ".\n" + "stored crlf\r\n" + "lone\rcr\n" + "last-no-lf";
    std::string expect = "Subject: x\r\n\r\nline\r\n..\r\n...\r\n..hidden\r\n" + l2000 + "\r\n" + l2000 + "\r\n" +
                         l2000 + "\r\n" + l5000 + "\r\n" + l3999 + "\r\n" + "..\r\n" + "stored crlf\r\n" +
                         "lonecr\r\n" + "last-no-lf\r\n";
    std::string name = root + "/msg";
    std::ofstream(name, std::ios::binary) << stored;
    std::vector<std::string> ch = chunks_of(name);
    EXPECT_EQ(joined(ch), expect);
    for (const std::string &c : ch) {
        EXPECT_LE(c.size(), 4000u);
        EXPECT_LE(crlfs(c), nibble);
    }
    // The 5000-character line needed more than one step.
    EXPECT_GE(ch.size(), 4u);
}

// The message file is read in blocks: lines and CR LF pairs that cross a
// block end, and runs of lone CRs longer than a block, come out as when the
// file was read a byte at a time (a lone dot line still doubled).
TEST_F(SendTest, DataAcrossReadBlocks)
{
    std::vector<std::string> lines = {".", std::string(7990, 'a'), std::string(3000, 'b'), ".", "c"};
    std::string stored = "." + std::string(9000, '\r') + "\n"; // a lone dot behind lone CRs
    std::string expect = "..\r\n";
    for (size_t pad = 0; pad < 3; pad++) { // CR LF at and around the block ends
        for (const std::string &l : lines) {
            stored += l + (l.size() % 2 ? "\r\n" : "\n");
            expect += (l == "." ? ".." : l) + "\r\n";
        }
        stored += std::string(pad + 1, 'p') + "\r\n";
        expect += std::string(pad + 1, 'p') + "\r\n";
    }
    std::string name = root + "/msg";
    std::ofstream(name, std::ios::binary) << stored;
    std::vector<std::string> ch = chunks_of(name);
    EXPECT_EQ(joined(ch), expect);
    for (const std::string &c : ch) EXPECT_LE(c.size(), 4000u);
}

TEST_F(SendTest, DataStepHoldsAtMostNibbleLines)
{
    std::string stored;
    for (int i = 0; i < 250; i++) stored += "l" + std::to_string(i) + "\n";
    std::string name = root + "/msg";
    std::ofstream(name) << stored;
    std::vector<std::string> ch = chunks_of(name);
    ASSERT_EQ(ch.size(), 3u);
    EXPECT_EQ(crlfs(ch[0]), 100);
    EXPECT_EQ(crlfs(ch[1]), 100);
    EXPECT_EQ(crlfs(ch[2]), 50);
    nibble = 10;
    EXPECT_EQ(chunks_of(name).size(), 25u);
    nibble = 100;
}

TEST_F(SendTest, EmptyMessageFileSendsOnlyTheDot)
{
    std::string name = root + "/msg";
    std::ofstream(name) << "";
    std::vector<std::string> ch = chunks_of(name);
    EXPECT_EQ(joined(ch), "");
}

// The whole conversation with writes that block now and then.
TEST_F(SendTest, BlockedWritesDelayTheFinalDot)
{
    conf("gateway remote.example 127.0.2.91\n");
    std::string body;
    for (int i = 0; i < 300; i++) body += std::string(50, 'a' + i % 26) + "\n";
    std::ofstream(file_qitm(7)) << body;
    int n = start("remote.example");
    int c = last_chan();
    to_data(n);
    take(c);
    net.block = 1;
    send_step(n, "354 go");
    EXPECT_EQ(outs[n].state, S_DATA_SEND);
    EXPECT_EQ(net.sending[c], n);
    for (int i = 0; i < 3; i++) send_step(n, ""); // nothing accepted at once: no dot yet
    EXPECT_EQ(outs[n].state, S_DATA_SEND);
    net.block = 0;
    for (int i = 0; i < 10 && outs[n].state == S_DATA_SEND; i++) send_step(n, "");
    EXPECT_EQ(outs[n].state, S_DATA_SEND_R);
    std::string wire = take(c);
    std::string expect;
    for (int i = 0; i < 300; i++) expect += std::string(50, 'a' + i % 26) + "\r\n";
    EXPECT_EQ(wire, expect + ".\r\n");
    EXPECT_EQ(outs[n].f, nullptr);
}

TEST_F(SendTest, ReceivedLinesNameTheSendingDomain)
{
    conf("gateway remote.example 127.0.2.91\n");
    net.index.revpath = "<alice@other.example>";
    std::ofstream(file_qitm(7)) << "Received: from c.example by test.example with SMTP\nX: by test.example here\n\n"
                                   "Received: from body by test.example x\n";
    int n = start("remote.example");
    int c = last_chan();
    to_data(n);
    take(c);
    send_step(n, "354 go");
    EXPECT_EQ(take(c), "Received: from c.example by other.example with SMTP\r\nX: by test.example here\r\n\r\n"
                       "Received: from body by other.example x\r\n.\r\n");

    SetUp();
    conf("gateway remote.example 127.0.2.91\nvdomain_substitute false\n");
    net.index.revpath = "<alice@other.example>";
    std::ofstream(file_qitm(7)) << "Received: from c.example by test.example with SMTP\n";
    n = start("remote.example");
    c = last_chan();
    to_data(n);
    take(c);
    send_step(n, "354 go");
    EXPECT_EQ(take(c), "Received: from c.example by test.example with SMTP\r\n.\r\n");
}

TEST_F(SendTest, LostConnectionWhileSendingData)
{
    conf("gateway remote.example 127.0.2.91\n");
    std::ofstream(file_qitm(7)) << std::string(100, 'q') + "\n";
    int n = start("remote.example");
    int c = last_chan();
    to_data(n);
    net.block = 1;
    send_step(n, "354 go");
    remote_close(n, c);
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].state, F_RETRY);
    EXPECT_EQ(net.bounces[0].reason, "442 Remote end unexpectedly disconnected (from remote.example:127.0.2.91)");
    EXPECT_EQ(outs[n].f, nullptr);
    EXPECT_EQ(outs[n].state, S_FREE);
}

TEST_F(SendTest, StalledDataTransferTimesOut)
{
    conf("gateway remote.example 127.0.2.91\n");
    std::ofstream(file_qitm(7)) << std::string(100, 'q') + "\n";
    int n = start("remote.example");
    int c = last_chan();
    to_data(n);
    net.block = 1;
    send_step(n, "354 go");
    ASSERT_EQ(outs[n].state, S_DATA_SEND);
    chan_time[c] = lib_timesec() - 10; // progress lately: left alone
    send_tick();
    EXPECT_TRUE(net.disabled.empty());
    chan_time[c] = lib_timesec() - 601;
    send_tick();
    ASSERT_EQ(net.disabled, std::vector<int>{c});
    send_step(n, "Channel closed"); // the engine's close notice
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].reason, "442 Remote end unexpectedly disconnected (from remote.example:127.0.2.91)");
    EXPECT_EQ(outs[n].state, S_FREE);
}
