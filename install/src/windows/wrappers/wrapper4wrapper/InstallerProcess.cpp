#include "InstallerProcess.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"
#include "common/windows/RetriedStart.h"
#include "common/windows/WinAutoHandle.h"
#include "common/windows/WinErrorHandling.h"

#include <windows.h>

using tstrings::TextBuilder;

namespace launcher {

int execProcessWaitForFinish(const std::string& application, const std::wstring& commandLine,
                             const std::string& workingDirectory, InstallerJob* keepJob,
                             const std::wstring* environment) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    const std::wstring program = tstrings::fromMultiByte(application);
    const std::wstring directory = tstrings::fromMultiByte(workingDirectory);
    const DWORD startError = winapi::createProcessRetrying(
        [&] {
            std::wstring buffer = commandLine;
            buffer.push_back(L'\0');
            return ::CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, FALSE,
                                    CREATE_NO_WINDOW | CREATE_SUSPENDED |
                                        (environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0),
                                    environment != nullptr ? const_cast<wchar_t*>(environment->c_str()) : nullptr,
                                    directory.c_str(), &startup, &process);
        },
        [&](int attempt, DWORD error) {
            logLazily(LogLevel::Warning, PMK_HERE("launcher::execProcessWaitForFinish"), [&] {
                return std::string(SysError(TextBuilder("CreateProcess failed, attempt ")
                                                << attempt << " of " << winapi::kStartAttempts << "; trying again",
                                            ::CreateProcessW, error)
                                       .what());
            });
        });
    if (startError != ERROR_SUCCESS) {
        throwSysError(PMK_HERE("launcher::execProcessWaitForFinish"), TextBuilder("CreateProcess failed"),
                      ::CreateProcessW, startError);
    }
    InstallerJob ownJob;
    InstallerJob& job = keepJob != nullptr ? *keepJob : ownJob;
    AutoHandle processHandle(process.hProcess);
    AutoHandle threadHandle(process.hThread);

    job = InstallerJob::start(processHandle.get(), threadHandle.get(), workingDirectory);
    job.waitForInstallerAndHelpers(processHandle.get());
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(processHandle.get(), &exitCode)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("launcher::execProcessWaitForFinish"), TextBuilder("GetExitCodeProcess failed"),
                      ::GetExitCodeProcess, code);
    }
    threadHandle.reset();
    processHandle.reset();
    return static_cast<int>(exitCode);
}

} // namespace launcher
