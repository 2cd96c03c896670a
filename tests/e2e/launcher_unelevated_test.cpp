// The real launcher started without elevation (on the linked token): it
// refuses, writes its refusal and ends with -1; a silent switch keeps the
// message box away, a near miss does not.
//
// These runs have no display (CTest starts the tests without one): a message
// box cannot appear, MessageBoxW fails, and the failure in the log shows
// that the box was attempted. The box itself is shown under a private X
// server by message_box_test.sh.

#include "LauncherTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

using testing_support::LoggedRecord;
using testing_support::readProbeReport;
using testing_support::runChild;

namespace {

class UnelevatedLauncherTest : public LauncherTest {
protected:
    void SetUp() override {
        // The launcher inherits our Unix environment, whatever our Windows
        // one says: with a display, a real box would wait for a user.
        if (::GetEnvironmentVariableA("DISPLAY", nullptr, 0) != 0) {
            GTEST_SKIP() << "DISPLAY is set: run without a display (as CTest does), or a box would wait for you";
        }
        LauncherTest::SetUp();
    }

    // The run's records; the run must have ended with -1 and done nothing.
    // With a `wholeCommandLine`, `arguments` is the command line, and the
    // program is named apart, as a parent may start it.
    std::vector<LoggedRecord> refusedRun(const std::string& arguments, const char* launcher = E2E_PROBE_LAUNCHER,
                                         bool wholeCommandLine = false) {
        newRun();
        const std::string line = wholeCommandLine ? arguments : commandLine(launcher, arguments);
        EXPECT_EQ(runChild(line, {.application = wholeCommandLine ? launcher : "",
                                  .environment = environment(),
                                  .unelevated = true})
                      .exitCode,
                  0xFFFFFFFFu);
        EXPECT_FALSE(readProbeReport(report).found) << "the installer ran";
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
        return logRecords();
    }
};

void expectFromRun(const LoggedRecord& record) {
    EXPECT_EQ(record.level, "ERROR");
    EXPECT_TRUE(contains(record.header, "), wrapper4wrapper.cpp:")) << record.header;
    EXPECT_TRUE(contains(record.header, " (`anonymous-namespace'::run)")) << record.header;
}

void expectAttemptedBox(const LoggedRecord& record) {
    expectFromRun(record);
    EXPECT_EQ(record.message.rfind("Exception with message '", 0), 0u) << record.message;
    EXPECT_TRUE(contains(record.message, "`anonymous-namespace'::showAdminErrorMessageBox(): MessageBoxW failed"))
        << record.message;
    EXPECT_TRUE(contains(record.message, "System error [")) << record.message;
}

} // namespace

TEST_F(UnelevatedLauncherTest, ASilentSwitchRefusesWithoutAMessageBox) {
    struct Row {
        const char* arguments;
        bool wholeCommandLine;
    };
    const Row rows[] = {
        {"/s", false},
        {"INSTALL_SILENT=Enable", false},
        {"INSTALL_SILENT=1", false},
        // Quotes go before the comparison; position does not matter.
        {R"(first "INSTALL_SILENT=1" "last one")", false},
        {"/S /s", false},
        // CreateProcess(launcher, "/s"): no program name, the switch is the
        // first element and counts all the same.
        {"/s", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.arguments) + (row.wholeCommandLine ? " as the whole command line" : ""));
        const std::vector<LoggedRecord> records =
            refusedRun(row.arguments, E2E_PROBE_LAUNCHER, row.wholeCommandLine);
        // Exactly the refusal: an attempted box would have failed and said so.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, "Administrator privileges are required to run this application, exiting.");
        expectFromRun(records[0]);
    }
}

TEST_F(UnelevatedLauncherTest, ANearMissStillAttemptsTheMessageBox) {
    const char* const rows[] = {
        "/S", "INSTALL_SILENT=enable", "install_silent=1", R"("/s ")", "/s2", "-s", "INSTALL_SILENT=Enable1",
    };
    for (const char* arguments : rows) {
        SCOPED_TRACE(arguments);
        const std::vector<LoggedRecord> records = refusedRun(arguments);
        // The failed box is the run's one record; the refusal record is not
        // written after it.
        ASSERT_EQ(records.size(), 1u);
        expectAttemptedBox(records[0]);
    }
}

// msiexec's own quiet switches, as msiexec reads them, tell a launcher that
// carries a package that nobody is watching; a launcher that carries an
// executable passes them on but keeps its box, as it always did.
TEST_F(UnelevatedLauncherTest, QuietSwitchesOfMsiexecAreSilentForAPackageOnly) {
    struct Row {
        const char* launcher;
        const char* arguments;
        bool silent;
    };
    const Row rows[] = {
        {E2E_PACKAGE_LAUNCHER, "/qn", true},
        {E2E_PACKAGE_LAUNCHER, "/q", true},
        {E2E_PACKAGE_LAUNCHER, "/quiet", true},
        {E2E_PACKAGE_LAUNCHER, "-QN", true},
        {E2E_PACKAGE_LAUNCHER, "-Quiet", true},
        {E2E_PACKAGE_LAUNCHER, R"(INSTALLDIR="C:\Program Files\App" "/qN" /l*v log.txt)", true},
        {E2E_PACKAGE_LAUNCHER, "/s", true},
        {E2E_PACKAGE_LAUNCHER, "/S", false},
        // A dialog at the end, or a user interface of some kind: a user is
        // expected to be there.
        {E2E_PACKAGE_LAUNCHER, "/qn+", false},
        {E2E_PACKAGE_LAUNCHER, "/qb", false},
        {E2E_PACKAGE_LAUNCHER, "/qb-", false},
        {E2E_PACKAGE_LAUNCHER, "/passive", false},
        // What msiexec does not read as a quiet switch.
        {E2E_PACKAGE_LAUNCHER, "qn", false},
        {E2E_PACKAGE_LAUNCHER, "--qn", false},
        {E2E_PACKAGE_LAUNCHER, "/qnx", false},
        {E2E_PACKAGE_LAUNCHER, R"("/qn ")", false},
        {E2E_PACKAGE_LAUNCHER, "/quiet2", false},
        {E2E_PACKAGE_LAUNCHER, "QUIET=1", false},
        {E2E_PROBE_LAUNCHER, "/qn", false},
        {E2E_PROBE_LAUNCHER, "/quiet", false},
        {E2E_PROBE_LAUNCHER, "-q", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(leafOf(parentOf(row.launcher))) + " " + row.arguments);
        const std::vector<LoggedRecord> records = refusedRun(row.arguments, row.launcher);
        ASSERT_EQ(records.size(), 1u);
        if (row.silent) {
            EXPECT_EQ(records[0].message, "Administrator privileges are required to run this application, exiting.");
            expectFromRun(records[0]);
        } else {
            expectAttemptedBox(records[0]);
        }
    }
}
