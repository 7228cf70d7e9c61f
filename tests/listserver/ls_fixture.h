// Shared fixture of the list server's unit tests: a temporary tree used as
// corvel_path and log_path, with fresh configuration values and no lists.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "corvel.h"
#include "l_lib.h"
#include "list.h"

class ListTree : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/corvel_ut_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ini_free();
        list_free();
        list_setmod(0);
        log_set("info");
        log_setlist("");
        ini_set(I_CORVEL_PATH, root);
        ini_set(I_LOG_PATH, root);
    }
    void TearDown() override
    {
        list_free();
        ini_free();
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void put(const std::string &rel, const std::string &text)
    {
        std::ofstream(root + "/" + rel) << text;
    }
    std::string get(const std::string &rel)
    {
        std::ifstream in(root + "/" + rel);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Writes lists.dat and reads it.
    void load(const std::string &text)
    {
        put("lists.dat", text);
        ASSERT_EQ(read_lists(lists_file()), 1);
    }
};
