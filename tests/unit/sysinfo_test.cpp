#include "windows/common/SysInfo.h"

#include "common/share/tstrings.h"

#include "Child.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

std::string trimmedLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

} // namespace

TEST(SysInfoPaths, ExecutableAndThisModuleAreTheTestProgram) {
    char expected[MAX_PATH] = {};
    ASSERT_GT(::GetModuleFileNameA(nullptr, expected, MAX_PATH), 0u);
    EXPECT_EQ(SysInfo::getExecutablePath(), expected);
    // The library is linked into the program, so its module is the program.
    EXPECT_EQ(SysInfo::getThisModulePath(), expected);
    EXPECT_EQ(SysInfo::getCurrentModuleHandle(), ::GetModuleHandleA(nullptr));
}

// 259 characters fill the first buffer but one byte (for the zero); Wine
// starts no program whose path is longer.
class ModulePathTest : public TempDirTest {};

TEST_F(ModulePathTest, LongestExecutablePathIsReadWhole) {
    std::string directory = root;
    while (directory.size() + 1 + 100 + 1 + 8 < 259) {
        directory += "\\" + std::string(100, 'd');
        ASSERT_TRUE(::CreateDirectoryA(directory.c_str(), nullptr)) << directory.size() << ": " << ::GetLastError();
    }
    const std::string program = directory + "\\" + std::string(259 - directory.size() - 1 - 4, 'p') + ".exe";
    ASSERT_EQ(program.size(), 259u);
    ASSERT_TRUE(::CopyFileA(siblingProgram("sysinfo_probe.exe").c_str(), program.c_str(), FALSE))
        << ::GetLastError();
    const auto [code, output] = runChild(commandLineOf(program, {"exepath"}), {.captureOutput = true});
    ASSERT_EQ(code, 0u) << output;
    EXPECT_EQ(trimmedLine(output), "[" + program + "]");
}

TEST(SysInfoPaths, TempDirectoryLosesItsTrailingSeparators) {
    // GetTempPathW reads TMP first; Wine refuses a path longer than 258
    // characters (below). A drive's root keeps its one separator: "C:"
    // alone names the drive's current directory, which a parent chooses.
    const std::string longest = "C:\\" + std::string(255, 't');
    struct Row {
        std::string tmp;
        std::string expected;
    };
    const Row rows[] = {
        {"C:\\some\\dir\\", "C:\\some\\dir"},
        {"C:\\some\\dir", "C:\\some\\dir"},
        {"C:\\some\\dir\\\\\\", "C:\\some\\dir"},
        {"C:/some/dir/", "C:\\some\\dir"},
        {"C:\\", "C:\\"},
        {"C:\\\\", "C:\\"},
        {longest, longest},
        {"C:\\\xD0\x9F\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\\\xE5\xB1\xB1\xE7\x94\xB0 \xF0\x9F\x98\x80\\",
         "C:\\\xD0\x9F\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\\\xE5\xB1\xB1\xE7\x94\xB0 \xF0\x9F\x98\x80"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tmp);
        ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", tstrings::fromMultiByte(row.tmp).c_str()));
        EXPECT_EQ(SysInfo::getTempDirectory(), row.expected);
    }
    ::SetEnvironmentVariableA("TMP", processTempDirectory().c_str());
}

// A temporary directory that Windows cannot report is a failure with its
// error, never an empty text (which would name the current directory).
TEST(SysInfoPaths, ATemporaryDirectoryThatCannotBeReportedThrows) {
    ASSERT_TRUE(::SetEnvironmentVariableA("TMP", ("C:\\" + std::string(300, 't')).c_str()));
    const ThrownError thrown = thrownError([] { SysInfo::getTempDirectory(); });
    ::SetEnvironmentVariableA("TMP", processTempDirectory().c_str());
    EXPECT_EQ(thrown.code, win32Error(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(thrown.function, "`anonymous-namespace'::getSystemDirImpl");
}

TEST(SysInfoPaths, SystemDirectoryHasNoTrailingSeparator) {
    char reported[MAX_PATH] = {};
    ASSERT_GT(::GetSystemDirectoryA(reported, MAX_PATH), 0u);
    const std::string directory = SysInfo::getSystemDirectory();
    EXPECT_EQ(directory, std::string(reported).substr(0, directory.size()));
    ASSERT_FALSE(directory.empty());
    EXPECT_NE(directory.back(), '\\');
    EXPECT_TRUE(pathExists(directory + "\\kernel32.dll")) << directory;
}
