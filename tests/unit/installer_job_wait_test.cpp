// The wait for the installer's helpers when the system will not answer for
// one of them: each refusal leaves a WARNING naming the call and its code,
// and the wait goes on for the helpers it can follow. Wine refuses none of
// these calls for a process of the launcher's own job, so each refusal comes
// from a stand-in on this executable's import table (the job's code is
// linked in). The installer is the probe, which hands its work to two
// helpers beside it: holder.exe, which holds a file for a while, and
// helper1.exe, which leaves a marker once it has read a file of its folder.
// The refusals are for the holder; that the helper was waited for shows in
// its marker, there when the wait has ended.

#include "InstallerJob.h"

#include "TestSupport.h"

#include "common/diagnostics/Log.h"
#include "windows/common/PathText.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

using namespace launcher;
using namespace testing_support;

namespace {

std::wstring wide(const std::string& text) { return tstrings::fromMultiByte(text); }

// Far beyond what a helper of these runs takes to end; a bound only so that
// a broken run cannot hang the suite.
constexpr DWORD kEndMs = 60000;

// The program file name of process `id`, as the system lists it; empty when
// it is not running.
std::string programOf(DWORD id) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    std::string name;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == id) {
            name = tstrings::toMultiByte(entry.szExeFile);
            break;
        }
    }
    ::CloseHandle(snapshot);
    return name;
}

// The call that the stand-in refuses for holder.exe, and with which error.
struct Refusal {
    const char* call = "";
    DWORD error = 0;
} refusal;
std::vector<DWORD> openAccesses; // what each OpenProcess asked for

// What the stand-in answers when asked for the holder's executable: the
// system's answer, or one of two it may give on Windows that Wine cannot:
// after the holder ended between the look at the job and the question (the
// system then answers for it no more), or a name whose one UTF-16 unit is an
// unpaired surrogate (NTFS takes such a name; Wine cannot create one).
// A third answer is Wine's own for a process still being set up: no image
// yet (6), for the first few questions.
enum class ImageAnswer { Real, EndedBeforeTheQuestion, UnpairedSurrogate, NotYet } imageAnswer = ImageAnswer::Real;
int imageQuestions = 0;
constexpr wchar_t kUnpaired = 0xD800;

bool isRefused(const char* call, DWORD id) {
    return std::string(refusal.call) == call && equalsIgnoreCase(programOf(id), "holder.exe");
}

decltype(&::OpenProcess) realOpenProcess = nullptr;
decltype(&::IsProcessInJob) realIsProcessInJob = nullptr;
decltype(&::QueryFullProcessImageNameW) realQueryFullProcessImageNameW = nullptr;
decltype(&::WaitForSingleObject) realWaitForSingleObject = nullptr;
decltype(&::QueryInformationJobObject) realQueryInformationJobObject = nullptr;

HANDLE WINAPI standInOpenProcess(DWORD access, BOOL inherit, DWORD id) {
    openAccesses.push_back(access);
    if (isRefused("OpenProcess", id)) {
        ::SetLastError(refusal.error);
        return nullptr;
    }
    return realOpenProcess(access, inherit, id);
}
BOOL WINAPI standInIsProcessInJob(HANDLE process, HANDLE job, PBOOL result) {
    if (isRefused("IsProcessInJob", ::GetProcessId(process))) {
        ::SetLastError(refusal.error);
        return FALSE;
    }
    return realIsProcessInJob(process, job, result);
}
BOOL WINAPI standInQueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size) {
    const bool holder = equalsIgnoreCase(programOf(::GetProcessId(process)), "holder.exe");
    if (isRefused("QueryFullProcessImageName", ::GetProcessId(process))) {
        ::SetLastError(refusal.error);
        return FALSE;
    }
    if (holder && imageAnswer == ImageAnswer::NotYet && ++imageQuestions <= 3) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (holder && imageAnswer == ImageAnswer::EndedBeforeTheQuestion) {
        realWaitForSingleObject(process, kEndMs);
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const BOOL answered = realQueryFullProcessImageNameW(process, flags, name, size);
    if (answered && holder && imageAnswer == ImageAnswer::UnpairedSurrogate) {
        // holder.exe as "holde\xD800.exe"
        const std::wstring text(name, *size);
        const std::size_t dot = text.rfind(L'.');
        if (dot != std::wstring::npos && dot > 0) {
            name[dot - 1] = kUnpaired;
        }
    }
    return answered;
}
DWORD WINAPI standInWaitForSingleObject(HANDLE handle, DWORD timeout) {
    if (timeout == INFINITE && isRefused("WaitForSingleObject", ::GetProcessId(handle))) {
        ::SetLastError(refusal.error);
        return WAIT_FAILED;
    }
    return realWaitForSingleObject(handle, timeout);
}
BOOL WINAPI standInQueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS kind, LPVOID information, DWORD length,
                                             LPDWORD returned) {
    if (std::string(refusal.call) == "QueryInformationJobObject") {
        ::SetLastError(refusal.error);
        return FALSE;
    }
    return realQueryInformationJobObject(job, kind, information, length, returned);
}

// The stand-ins, for the life of the object.
class StandIns {
public:
    explicit StandIns(Refusal refused, ImageAnswer answer = ImageAnswer::Real) {
        refusal = refused;
        imageAnswer = answer;
        imageQuestions = 0;
        openAccesses.clear();
        realOpenProcess = open.original();
        realIsProcessInJob = inJob.original();
        realQueryFullProcessImageNameW = image.original();
        realWaitForSingleObject = wait.original();
        realQueryInformationJobObject = list.original();
    }
    ~StandIns() {
        refusal = {};
        imageAnswer = ImageAnswer::Real;
    }

private:
    ImportHook<decltype(&::OpenProcess)> open{"kernel32.dll", "OpenProcess", &standInOpenProcess};
    ImportHook<decltype(&::IsProcessInJob)> inJob{"kernel32.dll", "IsProcessInJob", &standInIsProcessInJob};
    ImportHook<decltype(&::QueryFullProcessImageNameW)> image{"kernel32.dll", "QueryFullProcessImageNameW",
                                                              &standInQueryFullProcessImageNameW};
    ImportHook<decltype(&::WaitForSingleObject)> wait{"kernel32.dll", "WaitForSingleObject",
                                                      &standInWaitForSingleObject};
    ImportHook<decltype(&::QueryInformationJobObject)> list{"kernel32.dll", "QueryInformationJobObject",
                                                            &standInQueryInformationJobObject};
};

class InstallerJobWait : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        directory = path("work");
        markers = path("markers");
        ASSERT_TRUE(makeDirectory(directory));
        ASSERT_TRUE(makeDirectory(markers));
        const std::string probe = siblingProgram("demo_installer.exe");
        ASSERT_TRUE(::CopyFileW(wide(probe).c_str(), wide(installer()).c_str(), TRUE)) << ::GetLastError();
    }
    void TearDown() override {
        // The holder, when it was not waited for, before its folder goes.
        if (holder != nullptr) {
            ::WaitForSingleObject(holder, kEndMs);
            ::CloseHandle(holder);
        }
        TempDirTest::TearDown();
    }

    std::string installer() const { return directory + "\\setup.exe"; }
    std::string marker() const { return markers + "\\helper1.txt"; }

    // Runs the installer in the job as the launcher does, with the
    // stand-ins refusing `refused`: its exit code. The holder holds for
    // a second, the helper sleeps for one and a half.
    DWORD run(Refusal refused, ImageAnswer answer = ImageAnswer::Real) {
        const ScopedEnvironmentVariable exitWith("PROBE_EXIT", "5");
        const ScopedEnvironmentVariable hold("PROBE_HOLD_CHILD", path("held.txt").c_str());
        const ScopedEnvironmentVariable holderAt("PROBE_HOLDER_AT", (directory + "\\holder.exe").c_str());
        const ScopedEnvironmentVariable holdFor("PROBE_CHILD_HOLD_MS", "1000");
        const ScopedEnvironmentVariable helpers("PROBE_HELPERS", "1");
        const ScopedEnvironmentVariable delay("PROBE_HELPER_DELAY_MS", "1500");
        const ScopedEnvironmentVariable markTo("PROBE_HELPER_MARKERS", markers.c_str());
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        std::wstring commandLine = wide("\"" + installer() + "\"");
        if (!::CreateProcessW(wide(installer()).c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, wide(directory).c_str(), &startup,
                              &process)) {
            ADD_FAILURE() << "CreateProcess: " << ::GetLastError();
            return 0xFFFFFFFF;
        }
        const InstallerJob job = InstallerJob::start(process.hProcess, process.hThread, directory);
        // Before the wait, so that the holder can be waited for after the
        // test whatever the wait did.
        holder = holderProcess(process.dwProcessId);
        {
            const StandIns standIns(refused, answer);
            job.waitForInstallerAndHelpers(process.hProcess);
            accesses = openAccesses;
        }
        DWORD code = 0xFFFFFFFF;
        ::GetExitCodeProcess(process.hProcess, &code);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        return code;
    }

    std::string directory;
    std::string markers;
    HANDLE holder = nullptr;
    std::vector<DWORD> accesses;

private:
    // The holder, started by the installer before anything else; waited for
    // until the installer has started it (the installer waits for it to
    // hold its file before it goes on).
    static HANDLE holderProcess(DWORD installerId) {
        for (int attempt = 0; attempt < 1200; ++attempt) {
            const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
            PROCESSENTRY32W entry{};
            entry.dwSize = sizeof(entry);
            DWORD found = 0;
            for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
                if (entry.th32ParentProcessID == installerId &&
                    equalsIgnoreCase(tstrings::toMultiByte(entry.szExeFile), "holder.exe")) {
                    found = entry.th32ProcessID;
                }
            }
            ::CloseHandle(snapshot);
            if (found != 0) {
                return ::OpenProcess(SYNCHRONIZE, FALSE, found);
            }
            ::Sleep(50);
        }
        return nullptr;
    }
};

} // namespace

TEST_F(InstallerJobWait, EachCallTheSystemRefusesIsOnRecordAndTheWaitGoesOnForTheOthers) {
    struct Row {
        Refusal refused;
        std::string warning; // after "<id>" where the text names the holder's id
        bool helperWaitedFor;
    };
    const Row rows[] = {
        {{"OpenProcess", ERROR_ACCESS_DENIED},
         failedCallText("OpenProcess failed for process # of the installer's job, which counts as ended", 5), true},
        {{"IsProcessInJob", ERROR_ACCESS_DENIED},
         failedCallText("IsProcessInJob failed for process # of the installer's job, which counts as ended", 5), true},
        {{"QueryFullProcessImageName", ERROR_GEN_FAILURE},
         failedCallText("QueryFullProcessImageName failed for process # of the installer's job, which counts as started "
                      "from elsewhere",
                      ERROR_GEN_FAILURE),
         true},
        {{"WaitForSingleObject", ERROR_INVALID_HANDLE},
         failedCallText("Cannot wait for the installer's helper # (" + directory +
                          "\\holder.exe); the launcher waits for the others",
                      ERROR_INVALID_HANDLE),
         true},
        // No list, no others: the wait ends.
        {{"QueryInformationJobObject", ERROR_ACCESS_DENIED},
         failedCallText("QueryInformationJobObject failed; the launcher cannot tell which processes of the installer's "
                      "job still run",
                      ERROR_ACCESS_DENIED),
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refused.call);
        removeTree(marker());
        const LogMark mark;
        EXPECT_EQ(run(row.refused), 5u);
        if (row.helperWaitedFor) {
            EXPECT_EQ(pathExists(marker()) ? readFile(marker()) : "(no marker)", "read=262144\r\n");
        }
        std::vector<std::string> warnings;
        for (const std::string& warning : mark.messages("WARNING")) {
            const std::string numbered = std::regex_replace(warning, std::regex("process [0-9]+"), "process #");
            warnings.push_back(std::regex_replace(numbered, std::regex("helper [0-9]+"), "helper #"));
        }
        EXPECT_EQ(warnings, std::vector<std::string>{row.warning});
        // The helper the wait could follow, on record with how long.
        if (row.helperWaitedFor) {
            const std::regex waited("Waited [0-9]+\\.[0-9]{3} s for the installer's helper [0-9]+ \\(" +
                                    std::regex_replace(directory, std::regex("[\\\\.()]"), "\\$&") +
                                    "\\\\helper1\\.exe\\), which ended with exit code [0-9]+ \\(0x[0-9A-F]{8}\\)");
            const std::vector<std::string> infos = mark.messages("INFO");
            EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                                    [&](const std::string& info) { return std::regex_match(info, waited); }),
                      1)
                << ::testing::PrintToString(infos);
        }
        if (holder != nullptr) {
            ::WaitForSingleObject(holder, kEndMs);
            ::CloseHandle(holder);
            holder = nullptr;
        }
        // The helper, when it was not waited for, before the next row.
        for (int attempt = 0; attempt < 1200 && !pathExists(marker()); ++attempt) {
            ::Sleep(50);
        }
    }
}

// The least access Windows needs to follow a process, asked first; the right
// that Wine needs for IsProcessInJob only after that was refused (under Wine
// always, so there every process is opened twice).
TEST_F(InstallerJobWait, AProcessIsOpenedWithTheLeastAccessFirst) {
    EXPECT_EQ(run({}), 5u);
    ASSERT_FALSE(accesses.empty());
    EXPECT_EQ(accesses[0], static_cast<DWORD>(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE));
    for (std::size_t i = 0; i < accesses.size(); ++i) {
        SCOPED_TRACE(i);
        if (accesses[i] != static_cast<DWORD>(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE)) {
            EXPECT_EQ(accesses[i], static_cast<DWORD>(PROCESS_QUERY_INFORMATION | SYNCHRONIZE));
            ASSERT_GT(i, 0u);
            EXPECT_EQ(accesses[i - 1], static_cast<DWORD>(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE));
        }
    }
}

// Answers about a helper's executable that no record may turn into a
// failure of the run: the helper ended between the look at the job and the
// question (the system answers for it no more): it counts as ended, with no
// WARNING; its name holds an unpaired surrogate: the helper is waited for
// and named with the unpaired half marked; it has no image for a moment, as
// a process Wine is still setting up: it is asked again and waited for.
// Each way the run ends with the installer's code.
TEST_F(InstallerJobWait, AHelpersNameThatCannotBeReadOrWrittenAsUtf8LeavesTheRunAsItIs) {
    struct Row {
        const char* what;
        ImageAnswer answer;
        std::string waitedForHolder; // the INFO record naming the holder, empty when none
    };
    const std::string escaped = std::regex_replace(directory, std::regex("[\\\\.()]"), "\\$&");
    const Row rows[] = {
        {"ended before its name was asked for", ImageAnswer::EndedBeforeTheQuestion, ""},
        {"a name with an unpaired surrogate", ImageAnswer::UnpairedSurrogate,
         "Waited [0-9]+\\.[0-9]{3} s for the installer's helper [0-9]+ \\(" + escaped + "\\\\holde<U\\+D800>\\.exe\\), which ended with exit code .*"},
        {"no image for a moment", ImageAnswer::NotYet,
         "Waited [0-9]+\\.[0-9]{3} s for the installer's helper [0-9]+ \\(" + escaped + "\\\\holder\\.exe\\), which ended with exit code .*"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        removeTree(marker());
        const LogMark mark;
        EXPECT_EQ(run({}, row.answer), 5u);
        EXPECT_EQ(pathExists(marker()) ? readFile(marker()) : "(no marker)", "read=262144\r\n");
        EXPECT_EQ(mark.messages("WARNING"), std::vector<std::string>{});
        EXPECT_EQ(mark.messages("ERROR"), std::vector<std::string>{});
        if (!row.waitedForHolder.empty()) {
            const std::vector<std::string> infos = mark.messages("INFO");
            EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                                    [&](const std::string& info) {
                                        return std::regex_match(info, std::regex(row.waitedForHolder));
                                    }),
                      1)
                << ::testing::PrintToString(infos);
        }
        if (holder != nullptr) {
            ::WaitForSingleObject(holder, kEndMs);
            ::CloseHandle(holder);
            holder = nullptr;
        }
    }
}
