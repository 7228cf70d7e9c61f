// main of the POP3 server's unit tests: installs the server's services as
// the program does at start-up, then runs the tests.
#include <gtest/gtest.h>

#include "pelmo.h"

// The store fixture's session record c (store_fixture.h) is the server's.
pop3chan &store_session(int c);
pop3chan &store_session(int c) { return pchan[c]; }

int main(int argc, char **argv)
{
    pelmo_install_services();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
