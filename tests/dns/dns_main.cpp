// main of the resolver's unit tests: installs the resolver under test as
// the start-up does (trelk_resolver), then runs the tests.
#include <gtest/gtest.h>

#include "dns.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    trelk_resolver = dns_resolver_ops;
    return RUN_ALL_TESTS();
}
