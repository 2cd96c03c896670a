#pragma once
// One run of a launcher-wrap build as a child process, what it wrote and how
// it ended: the packaging tests' way of running the tool.

#include <windows.h>

#include <string>
#include <vector>

namespace packaging {

struct ToolRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string output; // stdout and stderr together
    std::vector<std::string> lines() const;
};

// Runs `tool` (a Windows path) with `arguments`, each quoted as it must be.
ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments);

} // namespace packaging
