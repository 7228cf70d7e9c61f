// The session tests' recording engine for the end-of-data tests.
#include "../session/fake_engine.cpp"
