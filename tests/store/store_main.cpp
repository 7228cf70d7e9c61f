// main of the POP mailbox store's unit tests: hands the store the
// command-line log sink and a session table of its own, as the POP-side
// programs without the server do, then runs the tests.
#include <gtest/gtest.h>

#include "popenv.h"
#include "store_fixture.h"

namespace {
pop3chan test_chans[POP_MAXCHAN];
} // namespace

pop3chan &store_session(int c) { return test_chans[c]; }

int main(int argc, char **argv)
{
    pop_env env;
    env.log = pop_stdout_log();
    env.sessions = test_chans;
    env.nsessions = POP_MAXCHAN;
    popenv_install(env);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
