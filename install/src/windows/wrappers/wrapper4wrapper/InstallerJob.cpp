#include "InstallerJob.h"

#include "common/diagnostics/Log.h"
#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/RelativeFiles.h"

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using tstrings::TextBuilder;

namespace {

// The longest path Windows has, terminator included: one call always fits.
constexpr DWORD kLongestPath = 32768;

std::wstring withoutLongPrefix(std::wstring path) {
    for (wchar_t& c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        return L"\\" + path.substr(7);
    }
    if (path.rfind(L"\\\\?\\", 0) == 0) {
        return path.substr(4);
    }
    return path;
}

// Short (8.3) components made long, so that C:\Users\RUNNER~1\... and
// C:\Users\runneradmin\... compare equal; a path the system cannot make
// long (one that is gone) stays as it is.
std::wstring longForm(const std::wstring& path) {
    std::wstring buffer(kLongestPath, L'\0');
    const DWORD length = ::GetLongPathNameW(path.c_str(), buffer.data(), kLongestPath);
    if (length == 0 || length >= kLongestPath) {
        return path;
    }
    buffer.resize(length);
    return buffer;
}

// The executable of a process, in long form; empty when it cannot be read.
std::wstring imageOf(HANDLE process) {
    std::wstring buffer(kLongestPath, L'\0');
    DWORD length = kLongestPath;
    if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) {
        return {};
    }
    buffer.resize(length);
    return longForm(buffer);
}

// The ids of the processes the job holds now. The list can grow between the
// two calls, so the size is asked for until it fits.
std::vector<DWORD> processIdsOf(HANDLE job) {
    std::vector<unsigned char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 15 * sizeof(ULONG_PTR));
    for (;;) {
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
        if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buffer.size()),
                                        nullptr) ||
            ::GetLastError() == ERROR_MORE_DATA) {
            if (list->NumberOfProcessIdsInList >= list->NumberOfAssignedProcesses) {
                return std::vector<DWORD>(list->ProcessIdList, list->ProcessIdList + list->NumberOfProcessIdsInList);
            }
            buffer.resize(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                          (list->NumberOfAssignedProcesses + 16) * sizeof(ULONG_PTR));
            continue;
        }
        return {};
    }
}

struct JobProcess {
    DWORD id;
    AutoHandle handle;
    std::wstring image; // empty when it cannot be read
};

// The processes of the job that are still running, each opened so that it
// can be waited for. A listed id whose process ended meanwhile may already
// name another process, which is not the job's: each one is asked whether it
// is in the job (Wine answers that only with PROCESS_QUERY_INFORMATION).
std::vector<JobProcess> processesOf(HANDLE job) {
    std::vector<JobProcess> processes;
    for (const DWORD id : processIdsOf(job)) {
        AutoHandle handle(::OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, id));
        if (handle.get() == nullptr) {
            continue; // ended since it was listed
        }
        BOOL inJob = FALSE;
        if (!::IsProcessInJob(handle.get(), job, &inJob) || !inJob ||
            ::WaitForSingleObject(handle.get(), 0) == WAIT_OBJECT_0) {
            continue;
        }
        std::wstring image = imageOf(handle.get());
        processes.push_back({id, std::move(handle), std::move(image)});
    }
    return processes;
}

template <class Function>
void warnWithoutJob(const char* call, Function failing, DWORD code) {
    logLazily(LogLevel::Warning, PMK_HERE("InstallerJob::start"), [&] {
        return std::string(SysError(TextBuilder(call) << " failed; the installer runs without a job of the "
                                                         "launcher's own, which waits for its process alone",
                                    failing, code)
                               .what());
    });
}

} // namespace

InstallerJob InstallerJob::start(HANDLE process, HANDLE thread, const std::string& secureDirectory) {
    InstallerJob result;
    AutoHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) {
        warnWithoutJob("CreateJobObject", ::CreateJobObjectW, ::GetLastError());
    } else {
        // Breakaway allowed, and nothing else: no kill on close, no limits.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            warnWithoutJob("SetInformationJobObject", ::SetInformationJobObject, ::GetLastError());
        } else if (!::AssignProcessToJobObject(job.get(), process)) {
            warnWithoutJob("AssignProcessToJobObject", ::AssignProcessToJobObject, ::GetLastError());
        } else {
            result = InstallerJob(std::move(job),
                                  withoutLongPrefix(longForm(tstrings::fromMultiByte(secureDirectory))));
        }
    }
    if (::ResumeThread(thread) == static_cast<DWORD>(-1)) {
        const DWORD code = ::GetLastError();
        // Ended for good before the directory is deleted under it.
        if (::TerminateProcess(process, static_cast<UINT>(-1))) {
            ::WaitForSingleObject(process, INFINITE);
        }
        throwSysError(PMK_HERE("InstallerJob::start"), TextBuilder("ResumeThread failed"), ::ResumeThread, code);
    }
    return result;
}

void InstallerJob::waitForInstallerAndHelpers(HANDLE process) const {
    const DWORD wait = ::WaitForSingleObject(process, INFINITE);
    const DWORD waitError = ::GetLastError();
    if (wait == WAIT_FAILED) {
        throwSysError(PMK_HERE("InstallerJob::waitForInstallerAndHelpers"), TextBuilder("WaitForSingleObject failed"),
                      ::WaitForSingleObject, waitError);
    }
    if (wait != WAIT_OBJECT_0) {
        // No Windows error: a result of its own (WAIT_ABANDONED is a mutex's,
        // which a process handle never gives; nor does an endless wait time
        // out), named as the value it is.
        char value[16];
        std::snprintf(value, sizeof(value), "0x%08lX", static_cast<unsigned long>(wait));
        throw PmkError<std::runtime_error>(TextBuilder("WaitForSingleObject returned ")
                                               << value << " for the installer's process instead of its end",
                                           PMK_HERE("InstallerJob::waitForInstallerAndHelpers"));
    }
    if (job.get() == nullptr) {
        return;
    }
    // A helper may start another before it ends; that one is in the job by
    // then, so a new look after every round finds it.
    for (;;) {
        std::vector<JobProcess> helpers = processesOf(job.get());
        std::erase_if(helpers, [this](const JobProcess& helper) { return !isInside(helper.image, directory); });
        if (helpers.empty()) {
            return;
        }
        for (const JobProcess& helper : helpers) {
            if (::WaitForSingleObject(helper.handle.get(), INFINITE) != WAIT_OBJECT_0) {
                const DWORD code = ::GetLastError();
                logLazily(LogLevel::Warning, PMK_HERE("InstallerJob::waitForInstallerAndHelpers"), [&] {
                    return std::string(SysError(TextBuilder("Cannot wait for the installer's helper ")
                                                    << helper.id << " (" << helper.image << ")",
                                                ::WaitForSingleObject, code)
                                           .what());
                });
                return;
            }
        }
    }
}

std::string InstallerJob::runningProcesses() const {
    if (job.get() == nullptr) {
        return {};
    }
    TextBuilder text;
    const char* separator = "";
    for (const JobProcess& process : processesOf(job.get())) {
        text << separator << process.id << " (";
        if (process.image.empty()) {
            text << "executable not known";
        } else {
            text << process.image;
        }
        text << ")";
        separator = ", ";
    }
    return text.str();
}

bool InstallerJob::isInside(const std::wstring& path, const std::wstring& directory) {
    const std::wstring inner = withoutLongPrefix(path);
    std::wstring outer = withoutLongPrefix(directory);
    while (!outer.empty() && outer.back() == L'\\') {
        outer.pop_back();
    }
    if (outer.empty() || inner.size() <= outer.size() + 1 || inner[outer.size()] != L'\\') {
        return false;
    }
    return FileUtils::sameName(std::wstring_view(inner).substr(0, outer.size()), outer);
}
