// The real launcher started without elevation (on the linked token): it
// refuses, writes its refusal and ends with -1; a silent switch (its own, or
// an installer engine's unattended one) keeps the message box away, a near
// miss does not, and on a window station that nobody sees there is no box
// whatever the switches. Which switch is silent is the unit test's table
// (admin_notice_test); these launches show the real launcher applies it.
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

    // The run's records after its start; the run must have ended with -1 and
    // done nothing.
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
        // First of all, before any box: the start of the run, not elevated.
        std::vector<LoggedRecord> records = logRecords();
        if (records.empty()) {
            ADD_FAILURE() << "no record";
            return records;
        }
        expectRunStart(records[0], launcher, payloadSize(launcher),
                       launcher == std::string(E2E_PACKAGE_LAUNCHER) ? "a package" : "an executable", false);
        records.erase(records.begin());
        return records;
    }
};

void expectFromRun(const LoggedRecord& record) {
    EXPECT_EQ(record.level, "ERROR");
    EXPECT_TRUE(contains(record.header, "), Run.cpp:")) << record.header;
    EXPECT_TRUE(contains(record.header, " (launcher::run)")) << record.header;
}

void expectAttemptedBox(const LoggedRecord& record) {
    expectFromRun(record);
    EXPECT_EQ(record.message.rfind("Exception with message '", 0), 0u) << record.message;
    EXPECT_TRUE(contains(record.message, "launcher::showAdminErrorMessageBox(): MessageBoxW failed"))
        << record.message;
    EXPECT_TRUE(contains(record.message, "System error [")) << record.message;
}

} // namespace

// The real launcher reads its own command line and its own payload: a few
// launches of each kind (the rule itself, row by row, is the unit test's:
// admin_notice_test).
TEST_F(UnelevatedLauncherTest, ASilentSwitchRefusesWithoutAMessageBoxANearMissAttemptsIt) {
    struct Row {
        const char* launcher;
        const char* arguments;
        bool silent;
        bool wholeCommandLine = false;
    };
    const Row rows[] = {
        {E2E_PROBE_LAUNCHER, "/s", true},
        // CreateProcess(launcher, "/s"): no program name, the switch is the
        // first element and counts all the same.
        {E2E_PROBE_LAUNCHER, "/s", true, true},
        {E2E_PROBE_LAUNCHER, "/VERYSILENT /SUPPRESSMSGBOXES", true},
        {E2E_PROBE_LAUNCHER, "-s", false},
        // For a package only msiexec's own quiet switches are silent.
        {E2E_PACKAGE_LAUNCHER, "/qn", true},
        {E2E_PACKAGE_LAUNCHER, "/s", true},
        {E2E_PACKAGE_LAUNCHER, "/S", false},
        // A package's arguments as msiexec reads them (see the package
        // table of launcher_package_test, which holds them against msiexec):
        // no user interface, or some.
        {E2E_PACKAGE_LAUNCHER, R"(GREETING="say ""hi"" now" /qn)", true},
        {E2E_PACKAGE_LAUNCHER, "/QN", true},
        {E2E_PACKAGE_LAUNCHER, "-qn", true},
        {E2E_PACKAGE_LAUNCHER, "/quiet", true},
        {E2E_PACKAGE_LAUNCHER, "/passive", false},
        {E2E_PACKAGE_LAUNCHER, R"(GREETING="a /qn b")", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(leafOf(parentOf(row.launcher))) + " " + row.arguments +
                     (row.wholeCommandLine ? " as the whole command line" : ""));
        const std::vector<LoggedRecord> records = refusedRun(row.arguments, row.launcher, row.wholeCommandLine);
        // One record either way: the refusal, or the failed box, after which
        // the refusal is not written.
        ASSERT_EQ(records.size(), 1u);
        if (row.silent) {
            EXPECT_EQ(records[0].message, "Administrator privileges are required to run this application, exiting.");
            expectFromRun(records[0]);
        } else {
            expectAttemptedBox(records[0]);
        }
    }
}

namespace {

// This process on a window station of its own, which is not the visible one,
// for the life of the object: the programs it starts meanwhile inherit the
// station and its desktop, as a service's programs do.
class InvisibleWindowStation {
public:
    InvisibleWindowStation()
        : previousStation(::GetProcessWindowStation()), previousDesktop(::GetThreadDesktop(::GetCurrentThreadId())) {
        const std::wstring name = L"pmk-test-" + std::to_wstring(::GetCurrentProcessId());
        station = ::CreateWindowStationW(name.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
        if (station == nullptr || !::SetProcessWindowStation(station)) {
            ADD_FAILURE() << "cannot make and enter a window station: error " << ::GetLastError();
            return;
        }
        desktop = ::CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        if (desktop == nullptr || !::SetThreadDesktop(desktop)) {
            ADD_FAILURE() << "cannot make and enter a desktop: error " << ::GetLastError();
        }
    }
    ~InvisibleWindowStation() {
        ::SetThreadDesktop(previousDesktop);
        ::SetProcessWindowStation(previousStation);
        if (desktop != nullptr) {
            ::CloseDesktop(desktop);
        }
        if (station != nullptr) {
            ::CloseWindowStation(station);
        }
    }
    InvisibleWindowStation(const InvisibleWindowStation&) = delete;
    InvisibleWindowStation& operator=(const InvisibleWindowStation&) = delete;

    // Whether the station is there and shows itself as not visible.
    bool isInvisible() const {
        USEROBJECTFLAGS flags{};
        DWORD needed = 0;
        return station != nullptr && ::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof(flags), &needed) &&
               (flags.dwFlags & WSF_VISIBLE) == 0;
    }

private:
    HWINSTA previousStation;
    HDESK previousDesktop;
    HWINSTA station = nullptr;
    HDESK desktop = nullptr;
};

} // namespace

// Wine honours a window station made by CreateWindowStationW: it reports it
// without WSF_VISIBLE to the programs started on it.
TEST_F(UnelevatedLauncherTest, OnAWindowStationThatIsNotVisibleNoBoxIsShownWhateverTheSwitches) {
    const char* const rows[] = {"", "-s", "/VERYSILENTLY"};
    const InvisibleWindowStation invisible;
    ASSERT_TRUE(invisible.isInvisible());
    for (const char* arguments : rows) {
        SCOPED_TRACE(arguments);
        const std::vector<LoggedRecord> records = refusedRun(arguments);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, "Administrator privileges are required to run this application, exiting.");
        expectFromRun(records[0]);
    }
}
