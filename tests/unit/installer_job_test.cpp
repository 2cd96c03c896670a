// The installer's job: which programs count as the installer's helpers (those
// inside the secure directory, however its name is written), that the run
// waits for them, and that a job the system refuses leaves a record and the
// installer running alone, as before there was a job. The installer is the
// demo installer, whose helpers leave a marker once they have read a file of
// their folder.

#include "InstallerJob.h"
#include "InstallerProcess.h"

#include "TestSupport.h"

#include "common/share/tstrings.h"
#include "windows/common/PathText.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using namespace launcher;
using namespace testing_support;

namespace {

std::wstring wide(const std::string& text) { return tstrings::fromMultiByte(text); }

std::string probeProgram() {
    return siblingProgram("demo_installer.exe");
}

// The probe as the installer, in a directory of its own, which hands its
// work to one helper beside it and ends at once.
class InstallerJobRun : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        directory = path("Helper Work Directory");
        installer = directory + "\\setup.exe";
        markers = path("markers");
        ASSERT_TRUE(makeDirectory(directory));
        ASSERT_TRUE(makeDirectory(markers));
        ASSERT_TRUE(::CopyFileW(wide(probeProgram()).c_str(), wide(installer).c_str(), TRUE)) << ::GetLastError();
    }
    std::string marker() const { return markers + "\\helper1.txt"; }

    // Runs the installer in `workingDirectory` as the launcher does; its
    // exit code. The helper starts its work 700 ms after the installer has
    // ended, or, given a gate, once the gate opens.
    int runWithAHelper(const std::string& workingDirectory, const Gate* gate = nullptr) {
        const ScopedEnvironmentVariable exitWith("PROBE_EXIT", "5");
        const ScopedEnvironmentVariable helpers("PROBE_HELPERS", "1");
        const ScopedEnvironmentVariable delay("PROBE_HELPER_DELAY_MS", "700");
        const ScopedEnvironmentVariable gated("PROBE_GATE", gate != nullptr ? gate->name().c_str() : nullptr);
        const ScopedEnvironmentVariable markTo("PROBE_HELPER_MARKERS", markers.c_str());
        return execProcessWaitForFinish(installer, wide("\"" + installer + "\""), workingDirectory);
    }

    std::string directory;
    std::string installer;
    std::string markers;
};

std::string shortName(const std::string& path) {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = ::GetShortPathNameW(wide(path).c_str(), buffer, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::string() : tstrings::toMultiByte(buffer);
}

decltype(&::CreateJobObjectW) realCreateJobObjectW = nullptr;
decltype(&::SetInformationJobObject) realSetInformationJobObject = nullptr;
decltype(&::AssignProcessToJobObject) realAssignProcessToJobObject = nullptr;
decltype(&::ResumeThread) realResumeThread = nullptr;
decltype(&::UpdateProcThreadAttribute) realUpdateProcThreadAttribute = nullptr;
decltype(&::CreateProcessW) realCreateProcessW = nullptr;
const char* refusedCall = "";
// Whether the attribute that creates a process in a job is refused, as
// Windows 7 and 8 refuse it; and what the start asked the system for.
bool jobListRefused = false;
struct JobCallsSeen {
    std::vector<DWORD> creationFlags;
    int assignments = 0;
    int resumptions = 0;
} seen;

HANDLE WINAPI refusingCreateJobObjectW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) {
    if (std::strcmp(refusedCall, "CreateJobObject") == 0) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return realCreateJobObjectW(attributes, name);
}
BOOL WINAPI refusingSetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS type, LPVOID information, DWORD length) {
    if (std::strcmp(refusedCall, "SetInformationJobObject") == 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return realSetInformationJobObject(job, type, information, length);
}
// What Windows 7 answers for a process that is in a job of someone else's.
BOOL WINAPI refusingAssignProcessToJobObject(HANDLE job, HANDLE process) {
    ++seen.assignments;
    if (std::strcmp(refusedCall, "AssignProcessToJobObject") == 0) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return realAssignProcessToJobObject(job, process);
}
DWORD WINAPI refusingResumeThread(HANDLE thread) {
    ++seen.resumptions;
    if (std::strcmp(refusedCall, "ResumeThread") == 0) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return static_cast<DWORD>(-1);
    }
    return realResumeThread(thread);
}
// What Windows 7 and 8 answer for an attribute they do not know.
BOOL WINAPI refusingUpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute,
                                              PVOID value, SIZE_T size, PVOID previous, PSIZE_T returned) {
    if (jobListRefused) {
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return realUpdateProcThreadAttribute(list, flags, attribute, value, size, previous, returned);
}
BOOL WINAPI seenCreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                               LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags, LPVOID environment,
                               LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information) {
    seen.creationFlags.push_back(flags);
    return realCreateProcessW(application, commandLine, processAttributes, threadAttributes, inherit, flags,
                              environment, directory, startup, information);
}

// Makes the code under test see `call` fail, for the life of the object,
// and counts what it asks for. The calls of the suspended start (the
// assignment, the resumption) are reached only with the job-list attribute
// refused, as Windows 7 and 8 refuse it: `refuseJobList`.
class RefusedJobCall {
public:
    explicit RefusedJobCall(const char* call, bool refuseJobList = false) {
        refusedCall = call;
        jobListRefused = refuseJobList;
        seen = {};
        realCreateJobObjectW = create.original();
        realSetInformationJobObject = limit.original();
        realAssignProcessToJobObject = assign.original();
        realResumeThread = resume.original();
        realUpdateProcThreadAttribute = attribute.original();
        realCreateProcessW = start.original();
    }
    ~RefusedJobCall() {
        refusedCall = "";
        jobListRefused = false;
    }

private:
    ImportHook<decltype(&::CreateJobObjectW)> create{"kernel32.dll", "CreateJobObjectW", &refusingCreateJobObjectW};
    ImportHook<decltype(&::SetInformationJobObject)> limit{"kernel32.dll", "SetInformationJobObject",
                                                           &refusingSetInformationJobObject};
    ImportHook<decltype(&::AssignProcessToJobObject)> assign{"kernel32.dll", "AssignProcessToJobObject",
                                                             &refusingAssignProcessToJobObject};
    ImportHook<decltype(&::ResumeThread)> resume{"kernel32.dll", "ResumeThread", &refusingResumeThread};
    ImportHook<decltype(&::UpdateProcThreadAttribute)> attribute{"kernel32.dll", "UpdateProcThreadAttribute",
                                                                 &refusingUpdateProcThreadAttribute};
    ImportHook<decltype(&::CreateProcessW)> start{"kernel32.dll", "CreateProcessW", &seenCreateProcessW};
};

// Whether a process runs `image` (compared as the file system compares names).
bool isRunning(const std::string& image) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found; more = ::Process32NextW(snapshot, &entry)) {
        const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr) {
            continue;
        }
        wchar_t name[MAX_PATH] = {};
        DWORD length = MAX_PATH;
        found = ::QueryFullProcessImageNameW(process, 0, name, &length) &&
                equalsIgnoreCase(tstrings::toMultiByte(name), image);
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return found;
}

} // namespace

// The system names the helper's program in its long form; the directory may
// come in any form that names it (TEMP is often given by its short name).
TEST_F(InstallerJobRun, HelpersFromTheDirectoryAreWaitedForHoweverTheDirectoryIsNamed) {
    struct Row {
        const char* what;
        std::string workingDirectory;
    };
    std::string upper = directory;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const Row rows[] = {
        {"as it is", directory},
        {"in capitals", upper},
        {"by its short name", shortName(directory)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ": " + row.workingDirectory);
        ASSERT_FALSE(row.workingDirectory.empty());
        removeTree(marker());
        const LogMark mark;
        EXPECT_EQ(runWithAHelper(row.workingDirectory), 5);
        // The helper had read its file and left its marker before the wait ended.
        EXPECT_EQ(pathExists(marker()) ? readFile(marker()) : "(no marker)", "read=262144\r\n")
            << "the run's records: " << ::testing::PrintToString(mark.messages());
    }
}

TEST_F(InstallerJobRun, AJobTheSystemRefusesIsOnRecordAndTheInstallerRunsAlone) {
    struct Row {
        const char* call;
        DWORD error;
        bool refuseJobList; // the assignment is made only on the suspended start
    };
    const Row rows[] = {
        {"CreateJobObject", ERROR_NOT_ENOUGH_MEMORY, false},
        {"SetInformationJobObject", ERROR_INVALID_PARAMETER, false},
        {"AssignProcessToJobObject", ERROR_ACCESS_DENIED, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        removeTree(marker());
        const LogMark mark;
        Gate gate;
        int code = 0;
        {
            const RefusedJobCall refused(row.call, row.refuseJobList);
            code = runWithAHelper(directory, &gate);
        }
        // It ran, and the wait ended with the installer, as before there was
        // a job: the helper, held at its gate, had not written its marker.
        EXPECT_EQ(code, 5);
        EXPECT_FALSE(pathExists(marker()));
        std::vector<std::string> messages = mark.messages("WARNING");
        std::erase_if(messages, isRetriedStart);
        EXPECT_EQ(messages, std::vector<std::string>{failedCallText(
                                       std::string(row.call) + " failed; the installer runs without a job of the "
                                                               "launcher's own, which waits for its process alone",
                                       row.error)});
        // At WARNING, all of them but the installer's end.
        EXPECT_EQ(mark.messages().size(), mark.messages("WARNING").size() + mark.messages("INFO").size());
        EXPECT_EQ(mark.messages("INFO").size(), 1u);
        // The helper ends before the next row begins.
        gate.open();
        EXPECT_TRUE(waitForPath(marker()));
    }
}

// A suspended installer whose thread cannot run is ended before any of its
// code has run, and the run fails with the reason.
TEST_F(InstallerJobRun, AnInstallerThatCannotBeResumedIsEndedAndTheStartFails) {
    const std::string report = path("report.txt");
    const ScopedEnvironmentVariable reportTo("PROBE_REPORT", report.c_str());
    ThrownError thrown;
    {
        const RefusedJobCall refused("ResumeThread", true);
        thrown = thrownError([&] { runWithAHelper(directory); });
    }
    EXPECT_EQ(thrown.code, win32Error(ERROR_ACCESS_DENIED));
    EXPECT_EQ(thrown.file, "InstallerJob.cpp");
    EXPECT_EQ(thrown.function, "launcher::InstallerJob::adopt");
    EXPECT_FALSE(pathExists(report));
    EXPECT_FALSE(pathExists(directory + "\\helper1.exe"));
    // Ended, not left suspended for ever.
    EXPECT_FALSE(isRunning(installer));
}

// Where the system takes the attribute (Windows 10 on; Wine 8 does), the
// installer is created inside its job: never suspended, never assigned
// afterwards, so there is no moment in which the launcher's end could leave
// it suspended for good. Where it is refused (Windows 7 and 8), the
// installer is created suspended, put into the job and let go. Either way
// the job holds it and the helper it starts is waited for.
TEST_F(InstallerJobRun, TheInstallerIsCreatedInItsJobWhereTheSystemCanElsePutIntoItBeforeItRuns) {
    struct Row {
        const char* what;
        bool refuseJobList;
        DWORD flagsSet;
        DWORD flagsClear;
        int assignments;
        int resumptions;
    };
    const Row rows[] = {
        {"the attribute taken", false, EXTENDED_STARTUPINFO_PRESENT, CREATE_SUSPENDED, 0, 0},
        {"the attribute refused", true, CREATE_SUSPENDED, EXTENDED_STARTUPINFO_PRESENT, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        removeTree(marker());
        const LogMark mark;
        int code = 0;
        JobCallsSeen calls;
        {
            const RefusedJobCall counted("", row.refuseJobList);
            code = runWithAHelper(directory);
            calls = seen;
        }
        EXPECT_EQ(code, 5);
        // One start (more only where the system refused one for a moment).
        ASSERT_FALSE(calls.creationFlags.empty());
        for (const DWORD flags : calls.creationFlags) {
            EXPECT_EQ(flags & (row.flagsSet | row.flagsClear), row.flagsSet) << std::hex << flags;
        }
        EXPECT_EQ(calls.assignments, row.assignments);
        EXPECT_EQ(calls.resumptions, row.resumptions);
        // In the job: the helper was waited for, and nothing went wrong.
        EXPECT_EQ(pathExists(marker()) ? readFile(marker()) : "(no marker)", "read=262144\r\n");
        std::vector<std::string> warnings = mark.messages("WARNING");
        std::erase_if(warnings, isRetriedStart);
        EXPECT_EQ(warnings, std::vector<std::string>{});
    }
}
