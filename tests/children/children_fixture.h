// Test helpers for the child-process and lookup-pool tests: a temporary
// server tree with a configuration read from it, script files written into
// it, the main log, a recording stand-in for the connection engine, and a
// pump that runs the pool's and the robots' loop work until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include "tests/common/engine_stub.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>


// Answers the pool handed to the recording callback, in order.
extern std::vector<std::pair<int, std::string>> answers;
void record_answer(int c, const char *answer);

struct ChildTree : ::testing::Test {
    std::string root, work, log, bin;
    void SetUp() override;
    void TearDown() override;
    // Reads the base configuration plus extra lines.
    void configure(const std::string &extra);
    // Writes a file below the tree (mode given) and returns its path.
    std::string put(const std::string &name, const std::string &text, int mode = 0644);
    std::string mainlog();
    // Runs lookup_idle and robot_tryemall until done() or secs passed; done()'s last value.
    bool pump(const std::function<bool()> &done, double secs);
};

// Lines of text that begin with prefix.
int count_lines(const std::string &text, const std::string &prefix);
// Occurrences of needle in text.
int count_of(const std::string &text, const std::string &needle);
