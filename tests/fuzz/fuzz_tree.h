// Temporary trees of the fuzz harnesses: one per process under /tmp,
// named after the harness and the process id. A run stopped by a crash
// cannot remove its tree, so a new run first removes the trees of
// processes that are gone.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

// Creates <base>/fuzz_<name>_<pid>_XXXXXX after removing the stale ones;
// its path. Harnesses whose code syncs every file may pass a memory file
// system as base.
inline std::string fuzz_tree(const std::string &name, const std::string &base = "/tmp")
{
    namespace fs = std::filesystem;
    std::string prefix = "fuzz_" + name + "_";
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(base, ec)) {
        std::string n = e.path().filename().string();
        if (n.compare(0, prefix.size(), prefix) != 0) continue;
        long pid = atol(n.c_str() + prefix.size());
        if (pid > 0 && kill((pid_t)pid, 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
    }
    std::string tpl = base + "/" + prefix + std::to_string(getpid()) + "_XXXXXX";
    if (!mkdtemp(tpl.data())) abort();
    return tpl;
}
