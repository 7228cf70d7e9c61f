// Test helpers of the local-delivery tests: a temporary server tree with a
// configuration read from it, message work files, the main log, readers of
// the delivered mail that run as separate programs (Python's mailbox module,
// and mutt when it is installed), second processes that hold or rename a
// drop, and a forked run of a delivery under a file-size limit.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// One message as an independent reader saw it.
struct ReadMsg {
    std::string from;   // mbox From_ line text after "From " (mbox only)
    std::string subdir; // "new" or "cur" (maildir only)
    std::string raw;    // the message bytes as the reader gives them
    std::vector<std::pair<std::string, std::string>> headers;
    // Value of the first header of that name (any case), or "<none>".
    std::string hdr(const std::string &name) const;
    // Number of headers of that name (any case).
    int count(const std::string &name) const;
    // Text after the first empty line.
    std::string body() const;
};

// Python's mailbox.mbox / mailbox.Maildir on path; ok false when it could
// not open the mailbox.
std::vector<ReadMsg> py_mbox(const std::string &path, bool *ok = nullptr);
std::vector<ReadMsg> py_maildir(const std::string &path, bool *ok = nullptr);
// Messages mutt pipes out of a mailbox (each with its From_ line for mbox);
// *have false when mutt is not installed.
std::vector<std::string> mutt_messages(const std::string &path, bool *have);

std::string slurp(const std::string &path);
int count_of(const std::string &text, const std::string &needle);
// Names in a directory (without . and ..).
std::vector<std::string> dir_names(const std::string &dir);
int64_t size_of(const std::string &path);

struct DropTree : ::testing::Test {
    std::string root, work, log, mail;
    std::vector<pid_t> kids;
    void SetUp() override;
    void TearDown() override;
    // Reads the base configuration plus extra lines.
    void configure(const std::string &extra);
    // Writes the work file of channel c (stored form: dot-stuffed, LF) and returns its path.
    std::string put_msg(int c, const std::string &text);
    // Writes any file below the tree and returns its path.
    std::string put(const std::string &name, const std::string &text, int mode = 0644);
    std::string mainlog();
    // Starts `flock -x path -c "sleep secs"` and waits until it holds the lock.
    pid_t hold_flock(const std::string &path, double secs);
    // Starts a program (argv) as a second process.
    pid_t spawn(const std::vector<std::string> &argv);
    // Kills a started process with everything it started, and reaps it.
    void stop(pid_t pid);
    // Waits for a started process; its exit status or -1.
    int reap(pid_t pid);
    // Runs fn in a forked child with a file-size limit of limit bytes; fn's
    // result as the exit status, or -1.
    int run_limited(int64_t limit, const std::function<int()> &fn);
};

// Drop file with n small messages already in it (written by hand, mbox form).
std::string mbox_of(int n, const std::string &tag);
