// The session tests link no module above the session layer: nothing to wire.
#include "fake_engine.h"

void session_test_wire() {}
