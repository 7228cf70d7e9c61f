// Outbound channels and next hops: source routes, the per-domain and global
// limits, the tick, gateway forms, the resolver's answers, invalid and own
// addresses, sluggish hosts and proxies.
#include <string>
#include <vector>

#include "send_fixture.h"
#include "domains.h"
#include "queue.h"
#include "startup.h"
#include "tcp.h"

TEST_F(SendTest, RevAddForms)
{
    struct Case {
        const char *conf, *in, *out;
    } cases[] = {
        {"", "<a@b.example>", "<a@b.example>"}, // no_route defaults to true
        {"no_route false\n", "<>", "<>"},
        {"no_route false\n", "<a@b.example>", "<@hop.example:a@b.example>"},
        {"no_route false\n", "<@x.example:a@b.example>", "<@hop.example,@x.example:a@b.example>"},
        {"no_route false\n", "<@x.example,@y.example:a@b>", "<@hop.example,@x.example,@y.example:a@b>"},
        {"no_route false\n", "a@b.example", "a@b.example"}, // no '>': left alone
    };
    for (const Case &c : cases) {
        conf(c.conf);
        // rev_add edits its argument in place, so every row works on a fresh string and the table
        // keeps its input for the failure message.
        std::string r = c.in;
        rev_add(r, "hop.example");
        EXPECT_EQ(r, c.out) << c.conf << c.in;
    }
    // Only the last row has a path without '>', so this entry must come from it: the path is left
    // unchanged, but not silently.
    EXPECT_NE(log_text().find("*** Error *** bad revpath (a@b.example)"), std::string::npos);
}

// The limit is reached when the count equals it, not when it is passed. With a limit of 2, one
// busy slot for remote.example answers 0 and the second answers 1. Names are compared without
// regard to case, and other.net keeps a count of its own.
TEST_F(SendTest, CheckTooManyCountsBusySlotsOfTheDomain)
{
    conf("max_send_domain 2\n");
    int a = send_new(1, "Remote.Example", 0), b = send_new(2, "other.net", 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(send_checktoomany("remote.example"), 0);
    send_new(3, "remote.example.", 0); // trailing dot removed
    EXPECT_EQ(send_checktoomany("remote.example"), 1);
    EXPECT_EQ(send_checktoomany("REMOTE.example"), 1);
    EXPECT_EQ(send_checktoomany("other.net"), 0);
    // Only the state is changed here, so the drop from 2 busy slots to 1 must come from the state
    // alone, whatever else the slot still holds.
    outs[a].state = S_FREE;
    EXPECT_EQ(send_checktoomany("remote.example"), 0);
    // The host's own domains have no limit.
    send_new(4, "test.example", 0);
    // Two deliveries to a remote domain would now answer 1, as the limit of 2 is still in force.
    send_new(5, "test.example", 0);
    EXPECT_EQ(send_checktoomany("test.example"), 0);
    // 0 or below is taken as 10.
    conf("max_send_domain 0\n");
    // Eight deliveries stay below the substituted limit of 10; the two that follow bring the count
    // to exactly 10 and the answer to 1. Taking 0 literally would have refused the domain from the
    // start.
    for (int i = 0; i < 8; i++) send_new(10 + i, "many.example", 0);
    EXPECT_EQ(send_checktoomany("many.example"), 0);
    send_new(20, "many.example", 0);
    send_new(21, "many.example", 0);
    EXPECT_EQ(send_checktoomany("many.example"), 1);
}

// The result is kept between 4 and 450: 2 and -3 both give 4, 1000 gives 450, and 7 passes
// unchanged. With nothing configured it is 10. Values of 0 or below thus behave differently from
// max_send_domain, where they select 10. Tests that need a full table rely on the lower bound.
TEST_F(SendTest, MaxSendIsClamped)
{
    struct Case {
        const char *conf;
        int limit;
    } cases[] = {{"", 10}, {"max_send 2\n", 4}, {"max_send 7\n", 7}, {"max_send 1000\n", 450}, {"max_send -3\n", 4}};
    for (const Case &c : cases) {
        conf(c.conf);
        EXPECT_EQ(send_maxsend(), c.limit) << c.conf;
    }
}

TEST_F(SendTest, TickStartsDeliveriesUpToTheLimit)
{
    // A setting of 2 is raised to 4, so four of the six queued messages may start and two must
    // wait.
    conf("max_send 2\n");
    // With answer 1 the lookup is accepted but no result arrives by itself, so each started slot
    // stays busy in S_MXLOOKUP_R and the limit remains reached until the test ends.
    net.lookup_answer = 1;
    // Every message has a domain of its own, which keeps the limit per domain out of the result.
    for (int i = 1; i <= 6; i++) que_addentry(("d" + std::to_string(i) + ".example").c_str(), i, 0, 0, 100);
    send_tick();
    EXPECT_EQ(max_busy, 4);
    EXPECT_EQ(nbusy, 4);
    EXPECT_EQ(net.lookups.size(), 4u);
    int waiting = 0;
    for (const Out &o : outs) waiting += o.allocated && o.state == S_MXLOOKUP_R;
    EXPECT_EQ(waiting, 4);
    // A second run starts nothing more while all four are busy.
    send_tick();
    EXPECT_EQ(net.lookups.size(), 4u);
}

// Between ticks only a message marked as newly queued starts; the mark
// goes once it has been served. A run that straddles a second (and so
// gets a tick) is tried again.
TEST_F(SendTest, NewlyQueuedMessageStartsBetweenTicks)
{
    // Accepted lookups are recorded in net.lookups, one for each delivery started, so the growth
    // of that list shows how many messages a pass has started.
    net.lookup_answer = 1;
    for (int attempt = 0; attempt < 5; attempt++) {
        // The second is noted before the first pass and compared after the last. If it is the
        // same, the tick was used up by the first call and the two later passes ran without one.
        int64_t sec = lib_timesec();
        send_background(); // this second's tick, if it has not run yet
        // A new number and domain for each attempt keep a message left over from an abandoned
        // attempt from being mistaken for the present one.
        int q = 100 + attempt;
        que_addentry(("fresh" + std::to_string(q) + ".example").c_str(), q, 0, 0, 100);
        size_t before = net.lookups.size();
        send_background();
        size_t unmarked = net.lookups.size();
        // The mark is set by hand, after a pass that had the same entry in the queue but no mark.
        // The only difference between the two passes is therefore que_fresh.
        que_fresh = 1;
        send_background();
        size_t marked = net.lookups.size();
        // The counts are judged only when the second has not changed; otherwise a tick may have
        // started the message and the numbers prove nothing about the mark.
        if (lib_timesec() != sec) continue;
        EXPECT_EQ(unmarked, before);
        // This has to stop the test on failure, because the next line takes the last lookup to be
        // the one made by this pass.
        ASSERT_EQ(marked, before + 1);
        EXPECT_EQ(net.lookups.back(), "fresh" + std::to_string(q) + ".example");
        EXPECT_EQ(que_fresh, 0);
        return;
    }
    // Without this the test would pass although none of its checks had run.
    FAIL() << "every run straddled a second";
}

// A mark set while every slot is busy starts nothing; the tick serves the
// message once a slot is free.
TEST_F(SendTest, NewlyQueuedMessageWaitsForAFreeSlot)
{
    conf("max_send 4\n");
    net.lookup_answer = 1;
    for (int i = 1; i <= 4; i++) que_addentry(("d" + std::to_string(i) + ".example").c_str(), i, 0, 0, 100);
    send_tick();
    ASSERT_EQ(nbusy, 4);
    que_addentry("late.example", 9, 0, 0, 100);
    que_fresh = 1;
    // Calling send_starts directly keeps the clock out of the test: the outcome does not depend on
    // whether this second's tick has already run.
    send_starts();
    // The four lookups are those of the tick above; a fifth would be late.example started past the
    // limit.
    EXPECT_EQ(net.lookups.size(), 4u);
    EXPECT_EQ(nbusy, 4);
}

// A slot freed between ticks lets a waiting message start at the next
// pass; a pass with neither mark starts nothing.
TEST_F(SendTest, FreedSlotStartsAWaitingMessageBetweenTicks)
{
    conf("max_send 4\n");
    net.lookup_answer = 1;
    for (int attempt = 0; attempt < 5; attempt++) {
        int64_t sec = lib_timesec();
        send_background(); // this second's tick, if it has not run yet
        // Fills the slots up to the limit, whatever an earlier attempt left busy. The number is
        // taken from the lookups made so far, so it changes with every start: 200 with none, then
        // 201. The loop ends only because send_starts takes up a queued message without needing a
        // mark.
        while (nbusy < 4) {
            int q = 200 + (int)net.lookups.size();
            que_addentry(("busy" + std::to_string(q) + ".example").c_str(), q, 0, 0, 100);
            send_starts();
        }
        int q = 300 + attempt;
        que_addentry(("waiting" + std::to_string(q) + ".example").c_str(), q, 0, 0, 100);
        // Filling the slots may have left either mark set, and the next pass must run with both
        // clear to show that it starts nothing.
        que_fresh = send_freed = 0;
        size_t before = net.lookups.size();
        send_background();
        size_t unmarked = net.lookups.size();
        int n = -1;
        for (int i = 0; i < SEND_SLOTS && n < 0; i++)
            if (outs[i].allocated && outs[i].state == S_MXLOOKUP_R) n = i;
        ASSERT_GE(n, 0);
        // The end of a delivery is carried out by hand: the busy count goes from 4 to 3, then the
        // slot is freed and released. send_freed is not set here, so the start expected from the
        // next pass depends on the mark these calls leave.
        nbusy--;
        send_free(n);
        send_release(outs[n]);
        send_background();
        size_t freed = net.lookups.size();
        if (lib_timesec() != sec) continue;
        EXPECT_EQ(unmarked, before);
        ASSERT_EQ(freed, before + 1);
        EXPECT_EQ(net.lookups.back(), "waiting" + std::to_string(q) + ".example");
        EXPECT_EQ(send_freed, 0);
        return;
    }
    FAIL() << "every run straddled a second";
}

// A lookup that finds no channel is not a failure of the message. The slot keeps its delivery in
// S_RETRYMX, and the tick repeats the request from the same slot, so nbusy stays 1 through both
// tries.
TEST_F(SendTest, TickRestepsSlotsTheResolverRefused)
{
    net.lookup_answer = 2; // every lookup channel busy
    int n = start("remote.example");
    ASSERT_GE(n, 0);
    EXPECT_EQ(outs[n].state, S_RETRYMX);
    EXPECT_EQ(nbusy, 1);
    net.lookup_answer = 1;
    send_tick();
    EXPECT_EQ(outs[n].state, S_MXLOOKUP_R);
    // The refused request is recorded too, so entry 0 is the first try and entry 1 the repeat.
    ASSERT_EQ(net.lookups.size(), 2u);
    EXPECT_EQ(net.lookups[1], "remote.example");
    EXPECT_EQ(nbusy, 1);
}

TEST_F(SendTest, RouteIsAddedOncePerDelivery)
{
    conf("no_route false\n");
    net.lookup_answer = 2;
    int n = start("remote.example");
    net.lookup_answer = 1;
    send_tick();
    EXPECT_EQ(outs[n].revpath, "<@test.example:alice@test.example>");
}

// Each gateway case: configuration, destination, expected connections
// (address and port, after refused greetings), expected reverse path.
TEST_F(SendTest, GatewayForms)
{
    struct Case {
        const char *conf;
        std::vector<std::pair<std::string, int>> opens;
        const char *revpath;
    } cases[] = {
        {"gateway remote.example 127.0.2.91:2526\n", {{"127.0.2.91", 2526}}, "<alice@test.example>"},
        {"no_route false\ngateway remote.example 127.0.2.91:2526 relay.example\n",
         {{"127.0.2.91", 2526}},
         "<@relay.example:alice@test.example>"},
        {"no_route false\ngateway remote.example 127.0.2.91\n", {{"127.0.2.91", 25}},
         "<@test.example:alice@test.example>"},
        {"no_route false\ngateway remote.example (127.0.2.92 127.0.2.93) relay.example\n",
         {{"127.0.2.92", 25}, {"127.0.2.93", 25}},
         "<@relay.example:alice@test.example>"},
        {"gateway remote.example (127.0.2.92 127.0.2.93):2527 relay.example\n",
         {{"127.0.2.92", 2527}, {"127.0.2.93", 2527}},
         "<alice@test.example>"},
        // The last matching entry wins.
        {"gateway *.example 127.0.2.94\ngateway remote.example 127.0.2.95:26\ngateway other.net 127.0.2.90\n",
         {{"127.0.2.95", 26}},
         "<alice@test.example>"},
        {"gateway remote.example 127.0.2.91:0\n", {{"127.0.2.91", 25}}, "<alice@test.example>"},
    };
    for (const Case &c : cases) {
        // Google Test runs SetUp once for a test, so it is called again for every row; net.opens
        // is compared as a whole and must not hold connections of the row before.
        SetUp();
        conf(c.conf);
        int n = start("remote.example");
        ASSERT_GE(n, 0);
        // Gateways given as addresses need no name server, also in the form with several addresses
        // in parentheses.
        EXPECT_TRUE(net.lookups.empty()) << c.conf;
        // Each refused greeting moves the channel to its next address. The count starts at 1
        // because the first connection is opened by the start: one address needs no refusal, two
        // addresses need one.
        for (size_t i = 1; i < c.opens.size(); i++) send_step(n, "554 go away");
        // A port after the closing parenthesis holds for every address in the group. Without a
        // port, or with port 0, the connection goes to 25.
        EXPECT_EQ(net.opens, c.opens) << c.conf;
        // The name after the gateway is used as the hop only when no_route is false; without such
        // a name the host's own, test.example, is added.
        EXPECT_EQ(outs[n].revpath, c.revpath) << c.conf;
        EXPECT_EQ(outs[n].state, S_HELO) << c.conf;
    }
}

TEST_F(SendTest, GatewayToANameIsLookedUp)
{
    conf("gateway remote.example smarthost.example:2600\n");
    int n = start("remote.example");
    ASSERT_EQ(net.lookups, std::vector<std::string>{"smarthost.example"});
    EXPECT_EQ(outs[n].state, S_MXLOOKUP_R);
    EXPECT_NE(log_text().find("Call gatewayed mx lookup for (smarthost.example)"), std::string::npos);
    send_step(n, "127.0.2.91 127.0.2.92");
    ASSERT_EQ(net.opens.size(), 1u);
    EXPECT_EQ(net.opens[0], std::make_pair(std::string("127.0.2.91"), 2600));
}

// With neither a resolver nor a gateway there is nothing to wait for, so the message fails for
// good within the start itself. The slot must be free and the busy count back at 0 afterwards, or
// each such message would use up one place of the limit.
TEST_F(SendTest, NoNameServerAndNoGatewayFails)
{
    gotdns = 0;
    int n = start("remote.example");
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].state, F_FAILED);
    EXPECT_EQ(net.bounces[0].reason, "512X could not look up destination domain (remote.example)");
    EXPECT_EQ(outs[n].state, S_FREE);
    EXPECT_EQ(nbusy, 0);
    EXPECT_TRUE(net.lookups.empty());
}

TEST_F(SendTest, ResolverAnswers)
{
    struct Case {
        const char *conf, *answer;
        int state;
        const char *reason;
        std::vector<std::pair<std::string, int>> opens;
    } cases[] = {
        {"", "", F_RETRY, "412X could not look up destination domain (remote.example), DNS server not responding", {}},
        {"", "invalid_domain", F_FAILED, "512X could not look up destination domain (remote.example), invalid domain name",
         {}},
        {"retry_invalid_domain true\n", "invalid_domain", F_RETRY,
         "412X could not look up destination domain (remote.example), invalid domain name", {}},
        {"", "127.0.0.1 0.0.0.0", F_RETRY,
         "441X could not connect to destination domain (remote.example), destination server not responding", {}},
        {"", "127.0.0.1 127.0.2.91", -1, nullptr, {{"127.0.2.91", 25}}},
        {"", "127.0.2.92 test.example", F_RETRY,
         "441 could not connect to destination domain (remote.example) no better host than self",
         {{"127.0.2.92", 25}}},
    };
    for (const Case &c : cases) {
        SetUp();
        conf(c.conf);
        // Only the last row contains this address. It is opened, fails, and the next entry is the
        // host's own name, which ends the search with "no better host than self" instead of
        // connecting to itself.
        net.unreachable = {"127.0.2.92"};
        int n = start("remote.example");
        send_step(n, c.answer);
        EXPECT_EQ(net.opens, c.opens) << c.answer;
        if (c.state < 0) {
            EXPECT_TRUE(net.bounces.empty()) << c.answer;
            EXPECT_EQ(outs[n].state, S_HELO);
            continue;
        }
        ASSERT_EQ(net.bounces.size(), 1u) << c.answer;
        EXPECT_EQ(net.sleepy_added, std::vector<std::string>{}) << c.answer; // no address was tried
        EXPECT_EQ(net.bounces[0].state, c.state) << c.answer;
        EXPECT_EQ(net.bounces[0].reason, c.reason) << c.answer;
        EXPECT_EQ(outs[n].state, S_FREE);
    }
}

TEST_F(SendTest, UnreachableOrRefusingHostsGiveConnectTexts)
{
    // No server answered: not responding, and the last address is sluggish.
    net.unreachable = {"127.0.2.91", "127.0.2.92"};
    int n = start("remote.example");
    // Both addresses are tried within this one step, since a connection that cannot be opened
    // brings no later event to wait for.
    send_step(n, "127.0.2.91 127.0.2.92");
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].reason,
              "441X could not connect to destination domain (remote.example), destination server not responding");
    EXPECT_EQ(net.sleepy_added, std::vector<std::string>{"127.0.2.92"});

    // One server greeted with a refusal: denied.
    SetUp();
    n = start("remote.example");
    send_step(n, "127.0.2.91");
    // The refusal arrives in place of a greeting and there is no second address, so the delivery
    // ends here, with "denied" instead of "not responding".
    send_step(n, "554 no thanks");
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].reason,
              "441X could not connect to destination domain (remote.example), destination server denied connection");
    EXPECT_TRUE(net.sleepy_added.empty());
    EXPECT_EQ(net.closesent.count(10), 1u);
}

TEST_F(SendTest, SluggishHostsAreSkippedWithCheckSlow)
{
    conf("check_slow true\n");
    net.sleepy = {"127.0.2.91"};
    int n = start("remote.example");
    send_step(n, "127.0.2.91 127.0.2.92");
    ASSERT_EQ(net.opens.size(), 1u);
    EXPECT_EQ(net.opens[0].first, "127.0.2.92");
    EXPECT_EQ(outs[n].state, S_HELO);
}

// Neither destination needs the resolver. Mail for the host's own domain goes to the bind_in
// address on port 25, and an address in square brackets is used as written, without the brackets.
TEST_F(SendTest, LocalAndLiteralDestinations)
{
    conf("bind_in 127.0.2.90\n");
    net.index.rcpts = {rc("<u@test.example>")};
    int n = start("test.example");
    ASSERT_EQ(net.opens.size(), 1u);
    EXPECT_EQ(net.opens[0], std::make_pair(std::string("127.0.2.90"), 25));
    EXPECT_EQ(outs[n].state, S_HELO);

    SetUp();
    net.index.rcpts = {rc("<u@[127.0.2.93]>")};
    n = start("[127.0.2.93]");
    ASSERT_EQ(net.opens.size(), 1u);
    EXPECT_EQ(net.opens[0].first, "127.0.2.93");
    EXPECT_TRUE(net.lookups.empty());
}

// A record is served (cur 1) when its next hop is the channel's destination and it has not been
// delivered yet. The earlier reply sets the state: 250 gives F_SENT and cur 0, so nobody gets the
// message twice, while 451 gives F_RETRY and stays served. "Remote.Example." matches
// remote.example in spite of case and final dot.
TEST_F(SendTest, RecipientsServedByTheChannel)
{
    conf("gateway remote.example 127.0.2.91\n");
    IdxRcpt done = rc("<done@remote.example>");
    done.reply = "250 ok (from remote.example:127.0.2.91)";
    IdxRcpt again = rc("<again@Remote.Example.>");
    again.reply = "451 later (from remote.example:127.0.2.91)";
    net.index.rcpts = {rc("<a@remote.example>"), rc("<b@elsewhere.example>"), done, again};
    int n = start("remote.example");
    std::map<std::string, std::pair<int, int>> got; // path -> (cur, state)
    // The records are collected by path, so the checks do not depend on the order of the list.
    for (fwddata *f = outs[n].fwdfirst; f; f = f->next) got[f->path] = {f->cur, f->state};
    EXPECT_EQ(got["<a@remote.example>"], std::make_pair(1, (int)F_NONE));
    EXPECT_EQ(got["<b@elsewhere.example>"], std::make_pair(0, (int)F_NONE));
    EXPECT_EQ(got["<done@remote.example>"], std::make_pair(0, (int)F_SENT));
    EXPECT_EQ(got["<again@Remote.Example.>"], std::make_pair(1, (int)F_RETRY));

    // A "*" gateway makes the channel serve every recipient.
    SetUp();
    conf("gateway * 127.0.2.91\n");
    net.index.rcpts = {rc("<a@remote.example>"), rc("<b@elsewhere.example>")};
    n = start("remote.example");
    for (fwddata *f = outs[n].fwdfirst; f; f = f->next) EXPECT_EQ(f->cur, 1) << f->path;
}

// Without the index no recipient is known, so the start gives the slot back before any connection
// is opened, and clears its destination.
TEST_F(SendTest, UnreadableIndexFreesTheSlot)
{
    net.index.ok = 0;
    int n = start("remote.example");
    EXPECT_EQ(outs[n].state, S_FREE);
    EXPECT_EQ(nbusy, 0);
    EXPECT_TRUE(outs[n].dst.empty());
    EXPECT_TRUE(net.opens.empty());
    EXPECT_NE(log_text().find("Couldn't read 7 idx file"), std::string::npos);
}

// The request is written at once unless the value says waitline; then the slot waits in S_PROXY
// with nothing sent. $IP stands for the destination's address, not the proxy's. Leaving out the
// port gives 25, but a port of 0 gives 23.
TEST_F(SendTest, ProxyRequests)
{
    struct Case {
        const char *conf;
        std::pair<std::string, int> open;
        int state;          // state right after the connection opened
        const char *sent;   // written at once
    } cases[] = {
        {"proxy_domain *.example 127.0.2.94:8080 CONNECT $IP:25\n", {"127.0.2.94", 8080}, S_PROXY_R,
         "CONNECT 127.0.2.91:25\r\n"},
        {"proxy_domain remote.example 127.0.2.94 immediate go $IP\n", {"127.0.2.94", 25}, S_PROXY_R, "go 127.0.2.91\r\n"},
        {"proxy_domain remote.example 127.0.2.94:0 waitline go $IP\n", {"127.0.2.94", 23}, S_PROXY, ""},
        // The first matching value has no request: no proxy at all.
        {"proxy_domain remote.example 127.0.2.94\nproxy_domain * 127.0.2.95 x\n", {"127.0.2.91", 25}, S_HELO, ""},
    };
    for (const Case &c : cases) {
        SetUp();
        conf(c.conf);
        int n = start("remote.example");
        send_step(n, "127.0.2.91");
        // The one connection goes to the proxy; the destination appears only in the request text.
        ASSERT_EQ(net.opens.size(), 1u) << c.conf;
        EXPECT_EQ(net.opens[0], c.open) << c.conf;
        EXPECT_EQ(outs[n].state, c.state) << c.conf;
        EXPECT_EQ(take(last_chan()), c.sent) << c.conf;
    }
}

TEST_F(SendTest, ProxyAnswersLeadToTheGreeting)
{
    conf("proxy_domain remote.example 127.0.2.94 waitline CONNECT $IP\n");
    int n = start("remote.example");
    send_step(n, "127.0.2.91");
    int c = last_chan();
    send_step(n, "proxy ready");
    EXPECT_EQ(take(c), "CONNECT 127.0.2.91\r\n");
    EXPECT_EQ(outs[n].state, S_PROXY_R);
    send_step(n, "HTTP/1.0 200 Connection established"); // "200 " follows no echo but counts
    EXPECT_EQ(outs[n].state, S_HELO_R);
    EXPECT_EQ(take(c), "EHLO test.example\r\n");

    SetUp();
    conf("proxy_domain remote.example 127.0.2.94 CONNECT $IP\n");
    n = start("remote.example");
    send_step(n, "127.0.2.91");
    c = last_chan();
    // Takes the written request out of the buffer, so that the later comparison sees the EHLO
    // alone.
    take(c);
    send_step(n, "no digits here");
    EXPECT_EQ(outs[n].state, S_PROXY_R);
    // The proxy echoes the request and the peer's greeting follows on the same line. The digits of
    // the echoed address must not be taken for a reply code; the 220 after them counts.
    send_step(n, "CONNECT 127.0.2.91 \x01 220 peer ESMTP ready");
    EXPECT_EQ(outs[n].state, S_HELO_R);
    // The connection is counted once the greeting is through; in the part below, where the proxy
    // closes first, the count stays 0.
    EXPECT_EQ(outs[n].connections, 1);
    EXPECT_EQ(take(c), "EHLO test.example\r\n");

    // The proxy closes before any greeting: the next address is tried.
    SetUp();
    conf("proxy_domain remote.example 127.0.2.94 CONNECT $IP\n");
    n = start("remote.example");
    send_step(n, "127.0.2.91 127.0.2.92");
    remote_close(n, last_chan());
    EXPECT_EQ(net.opens.size(), 2u);
    EXPECT_EQ(outs[n].connections, 0);
}

// The resolver's answer is an address listed as host_domain, so the destination turns out to be
// this host. With no_autohost false the name joins the host's own domains and lib_isme knows it
// from then on; with true nothing is added.
TEST_F(SendTest, AutomaticHostDomains)
{
    conf("no_autohost false\nhost_domain 127.0.2.93\n");
    int n = start("remote.example");
    send_step(n, "127.0.2.93");
    EXPECT_EQ(net.autohosts, std::vector<std::string>{"remote.example"});
    EXPECT_NE(lib_isme("remote.example"), 0);
    EXPECT_EQ(outs[n].state, S_HELO);

    SetUp();
    conf("no_autohost true\nhost_domain 127.0.2.93\n");
    n = start("remote.example");
    send_step(n, "127.0.2.93");
    EXPECT_TRUE(net.autohosts.empty());
}

TEST_F(SendTest, InvalidSlotNumberIsLogged)
{
    // The number must be checked before it is used as an index, as -1 lies outside the channel
    // table.
    send_step(-1, "250 x");
    EXPECT_NE(log_text().find("*** Error *** got send_step for invalid channel"), std::string::npos);
}

// Words are counted from 1. Several blanks separate like one, and a blank at the end does not
// begin another word: "a b  c " has three. Number 0 and numbers past the last word give an empty
// string, not an error.
TEST_F(SendTest, MxNthWords)
{
    EXPECT_EQ(mx_nth(std::string("a b  c "), 1), "a");
    EXPECT_EQ(mx_nth(std::string("a b  c "), 3), "c");
    EXPECT_EQ(mx_nth(std::string("a b  c "), 4), "");
    EXPECT_EQ(mx_nth(std::string(""), 1), "");
    EXPECT_EQ(mx_nth(std::string("a"), 0), "");
}
