// Test helpers: a temporary directory, files written into it, and a
// configuration read from text with the library's messages collected.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"

struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/ovconfXXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    // Writes a file below the directory and returns its path.
    std::string write(const std::string &name, const std::string &text) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
};

// Messages reported through the callbacks, by kind.
inline std::vector<std::string> g_err, g_info, g_dbg;

inline void conf_capture()
{
    g_err.clear();
    g_info.clear();
    g_dbg.clear();
    ovc_emsg([](const char *s) { g_err.push_back(s); }, [](const char *s) { g_info.push_back(s); },
             [](const char *s) { g_dbg.push_back(s); });
}

// True when any collected message contains the text.
inline bool saw(const std::vector<std::string> &v, const std::string &text)
{
    for (const auto &s : v)
        if (s.find(text) != std::string::npos) return true;
    return false;
}

// Clears the store and reads the given text as the main configuration file.
inline int read_text(const TempDir &d, const std::string &text)
{
    ovc_clear();
    conf_capture();
    return ovc_read(d.write("main.conf", text).c_str());
}

// Values of a key in the current domain, as ovc_getn walks them.
inline std::vector<std::string> values(int key)
{
    std::vector<std::string> v;
    for (int n = 0;; n++) {
        const char *s = ovc_getn(key, n);
        if (!s) break;
        v.push_back(s);
    }
    return v;
}
