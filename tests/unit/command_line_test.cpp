// The installer's command line and its run: the launcher's arguments reach a
// real child exactly as the launcher received them, the child runs in its own
// directory without a window, and its whole 32-bit exit code comes back.
// The child is the demo installer, which splits its command line with
// CommandLineToArgvW and reports what it got.

// The launcher's own source, for the functions of its unnamed namespace.
#include "wrapper4wrapper.cpp"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// ---- Helpers ----

// Puts `arguments` into the C run-time's argument vector for the life of the
// object, as if the process had been started with them.
class FakeArguments {
public:
    explicit FakeArguments(const std::vector<std::string>& arguments)
        : storage(arguments), savedArgc(__argc), savedArgv(__argv) {
        storage.insert(storage.begin(), "C:\\launcher dir\\launcher.exe");
        for (std::string& argument : storage) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        __argc = static_cast<int>(storage.size());
        __argv = pointers.data();
    }
    // No vector at all, which the run-time leaves when it could not make one.
    explicit FakeArguments(std::nullptr_t) : savedArgc(__argc), savedArgv(__argv) {
        __argc = 0;
        __argv = nullptr;
    }
    ~FakeArguments() {
        __argc = savedArgc;
        __argv = savedArgv;
    }
    FakeArguments(const FakeArguments&) = delete;
    FakeArguments& operator=(const FakeArguments&) = delete;

private:
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    int savedArgc;
    char** savedArgv;
};

std::string ansiToUtf8(const std::string& text, UINT codePage = CP_ACP) {
    if (text.empty()) {
        return {};
    }
    std::wstring wide(text.size(), L'\0');
    wide.resize(::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                      static_cast<int>(wide.size())));
    return tstrings::toMultiByte(wide);
}

// The characters of `wide` that the ANSI code page holds, in that code page.
std::string ansiCharacters(const std::wstring& wide) {
    std::string result;
    for (const wchar_t c : wide) {
        char bytes[8];
        BOOL usedDefault = FALSE;
        const int size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &c, 1, bytes, sizeof(bytes), nullptr,
                                               &usedDefault);
        if (size > 0 && !usedDefault) {
            result.append(bytes, static_cast<std::size_t>(size));
        }
    }
    return result;
}

std::string printable(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += "[" + argument + "]";
    }
    return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

std::string thrownSysErrorMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const SysError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("(not a SysError) ") + e.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

std::string sysErrorText(const std::string& message, DWORD code) {
    return message + ". System error [" + std::to_string(code) + "](" + systemErrorText(code) + ")";
}

std::string probeProgram() { return FileUtils::joinPath(FileUtils::parentPath(thisExecutable()), "demo_installer.exe"); }

bool copyProbeTo(const std::string& path) {
    FileUtils::createDirectoryTree(FileUtils::parentPath(path));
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

TEST(InstallerCommandLine, QuotesOnlyTheArgumentsThatNeedIt) {
    struct Row {
        std::vector<std::string> arguments;
        std::string expected; // after the quoted installer path and a space
    };
    const Row rows[] = {
        {{"/S"}, "/S"},
        {{"INSTALLDIR=C:\\Program Files\\App"}, "\"INSTALLDIR=C:\\Program Files\\App\""},
        {{""}, "\"\""},
        // A trailing backslash needs no escape where nothing is quoted...
        {{"C:\\dir\\"}, "C:\\dir\\"},
        // ...and is doubled before a closing quote.
        {{"C:\\My Apps\\"}, "\"C:\\My Apps\\\\\""},
        {{"a\"b"}, "\"a\\\"b\""},
        {{"a\\\"b"}, "\"a\\\\\\\"b\""},
        // Backslashes anywhere else stay single.
        {{"\\\\server\\share\\x y"}, "\"\\\\server\\share\\x y\""},
        {{"\\"}, "\\"},
        {{"\""}, "\"\\\"\""},
        {{" "}, "\" \""},
        {{"tab\tx"}, "\"tab\tx\""},
        {{"line\nx"}, "\"line\nx\""},
        {{"vt\vx"}, "\"vt\vx\""},
        {{"caf\xE9"}, "caf\xE9"},
        {{"/s", "INSTALL_SILENT=1", "", "x"}, "/s INSTALL_SILENT=1 \"\" x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(printable(row.arguments));
        const FakeArguments arguments(row.arguments);
        EXPECT_EQ(getCommandLine(kApplication), std::string("\"") + kApplication + "\" " + row.expected);
    }
}

TEST(InstallerCommandLine, WithoutArgumentsIsTheQuotedInstallerPathAlone) {
    const FakeArguments arguments(std::vector<std::string>{});
    EXPECT_EQ(getCommandLine(kApplication), std::string("\"") + kApplication + "\"");
}

TEST(InstallerCommandLine, FailsWithoutAnArgumentVector) {
    const FakeArguments arguments(nullptr);
    try {
        getCommandLine(kApplication);
        ADD_FAILURE() << "nothing was thrown";
    } catch (const SysError& e) {
        ADD_FAILURE() << "a SysError: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(isLocatedMessage(e.what(), "wrapper4wrapper.cpp", "`anonymous-namespace'::getCommandLine",
                                     "__targv is NULL"));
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

    // Runs the installer as the launcher does, with `arguments` as the
    // launcher's own; the report of what the installer saw.
    ProbeReport runWith(const std::vector<std::string>& arguments, int* exitCode = nullptr) {
        removeTree(report);
        const FakeArguments fake(arguments);
        commandLine = getCommandLine(installer);
        const int code = execProcessWaitForFinish(installer, commandLine);
        if (exitCode != nullptr) {
            *exitCode = code;
        }
        return readProbeReport(report);
    }

    std::string installer;
    std::string report;
    std::string commandLine;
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
        // Quoted as written, the switch after it would be swallowed.
        {"INSTALLDIR=C:\\My Apps\\", "/s"},
        {"\\\\"},
        {"a b\\\\\\"},
        {"a\\\"b"},
        {"a\\\\\"b c"},
        {"\\\\\\\"x", "y\\\\\\\\\"\\"},
        {"tab\there", "new\nline", "vt\vx", "cr\rx"},
        {"&|<>^%!()", "'single'"},
        {ansiCharacters(L"caf\u00e9 \u00fcber"), ansiCharacters(L"Stra\u00dfe\u20ac"),
         ansiCharacters(L"nb\u00a0sp") + "\\", ansiCharacters(L"\u00ff\u00e0\"\u00e9")},
        many,
    };
    for (const auto& arguments : rows) {
        SCOPED_TRACE(printable(arguments));
        const ProbeReport seen = runWith(arguments);
        ASSERT_TRUE(seen.found) << "no report from [" << commandLine << "]";
        std::vector<std::string> expected;
        for (const std::string& argument : arguments) {
            expected.push_back(ansiToUtf8(argument));
        }
        EXPECT_EQ(seen.args, expected) << "command line [" << commandLine << "]";
        EXPECT_EQ(seen.argc, static_cast<int>(arguments.size()) + 1);
        EXPECT_EQ(seen.argv0, installer);
        // The installer gets our command line byte for byte.
        EXPECT_EQ(seen.cmdline, ansiToUtf8(commandLine));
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

    EXPECT_TRUE(tstrings::equalsIgnoreCase(seen.cwd, path("work dir"))) << seen.cwd;
    EXPECT_TRUE(tstrings::equalsIgnoreCase(seen.exe, installer)) << seen.exe;
    EXPECT_EQ(seen.entries, std::vector<std::string>{"setup.exe"});
    // PROBE_REPORT and PROBE_EXIT came through the inherited environment.
    EXPECT_EQ(code, 3);
}

TEST_F(InstallerRun, AMissingExecutableFailsToStartWithItsErrorCode) {
    const std::string missing = path("work dir\\missing.exe");
    const std::string message = thrownSysErrorMessage([&] { execProcessWaitForFinish(missing, "\"" + missing + "\""); });
    EXPECT_TRUE(isLocatedMessage(message, "wrapper4wrapper.cpp", "`anonymous-namespace'::execProcessWaitForFinish",
                                 sysErrorText("CreateProcess failed", ERROR_FILE_NOT_FOUND)));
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

    EXPECT_EQ(execProcessWaitForFinish(self, "\"" + self + "\""), 0);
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
    std::string application;
    std::string commandLine;
    const char* commandLineAddress = nullptr;
    bool processAttributes = false;
    bool threadAttributes = false;
    BOOL inheritHandles = TRUE;
    DWORD flags = 0;
    bool environment = false;
    std::string directory;
    STARTUPINFOA startup{};
    PROCESS_INFORMATION process{};
} createProcessCall;

decltype(&::CreateProcessA) realCreateProcessA = nullptr;
BOOL WINAPI recordingCreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                    LPVOID environment, LPCSTR directory, LPSTARTUPINFOA startup,
                                    LPPROCESS_INFORMATION process) {
    CreateProcessCall& call = createProcessCall;
    call.made = true;
    call.application = application ? application : "(null)";
    call.commandLine = commandLine ? commandLine : "(null)";
    call.commandLineAddress = commandLine;
    call.processAttributes = processAttributes != nullptr;
    call.threadAttributes = threadAttributes != nullptr;
    call.inheritHandles = inheritHandles;
    call.flags = flags;
    call.environment = environment != nullptr;
    call.directory = directory ? directory : "(null)";
    call.startup = *startup;
    const BOOL created = realCreateProcessA(application, commandLine, processAttributes, threadAttributes,
                                            inheritHandles, flags, environment, directory, startup, process);
    const DWORD code = ::GetLastError();
    call.process = *process;
    ::SetLastError(code);
    return created;
}

std::vector<HANDLE> closedHandles;
decltype(&::CloseHandle) realCloseHandle = nullptr;
BOOL WINAPI recordingCloseHandle(HANDLE handle) {
    closedHandles.push_back(handle);
    return realCloseHandle(handle);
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

// Watches the process calls of the code under test and, when told, makes
// the wait or the exit-code query fail.
class ProcessCallWatch {
public:
    explicit ProcessCallWatch(WaitFault fault) {
        createProcessCall = CreateProcessCall{};
        closedHandles.clear();
        injectedFault = fault;
        realCreateProcessA = createProcess.original();
        realCloseHandle = closeHandle.original();
        realWaitForSingleObject = wait.original();
        realGetExitCodeProcess = exitCode.original();
    }

private:
    ImportHook<decltype(&::CreateProcessA)> createProcess{"kernel32.dll", "CreateProcessA", &recordingCreateProcessA};
    ImportHook<decltype(&::CloseHandle)> closeHandle{"kernel32.dll", "CloseHandle", &recordingCloseHandle};
    ImportHook<decltype(&::WaitForSingleObject)> wait{"kernel32.dll", "WaitForSingleObject",
                                                      &faultyWaitForSingleObject};
    ImportHook<decltype(&::GetExitCodeProcess)> exitCode{"kernel32.dll", "GetExitCodeProcess",
                                                         &faultyGetExitCodeProcess};
};

} // namespace

TEST_F(InstallerRun, CreatesTheProcessByPathInAPrivateBufferWithAZeroStartupRecord) {
    const std::string commandLine = "\"" + installer + "\" /S";
    const ScopedEnvironmentVariable exitWith("PROBE_EXIT", "5");
    {
        const ProcessCallWatch watch(WaitFault::None);
        EXPECT_EQ(execProcessWaitForFinish(installer, commandLine), 5);
    }
    const CreateProcessCall& call = createProcessCall;
    ASSERT_TRUE(call.made);
    // By path, so nothing is searched for.
    EXPECT_EQ(call.application, installer);
    EXPECT_EQ(call.commandLine, commandLine);
    EXPECT_NE(call.commandLineAddress, commandLine.c_str());
    EXPECT_FALSE(call.processAttributes);
    EXPECT_FALSE(call.threadAttributes);
    EXPECT_EQ(call.inheritHandles, FALSE);
    EXPECT_EQ(call.flags, static_cast<DWORD>(CREATE_NO_WINDOW));
    EXPECT_FALSE(call.environment);
    EXPECT_EQ(call.directory, path("work dir"));
    STARTUPINFOA zero{};
    zero.cb = 104;
    EXPECT_EQ(call.startup.cb, 104u);
    EXPECT_EQ(std::memcmp(&call.startup, &zero, sizeof(zero)), 0);
    // The thread handle first, then the process handle, each once.
    EXPECT_EQ(closedHandles, (std::vector<HANDLE>{call.process.hThread, call.process.hProcess}));
}

TEST_F(InstallerRun, AFailedWaitOrExitCodeQueryThrowsAndStillClosesBothHandles) {
    struct Row {
        WaitFault fault;
        std::string message;
    };
    const Row rows[] = {
        // The thread's last error is the reason, not the WAIT_FAILED answer.
        {WaitFault::WaitFails, sysErrorText("WaitForSingleObject failed", ERROR_INVALID_HANDLE)},
        {WaitFault::ExitCodeFails, sysErrorText("GetExitCodeProcess failed", ERROR_ACCESS_DENIED)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        std::string message;
        {
            const ProcessCallWatch watch(row.fault);
            message = thrownSysErrorMessage([&] { execProcessWaitForFinish(installer, "\"" + installer + "\""); });
        }
        EXPECT_TRUE(isLocatedMessage(message, "wrapper4wrapper.cpp",
                                     "`anonymous-namespace'::execProcessWaitForFinish", row.message));
        EXPECT_EQ(closedHandles, (std::vector<HANDLE>{createProcessCall.process.hThread,
                                                      createProcessCall.process.hProcess}));
    }
}

TEST_F(InstallerRun, AFailedStartClosesNothing) {
    const std::string missing = path("missing.exe");
    {
        const ProcessCallWatch watch(WaitFault::None);
        thrownSysErrorMessage([&] { execProcessWaitForFinish(missing, "\"" + missing + "\""); });
    }
    EXPECT_TRUE(createProcessCall.made);
    EXPECT_EQ(closedHandles, std::vector<HANDLE>{});
}

// ---- Double-byte code pages ----

namespace {

BOOL WINAPI shiftJisLeadByte(BYTE byte) { return ::IsDBCSLeadByteEx(932, byte); }

// The arguments CommandLineToArgvW makes of `commandLine` read in
// `codePage`, as CreateProcessA hands it over, as UTF-8.
std::vector<std::string> splitAsTheInstallerWould(const std::string& commandLine, UINT codePage) {
    std::wstring wide(commandLine.size(), L'\0');
    wide.resize(::MultiByteToWideChar(codePage, 0, commandLine.data(), static_cast<int>(commandLine.size()),
                                      wide.data(), static_cast<int>(wide.size())));
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(wide.c_str(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; split != nullptr && i < count; ++i) {
        arguments.push_back(tstrings::toMultiByte(split[i]));
    }
    ::LocalFree(split);
    return arguments;
}

} // namespace

TEST(InstallerCommandLine, ASecondByteThatLooksLikeABackslashIsNoBackslash) {
    // In Shift-JIS, the ANSI code page of Japanese Windows, the second byte
    // of many characters is 5C: ソ is 83 5C, 表 is 95 5C. The launcher
    // answers its lead-byte question for that code page here, since this
    // machine's own code page has no such characters.
    const ImportHook<decltype(&::IsDBCSLeadByte)> shiftJis("kernel32.dll", "IsDBCSLeadByte", &shiftJisLeadByte);
    const std::vector<std::vector<std::string>> rows = {
        {"C:\\My \x83\x5C"},
        {"\x83\x5C\"x y"},
        {"\x95\x5C \x95\x5C\\"},
        {"\x95\x5C\\\"q r"},
        {"\x83\x5C", "\x95\x5C\\", "a \x83\x5C"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(printable(row));
        const FakeArguments arguments(row);
        const std::string commandLine = getCommandLine(kApplication);
        std::vector<std::string> expected;
        for (const std::string& argument : row) {
            expected.push_back(ansiToUtf8(argument, 932));
        }
        EXPECT_EQ(splitAsTheInstallerWould(commandLine, 932), expected) << commandLine;
    }
}
