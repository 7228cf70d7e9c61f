// The DATA module's entry and hooks, as the program's start-up
// sets them (the end-of-data hooks are the fixture's).
#include "chan.h"
#include "data.h"
#include "verbs.h"

#include "../session/fake_engine.h"

void session_test_wire()
{
    cmd_setverb("data", verb_data);
    cmd_dodata_hook = cmd_dodata;
    cmd_findfooter_hook = cmd_findfooter;
}
