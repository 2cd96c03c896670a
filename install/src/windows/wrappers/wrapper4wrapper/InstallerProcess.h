#pragma once
// The installer's process: started suspended in a job of the launcher's
// own, waited for with the helpers it starts from its directory, and its
// exit code.

#include "InstallerJob.h"

#include <string>

namespace launcher {

// Starts `application` with `commandLine` (its own path as the first word)
// in `workingDirectory`, without a window of its own console and without
// inheriting any handle, waits until it and its helpers in that directory
// (the secure one) have ended and returns its exit code, all 32 bits. The
// process is created suspended and put into the job before its first
// instruction, so that nothing it starts escapes the job. `keepJob`, when
// given, receives the job, for the run to name what still runs when the
// directory cannot be deleted. `environment`, when given, is the
// installer's (a block of UTF-16 entries, see EnvironmentBlock.h); else it
// inherits the launcher's. Throws PmkError<SysError> when the start
// (after the retries of winapi::createProcessRetrying), the wait or the
// exit code fails.
int execProcessWaitForFinish(const std::string& application, const std::wstring& commandLine,
                             const std::string& workingDirectory, InstallerJob* keepJob = nullptr,
                             const std::wstring* environment = nullptr);

} // namespace launcher
