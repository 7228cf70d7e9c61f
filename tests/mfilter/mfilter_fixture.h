// Shared fixture of the message filter tests: a temporary work directory
// named by work_path, recording sinks, rules and message files, recipient
// chains, and the recorders of the queued reports and added copies.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dfilter.h"
#include "fwd.h"

namespace mft {

extern std::vector<std::string> messages;                        // both sinks
extern std::vector<std::pair<std::string, std::string>> reports; // trelk_send_file calls
extern std::vector<std::string> report_texts; // the files' texts as handed over
extern std::vector<std::string> copies;                          // added recipient records

void write_file(const std::string &path, const std::string &text);
std::string slurp(const std::string &path);
// True when some sink message contains text.
bool said(const std::string &text);

class Filter : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override;
    void TearDown() override;
    // Compiles rules (written to dir/mfilter.rul); null on failure.
    FPROG *compile(const std::string &rules);
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// A chain of remote records for the addresses (in angle brackets).
struct Chain {
    fwddata *first = nullptr;
    explicit Chain(const std::vector<std::string> &addrs);
    ~Chain();
    fwddata *at(int i) const;
};

} // namespace mft
