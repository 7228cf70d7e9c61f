// Test helpers for the recipient tables: a temporary server tree with a
// configuration read from it, fixture files written into it, the main log,
// and a recording stand-in for the connection engine (writes and resumes).
#pragma once

#include <gtest/gtest.h>

#include "tests/common/engine_stub.h"

#include <map>
#include <set>
#include <string>


struct RcptTree : ::testing::Test {
    std::string root, work, log;
    void SetUp() override;
    void TearDown() override;
    // Reads the base configuration plus extra lines.
    void configure(const std::string &extra);
    // Writes a fixture file below the tree and returns its path.
    std::string put(const std::string &name, const std::string &text);
    // Sets a file's modification time to now plus delta seconds.
    void set_mtime(const std::string &path, long delta);
    std::string mainlog();
};
