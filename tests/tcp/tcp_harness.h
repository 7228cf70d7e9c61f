// Test harness of the connection engine: a test session layer that records
// the engine's events and may react to lines, a resolver stub whose queries
// the tests answer by hand, a temporary server tree with its configuration
// and main log, loopback clients, and a pump that runs passes of the loop.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dns.h"
#include "tcp.h"

// One event the engine delivered to the session layer.
struct Ev {
    int c;
    std::string line;
    int kind;
};
extern std::vector<Ev> g_events;
// Reaction of the test session layer to an event (may be empty).
extern std::function<void(int c, const std::string &line, int kind)> g_on_event;
extern int g_chanstate;  // what cmd_getchanstate answers
extern int g_recentpop;  // what cmd_recentpop answers
extern int g_authfollows; // what cmd_authfollows answers

// One query made through the resolver stub.
struct Query {
    std::string name;
    mx_fn fn;
    int tag;
    int nocache;
    int type;
};
extern std::vector<Query> g_queries;     // queries not yet answered or cancelled
extern std::vector<int> g_freed_tags;    // tags passed to mx_freechan
extern int g_mx_accept;                  // what mx_lookup_que answers (1 taken)
// Answers the first pending query; false when there is none.
bool answer_query(const std::string &result);

// Lines of kind for channel c, in order.
std::vector<std::string> lines_of_kind(int c, int kind);

// Temporary tree, configuration, log and listening socket.
struct EngineTest : ::testing::Test {
    std::string root;
    int port = 0;
    void SetUp() override;
    void TearDown() override;
    // Re-reads the configuration with extra lines (the port stays).
    void configure(const std::string &extra);
    // Text of the main log.
    std::string log_text();
    // Runs loop passes until pred holds or ms pass; pred's final value.
    bool pump(const std::function<bool()> &pred, int ms = 2000);
    // Runs loop passes for ms.
    void pump_for(int ms);
    // Connects a client from source address src; the descriptor.
    int connect_from(const std::string &src);
    // Connects and pumps until the engine delivered CE_CONNECT; the channel or -1.
    int connect_admitted(const std::string &src, int &client);
    // Bytes the client received so far (non-blocking), appended to acc.
    static bool client_read(int fd, std::string &acc);
    // Pumps until the client saw text (or end of input with eof set).
    bool client_wait(int fd, std::string &acc, const std::string &text, int ms = 2000);
    bool client_eof(int fd, std::string &acc, int ms = 2000);
    static void client_send(int fd, const std::string &s);
    std::vector<int> clients;
};
