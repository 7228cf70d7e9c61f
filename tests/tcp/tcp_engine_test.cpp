// Connection engine: line assembly, writes with back-pressure, pausing,
// idle time-outs, closing, the channel reserve, the admission limits with
// their refusal texts, reverse lookups and block lists (through the resolver
// stub), protocol-data masking and outgoing connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "ov_conf/ov_conf.h"
#include "maillib.h"
#include "tcp_harness.h"
#include "trelk/core/log.h"
#include "proto.h"

namespace {

using Engine = EngineTest;

// ---- Line assembly ----

struct LineCase {
    const char *name;
    std::vector<std::string> chunks; // sent one after another, with passes between
    std::vector<std::string> lines;  // lines expected, in order
};

TEST_F(Engine, LineAssemblyCases)
{
    const std::vector<LineCase> cases = {
        {"crlf", {"HELO a\r\n"}, {"HELO a"}},
        {"bare lf", {"HELO b\n"}, {"HELO b"}},
        {"two cr: last removed", {"x\r\r\n"}, {"x\r"}},
        {"zero byte becomes blank", {std::string("a\0b\r\n", 5)}, {"a b"}},
        {"partial reads", {"HE", "LO c", "\r", "\n"}, {"HELO c"}},
        {"pipelined in order", {"A\r\nB\nC\r\nD"}, {"A", "B", "C"}},
        {"empty line", {"\r\n"}, {""}},
    };
    for (const LineCase &lc : cases) {
        SCOPED_TRACE(lc.name);
        int cl;
        int c = connect_admitted("127.0.0.1", cl);
        ASSERT_GE(c, 0);
        for (const std::string &ch : lc.chunks) {
            client_send(cl, ch);
            pump_for(30);
        }
        pump([&] { return lines_of_kind(c, CE_LINE).size() >= lc.lines.size(); }, 1000);
        pump_for(20);
        EXPECT_EQ(lines_of_kind(c, CE_LINE), lc.lines);
        tcp_disable(c);
        pump_for(10);
        g_events.clear();
    }
}

TEST_F(Engine, LongLineDeliveredInPiecesHeaderContinuesFolded)
{
    for (int state : {2, 3}) {
        SCOPED_TRACE(state);
        g_chanstate = state;
        int cl;
        int c = connect_admitted("127.0.0.1", cl);
        ASSERT_GE(c, 0);
        std::string big(5000, 'x');
        for (int i = 0; i < 5000; i++) big[i] = (char)('a' + i % 26);
        client_send(cl, big);
        ASSERT_TRUE(pump([&] { return lines_of_kind(c, CE_LINE).size() >= 1; }));
        pump_for(50);
        client_send(cl, "\r\n");
        ASSERT_TRUE(pump([&] { return lines_of_kind(c, CE_LINE).size() >= 2; }));
        auto l = lines_of_kind(c, CE_LINE);
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[0], big.substr(0, 4088));
        EXPECT_EQ(l[1], (state == 3 ? "\t" : "") + big.substr(4088));
        EXPECT_NE(log_text().find("Longline received. Truncating and processing anyway"), std::string::npos);
        tcp_disable(c);
        pump_for(10);
        g_events.clear();
    }
}

// In the command phase only the first piece of an over-long line reaches
// the session layer; the rest up to its line end is dropped, however it
// arrives, and the next line is delivered as it came.
TEST_F(Engine, LongCommandLineTailIsDropped)
{
    const std::string head = "NOOP " + std::string(4083, 'n');
    const std::string tail = "RCPT TO:<x@host>";
    struct Case {
        const char *name;
        std::vector<std::string> chunks;
    } cases[] = {
        {"one write", {head + tail + "\r\nQUIT\r\n"}},
        {"tail in a later read", {head, tail + "\r\nQUIT\r\n"}},
        {"line end alone later", {head + tail, std::string(9000, 'z'), "\r", "\nQUIT\r\n"}},
        {"bare line feed", {head + tail + "\nQUIT\r\n"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int cl;
        int c = connect_admitted("127.0.0.1", cl);
        ASSERT_GE(c, 0);
        for (const std::string &chunk : k.chunks) {
            client_send(cl, chunk);
            pump_for(30);
        }
        ASSERT_TRUE(pump([&] { return lines_of_kind(c, CE_LINE).size() >= 2; }));
        pump_for(30);
        auto l = lines_of_kind(c, CE_LINE);
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[0], (head + tail).substr(0, 4088));
        EXPECT_EQ(l[1], "QUIT");
        EXPECT_NE(log_text().find("Longline received. Discarding the rest of the command line"), std::string::npos);
        tcp_disable(c);
        pump_for(10);
        g_events.clear();
    }
}

// ---- Writing ----

TEST_F(Engine, WriteBeyondQueueIsCutAndLogged)
{
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    std::string data(20000, 'A');
    memcpy(&data[9999], "0123456789", 10);
    int n = tcp_write(c, data.data(), (int)data.size(), 1);
    EXPECT_LE(n, 9999);
    EXPECT_NE(log_text().find("channel buffer overfull: discarded (0123456789)"), std::string::npos);
    std::string got;
    ASSERT_TRUE(client_wait(cl, got, std::string(9999, 'A')));
    pump_for(50);
    client_read(cl, got);
    EXPECT_EQ(got, std::string(9999, 'A'));
}

TEST_F(Engine, BackPressureHoldsLinesUntilOutputDrains)
{
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    int small = 4096;
    setsockopt(chan[c], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(cl, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Fill the socket until output stays queued in the engine.
    std::string chunk(4000, 'r');
    long sent = 0;
    for (int i = 0; i < 2000 && !tcp_isblocked(c); i++) {
        int n = tcp_write(c, chunk.data(), (int)chunk.size(), 0);
        ASSERT_GE(n, 0);
        sent += (long)chunk.size();
    }
    ASSERT_TRUE(tcp_isblocked(c));
    EXPECT_NE(chan_outbf[c], nullptr);
    client_send(cl, "ONE\r\nTWO\r\n");
    pump_for(100);
    EXPECT_TRUE(lines_of_kind(c, CE_LINE).empty()) << "lines delivered while output was queued";
    // The client reads everything; the queue drains and the lines follow in order.
    std::string got;
    ASSERT_TRUE(pump([&] {
        client_read(cl, got);
        return !tcp_isblocked(c) && lines_of_kind(c, CE_LINE).size() == 2;
    }, 5000));
    EXPECT_EQ(lines_of_kind(c, CE_LINE), (std::vector<std::string>{"ONE", "TWO"}));
    client_read(cl, got);
    EXPECT_EQ((long)got.size(), sent);
    EXPECT_EQ(chan_outbf[c], nullptr); // drained: the queue went with its bytes
}

// An idle incoming channel keeps no output queue and no input window: they
// exist only while they hold bytes.
TEST_F(Engine, IdleChannelHoldsNoBuffers)
{
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    const std::string hello = "220 ready\r\n";
    EXPECT_EQ(tcp_write(c, hello.data(), (int)hello.size(), 1), (int)hello.size());
    std::string got;
    ASSERT_TRUE(client_wait(cl, got, hello));
    EXPECT_EQ(chan_outbf[c], nullptr);
    EXPECT_EQ(chan_inbf[c], nullptr);
    client_send(cl, "HEL");
    ASSERT_TRUE(pump([&] { return chan_inlen[c] == 3; }));
    ASSERT_NE(chan_inbf[c], nullptr); // a piece of a line is kept
    client_send(cl, "O x\r\nNOOP\r\n");
    ASSERT_TRUE(pump([&] { return lines_of_kind(c, CE_LINE).size() == 2; }));
    EXPECT_EQ(lines_of_kind(c, CE_LINE), (std::vector<std::string>{"HELO x", "NOOP"}));
    EXPECT_EQ(chan_inbf[c], nullptr);
    EXPECT_EQ(chan_inlen[c], 0);
    tcp_disable(c);
    pump_for(10);
}

// The channel table is sized for tcp_max (with the four slots kept free at
// its top), never for more channels than descriptors, within its bounds.
TEST_F(Engine, TableSizeFollowsTcpMaxAndDescriptorBound)
{
    struct Case {
        const char *conf;
        int size;
    };
    for (Case k : {Case{"", TCP_MINCHANS}, Case{"tcp_max 5000\ndtablesize 20000\n", 5005},
                   Case{"tcp_max 5000\ndtablesize 3000\n", 3005}, Case{"tcp_max 1000\ndtablesize 20000\n", 2000},
                   Case{"tcp_max 100000\ndtablesize 200000\n", TCP_MAXCHANS}}) {
        SCOPED_TRACE(k.conf);
        configure(k.conf);
        EXPECT_EQ(tcp_tables_want(), k.size);
    }
    EXPECT_GE(tcp_tablesize, TCP_MINCHANS);
}

// ---- Pausing and time-outs ----

TEST_F(Engine, PauseHoldsLinesBackAndStopsTimeout)
{
    g_on_event = [](int c, const std::string &line, int kind) {
        if (kind == CE_LINE && line == "PAUSE") tcp_pause(c, "cmd_test.cpp", 42);
    };
    tcp_timeout_in = 1;
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    client_send(cl, "PAUSE\r\nNEXT\r\n");
    ASSERT_TRUE(pump([&] { return !lines_of_kind(c, CE_LINE).empty(); }));
    pump_for(2300); // well past the idle time-out
    EXPECT_TRUE(tcp_isopen(c));
    EXPECT_EQ(lines_of_kind(c, CE_LINE), (std::vector<std::string>{"PAUSE"}));
    EXPECT_STREQ(chan_pauseinfo[c].c_str(), "cmd_test.cpp:42");
    EXPECT_EQ(chan_state[c], T_PAUSED);
    tcp_unpause(c);
    EXPECT_STREQ(chan_pauseinfo[c].c_str(), "");
    ASSERT_TRUE(pump([&] { return lines_of_kind(c, CE_LINE).size() == 2; }));
    EXPECT_EQ(lines_of_kind(c, CE_LINE)[1], "NEXT");
    EXPECT_TRUE(tcp_isopen(c)) << "idle time counts from the unpause";
}

TEST_F(Engine, IdleTimeoutClosesAndMarksSluggishPeer)
{
    tcp_timeout_in = 1;
    int cl;
    int c = connect_admitted("127.0.0.7", cl);
    ASSERT_GE(c, 0);
    EXPECT_FALSE(tcp_checksleepy("127.0.0.7"));
    std::string got;
    ASSERT_TRUE(client_eof(cl, got, 4000));
    pump_for(20);
    EXPECT_EQ(lines_of_kind(c, CE_CLOSE).size(), 1u);
    EXPECT_TRUE(tcp_checksleepy("127.0.0.7"));
    EXPECT_NE(log_text().find("timeout of 1 seconds (127.0.0.7)"), std::string::npos);
}

TEST_F(Engine, LogSubscriberIsNeverTimedOut)
{
    tcp_timeout_in = 1;
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    lib_addmonitor(c);
    pump_for(2300);
    EXPECT_TRUE(tcp_isopen(c));
    lib_removemon(c);
}

TEST_F(Engine, DisableDeliversCloseInNextPass)
{
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    tcp_disable(c);
    EXPECT_FALSE(tcp_isopen(c));
    EXPECT_TRUE(lines_of_kind(c, CE_CLOSE).empty());
    tcp_wait_pass();
    EXPECT_EQ(lines_of_kind(c, CE_CLOSE).size(), 1u);
    EXPECT_EQ(chan_used[c], 0);
}

// The work file of an inbound channel is the session's: its close sets the
// file aside for the channel's next message, and the engine removes
// nothing after it (an unlink that could only fail).
TEST_F(Engine, CloseLeavesTheChannelsWorkFileToTheSession)
{
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    const std::string work = file_tmp(c);
    { std::ofstream(work) << "left by the test session"; }
    tcp_disable(c);
    tcp_wait_pass();
    EXPECT_EQ(lines_of_kind(c, CE_CLOSE).size(), 1u);
    EXPECT_EQ(access(work.c_str(), F_OK), 0);
    unlink(work.c_str());
}

TEST_F(Engine, CloseSendsOutputFirstCloseSlowHoldsSlot)
{
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    ASSERT_LT(c, 500);
    tcp_write(c, "221 bye\r\n", 9, 1);
    tcp_close_slow(c);
    std::string got;
    ASSERT_TRUE(client_wait(cl, got, "221 bye\r\n"));
    pump_for(200);
    EXPECT_FALSE(client_read(cl, got)) << "socket closed before the slow-close time";
    EXPECT_TRUE(tcp_isopen(c));
    chan_close_slow[c] = lib_timesec() - 1; // as if the 60 seconds had passed
    ASSERT_TRUE(client_eof(cl, got));
    EXPECT_EQ(got, "221 bye\r\n");

    int cl2;
    int c2 = connect_admitted("127.0.0.1", cl2);
    ASSERT_GE(c2, 0);
    tcp_write(c2, "221 bye\r\n", 9, 1);
    tcp_close(c2);
    std::string got2;
    ASSERT_TRUE(client_eof(cl2, got2));
    EXPECT_EQ(got2, "221 bye\r\n");
}

// ---- Closing a channel whose work is under way ----

int busy_chan = -1; // the channel the test session layer reports busy
int busy_of(int c) { return c == busy_chan ? 1 : 0; }

struct BusyCloseCase {
    const char *name;
    void (*close)(int c, int client);
};

// Every way a paused channel is closed: its teardown waits for the work
// done on its behalf, the client is disconnected at once, and the slot is
// not handed to a new connection before the work is over.
TEST_F(Engine, CloseOfBusyChannelWaitsForItsWork)
{
    const BusyCloseCase cases[] = {
        {"failed write or reset seen", [](int c, int) { tcp_disable(c); }},
        {"manager kill", [](int c, int) { tcp_close(c); }},
        {"close with output pending", [](int c, int) {
             tcp_write(c, "421 bye\r\n", 9, 1);
             tcp_close(c);
         }},
        {"slow close", [](int c, int) { tcp_close_slow(c); chan_close_slow[c] = lib_timesec() - 1; }},
    };
    tcp_session.busy = busy_of;
    for (const BusyCloseCase &k : cases) {
        SCOPED_TRACE(k.name);
        int cl;
        int c = connect_admitted("127.0.0.1", cl);
        ASSERT_GE(c, 0);
        tcp_pause(c, "cmd_test.cpp", 7);
        busy_chan = c;
        k.close(c, cl);
        std::string got;
        ASSERT_TRUE(client_eof(cl, got)) << "the client is let go at once";
        pump_for(50);
        EXPECT_TRUE(lines_of_kind(c, CE_CLOSE).empty()) << "the session is not torn down under its work";
        EXPECT_EQ(chan_used[c], TCP_IN);
        int cl2;
        int c2 = connect_admitted("127.0.0.1", cl2);
        ASSERT_GE(c2, 0);
        EXPECT_NE(c2, c) << "the slot of the busy channel is not reused";
        busy_chan = -1;
        ASSERT_TRUE(pump([&] { return lines_of_kind(c, CE_CLOSE).size() == 1; }));
        pump_for(20);
        EXPECT_EQ(lines_of_kind(c, CE_CLOSE).size(), 1u) << "the teardown happens once";
        EXPECT_EQ(chan_used[c], 0);
        tcp_disable(c2);
        pump_for(20);
        g_events.clear();
    }
}

// A client that resets its connection right after the line that paused its
// channel: the paused channel reads nothing more until it runs again.
TEST_F(Engine, ResetAfterPausingLineIsSeenOnlyAfterUnpause)
{
    g_on_event = [](int c, const std::string &line, int kind) {
        if (kind == CE_LINE && line == "PAUSE") tcp_pause(c, "cmd_test.cpp", 9);
    };
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    struct linger lg = {1, 0};
    setsockopt(cl, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    client_send(cl, "PAUSE\r\n");
    close(cl);
    clients.erase(std::remove(clients.begin(), clients.end(), cl), clients.end());
    ASSERT_TRUE(pump([&] { return !lines_of_kind(c, CE_LINE).empty(); }));
    pump_for(100);
    EXPECT_EQ(chan_state[c], T_PAUSED);
    EXPECT_TRUE(tcp_isopen(c));
    EXPECT_TRUE(lines_of_kind(c, CE_CLOSE).empty());
    tcp_unpause(c);
    ASSERT_TRUE(pump([&] { return lines_of_kind(c, CE_CLOSE).size() == 1; }));
}

// ---- Channel numbers ----

// Marks every slot free and the table at its start size.
void reset_table()
{
    for (int i = 0; i < tcp_tablesize; i++) {
        chan_used[i] = 0;
        chan_state[i] = T_CLOSED;
    }
    tcp_nchan = 4;
}

TEST_F(Engine, ReserveKeepsSlotsForOutgoing)
{
    configure("tcp_max 20\nmax_send 10\n");
    struct Case {
        int outgoing_first;
        int incoming_ordinary; // incoming connections given ordinary slots
        int outgoing_after;    // outgoing channels still to be had afterwards
    };
    for (Case k : {Case{0, 12, 5}, Case{3, 10, 4}, Case{5, 10, 2}}) {
        SCOPED_TRACE(k.outgoing_first);
        reset_table();
        for (int i = 0; i < k.outgoing_first; i++) ASSERT_GE(tcp_getchan(TCP_OUT), TCP_EMERGENCY);
        int ordinary = 0, emergency = 0;
        for (;;) {
            int c = tcp_getchan(TCP_IN);
            if (c < 0) break;
            if (c < TCP_EMERGENCY) emergency++;
            else ordinary++;
            ASSERT_LT(ordinary + emergency, 40);
        }
        EXPECT_EQ(ordinary, k.incoming_ordinary);
        EXPECT_EQ(emergency, 4);
        int out = 0;
        while (tcp_getchan(TCP_OUT) >= 0) ASSERT_LT(++out, 40);
        EXPECT_EQ(out, k.outgoing_after);
    }
    EXPECT_NE(log_text().find("*** Error *** 20 TCP channels used up. Temporarily refusing connections"),
              std::string::npos);
    reset_table();
}

TEST_F(Engine, ChannelNumberOutOfRangeEndsWithStatusOne)
{
    EXPECT_EXIT(tcp_isopen(2000), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(tcp_close(-1), ::testing::ExitedWithCode(1), "");
}

} // namespace
