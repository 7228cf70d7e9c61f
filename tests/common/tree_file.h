// Shared by the recipient, resolution and child-process test fixtures:
// writes a fixture file below a temporary tree.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

// Writes root/name (parent directories made) with text, sets mode unless it
// is negative, and returns the path.
inline std::string tree_put(const std::string &root, const std::string &name, const std::string &text, int mode = -1)
{
    std::string p = root + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    if (mode >= 0) chmod(p.c_str(), mode);
    return p;
}
