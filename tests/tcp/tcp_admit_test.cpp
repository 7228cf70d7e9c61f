// Admission of incoming connections: the per-IP limit, emergency slots,
// an exhausted table, the descriptor bound, reverse lookups with the name
// cache, the block-list walk, and bursts of pending connections.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ov_conf/ov_conf.h"
#include "tcp_harness.h"
#include "proto.h"

namespace {

using Admit = EngineTest;

// Compared byte for byte with what the client receives, so its spelling and line end must match
// the server's reply exactly.
const char *const REFUSED_435 = "435 Sorry only %d connections permited, try later\r\n";

// Fills in the limit the refusal names: tcp_max, even when the per-IP limit or the descriptor
// bound is what refused the connection.
std::string refusal(int n)
{
    char bf[100];
    snprintf(bf, sizeof bf, REFUSED_435, n);
    return bf;
}

// Seven connections come from one address. A limit of 5 lets six in and refuses the seventh, while
// limits of 4 and 3 refuse none of the seven. A percentage is taken of tcp_max: 10% of 50 is 5, so
// again six get in. An exempt address or no limit at all admits all seven.
TEST_F(Admit, PerIpLimit)
{
    struct Case {
        const char *conf;
        int admitted; // of 7 connections from one IP
    };
    const Case cases[] = {
        {"max_simultaneous 5\n", 6},
        {"max_simultaneous 4\n", 7},
        {"max_simultaneous 3\n", 7},
        {"max_simultaneous 5\nmax_simultaneous_exempt 127.0.0.9\n", 7},
        {"tcp_max 50\nmax_simultaneous 10%\n", 6},
        {"", 7},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.conf);
        configure(k.conf);
        std::vector<int> cl;
        // The passes after each connect let the server handle the connections one by one, so that
        // cl[6] is the one that meets the limit.
        for (int i = 0; i < 7; i++) {
            cl.push_back(connect_from("127.0.0.9"));
            pump_for(20);
        }
        pump_for(50);
        size_t connects = 0;
        for (const Ev &e : g_events) connects += e.kind == CE_CONNECT;
        EXPECT_EQ((int)connects, k.admitted);
        if (k.admitted == 6) {
            std::string got;
            ASSERT_TRUE(client_eof(cl[6], got));
            // Without a tcp_max line the value is null and the expected text says 0; the
            // percentage case expects 50, not the computed 5.
            const char *mv = ovc_get(M_TCPMAX);
            EXPECT_EQ(got, refusal(mv ? atoi(mv) : 0));
            EXPECT_NE(log_text().find("Connection rejected because there too many existing connections from "
                                      "127.0.0.9"),
                      std::string::npos);
        }
        // The next case counts connections from the same address again, so each open channel is
        // disabled, its close is delivered in the following passes, and the recorded events are
        // dropped.
        for (int i = 0; i < tcp_nchan; i++)
            if (chan[i] != -1) tcp_disable(i);
        pump_for(20);
        g_events.clear();
    }
}

// Occupies slots 0..20 (without sockets) except free_slot (-1: none), so
// that the next incoming connection can only land on free_slot.
void fill_table(int free_slot)
{
    // Only the bookkeeping is filled in: chan stays -1 for these slots, which is how empty_table
    // later tells them from real connections.
    tcp_nchan = 21;
    for (int i = 0; i < tcp_nchan; i++) {
        chan_used[i] = i == free_slot ? 0 : TCP_IN;
        chan_state[i] = i == free_slot ? T_CLOSED : T_WAITCMD;
    }
}

void empty_table()
{
    // Skips slots that hold a socket, so a real connection must be disabled and its close
    // delivered before this can free its slot. tcp_nchan is not touched; the callers set it back
    // to 4 themselves.
    for (int i = 0; i < tcp_tablesize; i++)
        if (chan[i] == -1) {
            chan_used[i] = 0;
            chan_state[i] = T_CLOSED;
        }
}

TEST_F(Admit, EmergencySlotOnlyForLocalPeers)
{
    configure("tcp_max 20\n");
    struct Case {
        const char *src;
        bool admitted;
    };
    for (Case k : {Case{"127.0.0.1", true}, Case{"127.1.0.1", false}}) {
        SCOPED_TRACE(k.src);
        fill_table(2);
        g_events.clear();
        int cl = connect_from(k.src);
        pump_for(60);
        if (k.admitted) {
            ASSERT_EQ(lines_of_kind(2, CE_CONNECT).size(), 1u);
            // The event text is the address followed by the peer name; with no name looked up, the
            // address stands in for both.
            EXPECT_EQ(lines_of_kind(2, CE_CONNECT)[0], std::string(k.src) + " " + k.src);
        } else {
            EXPECT_TRUE(lines_of_kind(2, CE_CONNECT).empty());
            std::string got;
            ASSERT_TRUE(client_eof(cl, got));
            EXPECT_EQ(got, refusal(20));
            EXPECT_NE(log_text().find("too many existing connections from remote servers"), std::string::npos);
        }
        // Has to come before empty_table, which leaves a slot alone while its socket is open.
        if (chan[2] != -1) tcp_disable(2);
        pump_for(20);
        empty_table();
        tcp_nchan = 4;
    }
}

// With not even an emergency slot free, a local peer is refused as well, with the 451 text instead
// of the 435 one, and the session layer sees no event.
TEST_F(Admit, FullTableAnswers451)
{
    configure("tcp_max 20\n");
    fill_table(-1);
    int cl = connect_from("127.0.0.1");
    std::string got;
    ASSERT_TRUE(client_eof(cl, got));
    EXPECT_EQ(got, "451 Sorry connections exceeded, try later\r\n");
    EXPECT_NE(log_text().find("refused: too busy"), std::string::npos);
    EXPECT_TRUE(g_events.empty());
    empty_table();
    tcp_nchan = 4;
}

TEST_F(Admit, DescriptorAtTheBoundIsRefused)
{
    // The lowest free descriptor now is what the next sockets will get.
    int probe = dup(0);
    close(probe);
    // Client and server share this process. If probe is 12, the bound becomes 12, the client's own
    // socket takes descriptor 12, and the accepted one lands above it.
    configure("dtablesize " + std::to_string(probe) + "\n");
    int cl = connect_from("127.0.0.1");
    std::string got;
    ASSERT_TRUE(client_eof(cl, got));
    EXPECT_EQ(got, "451 Sorry connections exceeded, try later\r\n");
    EXPECT_NE(log_text().find("*** FATAL *** Channel is > than dtablesize"), std::string::npos);
    EXPECT_TRUE(lines_of_kind(4, CE_CONNECT).empty());
    // The server goes on: with the bound lifted the next one is admitted.
    configure("");
    int cl2;
    EXPECT_GE(connect_admitted("127.0.0.1", cl2), 0);
}

// Slots 4 to 97 are taken and tcp_nchan is 98, so the next ordinary channel would be 98, which is
// 100 minus two. tcp_max is set to 500 so that the channel count cannot be the reason for the
// refusal, yet the reply still names 500.
TEST_F(Admit, ChannelAtDescriptorBoundMinusTwoIsRefused)
{
    configure("dtablesize 100\ntcp_max 500\n");
    tcp_nchan = 98;
    for (int i = 4; i < 98; i++) chan_used[i] = TCP_IN;
    int cl = connect_from("127.0.0.1");
    std::string got;
    ASSERT_TRUE(client_eof(cl, got));
    EXPECT_EQ(got, refusal(500));
    empty_table();
    tcp_nchan = 4;
}

// No pass runs between the connects, so all three wait in the listen queue, and the single pass
// after the pause must accept them together.
TEST_F(Admit, BurstOfPendingConnectionsIsReported)
{
    std::vector<int> cl;
    for (int i = 0; i < 3; i++) cl.push_back(connect_from("127.0.0.1"));
    usleep(50000);
    tcp_wait_pass();
    char want[200];
    snprintf(want, sizeof want, "Processed 3 pending new channel requests on socket %d", x_listens[0]);
    EXPECT_NE(log_text().find(want), std::string::npos);
}

// ---- Reverse lookups (resolver stub) ----

TEST_F(Admit, ReverseLookupAnswers)
{
    configure("lookup_names true\n");
    struct Case {
        const char *ip;
        const char *answer;
        const char *name; // peer name expected
        bool cached;
    };
    // The trailing dot is cut off and the first of several names is used: "a.example.net.
    // b.example.net." gives a.example.net. An empty answer, invalid_domain, or a name with
    // characters such as ; or < leaves the address as the peer name, and nothing is cached.
    const Case cases[] = {
        {"127.0.0.21", "mail.example.org.", "mail.example.org", true},
        {"127.0.0.22", "", "127.0.0.22", false},
        {"127.0.0.23", "invalid_domain", "127.0.0.23", false},
        {"127.0.0.24", "a.example.net. b.example.net.", "a.example.net", true},
        {"127.0.0.25", "evil;rm -rf /.example.", "127.0.0.25", false},
        {"127.0.0.26", "<b>x</b>.example.", "127.0.0.26", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ip);
        g_events.clear();
        int cl = connect_from(k.ip);
        ASSERT_TRUE(pump([] { return !g_queries.empty(); }));
        Query q = g_queries.front();
        std::string ip = k.ip;
        EXPECT_EQ(q.name, ip.substr(8) + ".0.0.127.in-addr.arpa");
        EXPECT_EQ(q.type, 12);
        EXPECT_EQ(q.nocache, 0);
        // The tag carries the channel number, the only way to learn it here before the connect
        // event arrives.
        int c = q.tag - TCP_TAGBASE;
        EXPECT_TRUE(lines_of_kind(c, CE_CONNECT).empty()) << "connected before the answer";
        answer_query(k.answer);
        ASSERT_EQ(lines_of_kind(c, CE_CONNECT).size(), 1u);
        EXPECT_EQ(lines_of_kind(c, CE_CONNECT)[0], ip + " " + k.name);
        EXPECT_STREQ(tcp_chan_ipname(c), k.name);
        int e = dns_find_addr(k.ip);
        EXPECT_EQ(e >= 0, k.cached);
        // A second connection from a confirmed IP is answered from the cache.
        int cl2 = connect_from(k.ip);
        pump_for(50);
        EXPECT_EQ(g_queries.empty(), k.cached);
        // For an uncached address the second connection's query is still waiting; left in place,
        // it would be taken for the next case's first query.
        g_queries.clear();
        close(cl);
        close(cl2);
        for (int i = 0; i < tcp_nchan; i++)
            if (chan[i] != -1) tcp_disable(i);
        pump_for(20);
    }
}

// Both ways of going without a lookup admit the connection at once, under its address as the name.
TEST_F(Admit, NoLookupWhenOffOrResolverFull)
{
    for (const char *conf : {"lookup_names false\n", "lookup_names true\n"}) {
        SCOPED_TRACE(conf);
        configure(conf);
        g_mx_accept = 2; // resolver table full (only asked when lookups are on)
        int cl;
        int c = connect_admitted("127.0.0.31", cl);
        ASSERT_GE(c, 0);
        EXPECT_EQ(lines_of_kind(c, CE_CONNECT)[0], "127.0.0.31 127.0.0.31");
        EXPECT_TRUE(g_queries.empty());
        tcp_disable(c);
        pump_for(20);
        // The next case may get the same channel number and reads the first connect event recorded
        // for it.
        g_events.clear();
    }
}

// A client that leaves while its name is being looked up has its query withdrawn and the tag
// freed. The session layer gets one close event without ever having had a connect.
TEST_F(Admit, ClosingDuringLookupCancelsIt)
{
    configure("lookup_names true\n");
    int cl = connect_from("127.0.0.32");
    ASSERT_TRUE(pump([] { return !g_queries.empty(); }));
    // Copied now, because the query is gone from the list once the close is noticed.
    int tag = g_queries.front().tag;
    close(cl);
    ASSERT_TRUE(pump([] { return g_queries.empty(); }));
    EXPECT_NE(std::find(g_freed_tags.begin(), g_freed_tags.end(), tag), g_freed_tags.end());
    EXPECT_TRUE(pump([&] { return lines_of_kind(tag - TCP_TAGBASE, CE_CLOSE).size() == 1; }));
    EXPECT_TRUE(lines_of_kind(tag - TCP_TAGBASE, CE_CONNECT).empty());
}

// ---- Block lists (resolver stub) ----

// The rule names of a channel's matched rules, head first, as "kind zone param".
std::vector<std::string> rules_of(int c)
{
    std::vector<std::string> v;
    // string2 is null for a rule without a parameter, so a ban reads "1 bl.one.test" and a flag "4
    // bl.two.test <X-Listed: yes>".
    for (datalist *d = tcp_getrules(c); d; d = d->next)
        v.push_back(std::to_string(d->num1) + " " + d->string1 + (d->string2 ? std::string(" ") + d->string2 : ""));
    return v;
}

struct Rbl : EngineTest {
    // Restarts the engine so that the rule list is built from conf.
    void start(const std::string &conf)
    {
        configure(conf);
        // The listening sockets are given up before tcp_startup and tcp_init run again.
        for (int i = 0; i < num_listen; i++) socketclosemonitor(__FILE__, __LINE__, x_listens[i]);
        tcp_startup();
        tcp_init();
    }
    // Connects from ip and answers the block-list queries in order; the channel.
    int walk(const char *ip, const std::vector<std::string> &answers, std::vector<std::string> &names)
    {
        int cl = connect_from(ip);
        (void)cl;
        int c = -1;
        for (const std::string &a : answers) {
            // Stops early when no further query comes, so names may end up shorter than answers;
            // callers compare it to see which zones were asked.
            if (!pump([] { return !g_queries.empty(); })) break;
            names.push_back(g_queries.front().name);
            EXPECT_EQ(g_queries.front().nocache, 1);
            EXPECT_EQ(g_queries.front().type, 0);
            c = g_queries.front().tag - TCP_TAGBASE;
            answer_query(a);
        }
        // Without any query there is no tag to read the channel from, so it is taken from the
        // connect event; the result stays -1 if that does not come either.
        if (c < 0) pump([&] {
            for (const Ev &e : g_events)
                if (e.kind == CE_CONNECT) c = e.c;
            return c >= 0;
        });
        return c;
    }
};

// bl.two.test is asked first, as the later zone, and lower-cased. Each match goes to the head of
// the list, so bl.one.test, matched last, comes out first. The second bl.one.test rule adds no
// query and the earlier ban stands; lonely.test has no header text and is not asked.
TEST_F(Rbl, TwoZonesMatchLaterZoneFirst)
{
    start("rbl_ban bl.one.test\nrbl_flag BL.Two.Test X-Listed: yes\nrbl_flag lonely.test\n"
          "rbl_reject bl.one.test\n");
    std::vector<std::string> names;
    int c = walk("127.0.0.41", {"127.0.0.2", "127.0.0.4"}, names);
    ASSERT_GE(c, 0);
    EXPECT_EQ(names, (std::vector<std::string>{"41.0.0.127.bl.two.test", "41.0.0.127.bl.one.test"}));
    ASSERT_EQ(lines_of_kind(c, CE_CONNECT).size(), 1u);
    EXPECT_EQ(rules_of(c), (std::vector<std::string>{"1 bl.one.test", "4 bl.two.test <X-Listed: yes>"}));
    EXPECT_TRUE(g_queries.empty()) << "a zone without header text or a repeated zone was asked";
}

// An address outside 127.x.x.x and an empty answer both count as not listed: each zone is still
// asked, the connection is admitted, and no rule is attached.
TEST_F(Rbl, AnswersThatAreNoListing)
{
    start("rbl_reject one.test\nrbl_redirect two.test <spam@example.org>\n");
    std::vector<std::string> names;
    int c = walk("127.0.0.42", {"192.0.2.1", ""}, names);
    ASSERT_GE(c, 0);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(lines_of_kind(c, CE_CONNECT).size(), 1u);
    EXPECT_TRUE(rules_of(c).empty());
}

// An excepted address is still looked up, but its match is dropped and logged.
TEST_F(Rbl, ExceptionAndSkips)
{
    start("rbl_ban one.test\nrbl_except_ip one.test 127.0.0.43\nforward_from_ip 127.0.0.44\n");
    std::vector<std::string> names;
    int c = walk("127.0.0.43", {"127.0.0.2"}, names);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(rules_of(c).empty());
    EXPECT_NE(log_text().find("but has been allowed in by rbl_except_ip command"), std::string::npos);
    // forward_from_ip and a recent POP3 login skip every block list.
    for (const char *ip : {"127.0.0.44", "127.0.0.45"}) {
        SCOPED_TRACE(ip);
        // Set for the second address only, so that the first can be let through by forward_from_ip
        // alone.
        g_recentpop = strcmp(ip, "127.0.0.45") == 0;
        g_events.clear();
        int cl;
        int c2 = connect_admitted(ip, cl);
        ASSERT_GE(c2, 0);
        // The ban on one.test is still loaded, so an empty query list shows that the block lists
        // were skipped, not that there were none.
        EXPECT_TRUE(g_queries.empty());
    }
}

} // namespace
