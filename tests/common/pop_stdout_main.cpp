// The main of the unit tests whose POP-side code logs as the command-line
// programs do: the standard-output log sink installed, then the tests run.
#include <gtest/gtest.h>

#include "pelmo/popenv.h"

int main(int argc, char **argv)
{
    pop_env env;
    env.log = pop_stdout_log();
    popenv_install(env);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
