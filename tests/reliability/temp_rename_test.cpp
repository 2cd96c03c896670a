// A program of the same user that renames TEMP's own folder away, as the
// user may rename any folder of the user's own, at the moments it can catch
// while nothing below TEMP is open: once the launcher's directory is empty
// (the installer has ended and been deleted, the hold is let go or about to
// be) and until the launcher has ended. Windows refuses to rename a folder
// above an open handle, so while the directory is held no rename could get
// through there (Wine does not refuse that, so the racer leaves those
// moments alone). The launcher holds TEMP itself so that its folder cannot
// be renamed at all: every rename fails with a sharing violation, the run
// ends with the installer's code, everything of it is removed, and every
// record reaches the log in TEMP's one folder.
//
// Whatever the rename's outcome, the checks are those a support engineer
// would make: nothing stays that is not named in a WARNING that reached the
// log, no record says a directory was deleted that is still there, and the
// run's last record, the removal of its directory or the WARNING about it,
// is in the log.

#include "Child.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using reliability::placeLauncher;
using testing_support::Child;
using testing_support::contains;
using testing_support::listNames;
using testing_support::LoggedRecord;
using testing_support::parseLog;
using testing_support::pathExists;
using testing_support::readFile;
using testing_support::removeTree;

namespace {

// Runs until this many had a rename tried while the launcher held TEMP,
// however many that takes: on two busy cores the racer misses the run's
// short stretches in about one run of eight.
constexpr int kRacedRuns = 50;
constexpr int kMostRuns = 200;

std::wstring wide(const std::string& text) { return tstrings::fromMultiByte(text); }

// Whether TEMP holds a pmk*.tmp directory with anything in it: then it is
// held, and Windows would refuse to rename TEMP's folder anyway.
bool holdsAFilledDirectory(const std::string& temp) {
    for (const std::string& name : listNames(temp)) {
        if (name.rfind("pmk", 0) == 0 && !listNames(temp + "\\" + name).empty()) {
            return true;
        }
    }
    return false;
}

struct Race {
    bool renamed = false;
    FILETIME renamedAt{}; // compared with the launcher's end
    int refusedWithASharingViolation = 0;
};

std::uint64_t ticksOf(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether the rename came before the launcher's process had ended.
bool renamedWithin(const Race& race, HANDLE process) {
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    return ::GetProcessTimes(process, &created, &ended, &kernel, &user) &&
           ticksOf(race.renamedAt) < ticksOf(ended);
}

// Tries to rename `temp` at every moment allowed until `launcher` ends or
// a rename gets through, which is not undone.
Race raceAgainst(Child& launcher, const std::string& temp, const std::string& moved) {
    Race race;
    const std::string log = temp + "\\vostrel.log";
    bool started = false;
    while (launcher.running() && !race.renamed) {
        // From the run's first record on: before it, TEMP may not yet be
        // the launcher's at all.
        started = started || pathExists(log);
        if (!started || holdsAFilledDirectory(temp)) {
            continue;
        }
        if (::MoveFileExW(wide(temp).c_str(), wide(moved).c_str(), 0)) {
            race.renamed = true;
            ::GetSystemTimeAsFileTime(&race.renamedAt);
        } else if (::GetLastError() == ERROR_SHARING_VIOLATION) {
            ++race.refusedWithASharingViolation;
        }
    }
    return race;
}

class TempRenameTest : public testing_support::TempDirTest {};

} // namespace

TEST_F(TempRenameTest, TempsFolderStaysPutForTheWholeRunAndEveryRecordReachesIt) {
    const std::string launcher = placeLauncher(path("app"));
    int renamedWithinTheRun = 0;
    int renamedOnceEnded = 0;
    int refused = 0;
    int unsound = 0;
    int raced = 0;
    int run = 0;
    for (; run < kMostRuns && raced < kRacedRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string temp = path("temp" + std::to_string(run));
        const std::string moved = temp + "-moved";
        ASSERT_TRUE(testing_support::makeDirectory(temp));
        const std::uint32_t code = 2000 + run;
        Child child("\"" + launcher + "\" /exit=" + std::to_string(code),
                    {.application = launcher, .environment = {{"TEMP", temp}, {"TMP", temp}}});
        ASSERT_TRUE(child.started());
        const Race race = raceAgainst(child, temp, moved);
        const std::uint32_t exitCode = child.wait();
        refused += race.refusedWithASharingViolation > 0;

        // Where TEMP's folder is now, and what the run left there.
        const std::string folder = pathExists(moved) ? moved : temp;
        const std::vector<LoggedRecord> records = parseLog(readFile(folder + "\\vostrel.log"));
        std::vector<std::string> warnings;
        std::vector<std::string> messages;
        for (const LoggedRecord& record : records) {
            messages.push_back(record.message);
            if (record.level == "WARNING") {
                warnings.push_back(record.message);
            }
        }
        const bool within = race.renamed && renamedWithin(race, child.handle());
        if (race.renamed) {
            (within ? renamedWithinTheRun : renamedOnceEnded) += 1;
        }
        raced += within || race.refusedWithASharingViolation > 0;
        std::vector<std::string> faults;
        if (exitCode != code) {
            faults.push_back("ended with " + std::to_string(exitCode));
        }
        const std::string directory = reliability::secureDirectoryOf(messages);
        const std::string name = directory.substr(directory.find_last_of('\\') + 1);
        if (directory.empty()) {
            faults.push_back("no run in the log");
        }
        for (const std::string& left : listNames(folder)) {
            if (left == "vostrel.log") {
                continue;
            }
            if (std::none_of(warnings.begin(), warnings.end(),
                             [&](const std::string& warning) { return contains(warning, left); })) {
                faults.push_back(left + " stays without a WARNING that reached the log");
            }
            if (left == name && std::count(messages.begin(), messages.end(), "Deleted [" + directory + "] directory")) {
                faults.push_back("a record claims the removal of " + left + ", which stays");
            }
        }
        const std::string last = messages.empty() ? "" : messages.back();
        if (directory.empty() ||
            (last != "Deleted [" + directory + "] directory" &&
             !(contains(last, "[" + directory + "]") && std::count(warnings.begin(), warnings.end(), last)))) {
            faults.push_back("the run's last record is missing");
        }
        if (!faults.empty()) {
            ++unsound;
            ADD_FAILURE() << ::testing::PrintToString(faults) << " (renamed: " << race.renamed
                          << "); the log: " << ::testing::PrintToString(messages);
        }
        removeTree(temp);
        removeTree(moved);
    }
    RecordProperty("renamed_within_the_run", renamedWithinTheRun);
    RecordProperty("runs_with_renames_refused", refused);
    std::printf("%d runs: TEMP's folder renamed within the run in %d and once the launcher had ended in %d, renames "
                "refused with a sharing violation in %d, unsound %d\n",
                run, renamedWithinTheRun, renamedOnceEnded, refused, unsound);
    // The race is real only if the racer went for it in enough runs.
    EXPECT_GE(raced, kRacedRuns);
}
