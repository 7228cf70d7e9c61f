// Shared fixture of the POP3 server unit tests: a temporary directory and a
// configuration loaded from text, with the virtual-domain tables rebuilt
// from it as the server's loader does.
#pragma once

#include <string>

struct TmpTree {
    std::string path;
    TmpTree();
    ~TmpTree();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

void write_text(const std::string &path, const std::string &text);
// Loads the configuration text and rebuilds the virtual-domain tables.
void load_pop_conf(const TmpTree &t, const std::string &text);
