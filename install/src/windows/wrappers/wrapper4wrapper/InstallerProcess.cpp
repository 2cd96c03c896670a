#include "InstallerProcess.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"
#include "common/windows/RetriedStart.h"
#include "common/windows/WinErrorHandling.h"

#include <windows.h>

#include <vector>

using tstrings::TextBuilder;

namespace launcher {

namespace {

// PROC_THREAD_ATTRIBUTE_JOB_LIST: attribute 13, an input (the SDK's
// ProcThreadAttributeValue(13, FALSE, TRUE, FALSE)). MinGW's headers declare
// it only for _WIN32_WINNT 0x0A00 on, which the project does not set: the
// launcher runs on older systems too.
constexpr DWORD_PTR kJobListAttribute = 0x0002000D;

// An attribute list that holds the one job the process is created in; empty
// (get() null) when there is no job or the system refuses the attribute.
class JobListAttribute {
public:
    explicit JobListAttribute(HANDLE job) : job(job) {
        if (job == nullptr) {
            return;
        }
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) {
            return;
        }
        storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return;
        }
        initialized = true;
        // The value is read when the process is created: `job` lives as long
        // as the list.
        if (::UpdateProcThreadAttribute(list, 0, kJobListAttribute, &this->job, sizeof(this->job), nullptr,
                                        nullptr)) {
            ready = true;
        }
    }
    JobListAttribute(const JobListAttribute&) = delete;
    JobListAttribute& operator=(const JobListAttribute&) = delete;
    ~JobListAttribute() {
        if (initialized) {
            ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data()));
        }
    }

    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return ready ? reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data()) : nullptr;
    }

private:
    HANDLE job;
    std::vector<unsigned char> storage;
    bool initialized = false;
    bool ready = false;
};

} // namespace

StartedInstaller startInstaller(const std::string& application, const std::wstring& commandLine,
                                const std::string& workingDirectory, InstallerJob& job,
                                const std::wstring* environment) {
    job = InstallerJob::create(workingDirectory);
    JobListAttribute inJob(job.handle());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    DWORD flags = CREATE_NO_WINDOW | (environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0);
    if (inJob.get() != nullptr) {
        startup.StartupInfo.cb = sizeof(startup);
        startup.lpAttributeList = inJob.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else {
        flags |= CREATE_SUSPENDED;
    }
    PROCESS_INFORMATION process{};
    const std::wstring program = tstrings::fromMultiByte(application);
    const std::wstring directory = tstrings::fromMultiByte(workingDirectory);
    const DWORD startError = winapi::createProcessRetrying(
        [&]() -> DWORD {
            std::wstring buffer = commandLine;
            buffer.push_back(L'\0');
            return ::CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, FALSE, flags,
                                    environment != nullptr ? const_cast<wchar_t*>(environment->c_str()) : nullptr,
                                    directory.c_str(), &startup.StartupInfo, &process)
                       ? ERROR_SUCCESS
                       : ::GetLastError();
        },
        [&](int attempt, DWORD error) {
            logLazily(LogLevel::Warning, SourceLocation::current(), [&] {
                return std::string(withSystemError(TextBuilder("CreateProcess failed, attempt ")
                                                       << attempt << " of " << winapi::kStartAttempts
                                                       << "; trying again",
                                                   ::CreateProcessW, error));
            });
        });
    if (startError != ERROR_SUCCESS) {
        throwSysError(SourceLocation::current(), TextBuilder("CreateProcess failed"), ::CreateProcessW, startError);
    }
    StartedInstaller started{AutoHandle(process.hProcess), AutoHandle(process.hThread)};
    if (inJob.get() == nullptr) {
        job.adopt(started.process.get(), started.thread.get());
    }
    return started;
}

int waitForInstaller(const InstallerJob& job, const StartedInstaller& installer) {
    job.waitForInstallerAndHelpers(installer.process.get());
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(installer.process.get(), &exitCode)) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), TextBuilder("GetExitCodeProcess failed"), ::GetExitCodeProcess, code);
    }
    return static_cast<int>(exitCode);
}

int execProcessWaitForFinish(const std::string& application, const std::wstring& commandLine,
                             const std::string& workingDirectory, InstallerJob* keepJob,
                             const std::wstring* environment) {
    InstallerJob ownJob;
    InstallerJob& job = keepJob != nullptr ? *keepJob : ownJob;
    const StartedInstaller installer = startInstaller(application, commandLine, workingDirectory, job, environment);
    return waitForInstaller(job, installer);
}

} // namespace launcher
