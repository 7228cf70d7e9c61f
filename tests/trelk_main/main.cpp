// main of the trelk life-cycle tests: hands the modules their services and
// hooks as the program's start-up does (trelk_wire), then runs the tests.
#include <gtest/gtest.h>

#include "startup.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    trelk_wire();
    return RUN_ALL_TESTS();
}
