// What an installer leaves in its working directory: read-only files and
// subdirectories are removed with the directory; a file that a child of the
// installer still holds open stays, alone, is named in the log with its
// error, and the run still ends with the installer's exit code.

#include "Child.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

using reliability::leftBehind;
using reliability::messagesByProcess;
using reliability::placeLauncher;
using testing_support::EnvironmentSetting;
using testing_support::listNames;
using testing_support::LogMark;
using testing_support::processTempDirectory;
using testing_support::readProbeReport;
using testing_support::runChild;

namespace {

const char kHeld[] = "held.txt";

class LeftoversTest : public testing_support::TempDirTest {};

// Waits, for the cleanup only, until nothing holds the leftovers any more.
void removeOnceReleased(const std::string& directory) {
    for (int attempt = 0; attempt < 200 && testing_support::pathExists(directory); ++attempt) {
        testing_support::removeTree(directory);
        ::Sleep(50);
    }
}

} // namespace

TEST_F(LeftoversTest, WhatTheInstallerLeavesIsRemovedExceptWhatAChildStillHoldsOpen) {
    struct Row {
        const char* what;
        std::vector<EnvironmentSetting> environment;
        bool held;
    };
    // The holder is a copy of the probe started from its directory: it
    // creates the relative name there and keeps it open without delete
    // sharing for two seconds after the probe has ended.
    const std::vector<EnvironmentSetting> hold = {{"PROBE_HOLD_CHILD", kHeld}, {"PROBE_CHILD_HOLD_MS", "2000"}};
    std::vector<EnvironmentSetting> leaveAndHold = hold;
    leaveAndHold.push_back({"PROBE_LEAVE", "1"});
    const Row rows[] = {
        {"read-only files and subdirectories", {{"PROBE_LEAVE", "1"}}, false},
        {"a file held open by a child", hold, true},
        {"both", leaveAndHold, true},
    };
    const std::string launcher = placeLauncher(path("app"));
    int runs = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string report = path("report" + std::to_string(++runs) + ".txt");
        std::vector<EnvironmentSetting> environment = row.environment;
        environment.push_back({"PROBE_REPORT", report});
        const LogMark mark;
        EXPECT_EQ(
            runChild("\"" + launcher + "\" /exit=23", {.application = launcher, .environment = environment}).exitCode,
            23u);
        const testing_support::ProbeReport seen = readProbeReport(report);
        ASSERT_TRUE(seen.found);
        const std::string directory = seen.exe.substr(0, seen.exe.find_last_of('\\'));

        if (row.held) {
            // Only the held file, and the copy of the installer the holder
            // runs from (Windows keeps a running image), may stay.
            EXPECT_EQ(leftBehind(), std::vector<std::string>{directory.substr(directory.find_last_of('\\') + 1)});
            const std::vector<std::string> left = listNames(directory);
            EXPECT_TRUE(std::find(left.begin(), left.end(), kHeld) != left.end()) << ::testing::PrintToString(left);
            for (const std::string& name : left) {
                EXPECT_TRUE(name == kHeld || name == "setup.exe") << name << " was not held";
            }
            removeOnceReleased(directory);
        } else {
            EXPECT_FALSE(testing_support::pathExists(directory));
        }
        // What stays is on record with its path and error (a sharing
        // violation); a clean run has no such record.
        const std::string heldRecord =
            "DeleteFile(" + directory + "\\" + kHeld + ") failed. System error [" + std::to_string(ERROR_SHARING_VIOLATION) + "]";
        const std::vector<std::string> warnings = mark.messages("WARNING");
        const bool named = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& message) {
            return message.rfind(heldRecord, 0) == 0;
        });
        EXPECT_EQ(named, row.held) << ::testing::PrintToString(warnings);
        if (!row.held) {
            EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
        }
        EXPECT_TRUE(leftBehind().empty()) << ::testing::PrintToString(leftBehind());
        EXPECT_FALSE(messagesByProcess(mark.records()).empty());
    }
}
