// Runs of the real launcher that fail: each ends with -1, names its cause in
// one ERROR record, and leaves neither a partial installer nor a pmk*.tmp
// entry behind.

#include "LauncherTest.h"

#include <gtest/gtest.h>

#include <windows.h>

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
        std::vector<std::string> made; // entries of the secure directory the run made and deleted
    };
    const Row rows[] = {
        {"no installer embedded", E2E_NO_PAYLOAD_LAUNCHER,
         "Resource::getPtr(): cannot find resource (name='#100', type='#10')", {}},
        {"the installer is no program", E2E_TEXT_PAYLOAD_LAUNCHER,
         "`anonymous-namespace'::execProcessWaitForFinish(): CreateProcess failed", {"setup.exe"}},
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

        // The directory was there and went before the report was written.
        const std::vector<std::string> messages = logMessages();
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
