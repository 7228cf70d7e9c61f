// Per-client hourly limits: the allowance boundary, per-network limits,
// exemptions, ageing, clients without reverse names, the connection check
// and the reading of the limits at start-up and reload.
#include "fake_engine.h"

using Limits = SessionTree;

// Uses fromip_add both to count and to ask: a positive number adds recipients for a client, and
// zero returns the verdict, 0 for within the limits, 1 for over the total and 2 for over the
// remote limit. A last argument of 1 marks the added ones as remote. The tests set small limits,
// fill the tally to an edge and ask again, and they pass times to fromip_age_at instead of
// waiting.
TEST_F(Limits, BoundaryAndNetworkLimits)
{
    configure("fromip_max 100\n");
    fromip_add("a.example", "10.0.0.1", 100, 0);
    EXPECT_EQ(fromip_add("a.example", "10.0.0.1", 0, 0), 0);
    // Exactly 100 is still allowed; this one makes 101 and turns the verdict to 1.
    fromip_add("a.example", "10.0.0.1", 1, 0);
    EXPECT_EQ(fromip_add("a.example", "10.0.0.1", 0, 0), 1);
    EXPECT_EQ(fromip_add("unknown.example", "10.9.9.9", 0, 0), 0);
    // fromip_max takes one value in the key table; "number pattern" limits
    // the matching network to that number.
    configure("fromip_max 50 192.168.7.*\nfromip_max_remote 7 192.168.8.*\n");
    fromip_add("n.example", "192.168.7.3", 50, 0);
    EXPECT_EQ(fromip_add("n.example", "192.168.7.3", 0, 0), 0);
    fromip_add("n.example", "192.168.7.3", 1, 0);
    EXPECT_EQ(fromip_add("n.example", "192.168.7.3", 0, 0), 1);
    fromip_add("m.example", "192.168.8.3", 8, 1);
    EXPECT_EQ(fromip_add("m.example", "192.168.8.3", 0, 0), 2);
}

TEST_F(Limits, ExemptionsAreSeparateForTotalAndRemote)
{
    configure("fromip_max 10\nfromip_max_remote 5\nfromip_nolimit *.friend.example\n"
              "fromip_nolimit_remote 10.44.*\n");
    fromip_add("mx.friend.example", "10.0.0.2", 500, 0);
    EXPECT_EQ(fromip_add("mx.friend.example", "10.0.0.2", 0, 0), 0);
    // The 500 above are ignored because the name is exempt from the total, but that exemption does
    // not cover remote ones: 6 against a limit of 5 gives 2.
    fromip_add("mx.friend.example", "10.0.0.2", 6, 1);
    EXPECT_EQ(fromip_add("mx.friend.example", "10.0.0.2", 0, 0), 2);
    // 6 is over the remote limit of 5 but under the total of 10, so the remote exemption alone
    // decides the result.
    fromip_add("other.example", "10.44.0.1", 6, 1);
    EXPECT_EQ(fromip_add("other.example", "10.44.0.1", 0, 0), 0); // exempt by its IP text
}

TEST_F(Limits, AgeingLeavesExactlyOneAllowance)
{
    configure("fromip_max 100\n");
    fromip_add("b.example", "10.0.0.3", 200, 0);
    EXPECT_EQ(fromip_add("b.example", "10.0.0.3", 0, 0), 1);
    // Ageing takes one allowance off: 200 - 100 = 100, which is just within the limit.
    fromip_age_at(100000);
    EXPECT_EQ(fromip_add("b.example", "10.0.0.3", 0, 0), 0);
    fromip_age_at(100000 + 3599); // less than an hour: no change
    fromip_add("b.example", "10.0.0.3", 1, 0);
    EXPECT_EQ(fromip_add("b.example", "10.0.0.3", 0, 0), 1);
    // A full hour after the ageing at 100000 the next allowance comes off, 101 - 100 = 1.
    fromip_age_at(100000 + 3600);
    EXPECT_EQ(fromip_add("b.example", "10.0.0.3", 0, 0), 0);
    fromip_age_at(100000 + 7200);
    fromip_add("b.example", "10.0.0.3", 100, 0); // counts never went below zero
    EXPECT_EQ(fromip_add("b.example", "10.0.0.3", 0, 0), 0);
    EXPECT_NE(mainlog().find("** Aging fromip data"), std::string::npos);
}

TEST_F(Limits, DefaultLimitsAreReadAtStartAndReload)
{
    configure("fromip_max 3\n");
    fromip_add("c.example", "10.0.0.4", 4, 0);
    EXPECT_EQ(fromip_add("c.example", "10.0.0.4", 0, 0), 1);
    std::ofstream(root + "/test.conf", std::ios::app) << "";
    ovc_clear();
    std::ofstream(root + "/re.conf") << "work_path " << work << "\nlog_path " << log << "\nfromip_max 10\n";
    ASSERT_EQ(ovc_read((root + "/re.conf").c_str()), 0);
    // Reads the new limit in reload mode; the 4 added earlier exceeded 3 but fit within 10.
    cmd_init(1);
    EXPECT_EQ(fromip_add("c.example", "10.0.0.4", 0, 0), 0);
}

TEST_F(Limits, ConnectionRefusedWhenOverAllowance)
{
    configure("fromip_drop true\nfromip_max 2\nfromip_max_remote 1\n");
    fromip_add("10.0.0.5", "10.0.0.5", 3, 0); // no reverse name: tracked by address
    connect(40, "10.0.0.5", "10.0.0.5");
    EXPECT_EQ(fake.out[40], "451 Sorry {10.0.0.5}, you have sent too many messages through this server lately\r\n");
    EXPECT_EQ(fake.closed.count(40), 1u);
    // A refused connection also enters the address in the bad-IP tally.
    EXPECT_EQ(badip_count("10.0.0.5"), 1);
    // 2 is over the remote limit of 1 but not over the total of 2, so the refusal must be the one
    // for remote messages.
    fromip_add("r.example", "10.0.0.6", 2, 1);
    connect(41, "10.0.0.6", "r.example");
    EXPECT_EQ(fake.out[41],
              "451 Sorry {r.example}, you have sent too many remote messages through this server lately\r\n");
    EXPECT_NE(mainlog().find(" in=41: Refusing connection from {10.0.0.6} (too many remote RCPTs this hour)"),
              std::string::npos);
    connect(42, "10.0.0.7", "fresh.example");
    EXPECT_EQ(fake.out[42].rfind("220 ", 0), 0u);
}

TEST_F(Limits, HashUsesSignedBytesAndTableIsPruned)
{
    // The hash adds up the bytes modulo 100: 97 + 98 + 99 = 294 gives 94.
    EXPECT_EQ(fromip_hash("abc"), (97 + 98 + 99) % 100);
    EXPECT_EQ(fromip_hash("\xff\xff"), 2); // -2 made positive
    for (int i = 0; i < 5000; i++) fromip_add(("h" + std::to_string(i)).c_str(), "10.1.0.1", 1, 0);
    EXPECT_EQ(fromip_count(), 5000);
    // With 5000 entries present, one more new name sets off the pruning. Buckets are dropped
    // whole, so the checks accept a range instead of an exact count.
    fromip_add("one.more", "10.1.0.1", 1, 0);
    EXPECT_LT(fromip_count(), 4001);
    EXPECT_GT(fromip_count(), 3000); // whole buckets, not the whole table
    EXPECT_NE(mainlog().find("** Pruning fromip table "), std::string::npos);
}
