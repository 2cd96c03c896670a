// The installer's command line and its run: the launcher's own command line
// after its first argument reaches a real child unchanged, the child runs in
// its own directory without a window, and its whole 32-bit exit code comes
// back. The child is the demo installer, which reports its raw command line
// and how CommandLineToArgvW splits it.

#include "CommandLine.h"
#include "InstallerProcess.h"
#include "PackageLog.h"
#include "Payload.h"

#include "TestSupport.h"

#include "common/share/tstrings.h"
#include "common/windows/RetriedStart.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/PathText.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace launcher;
using namespace testing_support;

namespace {

// ---- Helpers ----

// Makes GetCommandLineW, as the code under test calls it, answer `text` for
// the life of the object, as if the process had been started so.
std::wstring fakeCommandLineText;
LPWSTR WINAPI fakeGetCommandLineW() { return fakeCommandLineText.data(); }

class FakeCommandLine {
public:
    explicit FakeCommandLine(const std::string& text) { fakeCommandLineText = tstrings::fromMultiByte(text); }

private:
    ImportHook<decltype(&::GetCommandLineW)> hook{"kernel32.dll", "GetCommandLineW", &fakeGetCommandLineW};
};

std::wstring wide(const std::string& text) { return tstrings::fromMultiByte(text); }
std::string narrow(const std::wstring& text) { return tstrings::toMultiByte(text); }

std::string quotedArguments(const std::vector<std::string>& arguments) {
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        text += (i == 0 ? "" : " ") + quoteArgument(arguments[i]);
    }
    return text;
}

std::string printable(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += "[" + argument + "]";
    }
    return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

std::string probeProgram() { return siblingProgram("demo_installer.exe"); }

bool copyProbeTo(const std::string& path) {
    makeDirectories(parentOf(path));
    return ::CopyFileA(probeProgram().c_str(), path.c_str(), TRUE) != 0;
}

constexpr const char* kApplication = "C:\\Program Files\\App\\setup.exe";

// ---- Child sides ----

// Reports how it was started: its console and its startup record; signals
// the parent's event if the handle its parent made inheritable reached it.
int reportConsoleAsChild(const char* reportPath) {
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    ::GetStartupInfoA(&startup);
    DWORD processes[8];
    const DWORD attached = ::GetConsoleProcessList(processes, 8);
    const char* inheritable = std::getenv("PMK_TEST_INHERITABLE");
    const auto inherited = reinterpret_cast<HANDLE>(std::strtoull(inheritable ? inheritable : "0", nullptr, 16));
    // Only an inherited handle can signal the parent's event; under that
    // value the child may hold some object of its own.
    ::SetEvent(inherited);
    char text[256];
    std::snprintf(text, sizeof(text), "window=%d console_processes=%lu startup_flags=%lu",
                  ::GetConsoleWindow() != nullptr ? 1 : 0, attached, startup.dwFlags);
    writeFile(reportPath, text);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const char* report = std::getenv("PMK_TEST_CONSOLE_REPORT")) {
        return reportConsoleAsChild(report);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// ---- getCommandLine ----

TEST(InstallerCommandLine, IsTheInstallersPathThenTheLaunchersOwnArgumentsUnchanged) {
    struct Row {
        std::string launcherCommandLine; // as GetCommandLineW gives it
        std::string arguments;           // what follows the installer's quoted path and a space
    };
    const Row rows[] = {
        {R"("C:\launcher dir\launcher.exe" /S)", "/S"},
        {R"(launcher.exe /S)", "/S"},
        // Only the blanks right after the first argument go.
        {"launcher.exe \t  /S  \"a  b\"  ", "/S  \"a  b\"  "},
        {"launcher.exe\t/S", "/S"},
        // The first argument ends at its closing quote, also with no blank after it...
        {R"("C:\a b\launcher.exe"/S x)", "/S x"},
        // ...and quotes only group there: a backslash escapes nothing.
        {R"("C:\dir\"launcher.exe x)", "launcher.exe x"},
        // Unquoted, it ends at the first blank, quotes or not.
        {R"(C:\x"y z"\launcher.exe a)", R"(z"\launcher.exe a)"},
        // Texts that a re-quoting would change: the way a peer's own parser
        // reads them, every blank and quote counts.
        {R"(launcher.exe /S /D=C:\Some  Dir)", R"(/S /D=C:\Some  Dir)"},
        {R"(launcher.exe MYPROP="say ""hi"" now" /qn)", R"(MYPROP="say ""hi"" now" /qn)"},
        {R"(launcher.exe /v"/qn INSTALLDIR=\"C:\Program Files\App\"")",
         R"(/v"/qn INSTALLDIR=\"C:\Program Files\App\"")"},
        {R"(launcher.exe "" "C:\dir\\" C:\dir\ a\\\"b)", R"("" "C:\dir\\" C:\dir\ a\\\"b)"},
        // Every script, as typed (NAME=Жук, a Japanese path, an emoji).
        {"launcher.exe NAME=\xD0\x96\xD1\x83\xD0\xBA /D=C:\\\xE3\x83\x97\xE3\x83\xAD\xE3\x82\xB0\xE3\x83\xA9\xE3\x83\xA0 \xF0\x9F\x98\x80",
         "NAME=\xD0\x96\xD1\x83\xD0\xBA /D=C:\\\xE3\x83\x97\xE3\x83\xAD\xE3\x82\xB0\xE3\x83\xA9\xE3\x83\xA0 \xF0\x9F\x98\x80"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.launcherCommandLine);
        const FakeCommandLine fake(row.launcherCommandLine);
        EXPECT_EQ(narrow(installerCommandLine(kApplication)), std::string("\"") + kApplication + "\" " + row.arguments);
    }
}

TEST(InstallerCommandLine, WithoutArgumentsIsTheQuotedInstallerPathAlone) {
    const char* const rows[] = {
        R"("C:\launcher dir\launcher.exe")", "launcher.exe", "launcher.exe   ", R"("C:\launcher dir\launcher.exe"  )",
        // A parent may give an empty command line, or a first argument it never closed.
        "", R"("C:\launcher dir\launcher.exe /S)",
    };
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        const FakeCommandLine fake(row);
        EXPECT_EQ(narrow(installerCommandLine(kApplication)), std::string("\"") + kApplication + "\"");
    }
}

// ---- A package's command line ----

constexpr const char* kMsiexec = "C:\\Windows\\system32\\msiexec.exe";
constexpr const char* kPackage = "C:\\Users\\A User\\AppData\\Local\\Temp\\pmk1.tmp\\setup.msi";

TEST(PackageCommandLine, IsMsiexecInstallingThePackageThenTheLaunchersOwnArgumentsUnchanged) {
    struct Row {
        std::string launcherCommandLine; // as GetCommandLineW gives it
        std::string arguments;           // what follows the package's quoted path and a space
    };
    const Row rows[] = {
        {R"("C:\launcher dir\setup.exe" /qn)", "/qn"},
        // msiexec reads its own quoting from the raw text: nothing re-quoted.
        {R"(setup.exe /qn INSTALLDIR="C:\Program Files\App" PROP="say ""hi"" now")",
         R"(/qn INSTALLDIR="C:\Program Files\App" PROP="say ""hi"" now")"},
        {R"(setup.exe  /l*v "C:\log dir\install.log"  TARGET=C:\dir\ )", R"(/l*v "C:\log dir\install.log"  TARGET=C:\dir\ )"},
        {"setup.exe NAME=\xD0\x96\xD1\x83\xD0\xBA /qn", "NAME=\xD0\x96\xD1\x83\xD0\xBA /qn"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.launcherCommandLine);
        const FakeCommandLine fake(row.launcherCommandLine);
        EXPECT_EQ(narrow(packageCommandLine(kMsiexec, kPackage)),
                  std::string("\"") + kMsiexec + "\" /i \"" + kPackage + "\" " + row.arguments);
    }
    const FakeCommandLine alone(R"("C:\launcher dir\setup.exe"  )");
    EXPECT_EQ(narrow(packageCommandLine(kMsiexec, kPackage)),
              std::string("\"") + kMsiexec + "\" /i \"" + kPackage + "\"");
}

// The launcher's own /s is no option of msiexec's, which would answer it
// with its usage box: it goes, and every other argument stays as typed.
TEST(PackageCommandLine, TheLaunchersOwnSwitchIsNotHandedToMsiexec) {
    struct Row {
        std::string launcherArguments; // after "setup.exe "
        std::string handedOn;          // what follows the package's quoted path (and a space)
    };
    const Row rows[] = {
        {"/s", ""},
        {"/s   ", ""},
        {"/s /qn", "/qn"},
        {"/qn /s", "/qn"},
        // Each argument that goes takes the blanks before it along.
        {"/qn   /s  PROP=1 ", "/qn  PROP=1 "},
        {"/s /s INSTALL_SILENT=1 /s INSTALL_SILENT=Enable", "INSTALL_SILENT=1 INSTALL_SILENT=Enable"},
        // Quoted, it is the same switch to the launcher.
        {R"("/s" /qn)", "/qn"},
        {R"(/qn "/s")", "/qn"},
        {R"(/s MYPROP="say ""hi"" now" /l*v "C:\log dir\x.log")", R"(MYPROP="say ""hi"" now" /l*v "C:\log dir\x.log")"},
        // Told apart as msiexec tells its arguments apart: a doubled quote
        // inside quotes is a quote and the quoting goes on, so this /s is
        // an argument of its own and goes, and one inside a property's
        // quotes is the property's text and stays (CommandLineToArgvW's
        // reading would take it out of the property).
        {R"(MYPROP="say ""hi"" now" /s)", R"(MYPROP="say ""hi"" now")"},
        {R"(MYPROP="a ""b"" /s c" /s)", R"(MYPROP="a ""b"" /s c")"},
        {R"(MYPROP="x"" /s" /qn)", R"(MYPROP="x"" /s" /qn)"},
        {R"(TARGET=C:\dir\ /s)", R"(TARGET=C:\dir\)"},
        // Not the launcher's switch: handed on.
        {"/S /s2 -s /s/ //s", "/S /s2 -s /s/ //s"},
        {R"("/s " PROP="a /s b" /s"x" \"/s\")", R"("/s " PROP="a /s b" /s"x" \"/s\")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.launcherArguments);
        const FakeCommandLine fake("setup.exe " + row.launcherArguments);
        EXPECT_EQ(narrow(packageCommandLine(kMsiexec, kPackage)),
                  std::string("\"") + kMsiexec + "\" /i \"" + kPackage + "\"" +
                      (row.handedOn.empty() ? "" : " " + row.handedOn));
    }
}

// An executable's arguments are found as an installer finds its arguments:
// every argument the tail is cut into has the value CommandLineToArgvW gives.
TEST(CommandLineSplit, AnExecutablesArgumentsAreToldApartAsCommandLineToArgvWTellsThem) {
    const char* const rows[] = {
        "a b\tc",
        R"("a b" "" c)",
        R"(a\b c\\ d\")",
        R"(a\\"b c" d)",
        R"(a\\\"b c)",
        R"("a\"b" c)",
        R"("a ""quoted"" b" c)",
        R"("" "" "")",
        R"(a"b c"d e)",
        R"("unclosed b c)",
        R"(x "y\\" z)",
        "\"tab\there\" \xE2\x82\xAC\xF0\x9F\x98\x80",
    };
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        const std::wstring tail = wide(row);
        std::vector<std::string> values;
        const std::vector<Argument> split = splitCommandLine(L"setup.exe " + tail);
        for (std::size_t i = 1; i < split.size(); ++i) {
            values.push_back(narrow(split[i].value));
        }
        EXPECT_EQ(values, splitArguments(std::string("setup.exe ") + row));
    }
}

// A package's arguments are found as msiexec finds them (the rule its
// documentation gives for a quote in a property's value: written twice
// inside the quotes); Wine's msiexec reads a doubled quote otherwise, so
// Windows' reading is the reference here.
TEST(CommandLineSplit, APackagesArgumentsAreToldApartAsMsiexecTellsThem) {
    struct Row {
        const char* tail;
        std::vector<std::string> values;
    };
    const Row rows[] = {
        {"a b\tc", {"a", "b", "c"}},
        {R"(GREETING="say ""hi"" now" /qn)", {R"(GREETING=say "hi" now)", "/qn"}},
        {R"(GREETING="say ""hi /qn"" now")", {R"(GREETING=say "hi /qn" now)"}},
        {R"(TARGET="C:\dir\" /qn)", {R"(TARGET=C:\dir\)", "/qn"}},
        {R"(a\"b c" d)", {R"(a\b c)", "d"}},
        {R"(P="" /qn)", {"P=", "/qn"}},
        {R"("a b" "" c)", {"a b", "", "c"}},
        {R"("""" x)", {"\"", "x"}},
        {R"(a"b c"d e)", {"ab cd", "e"}},
        {R"("unclosed b c)", {"unclosed b c"}},
        {R"(P="x"" /s" /s)", {R"(P=x" /s)", "/s"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tail);
        std::vector<std::string> values;
        for (const Argument& argument : splitArguments(wide(row.tail), Reading::Msiexec)) {
            values.push_back(narrow(argument.value));
        }
        EXPECT_EQ(values, row.values);
        // The same after a program's name, which keeps its own rule.
        values.clear();
        const std::vector<Argument> split = splitCommandLine(L"\"C:\\dir\\setup.exe\" " + wide(row.tail), Reading::Msiexec);
        ASSERT_FALSE(split.empty());
        EXPECT_EQ(narrow(split[0].value), "C:\\dir\\setup.exe");
        for (std::size_t i = 1; i < split.size(); ++i) {
            values.push_back(narrow(split[i].value));
        }
        EXPECT_EQ(values, row.values);
    }
}

// The program's name has a rule of its own, which the launcher's switch
// check reads it by: quotes only group, nothing is escaped, and it ends at
// the closing quote or the first blank.
TEST(CommandLineSplit, TheProgramsNameIsReadAsCommandLineToArgvWReadsIt) {
    const char* const rows[] = {
        R"("C:\launcher dir\setup.exe" /s)", R"(setup.exe /s)",  R"(C:\x"y z"\setup.exe a)",
        R"("C:\dir\setup.exe"/s b)",          R"(/s)",            R"("/s")",
        R"("unclosed name b)",                R"(a\\"b c" d)",    "\xD0\x96\xD1\x83\xD0\xBA.exe /S",
    };
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        int count = 0;
        LPWSTR* const expected = ::CommandLineToArgvW(wide(row).c_str(), &count);
        ASSERT_NE(expected, nullptr);
        std::vector<std::string> system;
        for (int i = 0; i < count; ++i) {
            system.push_back(narrow(expected[i]));
        }
        ::LocalFree(expected);
        std::vector<std::string> values;
        for (const Argument& argument : splitCommandLine(wide(row))) {
            values.push_back(narrow(argument.value));
        }
        EXPECT_EQ(values, system);
    }
}

TEST(PackageCommandLine, MsiexecIsTheOneInTheSystemDirectory) {
    wchar_t system[MAX_PATH] = {};
    ASSERT_NE(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    EXPECT_EQ(msiexecPath(), tstrings::toMultiByte(system) + "\\msiexec.exe");
}

TEST(PackagePayload, IsToldFromTheCompoundFileSignature) {
    struct Row {
        std::string bytes;
        bool package;
    };
    const Row rows[] = {
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), true},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00\x00 and more", 18), true},
        // Cut one byte short, or one byte off.
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), false},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE0", 8), false},
        {"MZ\x90\x00", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.bytes));
        EXPECT_EQ(isPackage(row.bytes.data(), static_cast<std::uint32_t>(row.bytes.size())), row.package);
    }
}

TEST(PackagePayload, IsExtractedUnderTheLaunchersNameWithTheExtensionReplaced) {
    const std::pair<const char*, const char*> rows[] = {
        {"setup.exe", "setup.msi"},
        {"MyApp-2.5.Setup.EXE", "MyApp-2.5.Setup.msi"},
        {"setup", "setup.msi"},
    };
    for (const auto& [exeName, expected] : rows) {
        EXPECT_EQ(installerName(exeName, true), expected);
    }
}

// ---- Round trip through a real child ----

class InstallerRun : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        installer = path("work dir\\setup.exe");
        ASSERT_TRUE(copyProbeTo(installer)) << ::GetLastError();
        report = path("report.txt");
        reportTo = std::make_unique<ScopedEnvironmentVariable>("PROBE_REPORT", report.c_str());
    }
    void TearDown() override {
        reportTo.reset();
        TempDirTest::TearDown();
    }

    // Runs the installer as the launcher does, the launcher having been
    // started with `launcherCommandLine`; the report of what the installer saw.
    ProbeReport runFrom(const std::string& launcherCommandLine, int* exitCode = nullptr) {
        removeTree(report);
        {
            const FakeCommandLine fake(launcherCommandLine);
            commandLine = installerCommandLine(installer);
        }
        const int code = execProcessWaitForFinish(installer, commandLine, parentOf(installer));
        if (exitCode != nullptr) {
            *exitCode = code;
        }
        return readProbeReport(report);
    }

    // The same, the launcher started with `arguments` quoted the standard way.
    ProbeReport runWith(const std::vector<std::string>& arguments, int* exitCode = nullptr) {
        return runFrom(std::string(kLauncher) + (arguments.empty() ? "" : " " + quotedArguments(arguments)), exitCode);
    }

    static constexpr const char* kLauncher = R"("C:\launcher dir\launcher.exe")";

    std::string installer;
    std::string report;
    std::wstring commandLine;
    std::unique_ptr<ScopedEnvironmentVariable> reportTo;
};

TEST_F(InstallerRun, TheInstallerSeesExactlyTheLaunchersArguments) {
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i) {
        const char* forms[] = {"", "a b", "x\\", "q\"", "plain"};
        many.push_back(forms[i % 5] + std::to_string(i));
    }
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"/S"},
        {"/s", "INSTALL_SILENT=Enable", "INSTALL_SILENT=1"},
        {"INSTALLDIR=C:\\Program Files\\App"},
        {"  two leading, two trailing  "},
        {""},
        {"", "", "x", ""},
        {"a\"b"},
        {"\""},
        {"\"\""},
        {"say \"hi\" twice"},
        {"C:\\dir\\"},
        {"INSTALLDIR=C:\\My Apps\\", "/s"},
        {"\\\\"},
        {"a b\\\\\\"},
        {"a\\\"b"},
        {"a\\\\\"b c"},
        {"\\\\\\\"x", "y\\\\\\\\\"\\"},
        {"tab\there", "new\nline", "vt\vx", "cr\rx"},
        {"&|<>^%!()", "'single'"},
        {"caf\xC3\xA9 \xC3\xBC" "ber", "Stra\xC3\x9F" "e\xE2\x82\xAC", "nb\xC2\xA0sp\\", "\xC3\xBF\xC3\xA0\"\xC3\xA9"},
        // Cyrillic, Japanese with a space, Greek, an emoji (a surrogate pair).
        {"NAME=\xD0\x96\xD1\x83\xD0\xBA", "/D=C:\\\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB3\xD1\x80\xD0\xB0\xD0\xBC\xD0\xBC\xD1\x8B\\App",
         "\xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC",
         "\xF0\x9F\x98\x80"},
        many,
    };
    for (const auto& arguments : rows) {
        SCOPED_TRACE(printable(arguments));
        const ProbeReport seen = runWith(arguments);
        ASSERT_TRUE(seen.found) << "no report from [" << narrow(commandLine) << "]";
        EXPECT_EQ(seen.args, arguments) << "command line [" << narrow(commandLine) << "]";
        EXPECT_EQ(seen.argc, static_cast<int>(arguments.size()) + 1);
        EXPECT_EQ(seen.argv0, installer);
        // The installer gets our command line unit for unit.
        EXPECT_EQ(seen.cmdline16, commandLine);
    }
}

// Installers that read their command line themselves see the launcher's text
// as it was typed, and those that split it get the launcher's own split.
TEST_F(InstallerRun, TheInstallerReadsTheLaunchersRawArgumentsUnchanged) {
    const std::vector<std::string> rows = {
        R"(/S /D=C:\Some  Dir)",
        R"(/qn MYPROP="say ""hi"" now" INSTALLDIR="C:\Program Files\App")",
        R"(/s /v"/qn INSTALLDIR=\"C:\Program Files\App\"")",
        "a\t\tb  \"c\td\"  ",
        R"("" x "" "C:\dir\\" C:\dir\)",
        R"(""" """" """"" a"""b)",
        // In the double-byte code page of Japanese systems the second byte of
        // \u30bd and \u8868 is a backslash; as UTF-16 nothing of them is one.
        "\"C:\\My \xE3\x82\xBD\" \xE3\x82\xBD\\\"x y\" \xE8\xA1\xA8 \xE8\xA1\xA8\\",
    };
    for (const std::string& arguments : rows) {
        SCOPED_TRACE(arguments);
        const std::string launcherCommandLine = std::string(kLauncher) + " " + arguments;
        const ProbeReport seen = runFrom(launcherCommandLine);
        ASSERT_TRUE(seen.found) << "no report from [" << narrow(commandLine) << "]";
        EXPECT_EQ(seen.cmdline, "\"" + installer + "\" " + arguments);
        EXPECT_EQ(seen.args, splitArguments(launcherCommandLine));
    }
}

TEST_F(InstallerRun, ReturnsTheWhole32BitExitCode) {
    struct Row {
        const char* probeExit;
        int expected;
    };
    const Row rows[] = {
        {"0", 0},
        {"7", 7},
        {"0xC0000005", -1073741819},
        {"0xFFFFFFFF", -1},
        {"0x7FFFFFFF", 2147483647},
        // STILL_ACTIVE as an exit code: the wait, not the code, tells the end.
        {"259", 259},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.probeExit);
        const ScopedEnvironmentVariable exitWith("PROBE_EXIT", row.probeExit);
        int code = 0;
        const ProbeReport seen = runWith({}, &code);
        EXPECT_EQ(code, row.expected);
        EXPECT_EQ(static_cast<int>(seen.exitCode), row.expected);
    }
}

TEST_F(InstallerRun, RunsInTheInstallersDirectoryWithTheLaunchersEnvironment) {
    const std::string elsewhere = path("elsewhere");
    ASSERT_TRUE(::CreateDirectoryA(elsewhere.c_str(), nullptr));
    char previous[MAX_PATH] = {};
    ASSERT_NE(::GetCurrentDirectoryA(sizeof(previous), previous), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryA(elsewhere.c_str()));
    const ScopedEnvironmentVariable marker("PROBE_EXIT", "3");
    int code = 0;
    const ProbeReport seen = runWith({"/S"}, &code);
    ::SetCurrentDirectoryA(previous);

    EXPECT_TRUE(equalsIgnoreCase(seen.cwd, path("work dir"))) << seen.cwd;
    EXPECT_TRUE(equalsIgnoreCase(seen.exe, installer)) << seen.exe;
    EXPECT_EQ(seen.entries, std::vector<std::string>{"setup.exe"});
    // PROBE_REPORT and PROBE_EXIT came through the inherited environment.
    EXPECT_EQ(code, 3);
}

// msiexec lies in the system directory, and runs in the secure one.
TEST_F(InstallerRun, RunsInTheWorkingDirectoryItIsGiven) {
    const std::string elsewhere = path("elsewhere");
    ASSERT_TRUE(::CreateDirectoryA(elsewhere.c_str(), nullptr));
    {
        const FakeCommandLine fake(kLauncher);
        commandLine = installerCommandLine(installer);
    }
    EXPECT_EQ(execProcessWaitForFinish(installer, commandLine, elsewhere), 0);
    const ProbeReport seen = readProbeReport(report);
    EXPECT_TRUE(equalsIgnoreCase(seen.cwd, elsewhere)) << seen.cwd;
    EXPECT_TRUE(equalsIgnoreCase(seen.exe, installer)) << seen.exe;
}

TEST_F(InstallerRun, AMissingExecutableFailsToStartWithItsErrorCode) {
    const std::string missing = path("work dir\\missing.exe");
    const ThrownError thrown =
        thrownError([&] { execProcessWaitForFinish(missing, wide("\"" + missing + "\""), parentOf(missing)); });
    EXPECT_EQ(thrown.code, win32Error(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(thrown.file, "InstallerProcess.cpp");
    EXPECT_EQ(thrown.function, "launcher::startInstaller");
}

TEST_F(InstallerRun, TheChildGetsNoWindowNoStartupFlagsAndNoHandles) {
    // The child is this test program; it reports how it was started.
    const std::string self = thisExecutable();
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    const HANDLE event = ::CreateEventA(&inheritable, TRUE, FALSE, nullptr);
    char value[32];
    std::snprintf(value, sizeof(value), "%llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event)));
    const std::string consoleReport = path("console.txt");
    const ScopedEnvironmentVariable reportTo("PMK_TEST_CONSOLE_REPORT", consoleReport.c_str());
    const ScopedEnvironmentVariable handle("PMK_TEST_INHERITABLE", value);

    EXPECT_EQ(execProcessWaitForFinish(self, wide("\"" + self + "\""), parentOf(self)), 0);
    // A console program started so gets a console of its own that has no
    // window, rather than its parent's.
    EXPECT_EQ(readFile(consoleReport), "window=0 console_processes=1 startup_flags=0");
    EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the child inherited a handle";
    ::CloseHandle(event);
}

// ---- What the function asks of Windows, and what it closes ----

namespace {

struct CreateProcessCall {
    bool made = false;
    PROCESS_INFORMATION process{};
    DWORD flags = 0;
    bool inJobAtCreation = false; // in a job the instant the system handed it over
} createProcessCall;

// The first `count` starts fail with `error` before anything is started, as
// Wine's loader makes some fail under load; the later ones start for real.
struct StartRefusals {
    int count = 0;
    DWORD error = ERROR_SUCCESS;
} startRefusals;
// What the code under test did, in order: "start" for each CreateProcess,
// refused or not, "pause <ms>" for each Sleep.
std::vector<std::string> processSteps;

int startsIn(const std::vector<std::string>& steps) {
    return static_cast<int>(std::count(steps.begin(), steps.end(), std::string("start")));
}

decltype(&::CreateProcessW) realCreateProcessW = nullptr;
BOOL WINAPI recordingCreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                    LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                    LPPROCESS_INFORMATION process) {
    processSteps.push_back("start");
    if (startsIn(processSteps) <= startRefusals.count) {
        ::SetLastError(startRefusals.error);
        return FALSE;
    }
    createProcessCall.made = true;
    const BOOL created = realCreateProcessW(application, commandLine, processAttributes, threadAttributes,
                                            inheritHandles, flags, environment, directory, startup, process);
    const DWORD code = ::GetLastError();
    createProcessCall.process = *process;
    createProcessCall.flags = flags;
    BOOL inJob = FALSE;
    createProcessCall.inJobAtCreation = created && ::IsProcessInJob(process->hProcess, nullptr, &inJob) && inJob;
    ::SetLastError(code);
    return created;
}

decltype(&::Sleep) realSleep = nullptr;
void WINAPI recordingSleep(DWORD milliseconds) {
    processSteps.push_back("pause " + std::to_string(milliseconds));
    realSleep(milliseconds);
}

std::vector<HANDLE> closedHandles;
decltype(&::CloseHandle) realCloseHandle = nullptr;
BOOL WINAPI recordingCloseHandle(HANDLE handle) {
    closedHandles.push_back(handle);
    return realCloseHandle(handle);
}

// The closes of the started process's two handles, in their order.
std::vector<HANDLE> closedOf(const PROCESS_INFORMATION& process) {
    std::vector<HANDLE> closed;
    for (const HANDLE handle : closedHandles) {
        if (handle == process.hThread || handle == process.hProcess) {
            closed.push_back(handle);
        }
    }
    return closed;
}

enum class WaitFault { None, WaitFails, ExitCodeFails };
WaitFault injectedFault = WaitFault::None;

decltype(&::WaitForSingleObject) realWaitForSingleObject = nullptr;
DWORD WINAPI faultyWaitForSingleObject(HANDLE handle, DWORD timeout) {
    // The child ends for real either way; a failing wait then answers with
    // what Windows itself says of a wait on a handle that is none.
    const DWORD result = realWaitForSingleObject(handle, timeout);
    return injectedFault == WaitFault::WaitFails ? realWaitForSingleObject(nullptr, timeout) : result;
}

decltype(&::GetExitCodeProcess) realGetExitCodeProcess = nullptr;
BOOL WINAPI faultyGetExitCodeProcess(HANDLE process, LPDWORD code) {
    if (injectedFault == WaitFault::ExitCodeFails) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return realGetExitCodeProcess(process, code);
}

// Watches the process calls of the code under test and, when told, refuses
// the first starts or makes the wait or the exit-code query fail.
class ProcessCallWatch {
public:
    explicit ProcessCallWatch(WaitFault fault, StartRefusals refusals = {}) {
        createProcessCall = CreateProcessCall{};
        startRefusals = refusals;
        processSteps.clear();
        closedHandles.clear();
        injectedFault = fault;
        realCreateProcessW = createProcess.original();
        realCloseHandle = closeHandle.original();
        realWaitForSingleObject = wait.original();
        realGetExitCodeProcess = exitCode.original();
        realSleep = sleep.original();
    }

private:
    ImportHook<decltype(&::CreateProcessW)> createProcess{"kernel32.dll", "CreateProcessW", &recordingCreateProcessW};
    ImportHook<decltype(&::CloseHandle)> closeHandle{"kernel32.dll", "CloseHandle", &recordingCloseHandle};
    ImportHook<decltype(&::WaitForSingleObject)> wait{"kernel32.dll", "WaitForSingleObject",
                                                      &faultyWaitForSingleObject};
    ImportHook<decltype(&::GetExitCodeProcess)> exitCode{"kernel32.dll", "GetExitCodeProcess",
                                                         &faultyGetExitCodeProcess};
    ImportHook<decltype(&::Sleep)> sleep{"kernel32.dll", "Sleep", &recordingSleep};
};

} // namespace

// The program is the path given, never one found by the command line's first
// word: a copy of the probe under that name in the current directory, where
// a search would look, is not what runs.
TEST_F(InstallerRun, TheProgramIsThePathGivenWhateverTheCommandLineNames) {
    const std::string cwd = path("cwd");
    ASSERT_TRUE(copyProbeTo(cwd + "\\decoy.exe")) << ::GetLastError();
    char previous[MAX_PATH] = {};
    ASSERT_NE(::GetCurrentDirectoryA(sizeof(previous), previous), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryA(cwd.c_str()));
    int code = -1;
    code = execProcessWaitForFinish(installer, L"decoy.exe /S", parentOf(installer));
    ::SetCurrentDirectoryA(previous);
    EXPECT_EQ(code, 0);
    const ProbeReport seen = readProbeReport(report);
    ASSERT_TRUE(seen.found);
    EXPECT_TRUE(equalsIgnoreCase(seen.exe, installer)) << seen.exe;
    EXPECT_EQ(seen.cmdline, "decoy.exe /S");
}

namespace {

// How often the installer's thread was suspended at the moment it was put
// into the job: read by suspending it once more and letting it go again.
DWORD suspensionsAtAssignment = 0xFFFFFFFF;
decltype(&::AssignProcessToJobObject) realAssignProcessToJobObject = nullptr;

BOOL WINAPI watchingAssignProcessToJobObject(HANDLE job, HANDLE process) {
    const DWORD id = ::GetProcessId(process);
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != id) {
            continue;
        }
        const HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread != nullptr) {
            suspensionsAtAssignment = ::SuspendThread(thread);
            ::ResumeThread(thread);
            ::CloseHandle(thread);
        }
    }
    ::CloseHandle(snapshot);
    return realAssignProcessToJobObject(job, process);
}

} // namespace

// What Windows 7 and 8 answer for the attribute that creates a process in
// a job, which they do not know.
BOOL WINAPI refusingUpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID,
                                              PSIZE_T) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

// Nothing of the installer runs before it is in the launcher's job, so that
// nothing it starts can escape the job: where the system takes the
// attribute, it is created in the job (there is no moment outside it, and
// no assignment); where the attribute is refused, it is held suspended from
// its creation until it is in the job.
TEST_F(InstallerRun, TheInstallerRunsNothingBeforeItIsInTheJob) {
    BOOL ownInJob = FALSE;
    ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &ownInJob));
    ASSERT_FALSE(ownInJob) << "this test's own process is in a job: its children would be too";
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the attribute refused" : "the attribute taken");
        suspensionsAtAssignment = 0xFFFFFFFF;
        {
            const ProcessCallWatch watch(WaitFault::None);
            const ImportHook<decltype(&::AssignProcessToJobObject)> hook("kernel32.dll", "AssignProcessToJobObject",
                                                                         &watchingAssignProcessToJobObject);
            realAssignProcessToJobObject = hook.original();
            std::optional<ImportHook<decltype(&::UpdateProcThreadAttribute)>> refusal;
            if (refused) {
                refusal.emplace("kernel32.dll", "UpdateProcThreadAttribute", &refusingUpdateProcThreadAttribute);
            }
            EXPECT_EQ(execProcessWaitForFinish(installer, wide("\"" + installer + "\""), parentOf(installer)),
                      0);
        }
        if (refused) {
            EXPECT_EQ(suspensionsAtAssignment, 1u);
            EXPECT_NE(createProcessCall.flags & CREATE_SUSPENDED, 0u);
            EXPECT_FALSE(createProcessCall.inJobAtCreation);
        } else {
            EXPECT_EQ(suspensionsAtAssignment, 0xFFFFFFFFu) << "assigned after its creation";
            EXPECT_EQ(createProcessCall.flags & CREATE_SUSPENDED, 0u);
            EXPECT_TRUE(createProcessCall.inJobAtCreation);
        }
        EXPECT_TRUE(readProbeReport(report).found);
    }
}

TEST_F(InstallerRun, AFailedWaitOrExitCodeQueryThrowsAndStillClosesBothHandles) {
    struct Row {
        WaitFault fault;
        const char* file; // where the failure is raised
        const char* function;
        DWORD error;
    };
    const Row rows[] = {
        // The thread's last error is the reason, not the WAIT_FAILED answer.
        {WaitFault::WaitFails, "InstallerJob.cpp", "launcher::InstallerJob::waitForInstallerAndHelpers",
         ERROR_INVALID_HANDLE},
        {WaitFault::ExitCodeFails, "InstallerProcess.cpp", "launcher::waitForInstaller", ERROR_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        ThrownError thrown;
        {
            const ProcessCallWatch watch(row.fault);
            thrown =
                thrownError([&] { execProcessWaitForFinish(installer, wide("\"" + installer + "\""), parentOf(installer)); });
        }
        EXPECT_EQ(thrown.code, win32Error(row.error));
        EXPECT_EQ(thrown.file, row.file);
        EXPECT_EQ(thrown.function, row.function);
        // Both of the started process's handles, each once.
        std::vector<HANDLE> closed = closedOf(createProcessCall.process);
        std::vector<HANDLE> started = {createProcessCall.process.hThread, createProcessCall.process.hProcess};
        std::sort(closed.begin(), closed.end());
        std::sort(started.begin(), started.end());
        EXPECT_EQ(closed, started);
    }
}

namespace {

std::vector<HANDLE> madeJobs;
decltype(&::CreateJobObjectW) realCreateJobObjectW = nullptr;
HANDLE WINAPI recordingCreateJobObjectW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) {
    const HANDLE job = realCreateJobObjectW(attributes, name);
    const DWORD code = ::GetLastError();
    madeJobs.push_back(job);
    ::SetLastError(code);
    return job;
}

} // namespace

// Nothing of a process that never started is closed: only the job made for
// it is let go.
TEST_F(InstallerRun, AFailedStartClosesNothing) {
    const std::string missing = path("missing.exe");
    madeJobs.clear();
    {
        const ProcessCallWatch watch(WaitFault::None);
        const ImportHook<decltype(&::CreateJobObjectW)> jobs("kernel32.dll", "CreateJobObjectW",
                                                             &recordingCreateJobObjectW);
        realCreateJobObjectW = jobs.original();
        thrownError([&] { execProcessWaitForFinish(missing, wide("\"" + missing + "\""), parentOf(missing)); });
    }
    EXPECT_TRUE(createProcessCall.made);
    EXPECT_EQ(closedHandles, madeJobs);
}

// ---- A start that the system refuses for a moment ----

TEST_F(InstallerRun, AStartRefusedWithAnInternalErrorIsTriedAgainAMomentLater) {
    struct Row {
        int refusals;
        DWORD error;
        int attempts;
        bool started;
    };
    const Row rows[] = {
        {1, ERROR_INTERNAL_ERROR, 2, true},
        {winapi::kStartAttempts - 1, ERROR_INTERNAL_ERROR, winapi::kStartAttempts, true},
        // Bounded: the last attempt's error is the failure, as without retries.
        {winapi::kStartAttempts, ERROR_INTERNAL_ERROR, winapi::kStartAttempts, false},
        // Any other error fails at once.
        {1, ERROR_ACCESS_DENIED, 1, false},
    };
    const ScopedEnvironmentVariable exitWith("PROBE_EXIT", "5");
    const std::wstring commandLine = wide("\"" + installer + "\"");
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.refusals) + " refusals with error " + std::to_string(row.error));
        const LogMark mark;
        int code = 0;
        ThrownError thrown;
        {
            const ProcessCallWatch watch(WaitFault::None, {row.refusals, row.error});
            if (row.started) {
                code = execProcessWaitForFinish(installer, commandLine, parentOf(installer));
            } else {
                thrown = thrownError([&] { execProcessWaitForFinish(installer, commandLine, parentOf(installer)); });
            }
        }
        // Each start tried again after a pause, and no further.
        EXPECT_EQ(startsIn(processSteps), row.attempts);
        std::vector<std::string> steps = {"start"};
        for (int attempt = 2; attempt <= row.attempts; ++attempt) {
            steps.insert(steps.end(), {"pause " + std::to_string(winapi::kStartRetryPauseMs), "start"});
        }
        const std::vector<std::string> seen(processSteps.begin(),
                                            processSteps.begin() + std::min(processSteps.size(), steps.size()));
        EXPECT_EQ(seen, steps);
        if (row.started) {
            EXPECT_EQ(code, 5);
        } else {
            EXPECT_EQ(thrown.code, win32Error(row.error));
            EXPECT_EQ(thrown.function, "launcher::startInstaller");
        }
        // Every refusal that was tried again is on record; the last one, when
        // it ends the run, is the thrown failure instead.
        std::vector<std::string> expected;
        for (int attempt = 1; attempt < row.attempts; ++attempt) {
            expected.push_back(failedCallText("CreateProcess failed, attempt " + std::to_string(attempt) + " of " +
                                                std::to_string(winapi::kStartAttempts) + "; trying again",
                                            row.error));
        }
        // At WARNING, and nothing else but the installer's end (INFO) when it ran.
        EXPECT_EQ(mark.messages("WARNING"), expected);
        // And, for a start that got through, the record of the installer's end.
        EXPECT_EQ(mark.messages().size(), expected.size() + (row.started ? 1 : 0));
    }
}

// A logging switch of msiexec's, among the arguments as msiexec splits them,
// keeps the launcher from adding its own: /l with any modes, or /log, after
// a slash or a dash, in any case. Nothing else is one.
TEST(PackageLog, AnyLoggingSwitchOfMsiexecsIsTheUsersOwn) {
    struct Row {
        std::vector<std::string> arguments;
        bool logging;
    };
    const Row rows[] = {
        {{"/l*v", "C:\\x.log"}, true},
        {{"/qn", "/L*V", "x.log"}, true},
        {{"-lv", "x.log"}, true},
        {{"/log", "x.log"}, true},
        {{"/l*vx!", "x.log"}, true},
        {{"/qn"}, false},
        {{"/qn", "LOGFILE=/l*v"}, false},
        {{"l*v", "x.log"}, false},
        {{"/norestart", "/passive"}, false},
        {{}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.arguments));
        EXPECT_EQ(hasLoggingSwitch(row.arguments), row.logging);
    }
}

// The kept log's name: the launcher's name without its extension, the run's
// date and time, a number for a second run of the same second; read back by
// the launcher's name, in any case, and by nothing else.
TEST(PackageLog, AKeptLogIsNamedByTheLauncherAndTheRunsDateAndTime) {
    SYSTEMTIME time{};
    time.wYear = 2027;
    time.wMonth = 1;
    time.wDay = 5;
    time.wHour = 1;
    time.wMinute = 30;
    time.wSecond = 2;
    EXPECT_EQ(keptLogName("MyApp-Setup.exe", time, 1), "MyApp-Setup_2027-01-05_01-30-02.log");
    EXPECT_EQ(keptLogName("MyApp-Setup.exe", time, 3), "MyApp-Setup_2027-01-05_01-30-02_3.log");
    EXPECT_EQ(packageLogName("MyApp-Setup.msi"), "MyApp-Setup.log");
    struct Row {
        const wchar_t* name;
        bool kept;
    };
    const Row rows[] = {
        {L"MyApp-Setup_2027-01-05_01-30-02.log", true},
        {L"myapp-setup_2027-01-05_01-30-02_9.LOG", true},
        {L"MyApp-Setup_2027-01-05_01-30-02_1.log", false},
        {L"MyApp-Setup_2027-01-05_01-30-02_10.log", false},
        {L"MyApp-Setup-Other_2027-01-05_01-30-02.log", false},
        {L"MyApp_2027-01-05_01-30-02.log", false},
        {L"MyApp-Setup_2027-1-05_01-30-02.log", false},
        {L"MyApp-Setup_2027-01-05_01-30-02.log.txt", false},
        {L"vostrel.log", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrow(row.name));
        std::wstring stamp;
        EXPECT_EQ(isKeptLogName(row.name, "MyApp-Setup.exe", stamp), row.kept);
    }
}
