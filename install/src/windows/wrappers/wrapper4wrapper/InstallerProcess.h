#pragma once
// The installer's process: started in a job of the launcher's own, waited
// for with the helpers it starts from its directory, and its exit code.
// Threads: all of it runs on the thread that runs the installer.

#include "InstallerJob.h"

#include "common/windows/WinAutoHandle.h"

#include <string>

namespace launcher {

// The installer's process and first thread, from its start until the run
// lets go of them.
struct StartedInstaller {
    AutoHandle process;
    AutoHandle thread;
};

// Starts `application` with `commandLine` (its own path as the first word)
// in `workingDirectory`, without a window of its own console and without
// inheriting any handle, inside `job`, which it makes (InstallerJob::create)
// and hands back. Where the system creates a process in a job
// (PROC_THREAD_ATTRIBUTE_JOB_LIST, Windows 10 on) it is created there; where
// it refuses the attribute (Windows 7 and 8), the process is created
// suspended and put into the job before its first instruction. Either way
// nothing it starts escapes the job, and no moment exists in which the
// launcher's end could leave it suspended for good only in the second.
// `environment`, when given, is the installer's (a block of UTF-16 entries,
// see EnvironmentBlock.h); else it inherits the launcher's. Throws PmkError
// when the start fails (after the retries of
// winapi::createProcessRetrying).
StartedInstaller startInstaller(const std::string& application, const std::wstring& commandLine,
                                const std::string& workingDirectory, InstallerJob& job,
                                const std::wstring* environment = nullptr);

// Waits until the started installer and its helpers in its directory (the
// secure one) have ended and returns its exit code, all 32 bits. Throws
// PmkError when the wait or the exit code fails.
int waitForInstaller(const InstallerJob& job, const StartedInstaller& installer);

// startInstaller() and waitForInstaller() in one. `keepJob`, when given,
// receives the job, for the run to name what still runs when the directory
// cannot be deleted.
int execProcessWaitForFinish(const std::string& application, const std::wstring& commandLine,
                             const std::string& workingDirectory, InstallerJob* keepJob = nullptr,
                             const std::wstring* environment = nullptr);

} // namespace launcher
