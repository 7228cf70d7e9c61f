// Test helpers for recipient resolution: a temporary server tree with its
// configuration, fixture passwd files and home directories, a recording
// stand-in for the connection engine (replies, pauses, resumes), recorders
// for the services of later modules, and one RCPT transaction on a channel
// whose recipient chain can be read back as text.
#pragma once

#include <gtest/gtest.h>

#include "tests/common/engine_stub.h"
#include <pwd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "chan.h"
#include "fwd.h"


// Calls of the services of later modules.
extern std::vector<std::string> badusers;    // baduser_add
extern std::vector<std::string> remotecalls; // cmd_rcpt_remote "addr|domain|fromlookup"
extern std::set<std::string> quotahit;       // drops cmd_cache_quotacheck reports

// The fake user database behind the passwd walk (pw_getpwnam).
void fakepw_clear();
void fakepw_add(const std::string &name, int uid, int gid, const std::string &home);

// Installs the lookup pool of the test program as trelk_lookup (each test
// program defines it: the recorder of fake_pool.cpp or the real pool);
// ResolveTree::SetUp calls it.
void resolve_test_pool();

struct ResolveTree : ::testing::Test {
    static constexpr int C = 7;
    std::string root, work, log, mail, sysfile;
    Chan *ch = nullptr;
    void SetUp() override;
    void TearDown() override;
    // Reads the base configuration plus extra lines and starts a session on C.
    void configure(const std::string &extra);
    // Writes a fixture file below the tree (mode given) and returns its path.
    std::string put(const std::string &name, const std::string &text, int mode = 0644);
    // Starts an RCPT for addr (with angle brackets) as the RCPT command does.
    void rcpt(const std::string &addr);
    // The chain, oldest record first: "path [uinfo] q=quota m=maxmsg" or
    // "DSN path [text]" for delayed-DSN records, one per line.
    std::string chain();
    std::string reply() { return engine.out[C]; }
    std::string mainlog();
};

