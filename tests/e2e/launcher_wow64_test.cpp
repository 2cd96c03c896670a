// The installer a launcher carries runs as the program it was built as: the
// 64-bit probe natively, the 32-bit probe through WoW64. Built once for each
// probe; PROBE_WOW64 says which one this build carries.

#include "LauncherTest.h"

#include <gtest/gtest.h>

#include <string>

using testing_support::runChild;

namespace {

class LauncherWow64Test : public LauncherTest {};

} // namespace

TEST_F(LauncherWow64Test, TheInstallerRunsAsTheProgramItWasBuiltAs) {
    ASSERT_EQ(runChild(commandLine(E2E_PROBE_LAUNCHER, ""), {.environment = environment()}).exitCode, 0u) << runLog();
    EXPECT_EQ(testing_support::readProbeReport(report).wow64, PROBE_WOW64);
}
