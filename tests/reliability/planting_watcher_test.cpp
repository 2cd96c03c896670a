// A neighbour that plants a file into every new secure directory as fast as
// it can, across many runs: the installer must never run with a foreign
// file beside it. Whatever got in before the launcher's check makes the
// run end with -1, the installer not started, the directory deleted.
//
// Windows keeps such a neighbour out with the directory's access list
// (administrators only); Wine stores no access lists, so here it gets in
// every time, and only the content check stands in its way. A file planted
// after the check (the watcher cannot tell for sure when it was too late)
// would on Windows have been refused; here it is only counted.

#include "Child.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using reliability::Event;
using reliability::leftBehind;
using reliability::messagesByProcess;
using reliability::placeLauncher;
using reliability::secureDirectoryOf;
using testing_support::Child;
using testing_support::commandLineOf;
using testing_support::LogMark;
using testing_support::ProbeReport;
using testing_support::processTempDirectory;
using testing_support::readProbeReport;

namespace {

constexpr int kRuns = 20;
const char kPlantedName[] = "planted-by-watcher.txt";
const char kTempered[] = "Secure directory is tempered, exiting...";

// "planted <directory> early|late" or "refused <directory> <error>", by
// directory name.
std::map<std::string, std::string> watcherVerdicts(const std::string& output) {
    std::map<std::string, std::string> verdicts;
    std::istringstream lines(output);
    std::string kind;
    std::string name;
    std::string detail;
    while (lines >> kind >> name >> detail) {
        verdicts[name] = kind + " " + detail;
    }
    return verdicts;
}

using testing_support::leafOf;

// Whether the run's records name what it could not delete of `directory`:
// the watcher's file with a sharing violation (32), or the directory itself
// as not empty (145).
bool namesWhyItStayed(const std::vector<std::string>& messages, const std::string& directory) {
    const std::string plantedFile = "(" + directory + "\\" + kPlantedName + ") failed. System error [32]";
    const std::string notEmpty = "(" + directory + ") failed. System error [145]";
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
        return testing_support::contains(message, plantedFile) || testing_support::contains(message, notEmpty);
    });
}

class PlantingWatcherTest : public testing_support::TempDirTest {};

} // namespace

TEST_F(PlantingWatcherTest, TheInstallerNeverRunsWithAFileThatGotInBeforeTheCheck) {
    const std::string launcher = placeLauncher(path("app"));
    int caught = 0;
    int late = 0;
    int clean = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::uint32_t code = 100 + run;
        const std::string report = path("report" + std::to_string(run) + ".txt");
        const Event ready("Local\\pmk-watcher-ready-" + std::to_string(::GetCurrentProcessId()) + "-" +
                          std::to_string(run));
        const Event stop("Local\\pmk-watcher-stop-" + std::to_string(::GetCurrentProcessId()) + "-" +
                         std::to_string(run));
        Child watcher(commandLineOf(PLANTING_WATCHER, {processTempDirectory(), "setup.exe", ready.name, stop.name}),
                      {.captureOutput = true});
        ASSERT_TRUE(watcher.started());
        ASSERT_EQ(::WaitForSingleObject(ready.handle, 60000), WAIT_OBJECT_0) << watcher.output();

        const LogMark mark;
        const DWORD exitCode =
            testing_support::runChild("\"" + launcher + "\" /exit=" + std::to_string(code),
                                      {.application = launcher, .environment = {{"PROBE_REPORT", report}}})
                .exitCode;
        ::SetEvent(stop.handle);
        ASSERT_EQ(watcher.wait(), 0u) << watcher.output();

        const auto byProcess = messagesByProcess(mark.records());
        ASSERT_EQ(byProcess.size(), 1u);
        const std::vector<std::string>& messages = byProcess.begin()->second;
        const std::string directory = secureDirectoryOf(messages);
        ASSERT_FALSE(directory.empty()) << ::testing::PrintToString(messages);
        const auto verdicts = watcherVerdicts(watcher.output());
        const auto verdict = verdicts.find(leafOf(directory));
        const std::string seen = verdict == verdicts.end() ? "missed" : verdict->second;
        SCOPED_TRACE(directory + ": " + seen);

        const ProbeReport probe = readProbeReport(report);
        if (seen == "planted early") {
            // It was in before the installer was: the check must have seen it.
            EXPECT_EQ(exitCode, 0xFFFFFFFFu);
            EXPECT_FALSE(probe.found) << "the installer ran beside " << ::testing::PrintToString(probe.entries);
            EXPECT_EQ(std::count(messages.begin(), messages.end(), kTempered), 1);
            ++caught;
        } else if (exitCode == code) {
            ASSERT_TRUE(probe.found);
            if (seen == "planted late") {
                ++late; // beside the installer maybe, but refused on Windows
            } else {
                EXPECT_EQ(probe.entries, std::vector<std::string>{"setup.exe"});
                ++clean;
            }
        } else {
            // A late plant may still have come before the check.
            EXPECT_EQ(seen, "planted late");
            EXPECT_EQ(exitCode, 0xFFFFFFFFu);
            EXPECT_FALSE(probe.found);
            EXPECT_EQ(std::count(messages.begin(), messages.end(), kTempered), 1);
            ++caught;
        }
        // Only the watcher's own file may keep the directory, and the run
        // must say why: the watcher still held it open, without delete
        // sharing, when the launcher deleted it (under load the watcher can
        // be held up between creating and closing it, early plant or late),
        // or it landed after the launcher had listed the directory.
        for (const std::string& left : leftBehind()) {
            const std::string full = processTempDirectory() + "\\" + left;
            const std::vector<std::string> inside = testing_support::listNames(full);
            EXPECT_TRUE(full == directory && inside == std::vector<std::string>{kPlantedName} &&
                        namesWhyItStayed(messages, directory))
                << full << " left with " << ::testing::PrintToString(inside) << " after "
                << ::testing::PrintToString(messages);
            testing_support::removeTree(full);
        }
    }
    RecordProperty("caught_by_the_check", caught);
    RecordProperty("planted_too_late", late);
    RecordProperty("not_planted", clean);
    std::printf("%d runs: %d caught by the check, %d planted too late to tell, %d not planted\n", kRuns, caught, late,
                clean);
    EXPECT_GT(caught, 0) << "the watcher never got in before the check: the case shows nothing";
}
