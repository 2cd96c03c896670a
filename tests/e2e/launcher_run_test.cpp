// Elevated runs of the real launcher around the probe installer: where the
// installer runs and what it sees, the exit code passed on, the directory
// held while it runs and deleted afterwards, and a tampered directory.

#include "LauncherTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using testing_support::Child;
using testing_support::LoggedRecord;
using testing_support::pathExists;
using testing_support::ProbeReport;
using testing_support::readProbeReport;
using testing_support::runChild;

namespace {

const std::regex kSecureDirectoryName("pmk-?[0-9]+\\.tmp");

class LauncherRunTest : public LauncherTest {};

} // namespace

TEST_F(LauncherRunTest, TheInstallerRunsAloneFromAFreshDirectoryUnderTheLaunchersName) {
    struct Row {
        const char* launcher;
        const char* name;
    };
    const Row rows[] = {{E2E_PROBE_LAUNCHER, "setup.exe"}, {E2E_RENAMED_LAUNCHER, "other-name.exe"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        newRun();
        ASSERT_EQ(
            runChild(commandLine(row.launcher, ""), {.environment = environment({{"PROBE_TRY_SELF", "1"}})}).exitCode,
            0u)
            << runLog();

        ProbeReport seen = readProbeReport(report);
        ASSERT_TRUE(seen.found);
        const std::string directory = parentOf(seen.exe);
        EXPECT_EQ(parentOf(directory), temp);
        EXPECT_TRUE(std::regex_match(leafOf(directory), kSecureDirectoryName)) << directory;
        EXPECT_EQ(leafOf(seen.exe), row.name);
        EXPECT_EQ(seen.argv0, seen.exe);
        EXPECT_EQ(seen.entries, std::vector<std::string>{row.name});
        EXPECT_EQ(seen.cwd, directory);
        EXPECT_EQ(seen.elevated, "1");
        EXPECT_EQ(seen.temp, temp + "\\");
        // Held by the launcher while it runs: readable, and nothing else.
        EXPECT_EQ(seen.values["self_read"], std::to_string(payloadSize(row.launcher)));
        EXPECT_EQ(seen.values["self_write"], "32"); // ERROR_SHARING_VIOLATION
        EXPECT_EQ(seen.values["self_rename"], "32");
        EXPECT_EQ(seen.values["self_delete"], "32");

        EXPECT_FALSE(pathExists(directory));
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());

        // The run's records, in the two-line format (parseLog insists on it).
        std::vector<LoggedRecord> records = logRecords();
        ASSERT_EQ(records.size(), 9u) << ::testing::PrintToString(logMessages());
        expectRunStart(records[0], row.launcher, payloadSize(row.launcher), "an executable", true);
        records.erase(records.begin());
        const std::string created = records[1].message;
        const std::string temporary = created.substr(9, created.size() - 9 - 6);
        EXPECT_EQ(parentOf(temporary), directory);
        EXPECT_TRUE(std::regex_match(leafOf(temporary), kSecureDirectoryName)) << temporary;
        const std::string installer = directory + "\\" + row.name;
        const std::vector<std::string> expected = messagesOfARun(
            directory, temporary, installer, payloadSize(row.launcher),
            "Starting [" + installer + "], an executable, with 0 arguments; no unattended switch", 0);
        const std::regex header("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}, " +
                                std::regex_replace(std::string(row.name), std::regex("\\."), "\\.") +
                                " \\(PID: [0-9]+, TID: [0-9]+\\), "
                                "(SecureDirectory|Resources|RelativeFiles|Run|InstallerStart|InstallerJob)\\.cpp:[0-9]+ "
                                "\\((launcher::createSecureDirectory|Resource::saveToFile|files::.+|launcher::runInstaller|"
                                "launcher::recordStart|launcher::InstallerJob::waitForInstallerAndHelpers)\\)");
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(records[i].header);
            EXPECT_EQ(records[i].level, isInfoOfARun(i) ? "INFO" : "TRACE");
            EXPECT_EQ(testing_support::withoutDurations(records[i].message), expected[i]);
            EXPECT_TRUE(std::regex_match(records[i].header, header));
        }
    }
}

TEST_F(LauncherRunTest, TheInstallerSeesExactlyTheLaunchersArguments) {
    struct Row {
        std::string arguments; // the launcher's command line after its own path
        std::vector<std::string> expected;
    };
    std::vector<Row> rows = {
        {"", {}},
        {"plain", {"plain"}},
        {R"("with space")", {"with space"}},
        {R"("")", {""}},
        {R"("" "" x)", {"", "", "x"}},
        {R"("say \"hi\"")", {R"(say "hi")"}},
        {R"(a\"b)", {R"(a"b)"}},
        {R"("C:\dir\\")", {R"(C:\dir\)"}},
        {R"(C:\dir\)", {R"(C:\dir\)"}},
        {R"("INSTALLDIR=C:\My Apps\\" /s)", {R"(INSTALLDIR=C:\My Apps\)", "/s"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"("a\\\\\"b c")", {R"(a\\"b c)"}},
        {"\\\\server\\share\\\\ \"tab\there\"", {R"(\\server\share\\)", "tab\there"}},
        {"/S INSTALL_SILENT=1 /s", {"/S", "INSTALL_SILENT=1", "/s"}},
    };
    Row many;
    for (int i = 1; i <= 60; ++i) {
        const std::string argument = i % 3 == 0 ? "arg " + std::to_string(i) : "arg" + std::to_string(i);
        many.arguments += (i > 1 ? " " : "") + (i % 3 == 0 ? "\"" + argument + "\"" : argument);
        many.expected.push_back(argument);
    }
    rows.push_back(many);

    // One row after another: launchers of one installer started at once
    // would refuse each other (one run of an installer at a time).
    for (const Row& row : rows) {
        SCOPED_TRACE("arguments: " + row.arguments);
        newRun();
        ASSERT_EQ(runChild(commandLine(E2E_PROBE_LAUNCHER, row.arguments), {.environment = environment()}).exitCode,
                  0u)
            << runLog();
        const ProbeReport seen = readProbeReport(report);
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.args, row.expected) << "installer's command line: " << seen.cmdline;
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    }
}

// Names picked from the clock can be taken ahead by anyone who reads it: a
// program that makes directories under the names of the next second (a
// clock-picked name would have met a hundred taken ones and ended the run)
// does not stop the run, and its directories stay.
TEST_F(LauncherRunTest, NamesTakenAheadOfTheClockDoNotStopTheRun) {
    const DWORD now = ::GetTickCount();
    std::vector<std::string> taken;
    for (DWORD tick = now; tick < now + 1000; ++tick) {
        taken.push_back(temp + "\\pmk" + std::to_string(static_cast<std::int32_t>(tick)) + ".tmp");
        ASSERT_TRUE(testing_support::makeDirectory(taken.back()));
    }
    EXPECT_EQ(runChild(commandLine(E2E_PROBE_LAUNCHER, "/exit=17"), {.environment = environment()}).exitCode, 17u)
        << runLog();
    const ProbeReport seen = readProbeReport(report);
    ASSERT_TRUE(seen.found) << runLog();
    EXPECT_EQ(std::find(taken.begin(), taken.end(), parentOf(seen.exe)), taken.end());
    std::vector<std::string> left = leftovers();
    EXPECT_EQ(left.size(), taken.size());
    EXPECT_TRUE(testing_support::listNames(taken.front()).empty());
}

TEST_F(LauncherRunTest, TheLauncherEndsWithTheInstallersExitCode) {
    // 0xC0000005 is what a crash ends with: -1073741819 as the launcher's
    // signed result, the same 32 bits to GetExitCodeProcess.
    const std::uint32_t codes[] = {0, 1, 7, 255, 0xC0000005u, 0x80000000u};
    for (const std::uint32_t code : codes) {
        SCOPED_TRACE(code);
        newRun();
        const std::uint32_t exitCode = runChild(commandLine(E2E_PROBE_LAUNCHER, ""),
                                                {.environment = environment({{"PROBE_EXIT", std::to_string(code)}})})
                                           .exitCode;
        EXPECT_EQ(exitCode, code) << runLog();
        EXPECT_TRUE(readProbeReport(report).found);
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    }
}

// A support engineer reads in the log what was started, with how many
// arguments and which unattended switch, and how it ended; never what an
// argument said (a property may hold a password, and the user's programs can
// read the log).
TEST_F(LauncherRunTest, TheLogTellsWhatWasStartedAndHowItEndedButNoArgumentsText) {
    struct Row {
        std::string arguments; // after the launcher's path
        std::size_t count;
        const char* unattended; // as the record names it; null: none
        std::uint32_t exitCode;
        const char* hex;
    };
    const Row rows[] = {
        {"/exit=0", 1, nullptr, 0, "0x00000000"},
        {"/S PASSWORD=s3cr3t-1 /exit=3010", 3, "/S (NSIS)", 3010, "0x00000BC2"},
        {"/verysilent \"TOKEN=s3cr3t 2\" /exit=1602", 3, "/VERYSILENT (Inno Setup)", 1602, "0x00000642"},
        {"-QN KEY=s3cr3t-3 /exit=1603", 3, "/qn (msiexec)", 1603, "0x00000643"},
        {"INSTALL_SILENT=1 /S /exit=0xC0000005", 3, "INSTALL_SILENT=1 (the launcher's own)", 0xC0000005, "0xC0000005"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        newRun();
        ASSERT_EQ(runChild(commandLine(E2E_PROBE_LAUNCHER, row.arguments), {.environment = environment()}).exitCode,
                  row.exitCode)
            << runLog();
        const ProbeReport seen = readProbeReport(report);
        ASSERT_TRUE(seen.found);
        std::vector<std::string> infos = logMessages("INFO");
        ASSERT_EQ(infos.size(), 4u) << runLog();
        infos.erase(infos.begin(), infos.begin() + 2); // the run's start and the installer's write
        EXPECT_EQ(infos[0], "Starting [" + seen.exe + "], an executable, with " + std::to_string(row.count) +
                                (row.count == 1 ? " argument; " : " arguments; ") +
                                (row.unattended ? std::string("unattended switch ") + row.unattended
                                                : std::string("no unattended switch")));
        EXPECT_TRUE(std::regex_match(infos[1], std::regex("The installer ended with exit code " +
                                                          std::to_string(row.exitCode) + " \\(" + row.hex +
                                                          "\\) after [0-9]+\\.[0-9]{3} s")))
            << infos[1];
        EXPECT_FALSE(contains(testing_support::readFile(temp + "\\vostrel.log"), "s3cr3t")) << runLog();
    }
}

// The end record's duration comes from the process's own times: it is at
// least the installer's sleep and at most the whole launch around it, which
// the test measures itself (a unit slip of ten either way breaks one side).
TEST_F(LauncherRunTest, TheEndRecordsDurationLiesBetweenTheInstallersSleepAndTheWholeLaunch) {
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(runChild(commandLine(E2E_PROBE_LAUNCHER, "/s"),
                       {.environment = environment({{"PROBE_SLEEP_MS", "1500"}})})
                  .exitCode,
              0u)
        << runLog();
    const double launch = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    const std::vector<std::string> infos = logMessages("INFO");
    ASSERT_FALSE(infos.empty()) << runLog();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(infos.back(), match, std::regex("The installer ended with exit code 0 \\(0x00000000\\) "
                                                                 "after ([0-9]+\\.[0-9]{3}) s")))
        << infos.back();
    const double recorded = std::stod(match[1].str());
    EXPECT_GE(recorded, 1.5) << infos.back();
    EXPECT_LE(recorded, launch) << infos.back() << "; the whole launch took " << launch << " s";
}

TEST_F(LauncherRunTest, WhileTheInstallerRunsNobodyCanRenameTheDirectory) {
    const std::string started = path("started");
    // The installer runs until the attempt has been made.
    testing_support::Gate gate;
    Child launcher(commandLine(E2E_PROBE_LAUNCHER, ""),
                   {.environment = environment(
                        {{"PROBE_STARTED", started}, {"PROBE_SLEEP_MS", "1"}, {"PROBE_GATE", gate.name()}})});
    for (int i = 0; i < 3000 && !pathExists(started) && launcher.running(); ++i) {
        ::Sleep(20);
    }
    ASSERT_TRUE(pathExists(started)) << "the installer never started";
    const std::vector<std::string> names = leftovers();
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    const std::string directory = temp + "\\" + names[0];
    const std::string elsewhere = temp + "\\moved-away";

    const BOOL moved = ::MoveFileExA(directory.c_str(), elsewhere.c_str(), 0);
    const DWORD code = ::GetLastError();
    ASSERT_TRUE(launcher.running()) << "the installer ended before the attempt: the result proves nothing";
    EXPECT_FALSE(moved);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    gate.open();
    EXPECT_EQ(launcher.wait(), 0u) << runLog();
    EXPECT_FALSE(pathExists(directory));
    EXPECT_FALSE(pathExists(elsewhere));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(LauncherRunTest, AForeignEntryBeforeTheCheckStopsTheRunAndGoesWithTheDirectory) {
    struct Row {
        const char* name;
        const char* entry;
        std::function<bool(const std::string&)> plant;
        const char* deletion; // how the teardown logs the entry's removal
        const char* kind;     // how the record after the refusal names it
    };
    const Row rows[] = {
        {"a foreign file", "version.dll",
         [](const std::string& directory) {
             const HANDLE file = ::CreateFileA((directory + "\\version.dll").c_str(), GENERIC_WRITE, 0, nullptr,
                                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
             if (file == INVALID_HANDLE_VALUE) {
                 return false;
             }
             ::CloseHandle(file);
             return true;
         },
         "] file", "a file"},
        {"an empty subdirectory", "sub",
         [](const std::string& directory) {
             return ::CreateDirectoryA((directory + "\\sub").c_str(), nullptr) != FALSE;
         },
         "] directory", "a directory"},
    };
    // The plant must land between the creation of the directory and the
    // check; the padded installer's extraction keeps that window open for a
    // while, but a busy machine may still let one attempt miss it.
    constexpr int kAttempts = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool landed = false;
        for (int attempt = 1; attempt <= kAttempts && !landed; ++attempt) {
            newRun();
            Planter planter(temp, row.plant);
            Child launcher(commandLine(E2E_PADDED_LAUNCHER, ""), {.environment = environment()});
            const std::uint32_t exitCode = launcher.wait();
            planter.stop();
            if (planter.planted.empty() || readProbeReport(report).found) {
                continue; // too late: the installer ran (its directory is gone all the same)
            }
            landed = true;

            EXPECT_EQ(exitCode, 0xFFFFFFFFu);
            EXPECT_FALSE(pathExists(planter.planted));
            EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());

            const std::vector<LoggedRecord> records = logRecords();
            std::vector<std::string> errors;
            bool entryDeleted = false;
            for (const LoggedRecord& record : records) {
                if (record.level == "ERROR") {
                    errors.push_back(record.message);
                    EXPECT_NE(record.header.find("Run.cpp:"), std::string::npos) << record.header;
                    EXPECT_NE(record.header.find(" (launcher::run)"), std::string::npos)
                        << record.header;
                }
                entryDeleted |= record.message == "Deleted [" + planter.planted + "\\" + row.entry + row.deletion;
            }
            EXPECT_EQ(errors, std::vector<std::string>{"Secure directory is tempered, exiting..."});
            EXPECT_TRUE(entryDeleted);
            // Right after the refusal: what was found, and of what kind.
            ASSERT_GE(records.size(), 2u);
            EXPECT_EQ(records[records.size() - 2].message, "Secure directory is tempered, exiting...");
            EXPECT_EQ(records.back().level, "INFO");
            EXPECT_EQ(records.back().message, std::string("Found in the secure directory besides what the launcher "
                                                          "put there: '") +
                                                  row.entry + "' (" + row.kind + ")");
        }
        EXPECT_TRUE(landed) << "no plant landed before the check in " << kAttempts << " runs";
    }
}
