// Shared by the unit tests of modules that sit on the connection engine: a
// recording stand-in for the engine (what is written, paused and resumed
// per channel), a file reader, and the configuration of a temporary tree.
#pragma once

#include <map>
#include <string>

struct EngineLog {
    std::map<int, std::string> out; // bytes written per channel
    std::map<int, int> pauses;      // pauses per channel
    std::map<int, int> unpauses;    // resumes per channel
};
extern EngineLog engine;

// The engine's write entry as the core library's write hook.
int engine_stub_write(int c, const char *data, int len, int loud);

// Text of a file, empty when missing.
std::string slurp(const std::string &path);

// Writes root/test.conf (work and log directories, trelk_path, two host
// domains, then extra) and reads it into a cleared store; 0 when it loads,
// with the library's messages silenced. Then opens the log and the domain tables.
int engine_stub_configure(const std::string &root, const std::string &work, const std::string &log,
                          const std::string &extra);
