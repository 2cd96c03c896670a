// A launcher ended from outside, as a deployment tool ends a run that takes
// too long or a user ends it in Task Manager: the installer it started ends
// with it, as it would had it been started directly, while a program that
// broke away from the launcher's job runs on. (Ending the launcher's Unix
// process with kill -9, which stands in for the same under Wine, is
// tests/scripts/killed_launcher_test.sh.)

#include "LauncherTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

using testing_support::Child;
using testing_support::makeDirectory;
using testing_support::pathExists;
using testing_support::ProbeReport;
using testing_support::readFile;
using testing_support::readProbeReport;

namespace {

class LauncherEndedTest : public LauncherTest {};

} // namespace

TEST_F(LauncherEndedTest, ALauncherEndedFromOutsideEndsItsInstallerButNotWhatBrokeAway) {
    struct Row {
        const char* what;
        bool breakingAway; // the installer starts a program elsewhere that leaves the job
    };
    const Row rows[] = {{"the installer alone", false}, {"with a program that broke away", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        newRun();
        const std::string started = path("started" + std::to_string(runs) + ".txt");
        std::vector<testing_support::EnvironmentSetting> settings = {{"PROBE_STARTED", started},
                                                                     {"PROBE_SLEEP_MS", "600000"}};
        std::string program;
        if (row.breakingAway) {
            const std::string elsewhere = path("app" + std::to_string(runs));
            ASSERT_TRUE(makeDirectory(elsewhere));
            program = elsewhere + "\\app.exe";
            settings.push_back({"PROBE_RUN_ON", program});
            settings.push_back({"PROBE_RUN_ON_MS", "3000"});
            settings.push_back({"PROBE_RUN_ON_BREAKAWAY", "1"});
        }
        Child launcher(commandLine(E2E_PROBE_LAUNCHER, ""), {.environment = environment(settings)});
        ASSERT_TRUE(launcher.started());
        ASSERT_TRUE(appears(started)) << runLog();
        const ProbeReport seen = readProbeReport(report);
        ASSERT_TRUE(seen.found);
        const HANDLE installer = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                               static_cast<DWORD>(std::stoul(seen.values.at("pid"))));
        ASSERT_NE(installer, nullptr) << ::GetLastError();

        // Ended as a deployment tool ends it: the process it started, nothing else.
        ASSERT_TRUE(::TerminateProcess(launcher.handle(), 1)) << ::GetLastError();
        EXPECT_EQ(launcher.wait(), 1u);
        // The installer sleeps for ten minutes unless something ends it.
        const DWORD ended = ::WaitForSingleObject(installer, 120000);
        EXPECT_EQ(ended, WAIT_OBJECT_0) << "the installer runs on";
        if (ended != WAIT_OBJECT_0) {
            ::TerminateProcess(installer, 1);
        }
        ::CloseHandle(installer);
        if (row.breakingAway) {
            EXPECT_FALSE(pathExists(program + ".failed")) << readFile(program + ".failed");
            EXPECT_TRUE(appears(program + ".ran")) << "the program that broke away did not run on";
        }

        // The next run in the same TEMP says what it keeps of the ended
        // one: under Wine, which keeps no owners or access lists, it keeps
        // it for both.
        std::vector<std::string> left;
        for (const std::string& name : testing_support::listNames(temp)) {
            if (name.rfind("pmk", 0) == 0) {
                left.push_back(name);
            }
        }
        ASSERT_EQ(left.size(), 1u) << runLog();
        const std::string record = "Kept 1 directory named like a launcher's in [" + temp +
                                   "]: 1 with another owner, 1 with another access list, 0 in use, 0 links, 0 left "
                                   "for a later run; " +
                                   left[0] + " (another owner, another access list)";
        EXPECT_EQ(
            testing_support::runChild(commandLine(E2E_PROBE_LAUNCHER, ""), {.environment = environment()}).exitCode,
            0u);
        // The ended run wrote no such record: the one there is the next run's.
        std::vector<std::string> kept;
        for (const testing_support::LoggedRecord& logged :
             testing_support::parseLog(readFile(temp + "\\vostrel.log"))) {
            if (logged.message.rfind("Kept ", 0) == 0) {
                kept.push_back(logged.level + ": " + logged.message);
            }
        }
        EXPECT_EQ(kept, std::vector<std::string>{"INFO: " + record}) << runLog();
        EXPECT_TRUE(pathExists(temp + "\\" + left[0]));
    }
}
