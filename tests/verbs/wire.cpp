// The verb module's entries, as the program's start-up gives them.
#include "verbs.h"

#include "../session/fake_engine.h"

void session_test_wire() { verbs_wire(); }
