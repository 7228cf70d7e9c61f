// Test helpers for the mail-side libraries: a temporary directory and a
// configuration file read into the store, with the domain tables rebuilt.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ov_conf/ov_conf.h"
#include "domains.h"

struct TempDir {
    std::string path;
    TempDir()
    {
        char tpl[] = "/tmp/trelk_mail_XXXXXX";
        const char *p = mkdtemp(tpl);
        path = p ? p : "";
    }
    ~TempDir()
    {
        if (!path.empty()) system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Reads text as the configuration and builds the domain tables from it.
inline void load_conf(const TempDir &d, const std::string &text)
{
    std::string name = d.file("orvane.conf");
    FILE *f = fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    ovc_clear();
    ASSERT_EQ(ovc_read(name.c_str()), 0) << ovc_serrors();
    lib_prepdomtable(1);
}
