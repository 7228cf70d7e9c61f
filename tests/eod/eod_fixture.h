// Fixture of the end-of-data tests: the session tests' temporary tree and
// recording engine, DATA reception linked for real, and recorders standing
// in for local delivery and the queue writer, so that every verdict, reply
// and queued message of the chain can be checked.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "../session/fake_engine.h"
#include "eod.h"
#include "fwd.h"

// One call of the queue writer.
struct Queued {
    std::string file, text, domain, revpath, envid, msgid;
    std::vector<std::string> paths, uinfos, orcpts;
    int flags = 0;
    ino_t inode = 0;       // of the message file
    bool envelope = false; // the message's envelope file was there
};
extern std::vector<Queued> g_queued;
// Results the queue writer gives, call by call (1 once they run out).
extern std::vector<int> g_queue_results;
// Local delivery results by record path (0 when not listed), and the paths delivered to.
extern std::map<std::string, int> g_deliver_results;
extern std::vector<std::string> g_delivered;
// Mail-bomb cache: recipients (without brackets) it reports as bombs, and
// the "from to" pairs it was asked about and told of.
extern std::vector<std::string> g_bomb_to;
extern std::vector<std::string> g_bomb_asked, g_bomb_hits;

struct Rcpt {
    std::string path, uinfo, rcpt, orcpt;
    int flags = 0;
};

struct EodTest : SessionTree {
    static constexpr int C = 6;
    void SetUp() override;
    void TearDown() override;
    // Reads the base configuration plus extra lines (and the language file).
    void reconfigure(const std::string &extra);
    // Connects C and sets sender and recipients as MAIL and RCPT leave them.
    void transaction(const std::string &revpath, const std::vector<Rcpt> &rcpts, int bitflags = 0);
    // DATA and the message lines (LF-separated, sent with CR LF); the final
    // "." is sent after prepare (when given) has adjusted the record. The
    // replies to the message, waiting up to wait_s seconds for paused work.
    std::string message(const std::string &body, void (*prepare)(Chan *) = nullptr, int wait_s = 10);
    // A file in the temporary tree.
    std::string path(const std::string &name) const { return root + "/" + name; }
    // Writes an executable shell script into the tree; its path.
    std::string script(const std::string &name, const std::string &body);
};

// Parses a notification with Python's email package; the tool's output lines.
std::string parse_dsn(const std::string &text, const std::string &dir);
