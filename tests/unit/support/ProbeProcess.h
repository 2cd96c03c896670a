#pragma once
// A second process that runs beside the test: started with arguments,
// changed environment variables and a working directory of its own, waited
// for when the test says so. Its stdout and stderr go to a file that is read
// once it has ended.

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using Environment = std::vector<std::pair<std::string, std::string>>;

class ProbeProcess {
public:
    // `environment` replaces or adds variables of ours; `directory` empty
    // means ours. A child that cannot be started is a test failure.
    ProbeProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const Environment& environment = {}, const std::string& directory = "");
    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;
    // A child still running is ended, so that none outlives its test.
    ~ProbeProcess();

    bool started() const { return process.hProcess != nullptr; }
    DWORD id() const { return process.dwProcessId; }
    HANDLE handle() const { return process.hProcess; }
    // Waits for the end; the exit code (0xFFFFFFFF when it never started).
    DWORD wait();
    // What the child wrote; complete once wait() has returned.
    std::string output() const;

private:
    PROCESS_INFORMATION process{};
    std::string outputPath;
    bool ended = false;
    DWORD exitCode = 0xFFFFFFFF;
};

// Starts, waits and returns the exit code and the output.
std::pair<DWORD, std::string> runProbe(const std::string& program, const std::vector<std::string>& arguments,
                                       const Environment& environment = {}, const std::string& directory = "");

} // namespace testing_support
