// Fixture of the DATA reception tests: the session tests' temporary tree
// and recording engine, plus the line ending the engine would report, a
// recorder standing in for the end-of-data chain, a recorder standing in
// for the queue writer, and helpers that set the session record up as MAIL
// and RCPT leave it.
#pragma once

#include <string>
#include <vector>

#include "../session/fake_engine.h"
#include "data.h"
#include "fwd.h"
#include "maillib.h"
#include "tcp.h"

// The ending tcp_line_end reports for the line being delivered.
extern int g_line_end;

// What the end-of-data chain saw when it was called.
struct EndSeen {
    int calls = 0;
    std::string file; // the work file as it was on disk
    int msgsize = 0;
    int failed = 0, rcvd = 0, takedata = 0, filterhit = 0;
    std::string msgid, hdr_from, hdr_subject, hdr_date, hdr_retpath;
    std::vector<std::string> shunt;
};
extern EndSeen g_end;

// One notice handed to the queue writer.
struct Queued {
    std::string text, domain, revpath, to, uinfo, msgid;
    int records = 0;
};
extern std::vector<Queued> g_queued;

struct Rcpt {
    std::string path, rcpt, orcpt;
    int flags = 0;
};

struct DataTest : SessionTree {
    static constexpr int C = 5;
    void SetUp() override;
    void TearDown() override;
    // Connects C, names the HELO host and sets sender and recipients as
    // MAIL and RCPT would (no size exemption).
    void transaction(const std::string &revpath, const std::vector<Rcpt> &rcpts);
    // Sends the bytes as the engine's line assembly would deliver them
    // (split at LF, one CR before LF taken off, NUL made a blank); the
    // replies sent meanwhile. states (when given) gets the session state
    // after each line.
    std::string feed(const std::string &bytes, std::vector<int> *states = nullptr);
    // DATA then the message bytes; the replies to the message.
    std::string message(const std::string &bytes);
    // Current work file text of C.
    std::string workfile();
};
