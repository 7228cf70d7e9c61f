// Shared fixture of the POP mailbox store unit tests (and of other tests
// that read back the files the POP side writes): whole-file reads and
// writes, the From line of hand-written drops, and a temporary tree with
// drops in drop/, stores in bins/, a loaded configuration and one session
// record for the user alice.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store.h"

// Record c of the test program's session table (store_main.cpp).
pop3chan &store_session(int c);

// The whole file, or "" when it cannot be read.
std::string slurp(const std::string &path);
// Writes the file with text, replacing what it held.
void put(const std::string &path, const std::string &text);
// Whether anything (a link too) stands at path.
bool exists(const std::string &path);

// The separator line of the messages the tests deliver by hand.
extern const char *const FROM;
// The first header line a burst adds to every message.
extern const std::string XPELMO;

struct StoreTree : ::testing::Test {
    std::string dir;
    pop3chan *p = &store_session(0);

    // Makes /tmp/<tag>_XXXXXX with an empty drop/ in it.
    void make_tree(const char *tag);
    // Releases the store and the locks and removes the tree.
    void TearDown() override;
    // Writes orvane.conf with the drop and bin paths, host_domain and extra,
    // loads it and sets the session record up afresh for alice.
    void load_conf(const std::string &extra);
    // Takes the drop over and bursts it, expecting mdrop_check to give
    // expect_check and the burst expect; the burst's result.
    int burst(int expect_check, int expect);
    // The stored text of message i of the loaded index.
    std::string text(int i);
    std::string drop() const { return dir + "/drop/alice"; }
    std::string sdir() const { return dir + "/bins/alice.bin"; }
};
