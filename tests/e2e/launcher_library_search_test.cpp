// The launcher as built restricts its own library search before it does
// anything else: a load by bare name in its process finds neither a library
// planted beside it nor one in its working directory. The load is made while
// the launcher waits for its installer, by a thread this test starts in the
// launcher's process on LoadLibraryW; the thread's exit code is the module's
// handle cut to 32 bits, or 0. The library is one that Wine has no builtin
// for (Wine always prefers its builtins for system names).

#include "LauncherTest.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <cstdint>
#include <string>

using testing_support::Child;
using testing_support::commandLineOf;
using testing_support::makeDirectory;
using testing_support::pathExists;

namespace {

// LoadLibraryW(`name`) on a thread of `process`; its exit code.
DWORD loadInProcess(HANDLE process, const std::wstring& name) {
    const SIZE_T bytes = (name.size() + 1) * sizeof(wchar_t);
    void* const remote = ::VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    SIZE_T written = 0;
    if (remote == nullptr || !::WriteProcessMemory(process, remote, name.c_str(), bytes, &written)) {
        ADD_FAILURE() << "cannot write the name into the launcher: error " << ::GetLastError();
        return 0;
    }
    // Kernel32 lies at the same address in every process of a session.
    const auto loadLibrary = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32"), "LoadLibraryW")));
    const HANDLE thread = ::CreateRemoteThread(process, nullptr, 0, loadLibrary, remote, 0, nullptr);
    if (thread == nullptr) {
        ADD_FAILURE() << "CreateRemoteThread: error " << ::GetLastError();
        return 0;
    }
    DWORD code = 0;
    EXPECT_EQ(::WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(::GetExitCodeThread(thread, &code)) << ::GetLastError();
    ::CloseHandle(thread);
    ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    return code;
}

std::uint64_t creationOf(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Ends the children of process `parent` (the installer) with `code`. A
// process whose parent ended before `parent` took its id names `parent` as
// its parent too (Wine hands out small ids again at once): only one created
// after `parent` is its child.
void endChildrenOf(HANDLE parentProcess, DWORD parent, UINT code) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE) << ::GetLastError();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    int ended = 0;
    const std::uint64_t parentCreated = creationOf(parentProcess);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != parent) {
            continue;
        }
        const HANDLE child =
            ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (child != nullptr && creationOf(child) >= parentCreated && ::TerminateProcess(child, code)) {
            ++ended;
        }
        if (child != nullptr) {
            ::CloseHandle(child);
        }
    }
    ::CloseHandle(snapshot);
    EXPECT_EQ(ended, 1) << "the installer was not found among the launcher's children";
}

class LauncherLibrarySearchTest : public LauncherTest {
protected:
    std::string app() const { return path("app"); }
    std::string cwd() const { return path("cwd"); }
};

} // namespace

TEST_F(LauncherLibrarySearchTest, ALibraryPlantedBesideItOrInItsWorkingDirectoryIsNotFoundByItsBareName) {
    ASSERT_TRUE(makeDirectory(app()));
    ASSERT_TRUE(makeDirectory(cwd()));
    const std::string launcher = app() + "\\setup.exe";
    ASSERT_TRUE(::CopyFileW(tstrings::fromMultiByte(E2E_PROBE_LAUNCHER).c_str(),
                            tstrings::fromMultiByte(launcher).c_str(), FALSE))
        << ::GetLastError();
    for (const std::string& directory : {app(), cwd()}) {
        SCOPED_TRACE(directory == app() ? "beside the launcher" : "in its working directory");
        newRun();
        const std::string planted = directory + "\\pmkplanted.dll";
        ASSERT_TRUE(::CopyFileW(tstrings::fromMultiByte(testing_support::siblingProgram("pmkplanted.dll")).c_str(),
                                tstrings::fromMultiByte(planted).c_str(), FALSE))
            << ::GetLastError();
        const std::string started = path("started" + std::to_string(runs));
        Child run(commandLineOf(launcher),
                  {.environment = environment({{"PROBE_STARTED", started}, {"PROBE_SLEEP_MS", "60000"}}),
                   .directory = cwd()});
        ASSERT_TRUE(run.started());
        for (int waited = 0; !pathExists(started) && waited < 600; ++waited) {
            ::Sleep(100);
        }
        ASSERT_TRUE(pathExists(started)) << "the installer did not start: " << runLog();

        EXPECT_EQ(loadInProcess(run.handle(), L"pmkplanted.dll"), 0u) << "found " << planted;
        // The same thread by full path does load it: the zero above is the
        // search's answer, not a thread that never ran.
        EXPECT_NE(loadInProcess(run.handle(), tstrings::fromMultiByte(planted)), 0u);

        endChildrenOf(run.handle(), run.id(), 7);
        EXPECT_EQ(run.wait(), 7u) << runLog();
        ASSERT_TRUE(::DeleteFileW(tstrings::fromMultiByte(planted).c_str()) ||
                    ::GetLastError() == ERROR_FILE_NOT_FOUND);
    }
}
