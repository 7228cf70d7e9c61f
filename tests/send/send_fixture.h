// Test helpers of outbound delivery: a recording stand-in for the engine's
// outbound entry points and the resolver, a stand-in for the outcome module
// (index reader and send_bounce) that the test fills and reads, and a
// fixture with a temporary tree, its configuration and a clean slot table.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fwd.h"
#include "send.h"

// One recipient of the index the fake reader hands to a slot.
struct IdxRcpt {
    std::string path;
    std::string reply = "(null)";
    int flags = 0;
    std::string orcpt;
    int rty = 0;
};

// The queue index the fake reader gives every slot.
struct FakeIndex {
    int ok = 1;
    std::string revpath = "<alice@test.example>";
    int flags = 0;
    std::string envid;
    int size = 1234;
    std::string msgid = "m1@test.example";
    std::vector<IdxRcpt> rcpts; // in file order
};

// One call of send_bounce with the recipients it applied to.
struct Bounce {
    int n;
    int state;
    std::string reason;
    std::vector<std::string> served; // paths with cur 1
};

// What the stand-ins record and how they answer.
struct FakeNet {
    std::map<int, std::string> out;              // bytes written per engine channel
    std::vector<std::pair<std::string, int>> opens; // tcp_open (address, port)
    std::set<std::string> unreachable;           // addresses tcp_open refuses
    std::set<int> open;                          // engine channels open
    std::set<int> closesent;                     // channels put into closing
    std::vector<int> disabled;                   // channels dropped at once
    std::map<int, int> sending;                  // writable callbacks asked (slot, or -1)
    std::map<int, int> corked;                   // tcp_cork state per engine channel
    int block = 0;                               // tcp_write accepts nothing at once
    int next_chan = 10;
    std::vector<std::string> lookups;            // mx_lookup_que names
    int lookup_answer = 1;
    std::vector<int> freed_lookups;              // mx_freechan tags
    std::vector<std::string> sleepy_added;
    std::set<std::string> sleepy;
    std::vector<std::string> autohosts;
    std::vector<Bounce> bounces;
    FakeIndex index;
};
extern FakeNet net;

// The last engine channel opened (-1 when none).
int last_chan();
// Bytes written to channel c since the last call, then forgotten.
std::string take(int c);
// The connection of channel c closes (the engine's close notice).
void remote_close(int n, int c);

// Fixture: temporary tree, configuration, empty queue and slot table.
class SendTest : public ::testing::Test {
protected:
    std::string root, work, logdir;
    void SetUp() override;
    void TearDown() override;
    // Configuration: the base lines (host domain test.example) and extra.
    void conf(const std::string &extra);
    // Takes a slot for queue file msg to dst and steps it once.
    int start(const char *dst, int msg = 7);
    // The slot of a fresh delivery that is connected and greeted, up to
    // the EHLO reply (caps: the capability lines, without the code).
    int greeted(const std::vector<std::string> &caps, const std::string &extra = "");
    // The main log so far.
    std::string log_text();
};

// A recipient with path p.
IdxRcpt rc(const std::string &p, int flags = 0, const std::string &orcpt = "");
