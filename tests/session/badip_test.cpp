// Bad-IP tally: counting, the "showbad" listing and "badip.cmd".
#include "fake_engine.h"

using BadIp = SessionTree;

// Adds addresses with badip_add, then calls badip_show(50) and checks both the text recorded for
// channel 50 and the badip.cmd file left in the work directory. The tally is shared state outside
// the fixture, so the tests depend on SetUp having called badip_reset before each one.
TEST_F(BadIp, EmptyTableListsOnlyTheHeading)
{
    EXPECT_EQ(badip_show(50), 1);
    const std::string &o = fake.out[50];
    EXPECT_EQ(o.rfind("Bad ip addresses", 0), 0u) << o;
    EXPECT_EQ(o.find("\r\n"), o.size() - 2) << o; // a single line
    EXPECT_FALSE(std::filesystem::exists(work + "badip.cmd"));
}

TEST_F(BadIp, RepeatedAddressCountsOnceWithTotal)
{
    EXPECT_EQ(badip_add("10.0.0.1"), 0);
    EXPECT_EQ(badip_add("10.0.0.1"), 1);
    EXPECT_EQ(badip_add("10.0.0.2"), 0);
    EXPECT_EQ(badip_show(50), 1);
    std::string o = fake.out[50];
    EXPECT_NE(o.find("2 10.0.0.1"), std::string::npos) << o;
    EXPECT_LT(o.find("2 10.0.0.1"), o.find("1 10.0.0.2"));
    EXPECT_NE(o.find("Wrote " + work + "badip.cmd"), std::string::npos);
    EXPECT_EQ(slurp(work + "badip.cmd"),
              "ipsecpol -w REG -p \"block worst\" -r \"worst mail\" -n BLOCK -f [10.0.0.1+0:25:TCP] "
              "[10.0.0.2+0:25:TCP] ");
}

TEST_F(BadIp, CommandFileNamesTheWorst400)
{
    for (int i = 0; i < 401; i++) {
        std::string ip = "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        // Numbers 0 to 399 are added twice and number 400 once, so it alone ranks last; 400 / 256
        // = 1 and 400 % 256 = 144 make it 10.9.1.144.
        for (int k = 0; k < (i == 400 ? 1 : 2); k++) badip_add(ip.c_str());
    }
    badip_show(50);
    std::string f = slurp(work + "badip.cmd");
    size_t n = 0;
    for (size_t at = 0; (at = f.find("+0:25:TCP]", at)) != std::string::npos; at++) n++;
    EXPECT_EQ(n, 400u);
    EXPECT_EQ(f.find("[10.9.1.144+"), std::string::npos); // the one with the lowest count
    EXPECT_EQ(f.back(), ' ');
}
