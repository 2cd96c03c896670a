// A program of the same user that renames every new secure directory away
// the instant it appears and puts its own under the name, racing launch
// after launch: it must never get one away. Every run ends with the
// probe's exit code, the probe ran from the launcher's own directory, and
// nothing stays behind in TEMP.
//
// It is the hold that stops it: Windows would let the user rename an entry
// of the user's own TEMP whatever its access list says, and Wine keeps no
// access lists at all.

#include "Child.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using reliability::Event;
using reliability::placeLauncher;
using testing_support::Child;
using testing_support::commandLineOf;
using testing_support::ProbeReport;
using testing_support::processTempDirectory;
using testing_support::readProbeReport;

namespace {

constexpr int kRuns = 200;

// The racer's verdicts ("stolen" or "refused <error>") by directory name.
std::map<std::string, std::string> racerVerdicts(const std::string& output) {
    std::map<std::string, std::string> verdicts;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        std::string name;
        std::string detail;
        words >> kind >> name >> detail;
        verdicts[name] = detail.empty() ? kind : kind + " " + detail;
    }
    return verdicts;
}

using testing_support::leafOf;
using testing_support::parentOf;

class DirectoryRacerTest : public testing_support::TempDirTest {};

} // namespace

TEST_F(DirectoryRacerTest, NoRunLosesItsDirectoryToAProgramRenamingItAway) {
    const std::string launcher = placeLauncher(path("app"));
    const std::string suffix = std::to_string(::GetCurrentProcessId());
    const Event ready("Local\\pmk-racer-ready-" + suffix);
    const Event stop("Local\\pmk-racer-stop-" + suffix);
    Child racer(commandLineOf(DIRECTORY_RACER, {processTempDirectory(), ready.name, stop.name}),
                {.captureOutput = true});
    ASSERT_TRUE(racer.started());
    ASSERT_EQ(::WaitForSingleObject(ready.handle, 60000), WAIT_OBJECT_0) << racer.output();

    const std::string report = path("report.txt");
    std::vector<std::string> directories; // each run's, from the probe's report
    int wrongEnds = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::uint32_t code = 1000 + run;
        testing_support::removeTree(report);
        const testing_support::LogMark mark;
        const DWORD exitCode =
            testing_support::runChild("\"" + launcher + "\" /exit=" + std::to_string(code),
                                      {.application = launcher, .environment = {{"PROBE_REPORT", report}}})
                .exitCode;
        const ProbeReport probe = readProbeReport(report);
        if (exitCode != code || !probe.found) {
            ++wrongEnds;
            ADD_FAILURE() << "ended with " << exitCode << ", the probe " << (probe.found ? "ran" : "did not run")
                          << "; the run's records: " << ::testing::PrintToString(mark.messages());
            continue;
        }
        directories.push_back(parentOf(probe.exe));
        EXPECT_EQ(parentOf(directories.back()), processTempDirectory());
        EXPECT_EQ(probe.cwd, directories.back());
        EXPECT_EQ(probe.entries, std::vector<std::string>{"setup.exe"});
    }
    ::SetEvent(stop.handle);
    ASSERT_EQ(racer.wait(), 0u) << racer.output();

    const std::map<std::string, std::string> verdicts = racerVerdicts(racer.output());
    int stolen = 0;
    for (const auto& [name, verdict] : verdicts) {
        if (verdict == "stolen") {
            ++stolen;
            ADD_FAILURE() << name << " was renamed away and replaced";
        }
    }
    // The case shows something only if the racer went for the directories
    // the probe ran from, and was turned away.
    int refused = 0;
    for (const std::string& directory : directories) {
        const auto verdict = verdicts.find(leafOf(directory));
        refused += verdict != verdicts.end() && verdict->second == "refused 32"; // ERROR_SHARING_VIOLATION
    }
    EXPECT_GE(refused, kRuns * 9 / 10) << racer.output();

    // The launcher's directories, and any the racer took away.
    std::vector<std::string> left = testing_support::listNames(processTempDirectory());
    std::erase_if(left, [](const std::string& name) { return ::_strnicmp(name.c_str(), "pmk", 3) != 0; });
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    for (const std::string& name : left) {
        testing_support::removeTree(processTempDirectory() + "\\" + name);
    }

    RecordProperty("stolen", stolen);
    RecordProperty("refused_with_a_sharing_violation", refused);
    std::printf("%d runs: %d ended otherwise than the probe, the racer got %d directories away and was refused "
                "%d of the probe's\n",
                kRuns, wrongEnds, stolen, refused);
}
