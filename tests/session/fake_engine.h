// A recording stand-in for the connection engine: what the session layer
// writes, pauses and closes per channel, and the peer addresses and
// block-list hits it is given. Plus a fixture with a temporary server tree.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "proto.h"

struct FakeEngine {
    std::map<int, std::string> out;   // bytes written per channel
    std::map<int, std::string> ip, name, us;
    std::map<int, datalist *> rules;  // hits handed over on CE_CONNECT
    std::set<int> closed, slow, paused;
    std::set<int> gone; // channels whose client has closed the connection
    int pauses = 0, unpauses = 0;
};
extern FakeEngine fake;
void fake_reset();
// Installs the fake as the engine the session layer calls (trelk_engine);
// entries it has no fake for stay unset. SessionTree::SetUp calls it first.
void fake_engine_install();

// Builds a block-list hit list from (code, zone, parameter) triples, first = head.
datalist *hits(std::vector<std::tuple<int, const char *, const char *>> v);

// Text of a file, empty when missing.
inline std::string slurp(const std::string &p)
{
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Temporary tree (work/, log/) with a configuration read from it.
// The hooks and verbs the program's start-up would set for the modules a
// test program links (each test program defines it; SessionTree::SetUp
// calls it after fake_engine_install).
void session_test_wire();

struct SessionTree : ::testing::Test {
    std::string root, work, log;
    void SetUp() override;
    void TearDown() override;
    // Reads the base configuration plus extra lines; restarts the session layer.
    void configure(const std::string &extra);
    // Reports a connection on channel c from ip/name (local address us).
    void connect(int c, const std::string &ip, const std::string &name, const std::string &us = "127.0.0.1");
    // Sends one line event and returns what the channel was sent for it.
    std::string line(int c, const std::string &text);
    // The main log so far.
    std::string mainlog();
};
