// What the real launcher waits for. Installers often hand their work to a
// helper started from their own folder and exit at once: the launcher waits,
// again and again, for every process of its job whose program lies in the
// secure directory, ends with the installer's own exit code, and only then
// deletes the directory. A program the installer starts from anywhere else
// (the application it installed) is not waited for and runs on.

#include "LauncherTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

using testing_support::Child;
using testing_support::runChild;
using testing_support::makeDirectory;
using testing_support::pathExists;
using testing_support::readFile;
using testing_support::readProbeReport;

namespace {

// What the probe's helpers read: helper-data.bin, which the probe writes.
const std::string kHelperRead = "read=262144\r\n";

class LauncherHelpersTest : public LauncherTest {
protected:
    // The run's records at WARNING and ERROR: a run that deleted everything
    // has none.
    std::vector<std::string> complaints() const {
        std::vector<std::string> found = logMessages("WARNING");
        for (const std::string& error : logMessages("ERROR")) {
            found.push_back(error);
        }
        return found;
    }
};

} // namespace

TEST_F(LauncherHelpersTest, HelpersStartedFromTheInstallersFolderAreWaitedForOneAfterAnother) {
    // Each helper starts the next one only as it ends itself, so the last
    // one comes to life after the launcher has seen the first.
    // One row after another: launchers of one installer started at once
    // would refuse each other (one run of an installer at a time).
    const int rows[] = {1, 2, 3};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(std::to_string(rows[i]) + " helpers");
        newRun();
        const std::string markers = path("markers" + std::to_string(runs));
        ASSERT_TRUE(makeDirectory(markers));
        Child launcher(commandLine(E2E_PROBE_LAUNCHER, ""),
                       {.environment = environment({{"PROBE_EXIT", "5"},
                                                    {"PROBE_HELPERS", std::to_string(rows[i])},
                                                    {"PROBE_HELPER_DELAY_MS", "1500"},
                                                    {"PROBE_HELPER_MARKERS", markers}})});
        // The installer's code, not the helpers' (77).
        EXPECT_EQ(launcher.wait(), 5u) << runLog();
        ASSERT_TRUE(readProbeReport(report).found);
        // Every helper found the file it needed, and when the launcher had
        // ended, all of them had.
        for (int k = 1; k <= rows[i]; ++k) {
            const std::string marker = markers + "\\helper" + std::to_string(k) + ".txt";
            EXPECT_EQ(pathExists(marker) ? readFile(marker) : "(no marker)", kHelperRead) << marker;
        }
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
        EXPECT_TRUE(complaints().empty()) << runLog();
        // Each one on record, in turn, with how long the launcher waited.
        std::vector<std::string> waited;
        for (const std::string& info : logMessages("INFO")) {
            if (info.rfind("Waited ", 0) == 0) {
                waited.push_back(std::regex_replace(info, std::regex("[0-9]+\\.[0-9]{3} s|helper [0-9]+ \\(.*\\\\"),
                                                    "#"));
            }
        }
        std::vector<std::string> expected;
        for (int k = 1; k <= rows[i]; ++k) {
            // With its own exit code (77), not the installer's.
            expected.push_back("Waited # for the installer's #helper" + std::to_string(k) +
                               ".exe), which ended with exit code 77 (0x0000004D)");
        }
        EXPECT_EQ(waited, expected) << runLog();
    }
}

TEST_F(LauncherHelpersTest, AProgramStartedFromElsewhereIsNotWaitedForAndRunsOn) {
    struct Row {
        const char* what;
        bool breakaway;
    };
    // The job lets a program leave it, and ends none that stays.
    const Row rows[] = {{"in the launcher's job", false}, {"breaking away from it", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        newRun();
        const std::string elsewhere = path("app" + std::to_string(runs));
        ASSERT_TRUE(makeDirectory(elsewhere));
        const std::string program = elsewhere + "\\app.exe";
        // The program goes on only once the gate opens, after the launcher
        // has ended: a launcher that waited for it would never end (and is
        // ended by the test's bounded wait).
        testing_support::Gate gate;
        std::vector<testing_support::EnvironmentSetting> settings = {
            {"PROBE_EXIT", "9"}, {"PROBE_RUN_ON", program}, {"PROBE_GATE", gate.name()}};
        if (row.breakaway) {
            settings.push_back({"PROBE_RUN_ON_BREAKAWAY", "1"});
        }
        EXPECT_EQ(runChild(commandLine(E2E_PROBE_LAUNCHER, ""), {.environment = environment(settings)}).exitCode, 9u)
            << runLog();

        EXPECT_FALSE(pathExists(program + ".failed")) << readFile(program + ".failed");
        EXPECT_FALSE(pathExists(program + ".ran"));
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
        EXPECT_TRUE(complaints().empty()) << runLog();
        gate.open();
        EXPECT_TRUE(testing_support::waitForPath(program + ".ran")) << "the program did not run on";
    }
}

// A real NSIS installer: it extracts a helper and a data file into $EXEDIR,
// Execs the helper and ends; the helper reads the data file two seconds later.
TEST_F(LauncherHelpersTest, AnNsisInstallerThatExecsAHelperBesideItselfIsWaitedFor) {
    const std::string marker = path("helper-marker.txt");
    EXPECT_EQ(runChild(commandLine(NSIS_HELPER_LAUNCHER, "/S"),
                       {.environment = environment({{"PMK_HELPER_MARKER", marker}})})
                  .exitCode,
              0u)
        << runLog();
    EXPECT_EQ(pathExists(marker) ? readFile(marker) : "(no marker)", "helper read: data of the installer");
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    EXPECT_TRUE(complaints().empty()) << runLog();
}
