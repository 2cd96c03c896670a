// Elevated runs for users whose folders, launcher names and arguments are in
// any script: a profile in Cyrillic, a Japanese name with a space, Greek, an
// emoji (a surrogate pair in UTF-16). The installer runs from its fresh
// directory under the launcher's exact name, sees exactly the launcher's
// arguments, whatever it leaves is removed, and the log holds the names as
// they are, in UTF-8.
//
// Wine gives a program the ANSI code page of its Unix locale; CTest runs this
// file once more under a Japanese locale (code page 932), telling it through
// PMK_EXPECTED_CODE_PAGE which code page the launcher and installer must see.

#include "LauncherTest.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

using testing_support::LoggedRecord;
using testing_support::makeDirectory;
using testing_support::pathExists;
using testing_support::ProbeReport;
using testing_support::readFile;
using testing_support::readProbeReport;
using testing_support::runChild;
using testing_support::splitArguments;

namespace {

std::string text(const char8_t* utf8) { return reinterpret_cast<const char*>(utf8); }

const std::regex kSecureDirectoryName("pmk-?[0-9]+\\.tmp");

bool isUtf8(const std::string& bytes) {
    return bytes.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                                  static_cast<int>(bytes.size()), nullptr, 0) > 0;
}

// The code page this run is meant to see, or 0 when any will do.
unsigned expectedCodePage() {
    const char* value = std::getenv("PMK_EXPECTED_CODE_PAGE");
    return value != nullptr ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : 0;
}

class UnicodeRunTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        if (const unsigned codePage = expectedCodePage()) {
            ASSERT_EQ(::GetACP(), codePage) << "the locale of this run did not give the code page it is meant for";
        }
    }

    // A user's folder holding the launcher under `launcherName` and a profile's
    // temporary directory, which the next run uses.
    std::string placeLauncher(const std::string& folder, const std::string& launcherName) {
        newRun();
        const std::string home = path(folder);
        temp = home + "\\AppData\\Local\\Temp";
        report = home + "\\" + text(u8"отчёт.txt");
        for (const std::string& directory : {home, home + "\\AppData", home + "\\AppData\\Local", temp}) {
            EXPECT_TRUE(makeDirectory(directory)) << directory << ": " << ::GetLastError();
        }
        const std::string launcher = home + "\\" + launcherName;
        EXPECT_TRUE(::CopyFileW(tstrings::fromMultiByte(E2E_PROBE_LAUNCHER).c_str(),
                                tstrings::fromMultiByte(launcher).c_str(), TRUE))
            << ::GetLastError();
        return launcher;
    }
};

} // namespace

TEST_F(UnicodeRunTest, EveryScriptRunsFromItsOwnDirectoryUnderItsOwnName) {
    struct Row {
        std::string folder;       // the user's profile folder
        std::string launcherName; // as the user saved the download
        std::string arguments;    // typed after the launcher's path
        std::string leftover;     // a name the installer leaves behind
    };
    const Row rows[] = {
        {text(u8"Пользователь"), text(u8"Установка.exe"), text(u8"NAME=Жук \"/D=C:\\Программы\\App\""),
         text(u8"Жук")},
        {text(u8"山田 太郎"), text(u8"セットアップ.exe"), text(u8"/D=C:\\アプリ \"山田 太郎\" 表\\ ソ\\\"x"),
         text(u8"表ソ")},
        {text(u8"Χρήστης"), text(u8"setup😀.exe"), text(u8"ΟΝΟΜΑ=Ελληνικά /S"), text(u8"Ελλάδα")},
        {text(u8"😀 user"), text(u8"Установка.exe"), text(u8"😀 \"a 😀 b\" Łukasz"), text(u8"😀")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder + " / " + row.launcherName + " / " + row.arguments);
        const std::string launcher = placeLauncher(row.folder, row.launcherName);
        const std::string command = commandLine(launcher, row.arguments);
        ASSERT_EQ(
            runChild(command, {.environment = environment({{"PROBE_EXIT", "7"}, {"PROBE_LEAVE_NAMED", row.leftover}})})
                .exitCode,
            7u)
            << runLog();

        const ProbeReport seen = readProbeReport(report);
        ASSERT_TRUE(seen.found);
        const std::string directory = parentOf(seen.exe);
        EXPECT_EQ(parentOf(directory), temp);
        EXPECT_TRUE(std::regex_match(leafOf(directory), kSecureDirectoryName)) << directory;
        EXPECT_EQ(leafOf(seen.exe), row.launcherName);
        EXPECT_EQ(seen.cwd, directory);
        EXPECT_EQ(seen.entries, std::vector<std::string>{row.launcherName});
        EXPECT_EQ(seen.cmdline, "\"" + seen.exe + "\" " + row.arguments);
        EXPECT_EQ(seen.args, splitArguments(command));
        EXPECT_EQ(seen.temp, temp + "\\");
        if (const unsigned codePage = expectedCodePage()) {
            EXPECT_EQ(seen.codePage, codePage);
        }

        EXPECT_FALSE(pathExists(directory));
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());

        // The log: UTF-8 without a byte-order mark, the names as they are.
        const std::string log = readFile(temp + "\\vostrel.log");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), '[');
        EXPECT_TRUE(isUtf8(log));
        const std::vector<LoggedRecord> records = logRecords();
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(contains(records.front().header, ", " + row.launcherName + " (PID: ")) << records.front().header;
        const std::vector<std::string> messages = logMessages();
        const auto logged = [&](const std::string& message) {
            return std::find(messages.begin(), messages.end(), message) != messages.end();
        };
        EXPECT_TRUE(logged("Created [" + directory + "] directory")) << runLog();
        EXPECT_TRUE(logged("Deleted [" + directory + "\\" + row.launcherName + "] file")) << runLog();
        EXPECT_TRUE(logged("Deleted [" + directory + "\\" + row.leftover + ".txt] file")) << runLog();
        EXPECT_TRUE(logged("Deleted [" + directory + "\\" + row.leftover + "\\" + row.leftover + ".txt] file"))
            << runLog();
        EXPECT_TRUE(logged("Deleted [" + directory + "] directory")) << runLog();
        EXPECT_TRUE(logMessages("ERROR").empty() && logMessages("WARNING").empty()) << runLog();
    }
}

// The installer's raw command line after its own first argument is the
// launcher's after its first argument, byte for byte, and both split alike:
// installers that read their command line themselves (a directory with two
// spaces typed last, doubled quotes, a nested quoted command line) get what
// they would have got if started directly.
TEST_F(UnicodeRunTest, TheInstallersCommandLineIsTheLaunchersOwnAfterItsFirstArgument) {
    struct Row {
        std::string commandLine; // the launcher's, as its parent wrote it
        std::string arguments;   // what follows its first argument and the blanks after it
    };
    const Row rows[] = {
        {R"(setup.exe /S /D=C:\Some  Dir)", R"(/S /D=C:\Some  Dir)"},
        {R"("C:\Program Files\Vendor\setup.exe" /qn MYPROP="say ""hi"" now" INSTALLDIR="C:\Program Files\App")",
         R"(/qn MYPROP="say ""hi"" now" INSTALLDIR="C:\Program Files\App")"},
        {R"(setup.exe /s /v"/qn INSTALLDIR=\"C:\Program Files\App\"")", R"(/s /v"/qn INSTALLDIR=\"C:\Program Files\App\"")"},
        {"setup.exe\t\"tab\there\"\t\tx\t", "\"tab\there\"\t\tx\t"},
        {R"(setup.exe "" "" x "")", R"("" "" x "")"},
        {R"(setup.exe "C:\dir\\" C:\dir\ "a b\\")", R"("C:\dir\\" C:\dir\ "a b\\")"},
        // Unquoted, the first argument ends at the first blank whatever it holds.
        {R"(C:\x"y z"\setup.exe a "b c")", R"(z"\setup.exe a "b c")"},
        // Quoted, it ends at the closing quote, even with no blank after it.
        {R"("setup.exe"/S x)", "/S x"},
        {text(u8"\"C:\\Загрузки\\Установка.exe\" NAME=Жук /D=C:\\Программы\\App"), text(u8"NAME=Жук /D=C:\\Программы\\App")},
        {"setup.exe", ""},
        {R"("C:\Program Files\Vendor\setup.exe"   )", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.commandLine);
        newRun();
        ASSERT_EQ(runChild(row.commandLine, {.application = E2E_PROBE_LAUNCHER, .environment = environment()}).exitCode,
                  0u)
            << runLog();
        const ProbeReport seen = readProbeReport(report);
        ASSERT_TRUE(seen.found);
        const std::string installer = "\"" + seen.exe + "\"";
        EXPECT_EQ(seen.cmdline, row.arguments.empty() ? installer : installer + " " + row.arguments);
        EXPECT_EQ(seen.args, splitArguments(row.commandLine));
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    }
}

// Unit for unit: an unpaired surrogate, which no UTF-8 can carry (a round
// trip through UTF-8 makes U+FFFD of it), reaches the installer as the
// launcher got it.
TEST_F(UnicodeRunTest, AnUnpairedSurrogateReachesTheInstallerUnchanged) {
    const std::wstring rows[] = {
        L"/D=\xD800" L"b",
        L"\"C:\\Dir \xDC00\" x\xDBFF",
        L"\xD83D \xDE00 \xDE00\xD83D",
    };
    for (const std::wstring& arguments : rows) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        newRun();
        testing_support::Child launcher(L"setup.exe " + arguments,
                                        {.application = E2E_PROBE_LAUNCHER, .environment = environment()});
        ASSERT_EQ(launcher.wait(), 0u) << runLog();
        const ProbeReport seen = readProbeReport(report);
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.cmdline16, L"\"" + tstrings::fromMultiByte(seen.exe) + L"\" " + arguments);
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    }
}

// A name that the ANSI code page cannot hold must not be mapped to a
// look-alike: with TEMP under Łukasz's profile and Lukasz's beside it, the
// run happens in Łukasz's, and Lukasz's stays untouched.
TEST_F(UnicodeRunTest, ALookAlikeFolderIsNeverUsed) {
    const std::string launcher = placeLauncher(text(u8"Łukasz"), "setup.exe");
    const std::string lookAlike = path("Lukasz\\AppData\\Local\\Temp");
    for (const std::string& directory : {path("Lukasz"), path("Lukasz\\AppData"), path("Lukasz\\AppData\\Local"), lookAlike}) {
        ASSERT_TRUE(makeDirectory(directory)) << directory;
    }
    ASSERT_EQ(runChild(commandLine(launcher, ""), {.environment = environment()}).exitCode, 0u) << runLog();
    const ProbeReport seen = readProbeReport(report);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(parentOf(parentOf(seen.exe)), temp);
    EXPECT_FALSE(logRecords().empty());
    EXPECT_TRUE(testing_support::listNames(lookAlike).empty()) << ::testing::PrintToString(testing_support::listNames(lookAlike));
}
