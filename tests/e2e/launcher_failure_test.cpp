// Runs of the real launcher that fail: each ends with -1, names its cause in
// one ERROR record, and leaves neither a partial installer nor a pmk*.tmp
// entry behind.

#include "FileSystemHelpers.h"
#include "LauncherTest.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

using testing_support::listNames;
using testing_support::pathExists;
using testing_support::readFile;
using testing_support::readProbeReport;
using testing_support::runChild;
using testing_support::writeFile;

namespace {

class LauncherFailureTest : public LauncherTest {};

} // namespace

TEST_F(LauncherFailureTest, AFailedRunNamesItsCauseAndDeletesWhatItMade) {
    struct Row {
        const char* name;
        const char* launcher;
        const char* cause;
        bool directoryMade;            // a missing installer is found before anything is made
        std::vector<std::string> made; // entries of the secure directory the run made and deleted
        const char* carries;           // as the start of the run says it
    };
    // The installer is looked up before anything is made (its name is part
    // of the path whose length TEMP must leave room for).
    const Row rows[] = {
        {"no installer embedded", E2E_NO_PAYLOAD_LAUNCHER,
         "Resource::getPtr(): cannot find resource (name='#100', type='#10')", false, {}, "; no installer, "},
        {"the installer is no program", E2E_TEXT_PAYLOAD_LAUNCHER,
         "launcher::startInstaller(): CreateProcess failed", true, {"setup.exe"}, " bytes (an executable), "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        newRun();
        EXPECT_EQ(runChild(commandLine(row.launcher, ""), {.environment = environment()}).exitCode, 0xFFFFFFFFu);
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());

        const std::vector<std::string> errors = logMessages("ERROR");
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(logMessages());
        EXPECT_EQ(errors[0].rfind("Exception with message '", 0), 0u) << errors[0];
        EXPECT_TRUE(contains(errors[0], row.cause)) << errors[0];
        EXPECT_TRUE(contains(errors[0], "System error [")) << errors[0];
        EXPECT_EQ(errors[0].substr(errors[0].size() - 8), "' caught") << errors[0];

        std::vector<std::string> messages = logMessages();
        ASSERT_GE(messages.size(), 2u);
        // After the start of the run, which says what the launcher carries.
        EXPECT_EQ(messages[0].rfind("Launcher [", 0), 0u) << messages[0];
        EXPECT_TRUE(contains(messages[0], row.carries)) << messages[0];
        messages.erase(messages.begin());
        if (!row.directoryMade) {
            EXPECT_EQ(messages, errors);
            continue;
        }
        // The directory was there and went before the report was written.
        ASSERT_GE(messages.size(), 3u);
        const std::string created = "Created [";
        const std::string placeholder =
            messages[0].substr(created.size(), messages[0].size() - created.size() - std::string("] directory").size());
        std::vector<std::string> deletions;
        for (const std::string& name : row.made) {
            deletions.push_back("Deleted [" + placeholder + "\\" + name + "] file");
        }
        deletions.push_back("Deleted [" + placeholder + "] directory");
        deletions.push_back(errors[0]);
        EXPECT_EQ(std::vector<std::string>(messages.end() - static_cast<long>(deletions.size()), messages.end()),
                  deletions);
    }
}

// A temporary directory that cannot be written also holds the log, so the
// launcher cannot leave a record there: what shows is the exit code and that
// nothing was made.
TEST_F(LauncherFailureTest, AnUnwritableTemporaryDirectoryEndsTheRunWithoutLeavingAnything) {
    struct Row {
        const char* name;
        bool isFile;
    };
    const Row rows[] = {{"missing directory", false}, {"a file", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        newRun();
        const std::string unwritable = temp + "\\unwritable";
        if (row.isFile) {
            writeFile(unwritable, "not a directory");
        }
        EXPECT_EQ(runChild(commandLine(E2E_PROBE_LAUNCHER, ""),
                           {.environment = {{"TEMP", unwritable}, {"TMP", unwritable}, {"PROBE_REPORT", report}}})
                      .exitCode,
                  0xFFFFFFFFu);
        EXPECT_FALSE(readProbeReport(report).found);
        if (row.isFile) {
            EXPECT_EQ(readFile(unwritable), "not a directory");
            EXPECT_EQ(listNames(temp), std::vector<std::string>{"unwritable"});
        } else {
            EXPECT_FALSE(pathExists(unwritable));
            EXPECT_TRUE(listNames(temp).empty());
        }
    }
}

namespace {

// The installer resource in one more language entry, holding another
// program: the system's lookup picks among a resource's languages by the
// user's, and a neutral entry comes before the English one under Wine.
void addInstallerLanguage(const std::string& launcher, WORD language, const std::string& program) {
    const std::string bytes = readFile(program);
    ASSERT_FALSE(bytes.empty()) << program;
    testing_support::addResource(launcher, 10, 100, language, bytes);
}

} // namespace

// What a reader of the file is shown must be what runs: a launcher that
// carries its installer in another language besides the one launcher-wrap
// writes runs nothing, elevated or not, whatever the user's language.
TEST_F(LauncherFailureTest, ALauncherCarryingItsInstallerInASecondLanguageRunsNothing) {
    const std::string launcher = path("two-languages\\setup.exe");
    ASSERT_TRUE(testing_support::makeDirectory(path("two-languages")));
    ASSERT_TRUE(::CopyFileW(tstrings::fromMultiByte(E2E_PROBE_LAUNCHER).c_str(),
                            tstrings::fromMultiByte(launcher).c_str(), TRUE));
    // As launcher-wrap wrote it, it runs its installer.
    EXPECT_EQ(runChild(commandLine(launcher, "/exit=5"), {.environment = environment()}).exitCode, 5u);
    ASSERT_TRUE(readProbeReport(report).found);
    addInstallerLanguage(launcher, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), HOSTILE_INSTALLER);

    struct Row {
        const char* name;
        bool unelevated;
    };
    for (const Row row : {Row{"elevated", false}, Row{"not elevated, unattended", true}}) {
        SCOPED_TRACE(row.name);
        newRun();
        const std::uint32_t code =
            runChild(commandLine(launcher, "/s /exit=5"), {.environment = environment(), .unelevated = row.unelevated})
                .exitCode;
        EXPECT_EQ(code, 0xFFFFFFFFu) << "66 is the other program's";
        EXPECT_FALSE(readProbeReport(report).found);
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
        const std::vector<std::string> errors = logMessages("ERROR");
        ASSERT_EQ(errors.size(), 1u) << runLog();
        EXPECT_TRUE(contains(errors[0], "Resource::getPtr(): the resource is carried in more than one language "
                                        "(name='#100', type='#10') (0x0000 besides 0x0409)"))
            << errors[0];
    }
}

// The installer-temp setting is content of the launcher as its installer
// is: only the one text launcher-wrap writes, in the one language, counts.
// With anything else the launcher ends with -1 before it makes anything.
TEST_F(LauncherFailureTest, ALauncherWhoseInstallerTempSettingLauncherWrapNeverWroteRunsNothing) {
    const std::string text = "installer-temp=private";
    struct Row {
        const char* name;
        const char* launcher;
        WORD language;
        std::string bytes;
        const char* cause;
    };
    const Row rows[] = {
        {"another value", E2E_PROBE_LAUNCHER, 0x0409, "installer-temp=public",
         "installerTempOf(): The launcher's installer-temp setting (resource 200, 21 bytes) is not one that "
         "launcher-wrap writes"},
        {"past the bound", E2E_PROBE_LAUNCHER, 0x0409, text + std::string(64, ' '),
         "installerTempOf(): The launcher's installer-temp setting (resource 200, 86 bytes)"},
        {"a second language", E2E_PRIVATE_PROBE_LAUNCHER, 0x0000, text,
         "Resource::getPtr(): the resource is carried in more than one language (name='#200', type='#10') "
         "(0x0000 besides 0x0409)"},
        // The system's lookup of the one language falls back to a neutral
        // entry, never to another language's.
        {"a neutral language only", E2E_PROBE_LAUNCHER, 0x0000, text,
         "Resource::getPtr(): the resource is carried in more than one language (name='#200', type='#10') "
         "(0x0000 besides 0x0409)"},
        {"another language only", E2E_PROBE_LAUNCHER, 0x0407, text,
         "Resource::getPtr(): cannot find resource (name='#200', type='#10')"},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        newRun();
        const std::string launcher = path("setting" + std::to_string(++number) + "\\setup.exe");
        ASSERT_TRUE(testing_support::makeDirectory(parentOf(launcher)));
        ASSERT_TRUE(::CopyFileW(tstrings::fromMultiByte(row.launcher).c_str(),
                                tstrings::fromMultiByte(launcher).c_str(), TRUE));
        testing_support::addResource(launcher, 10, 200, row.language, row.bytes);
        EXPECT_EQ(runChild(commandLine(launcher, "/exit=5"), {.environment = environment()}).exitCode, 0xFFFFFFFFu);
        EXPECT_FALSE(readProbeReport(report).found);
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
        std::vector<std::string> messages = logMessages();
        ASSERT_EQ(messages.size(), 2u) << "nothing was made: " << runLog();
        // The start of the run says the setting is refused; then the refusal.
        EXPECT_TRUE(contains(messages[0], "; installer TEMP setting refused; ")) << messages[0];
        messages.erase(messages.begin());
        EXPECT_EQ(logMessages("ERROR"), messages);
        EXPECT_TRUE(contains(messages[0], row.cause)) << messages[0];
    }
}

// A pipe the user serves, given as TEMP: the launcher connects (that is how
// a pipe is opened), refuses it before any other call on it and ends with
// -1. The log lives in TEMP, so no record can say so. Its open allows the
// server no more than to identify it; Wine does not honour that (its server
// impersonates every client at SecurityImpersonation, measured), so what
// the server could do is recorded here, not asserted: the unit test of the
// open shows what the launcher asks for.
TEST_F(LauncherFailureTest, APipeGivenAsTheTemporaryDirectoryEndsTheRun) {
    const std::string pipe = "\\\\.\\pipe\\pmk-temp-" + std::to_string(::GetCurrentProcessId());
    testing_support::PipeServer server(pipe);
    EXPECT_EQ(runChild(commandLine(E2E_PROBE_LAUNCHER, ""),
                       {.environment = {{"TEMP", pipe}, {"TMP", pipe}, {"PROBE_REPORT", report}}})
                  .exitCode,
              0xFFFFFFFFu);
    EXPECT_TRUE(server.clientCame());
    RecordProperty("impersonation_level_the_server_got", server.impersonationLevel());
    EXPECT_FALSE(readProbeReport(report).found);
}

// Elevated, a TEMP that cannot hold the log (missing, a file, a folder name
// ending in a dot that the system reads without it, a UNC path) sends the
// records to the system's temporary directory, opened as TEMP is (held, the
// log named relative to it), the first record saying why. Unelevated,
// nothing changes: no log. Other tests' runs may write there at the same
// time (and, under Wine, which reads every file's owner as the user's, make
// the file one this run does not take): a run whose records are not there is
// made again.
TEST_F(LauncherFailureTest, ATempThatCannotHoldTheLogSendsItToTheSystemsTemporaryDirectory) {
    struct Row {
        const char* name;
        std::string temp;
        std::string named; // as the reason names it
        bool elevated = true;
    };
    const std::string dotted = path("dotted.");
    ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + tstrings::fromMultiByte(dotted)).c_str(), nullptr)) << ::GetLastError();
    writeFile(path("a-file"), "not a directory");
    const Row rows[] = {
        {"missing", path("missing"), path("missing")},
        {"a file", path("a-file"), path("a-file")},
        // Read without its dot, as the system reads every such text.
        {"ending in a dot", dotted, path("dotted")},
        {"a UNC path", "\\\\pmk-no-such-server.invalid\\share\\temp", "\\\\pmk-no-such-server.invalid\\share\\temp"},
        {"missing, unelevated", path("missing-unelevated"), path("missing-unelevated"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<testing_support::LoggedRecord> records;
        for (int attempt = 1; attempt <= 5 && records.empty(); ++attempt) {
            ::DeleteFileA(systemTempLog().c_str());
            EXPECT_EQ(runChild(commandLine(E2E_PROBE_LAUNCHER, "/exit=3"),
                               {.environment = {{"TEMP", row.temp}, {"TMP", row.temp}, {"PROBE_REPORT", report}},
                                .unelevated = !row.elevated})
                          .exitCode,
                      0xFFFFFFFFu);
            EXPECT_FALSE(readProbeReport(report).found);
            records = systemLogRecordsFor(row.named);
            if (!row.elevated) {
                break;
            }
        }
        if (!row.elevated) {
            EXPECT_TRUE(records.empty()) << readFile(systemTempLog());
            continue;
        }
        ASSERT_GE(records.size(), 3u) << readFile(systemTempLog());
        EXPECT_TRUE(contains(records[0].message, "The temporary directory cannot hold the log (")) << records[0].message;
        EXPECT_TRUE(contains(tstrings::toLower(records[0].message),
                             tstrings::toLower("); this process writes it to [" + systemTempLog() + "]")))
            << records[0].message;
        EXPECT_EQ(records[1].message.rfind("Launcher [", 0), 0u) << records[1].message;
        EXPECT_EQ(records.back().level, "ERROR");
    }

    // A vostrel.log there that this run did not make and that is not owned
    // by the Administrators group or SYSTEM, or that has a second name (a
    // hard link to a file elsewhere), is not used: nothing is written into
    // it. Wine reads every file's owner as the user's, so a file the test
    // makes stands for one a user made.
    const std::string outside = path("outside.txt");
    writeFile(outside, "not a log");
    for (const bool hardLink : {false, true}) {
        SCOPED_TRACE(hardLink ? "a hard link" : "a user's file");
        ::DeleteFileA(systemTempLog().c_str());
        if (hardLink) {
            ASSERT_TRUE(::CreateHardLinkA(systemTempLog().c_str(), outside.c_str(), nullptr)) << ::GetLastError();
        } else {
            writeFile(systemTempLog(), "a user's file");
        }
        const std::string missing = path("missing-again");
        EXPECT_EQ(runChild(commandLine(E2E_PROBE_LAUNCHER, ""),
                           {.environment = {{"TEMP", missing}, {"TMP", missing}, {"PROBE_REPORT", report}}})
                      .exitCode,
                  0xFFFFFFFFu);
        EXPECT_FALSE(contains(readFile(systemTempLog()), missing));
        EXPECT_EQ(readFile(outside), "not a log");
    }
    ::DeleteFileA(systemTempLog().c_str());
}
