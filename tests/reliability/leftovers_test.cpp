// What an installer leaves in its working directory: read-only files and
// subdirectories are removed with the directory. A child of the installer
// that runs from the directory is waited for, so what it held goes too; a
// file that a child running from elsewhere still holds open stays, alone, is
// named in the log with its error, the directory with the child that still
// runs, and the run still ends with the installer's exit code. Nothing is
// left for a restart to delete.

#include "Child.h"
#include "PendingDeletions.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <iterator>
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
    enum class Holder { None, InTheDirectory, Elsewhere };
    struct Row {
        const char* what;
        bool leave;
        Holder holder;
    };
    // The holder is a copy of the probe, started in the probe's directory:
    // it creates the relative name there and keeps it open without delete
    // sharing after the probe has ended. Run from the directory itself it is
    // the installer's helper, which the launcher waits for: it lets go after
    // two seconds. Run from a copy elsewhere it is not, and it holds until
    // the test has looked (a gate, not a time that a slow machine outlasts).
    const Row rows[] = {
        {"read-only files and subdirectories", true, Holder::None},
        {"a file held open by a helper in the directory", false, Holder::InTheDirectory},
        {"a file held open by a child from elsewhere", false, Holder::Elsewhere},
        {"both", true, Holder::Elsewhere},
    };
    const std::string launcher = placeLauncher(path("app"));
    int runs = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string report = path("report" + std::to_string(++runs) + ".txt");
        std::vector<EnvironmentSetting> environment = {{"PROBE_REPORT", report}};
        if (row.leave) {
            environment.push_back({"PROBE_LEAVE", "1"});
        }
        if (row.holder != Holder::None) {
            environment.push_back({"PROBE_HOLD_CHILD", kHeld});
            environment.push_back({"PROBE_CHILD_HOLD_MS", "2000"});
        }
        const bool held = row.holder == Holder::Elsewhere;
        const std::string holder = path("holder" + std::to_string(runs) + "\\holder.exe");
        testing_support::Gate gate;
        if (held) {
            ASSERT_TRUE(testing_support::makeDirectory(path("holder" + std::to_string(runs))));
            environment.push_back({"PROBE_HOLDER_AT", holder});
            environment.push_back({"PROBE_GATE", gate.name()});
        }
        const LogMark mark;
        EXPECT_EQ(
            runChild("\"" + launcher + "\" /exit=23", {.application = launcher, .environment = environment}).exitCode,
            23u);
        const testing_support::ProbeReport seen = readProbeReport(report);
        ASSERT_TRUE(seen.found);
        const std::string directory = seen.exe.substr(0, seen.exe.find_last_of('\\'));

        if (held) {
            // Only the held file stays.
            EXPECT_EQ(leftBehind(), std::vector<std::string>{directory.substr(directory.find_last_of('\\') + 1)});
            EXPECT_EQ(listNames(directory), std::vector<std::string>{kHeld});
            // Nobody deletes it at a restart: that would resolve the path in
            // a TEMP its user may have re-pointed by then.
            for (const std::string& pending : testing_support::pendingDeletions()) {
                EXPECT_NE(pending.rfind(directory, 0), 0u) << pending;
            }
            gate.open();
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
        EXPECT_EQ(named, held) << ::testing::PrintToString(warnings);
        // The directory is named once, with the processes of the installer's
        // job still running, the holder among them by id and program (Wine
        // gives a console program a conhost.exe in the same job, as Windows
        // does).
        const std::string notice = "Left [" + directory + "] directory behind; still running in the installer's job: ";
        std::vector<std::string> notices;
        std::copy_if(warnings.begin(), warnings.end(), std::back_inserter(notices),
                     [&](const std::string& message) { return message.rfind(notice, 0) == 0; });
        ASSERT_EQ(notices.size(), held ? 1u : 0u) << ::testing::PrintToString(warnings);
        if (held) {
            const std::size_t at = notices[0].find(" (" + holder + ")");
            ASSERT_NE(at, std::string::npos) << notices[0];
            EXPECT_TRUE(at > notice.size() && std::isdigit(static_cast<unsigned char>(notices[0][at - 1])))
                << notices[0];
        }
        if (!held) {
            EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
        }
        EXPECT_TRUE(leftBehind().empty()) << ::testing::PrintToString(leftBehind());
        EXPECT_FALSE(messagesByProcess(mark.records()).empty());
    }
}
