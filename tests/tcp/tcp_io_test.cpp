// Protocol-data logging and the data dump (masking of AUTH exchanges and
// of the manager verb), outgoing connections with their line callback, the
// close notice of the outbound client, and the TLS entry points.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tcp_harness.h"
#include "orvane.h"
#include "proto.h"

namespace {

using Io = EngineTest;

// Replies of the test session layer: AUTH LOGIN is answered with two
// challenges, then success; every other line with 250. Like the real one
// it reports the line after an AUTH step (cmd_authfollows).
void auth_session(int c, const std::string &line, int kind)
{
    // Position in the AUTH LOGIN exchange, kept between calls. The command sets 1 and gets the
    // first challenge, the next line meets 2 and gets the second, the one after meets 3 and gets
    // 235, which returns the step to 0.
    static int step = 0;
    if (kind != CE_LINE) return;
    // Taken before step changes, so the last line of an exchange still counts as part of it.
    bool exchange = step >= 1;
    if (line.rfind("AUTH LOGIN", 0) == 0) step = 1;
    const char *r = step == 1 ? "334 VXNlcm5hbWU6\r\n" : step == 2 ? "334 UGFzc3dvcmQ6\r\n" : step == 3 ? "235 ok\r\n"
                                                                                                   : "250 ok\r\n";
    step = (step >= 1 && step < 3) ? step + 1 : 0;
    // Stays set after the line that ends the exchange, so the following line is announced as a
    // secret too; that line finds step 0 and clears the flag.
    g_authfollows = line.rfind("AUTH", 0) == 0 || exchange;
    tcp_write(c, r, (int)strlen(r), 1);
}

std::string slurp(const std::string &p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(Io, SecretsAreMaskedInDataLogAndDump)
{
    const std::string dump = root + "/dump.txt";
    // Both logging modes must hide the same secrets, so the whole session is played once for each.
    for (int mode : {2, 1}) {
        SCOPED_TRACE(mode);
        logdata = mode;
        // Opening for writing empties the dump, so each round examines its own bytes.
        logdump = fopen(dump.c_str(), "w");
        g_on_event = auth_session;
        int cl;
        int c = connect_admitted("127.0.0.1", cl);
        ASSERT_GE(c, 0);
        // The fifth line comes after the exchange has ended, yet is expected masked, because
        // g_authfollows is still 1 from the fourth. The manager verb and MAIL follow with the flag
        // back at 0.
        client_send(cl, "AUTH PLAIN AGFsaWNlAHNlY3JldDE=\r\nAUTH LOGIN YWxpY2U=\r\nc2VjcmV0Mg==\r\n"
                        "Ym9ifA==\r\nc2VjcmV0Mw==\r\nxorvanectl f00dfeed showchans\r\nMAIL FROM:<a@b.example>\r\n");
        ASSERT_TRUE(pump([&] { return lines_of_kind(c, CE_LINE).size() == 7; }));
        // Closed before slurp reads it, since the stream may still hold buffered text.
        fclose(logdump);
        logdump = nullptr;
        std::string lg = log_text(), dp = slurp(dump);
        for (const char *secret :
             {"AGFsaWNlAHNlY3JldDE", "YWxpY2U", "c2VjcmV0Mg", "Ym9ifA", "c2VjcmV0Mw", "f00dfeed", "showchans"}) {
            EXPECT_EQ(lg.find(secret), std::string::npos) << secret;
            EXPECT_EQ(dp.find(secret), std::string::npos) << secret;
        }
        // The verb stays readable and its argument becomes xxxx, a bare answer line becomes xxxx
        // as a whole, and MAIL shows that ordinary lines are left alone.
        for (const std::string &t : {std::string("<<< auth plain xxxx"), std::string("<<< AUTH LOGIN xxxx"),
                                     std::string("<<< xxxx"), std::string("<<< xorvanectl xxxx"),
                                     std::string("<<< MAIL FROM:<a@b.example>")})
            EXPECT_NE(lg.find(t), std::string::npos) << t;
        EXPECT_NE(dp.find("xorvanectl xxxx"), std::string::npos);
        EXPECT_NE(dp.find("MAIL FROM:<a@b.example>"), std::string::npos);
        // The session layer still got the lines as they were sent.
        EXPECT_EQ(lines_of_kind(c, CE_LINE)[2], "c2VjcmV0Mg==");
        tcp_disable(c);
        pump_for(10);
        // If the next round gets the same channel number, old events would satisfy the wait for
        // seven lines at once.
        g_events.clear();
    }
}

TEST_F(Io, SomeDataLoggingSkipsMessageBody)
{
    logdata = 1;
    // The session's state changes to 2, message data, while the DATA line is being delivered, so
    // the lines after it count as body.
    g_on_event = [](int, const std::string &line, int kind) {
        if (kind == CE_LINE && line == "DATA") g_chanstate = 2;
    };
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    client_send(cl, "DATA\r\nbody line secretbody\r\n.\r\n");
    // All three lines reach the session layer; the logging mode affects just what is written to
    // the log.
    ASSERT_TRUE(pump([&] { return lines_of_kind(c, CE_LINE).size() == 3; }));
    std::string lg = log_text();
    EXPECT_NE(lg.find("<<< DATA"), std::string::npos);
    EXPECT_EQ(lg.find("secretbody"), std::string::npos);
    size_t a = lg.find("<<< (didn't log message body)");
    ASSERT_NE(a, std::string::npos);
    // Searched from the notice onward, so the closing dot must be logged after it.
    EXPECT_NE(lg.find("<<< .", a), std::string::npos);
}

// A plain test server on a free loopback port; its listening descriptor.
int test_server(int &port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&sa, sizeof sa);
    listen(s, 5);
    socklen_t sl = sizeof sa;
    // Binding to port 0 lets the kernel choose, so the number can be read only after bind. The
    // socket keeps the port from then on, and listening before the caller connects lets the
    // connection wait in the backlog.
    getsockname(s, (sockaddr *)&sa, &sl);
    port = ntohs(sa.sin_port);
    return s;
}

// Pairs of the number given to tcp_open and the line, so a test can check that the engine hands
// the right number back.
std::vector<std::pair<int, std::string>> g_out_lines;
void out_fn(int p1, const char *line) { g_out_lines.push_back({p1, line}); }
int out_busy(int) { return 0; } // the outbound slot still holds the connection

TEST_F(Io, OutgoingConnectionDeliversLinesAndCloseNotice)
{
    g_out_lines.clear();
    int sport;
    int ls = test_server(sport);
    tcp_hooks.send_step = out_fn;
    tcp_hooks.send_isfree = out_busy;
    std::string dst = "127.0.0.1:" + std::to_string(sport);
    int c = tcp_open(dst.c_str(), out_fn, 7, 25);
    ASSERT_GE(c, TCP_EMERGENCY);
    EXPECT_EQ(chan_used[c], TCP_OUT);
    EXPECT_STREQ(tcp_chan_ipnum(c), "127.0.0.1");
    // Blocking here needs no pump, because the kernel finishes the loopback handshake without the
    // engine's loop.
    int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    client_send(peer, "220 test ready\r\n250-one\r\n");
    ASSERT_TRUE(pump([] { return g_out_lines.size() == 2; }));
    EXPECT_EQ(g_out_lines[0], (std::pair<int, std::string>{7, "220 test ready"}));
    EXPECT_EQ(g_out_lines[1].second, "250-one");
    // Lines of an outgoing channel go to the callback given to tcp_open and must not show up as
    // session events.
    EXPECT_TRUE(g_events.empty()) << "outgoing lines reached the session layer";
    tcp_write(c, "EHLO me\r\n", 9, 1);
    std::string got;
    // The peer's descriptor works with the client helpers as well; pumping gives the engine the
    // chance to send what is still queued.
    ASSERT_TRUE(client_wait(peer, got, "EHLO me\r\n"));
    // Outbound delivery writes its AUTH lines into the queue itself: an
    // open outgoing channel keeps it, empty.
    ASSERT_NE(chan_outbf[c], nullptr);
    EXPECT_EQ(chan_outlen[c], 0);
    close(peer);
    // The close is noticed during a later pass. After the notice the slot must be unused and its
    // output queue released, which the checks below confirm.
    ASSERT_TRUE(pump([] { return !g_out_lines.empty() && g_out_lines.back().second == "Channel closed"; }));
    EXPECT_EQ(chan_used[c], 0);
    EXPECT_EQ(chan_outbf[c], nullptr);
    close(ls);
}

TEST_F(Io, OutgoingOpenFailures)
{
    // A name, an empty text and an octet above 255 must each give -1 and leave no channel in use;
    // this test has no clients, so the whole table is expected idle.
    for (const char *dst : {"not.an.address", "", "999.1.1.1"}) {
        SCOPED_TRACE(dst);
        int before = tcp_nchan;
        EXPECT_EQ(tcp_open(dst, out_fn, 1, 25), -1);
        for (int i = 0; i < tcp_nchan; i++) EXPECT_EQ(chan_used[i], 0) << i;
        (void)before;
    }
    EXPECT_NE(log_text().find("*** Error *** Cannot interpret address not.an.address"), std::string::npos);
}

TEST_F(Io, TlsIsNeverAvailable)
{
    // Starts empty, so the text compared below must come from the call.
    char reason[100] = "";
    EXPECT_EQ(tcp_ssl_init(4, 1, reason), 0);
    EXPECT_STREQ(reason, "SSL not supported by this binary");
    EXPECT_EQ(tcp_ssl_pending(4), 0);
}

TEST_F(Io, ChannelListing)
{
    int cl;
    int c = connect_admitted("127.0.0.1", cl);
    ASSERT_GE(c, 0);
    int cl2;
    int c2 = connect_admitted("127.0.0.1", cl2);
    // Pausing records the given place, which the listing is expected to show as here.cpp:9.
    tcp_pause(c2, "here.cpp", 9);
    // The listing is written to channel c itself, so it arrives at that channel's client.
    tcp_chan_show(c);
    std::string got;
    ASSERT_TRUE(client_wait(cl, got, "here.cpp:9\r\n"));
    char want[100];
    // Channel numbers are padded to three digits, so channel 5 would read chan[005].
    snprintf(want, sizeof want, "chan[%03d] in   command  socket=%03d ip=127.0.0.1 active 0s ago \r\n", c, chan[c]);
    EXPECT_NE(got.find(want), std::string::npos) << got;
    EXPECT_NE(got.find("chan[000] idle closed   socket=-1  ip="), std::string::npos) << got;
    snprintf(want, sizeof want, "chan[%03d] in   paused   socket=%03d", c2, chan[c2]);
    EXPECT_NE(got.find(want), std::string::npos) << got;
}

} // namespace
