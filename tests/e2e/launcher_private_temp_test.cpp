// A TEMP of the installer's own, set when the launcher is wrapped: the probe
// and a real NSIS installer get TEMP and TMP inside the run's administrators-
// only directory, so a program of the user's that watches the user's TEMP
// sees nothing of the run but the launcher's own directory and log; without
// the setting they get the user's TEMP, where NSIS puts its plug-in folder.
// What the installer leaves running from its TEMP is waited for, and what it
// schedules at restart from inside the directory is taken out and named.

#include "LauncherTest.h"
#include "PendingDeletions.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using testing_support::pathExists;
using testing_support::PendingOperationTexts;
using testing_support::readFile;
using testing_support::readProbeReport;
using testing_support::runChild;
using testing_support::writeFile;

namespace {

// A program of the user's that watches a directory (not what lies below
// it): every name that appears there, made or renamed into it, from its
// start until a name it is told to wait for appears (changes come in
// order, so all before it have come too).
class DirectoryWatcher {
public:
    explicit DirectoryWatcher(const std::string& directory)
        : handle(::CreateFileW(tstrings::fromMultiByte(directory).c_str(), FILE_LIST_DIRECTORY,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr)) {
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << ::GetLastError();
        overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Watching from here on: the first request is made before the run.
        watching = handle != INVALID_HANDLE_VALUE && ask();
    }
    ~DirectoryWatcher() {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CancelIoEx(handle, &overlapped);
            DWORD ignored = 0;
            ::GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
            ::CloseHandle(handle);
        }
        ::CloseHandle(overlapped.hEvent);
    }
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // The names seen until `last` appeared (itself included).
    std::set<std::string> namesUntil(const std::string& last) {
        while (watching && seen.count(last) == 0) {
            DWORD bytes = 0;
            if (!::GetOverlappedResult(handle, &overlapped, &bytes, TRUE)) {
                ADD_FAILURE() << "ReadDirectoryChangesW: " << ::GetLastError();
                break;
            }
            for (std::size_t at = 0; bytes > 0;) {
                const auto* change = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + at);
                if (change->Action == FILE_ACTION_ADDED || change->Action == FILE_ACTION_RENAMED_NEW_NAME) {
                    seen.insert(tstrings::toMultiByte(
                        std::wstring(change->FileName, change->FileNameLength / sizeof(wchar_t))));
                }
                if (change->NextEntryOffset == 0) {
                    break;
                }
                at += change->NextEntryOffset;
            }
            watching = ask();
        }
        return seen;
    }

private:
    bool ask() {
        ::ResetEvent(overlapped.hEvent);
        const BOOL asked = ::ReadDirectoryChangesW(handle, buffer, sizeof(buffer), FALSE,
                                                   FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, nullptr,
                                                   &overlapped, nullptr);
        EXPECT_TRUE(asked) << ::GetLastError();
        return asked != FALSE;
    }

    HANDLE handle;
    OVERLAPPED overlapped{};
    alignas(DWORD) unsigned char buffer[64 * 1024];
    bool watching = false;
    std::set<std::string> seen;
};

// "key=value" lines, as the NSIS fixture writes them (CR LF).
std::string reported(const std::string& text, const std::string& key) {
    const std::string start = key + "=";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(start, 0) == 0) {
            return line.substr(start.size());
        }
        at = end == std::string::npos ? text.size() : end + 2;
    }
    return "(not reported)";
}

// A launcher wrapped with one setting or the other.
struct Setting {
    const char* name;
    const char* launcher;
    bool privateTemp;
};

class PrivateTempTest : public LauncherTest {
protected:
    // The run's secure directory, as its first record names it.
    std::string secureDirectory() const {
        const std::vector<std::string> messages = logMessages();
        const std::string created = "Created [";
        // After the start of the run.
        if (messages.size() < 2 || messages[1].rfind(created, 0) != 0) {
            return "(none)";
        }
        return messages[1].substr(created.size(), messages[1].size() - created.size() - std::string("] directory").size());
    }
};

} // namespace

TEST_F(PrivateTempTest, TheInstallersTempIsItsOwnInsideTheDirectoryOnlyWithTheSetting) {
    for (const Setting& row :
         {Setting{"user", E2E_PROBE_LAUNCHER, false}, Setting{"private", E2E_PRIVATE_PROBE_LAUNCHER, true}}) {
        SCOPED_TRACE(row.name);
        newRun();
        ASSERT_EQ(runChild(commandLine(row.launcher, "/exit=7"), {.environment = environment()}).exitCode, 7u)
            << runLog();
        const testing_support::ProbeReport probe = readProbeReport(report);
        ASSERT_TRUE(probe.found);
        const std::string directory = parentOf(probe.exe);
        EXPECT_EQ(directory, secureDirectory());
        const std::string expected = row.privateTemp ? directory + "\\temp" : temp;
        EXPECT_EQ(probe.values.at("env_temp"), expected);
        EXPECT_EQ(probe.values.at("env_tmp"), expected);
        EXPECT_EQ(probe.temp, expected + "\\");
        EXPECT_EQ(probe.entries, row.privateTemp ? (std::vector<std::string>{"setup.exe", "temp/"})
                                                 : std::vector<std::string>{"setup.exe"});
        // The start of the run says which setting the launcher carries.
        const std::vector<testing_support::LoggedRecord> records = logRecords();
        ASSERT_FALSE(records.empty());
        expectRunStart(records[0], row.launcher, payloadSize(row.launcher), "an executable", true, row.name);
        const std::vector<std::string> messages = logMessages();
        const std::vector<std::string> aboutTemp{"Created [" + directory + "\\temp] directory",
                                                 "Deleted [" + directory + "\\temp] directory"};
        for (const std::string& message : aboutTemp) {
            EXPECT_EQ(std::count(messages.begin(), messages.end(), message), row.privateTemp ? 1 : 0) << runLog();
        }
        EXPECT_FALSE(pathExists(directory));
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    }
}

// A program the installer extracts to its TEMP and leaves running lies
// inside the directory: the launcher waits for it, as for any helper there.
TEST_F(PrivateTempTest, AProgramLeftRunningFromTheInstallersTempIsWaitedFor) {
    const std::string marker = path("app-ran.txt");
    const std::uint32_t code =
        runChild(commandLine(E2E_PRIVATE_PROBE_LAUNCHER, ""),
                 {.environment = environment(
                      {{"PROBE_RUN_ON", "%TEMP%\\app.exe"}, {"PROBE_RUN_ON_MS", "1500"}, {"PROBE_RUN_ON_MARKER", marker}})})
            .exitCode;
    EXPECT_EQ(code, 0u) << runLog();
    EXPECT_EQ(readFile(marker), "ran\r\n") << "the launcher ended before the program it waits for";
    EXPECT_TRUE(logMessages("WARNING").empty()) << runLog();
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

// At restart the system reads a path anew: one in the launcher's directory
// names a folder of the user's TEMP by then, which the user can make again
// with a file of their own for the system to move wherever the installer
// asked. Such a move is taken out and named; a move from the user's own TEMP
// is none of the launcher's.
TEST_F(PrivateTempTest, AMoveAtRestartFromInsideTheDirectoryIsTakenOutAndNamed) {
    const testing_support::SavedPendingOperations saved;
    const std::string target = "C:\\windows\\system32\\pmk-e2e-" + std::to_string(::GetCurrentProcessId()) + ".dll";
    struct Row {
        const char* name;
        const char* launcher;
        bool fromTemp;
        bool insideTheDirectory;
    };
    const Row rows[] = {
        {"private, from its TEMP", E2E_PRIVATE_PROBE_LAUNCHER, true, true},
        {"user, from beside the installer", E2E_PROBE_LAUNCHER, false, true},
        {"user, from the user's TEMP", E2E_PROBE_LAUNCHER, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        newRun();
        testing_support::setPendingOperations({});
        std::vector<testing_support::EnvironmentSetting> settings{{"PROBE_SCHEDULE_MOVE", target}};
        if (row.fromTemp) {
            settings.push_back({"PROBE_SCHEDULE_FROM_TEMP", "1"});
        }
        ASSERT_EQ(runChild(commandLine(row.launcher, ""), {.environment = environment(settings)}).exitCode, 0u)
            << runLog();
        const std::string directory = secureDirectory();
        EXPECT_FALSE(pathExists(directory));
        const std::string source =
            (row.insideTheDirectory ? directory + (row.fromTemp ? "\\temp" : "") : temp) + "\\scheduled.dll";
        const std::vector<PendingOperationTexts> scheduled{
            {tstrings::fromMultiByte("\\??\\" + source), tstrings::fromMultiByte("!\\??\\" + target)}};
        const std::vector<std::string> warnings = logMessages("WARNING");
        // Other tests of the suite run launchers in the same prefix at the
        // same time: only this run's own operation is looked for.
        const std::vector<PendingOperationTexts> pending = testing_support::pendingOperations();
        const bool stillScheduled = std::find(pending.begin(), pending.end(), scheduled.front()) != pending.end();
        if (row.insideTheDirectory) {
            EXPECT_FALSE(stillScheduled) << "the move stays scheduled";
            EXPECT_EQ(warnings, std::vector<std::string>{
                                    "The move of [\\??\\" + source + "] to [!\\??\\" + target +
                                    "] at the next restart names the launcher's directory, which is deleted now: the "
                                    "launcher took it out of PendingFileRenameOperations, so it will not happen (at "
                                    "restart the system would act on whatever then stood at that path in the user's "
                                    "temporary directory)"});
            EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
        } else {
            EXPECT_TRUE(stillScheduled) << "a move from the user's own TEMP was taken out";
            EXPECT_TRUE(warnings.empty()) << runLog();
        }
    }
}

// Debian's NSIS (3.08) puts $PLUGINSDIR into TEMP, also for an elevated
// installer: the user's TEMP without the setting, the run's own with it.
TEST_F(PrivateTempTest, NsisMakesItsPluginFolderInsideTheRunsDirectoryWithTheSetting) {
    for (const Setting& row :
         {Setting{"user", NSIS_PLUGINS_LAUNCHER, false}, Setting{"private", NSIS_PLUGINS_PRIVATE_LAUNCHER, true}}) {
        SCOPED_TRACE(row.name);
        newRun();
        const std::string nsisReport = path("nsis-report" + std::to_string(runs) + ".txt");
        DirectoryWatcher watcher(temp);
        ASSERT_EQ(runChild(commandLine(row.launcher, "/S"), {.environment = environment({{"PMK_NSIS_REPORT", nsisReport}})})
                      .exitCode,
                  0u)
            << runLog();
        writeFile(temp + "\\watched-to-here", "");
        std::set<std::string> seen = watcher.namesUntil("watched-to-here");
        seen.erase("watched-to-here");
        ::DeleteFileA((temp + "\\watched-to-here").c_str());

        const std::string text = readFile(nsisReport);
        const std::string pluginsDirectory = reported(text, "pluginsdir");
        const std::string directory = secureDirectory();
        EXPECT_EQ(reported(text, "plugin"), "present");
        EXPECT_EQ(reported(text, "temp"), row.privateTemp ? directory + "\\temp" : temp);
        EXPECT_EQ(parentOf(pluginsDirectory), row.privateTemp ? directory + "\\temp" : temp) << text;
        // Without the setting NSIS also tries its TEMP with a file of its own
        // first; with it, the user's programs see nothing of NSIS at all.
        const std::set<std::string> launchers{leafOf(directory), "vostrel.log"};
        if (row.privateTemp) {
            EXPECT_EQ(seen, launchers) << "what a program watching the user's TEMP saw";
        } else {
            EXPECT_TRUE(std::includes(seen.begin(), seen.end(), launchers.begin(), launchers.end()));
            EXPECT_EQ(seen.count(leafOf(pluginsDirectory)), 1u) << ::testing::PrintToString(seen);
        }
        EXPECT_FALSE(pathExists(pluginsDirectory));
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    }
}
