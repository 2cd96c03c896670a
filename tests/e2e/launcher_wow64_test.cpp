// The installer a launcher carries runs as the program it was built as: the
// 64-bit probe natively, the 32-bit probe through WoW64. Built once for each
// probe; PROBE_WOW64 says which one this build carries.

#include "LauncherTest.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using testing_support::readFile;
using testing_support::runLauncher;

namespace {

class LauncherWow64Test : public LauncherTest {};

// The value of the report's first line with `key`, as written.
std::string reportValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "(no " + key + " line)";
}

} // namespace

TEST_F(LauncherWow64Test, TheInstallerRunsAsTheProgramItWasBuiltAs) {
    ASSERT_EQ(runLauncher(commandLine(E2E_PROBE_LAUNCHER, ""), environment()), 0u) << runLog();
    EXPECT_EQ(reportValue(readFile(report), "wow64"), PROBE_WOW64);
}
