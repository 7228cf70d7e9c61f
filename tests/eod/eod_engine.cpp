// The session tests' recording engine for the end-of-data tests. The
// recorder carries a do-nothing virus-robot completion for tests that have
// no end-of-data chain; here the chain itself provides it, so the
// recorder's one is renamed out of the way.
#define cmd_vrobot_catch session_fake_vrobot_catch
#include "../session/fake_engine.cpp"
