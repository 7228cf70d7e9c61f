// Test helpers for the SMTP core library: a temporary server tree with a
// configuration read from it, file reading, and a capture of what the
// library writes to channels.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "proto.h"

// Text of a file, empty when missing.
inline std::string slurp(const std::string &p)
{
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Lines of a file.
inline std::vector<std::string> lines_of(const std::string &p)
{
    std::vector<std::string> v;
    std::ifstream f(p);
    for (std::string l; std::getline(f, l);) v.push_back(l);
    return v;
}

// True when s has the shape of form: '9' a digit, 'A' an upper-case and
// 'a' a lower-case letter, '?' any character, everything else itself.
inline bool shaped(const std::string &s, const std::string &form)
{
    if (s.size() != form.size()) return false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i], f = form[i];
        bool ok = f == '9' ? (c >= '0' && c <= '9') : f == 'A' ? (c >= 'A' && c <= 'Z')
                : f == 'a' ? (c >= 'a' && c <= 'z') : f == '?' ? true : c == f;
        if (!ok) return false;
    }
    return true;
}

// Bytes written to each channel through the engine hook.
inline std::map<int, std::string> g_chan_out;
inline std::vector<int> g_closing; // channels reported as closing

inline int capture_write(int c, const char *data, int len, int) { g_chan_out[c].append(data, len); return len; }
inline int capture_closing(int c)
{
    for (int x : g_closing)
        if (x == c) return 1;
    return 0;
}

// A temporary server tree (work/, log/, sentrel/) with its configuration.
struct CoreTree : ::testing::Test {
    std::string root, work, log;
    void SetUp() override
    {
        char t[] = "/tmp/trelkcoreXXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        root = t;
        work = root + "/work/";
        log = root + "/log/";
        mkdir(work.c_str(), 0700);
        mkdir(log.c_str(), 0700);
        mkdir((root + "/sentrel").c_str(), 0700);
        configure("");
        g_chan_out.clear();
        g_closing.clear();
        tcp_write_hook = capture_write;
        tcp_isclosing_hook = capture_closing;
        verbose = debose = 0;
        noprintf = 1;
        flushlog = 0;
        hideself = 0;
        fd_init();
        fail_init();
    }
    void TearDown() override
    {
        msg_closelog();
        dlog_close();
        tcp_write_hook = nullptr;
        tcp_isclosing_hook = nullptr;
        ovc_clear();
        std::filesystem::remove_all(root);
    }
    // Reads the base configuration plus extra lines and resets the logger.
    void configure(const std::string &extra)
    {
        std::string conf = root + "/test.conf";
        std::ofstream(conf) << "work_path " << work << "\nlog_path " << log << "\ntrelk_path "
                            << root << "/\nsentrel_path " << root << "/sentrel/\n"
                            << extra;
        ovc_clear();
        ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
        ASSERT_EQ(ovc_read(conf.c_str()), 0);
        msg_init();
    }
    std::string mainlog() const { return log + "trelk.log"; }
};
