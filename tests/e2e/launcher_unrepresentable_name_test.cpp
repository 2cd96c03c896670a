// Names that UTF-8 cannot hold: a UTF-16 text with an unpaired surrogate,
// which NTFS takes in a file name and no script writes. The launcher holds
// such a name as it is (WTF-8 inside), hands it to the system unit for unit
// and shows it in its records with the unpaired half written as <U+D800>:
// the run goes on under that very name, never under another one (U+FFFD in
// its place names a different file).
//
// Wine cannot store such a name at all (its CreateFileW and CreateDirectoryW
// refuse one with error 2, and a Unix name that is not UTF-8 lists as
// U+FFFD), so the launcher's own name is made to hold one the way the loader
// would have it on Windows: the launcher is started under a debugger of this
// test's own, which, at the loader's first breakpoint (before any of the
// launcher's code has run), changes one character of the file name in the
// launcher's loader entry, the name GetModuleFileNameW reports, and lets it
// go. A temporary directory needs no trick: GetTempPathW reports TEMP as it
// is, whether the directory exists or not. What Wine refuses to create is
// refused here under its true name; on NTFS the same run goes on.

#include "LauncherTest.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <winternl.h>

#include <string>
#include <vector>

using testing_support::listNames;
using testing_support::LogMark;
using testing_support::makeDirectory;
using testing_support::readFile;
using testing_support::readProbeReport;
using testing_support::ScopedEnvironmentVariable;

namespace {

constexpr wchar_t kUnpaired = 0xD800;

template <class T>
bool readRemote(HANDLE process, const void* at, T& value) {
    SIZE_T read = 0;
    return ::ReadProcessMemory(process, at, &value, sizeof(value), &read) && read == sizeof(value);
}

// The main module's FullDllName in a 64-bit process: PEB.Ldr (0x18),
// PEB_LDR_DATA.InLoadOrderModuleList (0x10), whose first entry is the
// program's own, LDR_DATA_TABLE_ENTRY.FullDllName (0x48).
bool remoteModuleName(HANDLE process, UNICODE_STRING& name, const char*& entry) {
    const auto query = reinterpret_cast<decltype(&::NtQueryInformationProcess)>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    if (query(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr) != 0) {
        return false;
    }
    const char* loaderData = nullptr;
    return readRemote(process, reinterpret_cast<const char*>(basic.PebBaseAddress) + 0x18, loaderData) &&
           readRemote(process, loaderData + 0x10, entry) && readRemote(process, entry + 0x48, name);
}

struct DebuggedRun {
    bool renamed = false;
    std::wstring moduleName; // as the launcher read it, once renamed
    DWORD exitCode = 0xFFFFFFFF;
};

// Starts `launcher` under this process's debugger, in `directory`, and puts
// `unit` in place of the last `placeholder` of its file name in its loader
// entry at the first breakpoint; then detaches, its thread held until the
// debugger is gone, and waits (at most a minute).
DebuggedRun runRenamed(const std::string& launcher, const std::string& directory, wchar_t placeholder,
                       wchar_t unit) {
    DebuggedRun run;
    testing_support::Child child("\"" + launcher + "\"",
                                 {.application = launcher, .directory = directory, .flags = DEBUG_ONLY_THIS_PROCESS});
    if (!child.started()) {
        return run;
    }
    bool attached = true;
    while (attached) {
        DEBUG_EVENT event{};
        if (!::WaitForDebugEvent(&event, 60000)) {
            ADD_FAILURE() << "no debug event from the launcher: error " << ::GetLastError();
            break;
        }
        DWORD answer = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            ::CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            ::CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            ADD_FAILURE() << "the launcher ended before its first breakpoint";
            attached = false;
            break;
        case EXCEPTION_DEBUG_EVENT:
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                answer = DBG_EXCEPTION_NOT_HANDLED;
                break;
            }
            {
                UNICODE_STRING name{};
                const char* entry = nullptr;
                if (remoteModuleName(child.handle(), name, entry)) {
                    std::wstring text(name.Length / sizeof(wchar_t), L'\0');
                    SIZE_T read = 0;
                    const std::size_t at =
                        ::ReadProcessMemory(child.handle(), name.Buffer, text.data(), name.Length, &read)
                            ? text.rfind(placeholder)
                            : std::wstring::npos;
                    SIZE_T written = 0;
                    if (at != std::wstring::npos &&
                        ::WriteProcessMemory(child.handle(), name.Buffer + at, &unit, sizeof(unit), &written)) {
                        text[at] = unit;
                        run.moduleName = text;
                        run.renamed = true;
                    }
                }
            }
            {
                // Detached before the launcher's thread goes on: an exception
                // it raised while the debugger detaches could reach neither
                // (under Wine its C++ throw then found no handler, once in
                // some twenty loaded runs), and one raised under the debugger
                // fails its unwinding (an access violation, measured).
                const HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, event.dwThreadId);
                const bool held = thread != nullptr && ::SuspendThread(thread) != static_cast<DWORD>(-1);
                EXPECT_TRUE(held) << "the launcher's thread could not be held: error " << ::GetLastError();
                ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
                EXPECT_TRUE(::DebugActiveProcessStop(child.id())) << ::GetLastError();
                if (held) {
                    ::ResumeThread(thread);
                }
                if (thread != nullptr) {
                    ::CloseHandle(thread);
                }
            }
            attached = false;
            continue;
        default:
            break;
        }
        ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
    }
    run.exitCode = child.wait();
    return run;
}

// One environment variable set to a UTF-16 text for as long as the object
// lives (ScopedEnvironmentVariable takes UTF-8, which cannot hold this one).
class WideEnvironmentVariable {
public:
    WideEnvironmentVariable(const wchar_t* name, const std::wstring& value) : name(name) {
        EXPECT_TRUE(::SetEnvironmentVariableW(name, value.c_str()));
    }
    ~WideEnvironmentVariable() { ::SetEnvironmentVariableW(name, nullptr); }
    WideEnvironmentVariable(const WideEnvironmentVariable&) = delete;
    WideEnvironmentVariable& operator=(const WideEnvironmentVariable&) = delete;

private:
    const wchar_t* name;
};

class UnrepresentableNameTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        ASSERT_TRUE(makeDirectory(app()));
        ASSERT_TRUE(makeDirectory(cwd()));
    }
    std::string app() const { return path("app"); }
    std::string cwd() const { return path("cwd"); }

    // The probe launcher copied to `launcher` and run from the working
    // directory with this run's TEMP and report, its last '_' made the
    // unpaired half in its loader entry.
    DebuggedRun runRenamedCopy(const std::string& launcher) const {
        EXPECT_TRUE(::CopyFileW(tstrings::fromMultiByte(E2E_PROBE_LAUNCHER).c_str(),
                                tstrings::fromMultiByte(launcher).c_str(), FALSE))
            << ::GetLastError();
        const ScopedEnvironmentVariable tempDirectory("TEMP", temp.c_str());
        const ScopedEnvironmentVariable tmpDirectory("TMP", temp.c_str());
        const ScopedEnvironmentVariable reportTo("PROBE_REPORT", report.c_str());
        return runRenamed(launcher, cwd(), L'_', kUnpaired);
    }
};

} // namespace

// The launcher's path is the record's and nothing else's: a folder so named
// leaves the run as it is.
TEST_F(UnrepresentableNameTest, ALauncherInAFolderNamedWithAnUnpairedSurrogateRunsAndShowsTheNameMarked) {
    // On disk "app\dir_x\setup.exe"; to the launcher "app\dir\xD800x\setup.exe".
    ASSERT_TRUE(makeDirectory(app() + "\\dir_x"));
    const std::string launcher = app() + "\\dir_x\\setup.exe";
    const DebuggedRun run = runRenamedCopy(launcher);
    ASSERT_TRUE(run.renamed) << "the launcher's loader entry could not be changed";
    const testing_support::ProbeReport probe = readProbeReport(report);
    ASSERT_TRUE(probe.found) << runLog();
    EXPECT_EQ(run.exitCode, probe.exitCode) << runLog();
    EXPECT_EQ(leafOf(probe.exe), "setup.exe");

    const std::string log = readFile(temp + "\\vostrel.log");
    EXPECT_TRUE(testing_support::isStrictUtf8(log)) << log;
    const std::vector<testing_support::LoggedRecord> records = logRecords();
    ASSERT_FALSE(records.empty()) << runLog();
    expectRunStart(records[0],
                   tstrings::printable(run.moduleName.substr(0, run.moduleName.rfind(L'\\'))) + "\\setup.exe",
                   payloadSize(launcher), "an executable", true);
    EXPECT_TRUE(contains(records[0].message, "\\dir<U+D800>x\\setup.exe]")) << records[0].message;
    EXPECT_EQ(logMessages("ERROR"), std::vector<std::string>{}) << runLog();
    EXPECT_EQ(listNames(app() + "\\dir_x"), std::vector<std::string>{"setup.exe"});
    EXPECT_EQ(listNames(cwd()), std::vector<std::string>{});
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The installer is written under the launcher's name, unit for unit. Wine
// refuses to create it (error 2): the run ends with -1, the record naming
// it marked, and nothing under a look-alike. On NTFS, which takes any 16-bit
// unit but NUL and the reserved characters in a name, the installer is
// written under that name and runs as in the test above.
TEST_F(UnrepresentableNameTest, ALauncherNamedWithAnUnpairedSurrogateWritesItsInstallerUnderThatVeryName) {
    // On disk "set_up.exe"; to the launcher "set\xD800up.exe".
    const std::string launcher = app() + "\\set_up.exe";
    const DebuggedRun run = runRenamedCopy(launcher);
    ASSERT_TRUE(run.renamed) << "the launcher's loader entry could not be changed";
    EXPECT_EQ(run.exitCode, 0xFFFFFFFFu) << runLog();

    // The name as it was, the unpaired half marked, in every record's
    // header and in the messages that name it.
    const std::string shown = tstrings::printable(run.moduleName);
    ASSERT_TRUE(contains(shown, "\\set<U+D800>up.exe")) << shown;
    const std::string log = readFile(temp + "\\vostrel.log");
    EXPECT_TRUE(testing_support::isStrictUtf8(log)) << log;
    const std::vector<testing_support::LoggedRecord> records = logRecords();
    ASSERT_GE(records.size(), 2u) << runLog();
    expectRunStart(records[0], shown, payloadSize(launcher), "an executable", true);
    for (const testing_support::LoggedRecord& record : records) {
        EXPECT_EQ(record.header.find(" set<U+D800>up.exe (PID: "), 24u) << record.header;
    }
    // The rename into place is refused under the name itself: Wine's
    // STATUS_OBJECT_NAME_NOT_FOUND.
    const std::vector<std::string> errors = logMessages("ERROR");
    ASSERT_EQ(errors.size(), 1u) << runLog();
    EXPECT_TRUE(contains(errors[0], "\\set<U+D800>up.exe' failed (NTSTATUS 0xC0000034)")) << errors[0];

    // The installer never ran, under this name or another, and nothing was
    // written beside the launcher, in its working directory or in TEMP but
    // the record.
    EXPECT_FALSE(readProbeReport(report).found);
    EXPECT_FALSE(contains(log, "\xEF\xBF\xBD")) << log;
    EXPECT_EQ(listNames(app()), std::vector<std::string>{"set_up.exe"});
    EXPECT_EQ(listNames(cwd()), std::vector<std::string>{});
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// TEMP names a directory that cannot exist under Wine; the one that U+FFFD
// in its place names does, and stays empty. The TEMP that cannot be opened
// sends the log to the system's temporary directory (as any missing TEMP
// does), whose first record names it with the half marked. Other tests'
// runs may write there at the same time: a run whose records are not there
// is made again (see the failure tests).
TEST_F(UnrepresentableNameTest, ATemporaryDirectoryWithAnUnpairedSurrogateIsNamedAsItIsAndNeverALookAlike) {
    const std::wstring unrepresentable = tstrings::fromMultiByte(temp + "\\t") + kUnpaired + L"mp";
    const std::string lookAlike = temp + "\\t\xEF\xBF\xBDmp";
    const std::string shown = temp + "\\t<U+D800>mp";
    ASSERT_TRUE(makeDirectory(lookAlike));
    const LogMark ownLog;
    std::vector<testing_support::LoggedRecord> records;
    for (int attempt = 1; attempt <= 5 && records.empty(); ++attempt) {
        ::DeleteFileA(systemTempLog().c_str());
        std::uint32_t exitCode = 0;
        {
            const WideEnvironmentVariable tempDirectory(L"TEMP", unrepresentable);
            const WideEnvironmentVariable tmpDirectory(L"TMP", unrepresentable);
            exitCode = testing_support::runChild(commandLine(E2E_PROBE_LAUNCHER, ""),
                                                 {.environment = {{"PROBE_REPORT", report}}, .directory = cwd()})
                           .exitCode;
        }
        EXPECT_EQ(exitCode, 0xFFFFFFFFu);
        records = systemLogRecordsFor(shown);
    }
    ASSERT_GE(records.size(), 2u) << readFile(systemTempLog());
    EXPECT_TRUE(contains(records[0].message, "The temporary directory cannot hold the log (")) << records[0].message;
    EXPECT_TRUE(testing_support::isStrictUtf8(readFile(systemTempLog())));
    EXPECT_EQ(records.back().level, "ERROR");
    // No log, no installer, nothing anywhere else: not in the look-alike,
    // not in this process's own temporary directory, not in the working
    // directory.
    EXPECT_FALSE(readProbeReport(report).found);
    EXPECT_EQ(listNames(lookAlike), std::vector<std::string>{});
    EXPECT_EQ(listNames(temp), std::vector<std::string>{leafOf(lookAlike)});
    EXPECT_EQ(ownLog.records().size(), 0u);
    EXPECT_EQ(listNames(cwd()), std::vector<std::string>{});
    EXPECT_EQ(listNames(parentOf(E2E_PROBE_LAUNCHER)), std::vector<std::string>{"setup.exe"});
}
