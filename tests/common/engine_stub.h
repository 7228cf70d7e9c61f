// Shared by the unit tests of modules that sit on the connection engine: a
// recording stand-in for the engine (what is written, paused and resumed
// per channel), a file reader, and the configuration of a temporary tree.
#pragma once

#include <map>
#include <string>
#include <vector>

struct EngineLog {
    std::map<int, std::string> out; // bytes written per channel
    std::map<int, int> pauses;      // pauses per channel
    std::map<int, int> unpauses;    // resumes per channel
};
extern EngineLog engine;

// The engine's write entry as the core library's write hook.
int engine_stub_write(int c, const char *data, int len, int loud);

// Installs the stand-in as the engine the layers above call (trelk_engine):
// writes and pauses recorded, every channel open from 127.0.0.1
// (localhost), no block-list hits. Entries it has no stand-in for stay
// unset: a call of one stops the test program with its name.
void engine_stub_install();

// Text of a file, empty when missing.
std::string slurp(const std::string &path);

// Lines of a file, none when missing.
std::vector<std::string> lines_of(const std::string &path);

// Makes a fresh temporary tree /tmp/<prefix>XXXXXX with work/ and log/ in
// it and sets root, work and log (the last two ending in "/"); 0 when made.
int engine_stub_tree(const std::string &prefix, std::string &root, std::string &work, std::string &log);

// Writes root/test.conf (work and log directories, trelk_path, two host
// domains, then extra) and reads it into a cleared store; 0 when it loads,
// with the library's messages silenced. Then opens the log and the domain
// tables and installs the stand-in engine (engine_stub_install).
int engine_stub_configure(const std::string &root, const std::string &work, const std::string &log,
                          const std::string &extra);
