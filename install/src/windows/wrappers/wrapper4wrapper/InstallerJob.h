#pragma once
// The installer's job: a job object of the launcher's own that holds the
// installer and every process it starts, so that the launcher can tell when
// the installer's own work has ended. Installers often hand their work to a
// helper started from their own folder (a copy of themselves, or a program
// they extracted beside themselves) and exit at once; the folder must not be
// deleted under that helper.
//
// While the run is underway the job ends every process in it when its last
// handle closes: a launcher ended from outside (a deployment tool's
// time-out, Task Manager) takes its installer with it, as ending an
// installer started directly ends it. Once the wait has ended, that limit is
// lifted before the job is let go, so what the installer left running from
// elsewhere goes on. Every process may leave the job that asks to
// (breakaway), and is never touched.
//
// Threads: a job belongs to the thread that runs the installer; nothing of
// it may be called from another.

#include "common/windows/WinAutoHandle.h"

#include <windows.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace launcher {

class InstallerJob {
public:
    // No job: nothing to wait for beyond the installer, nothing to name.
    InstallerJob() = default;

    // A new job, for the installer to be created in (see handle()) or put
    // into (adopt()). Where the system refuses to make it or to set its
    // limits, a WARNING record says so and there is no job: the launcher
    // then waits for the installer's own process alone.
    //
    // `secureDirectory` is the directory whose programs are the installer's
    // helpers: every process of the job whose executable lies in it or below
    // it is waited for.
    static InstallerJob create(const std::string& secureDirectory);

    // The job's handle, for a process created in it; null when there is none.
    HANDLE handle() const { return job.get(); }

    // Puts the installer's process, created suspended, into this job and
    // lets its first thread run: where the system cannot create a process
    // in a job (before Windows 10). Borrows both handles. Where the process
    // cannot be put into it (a job of someone else's that forbids nesting,
    // before Windows 8), a WARNING record says so and the installer runs
    // without one. Throws PmkError when the thread cannot be resumed, after
    // ending the process, none of whose code has run.
    void adopt(HANDLE process, HANDLE thread);

    // create() and adopt() in one.
    static InstallerJob start(HANDLE process, HANDLE thread, const std::string& secureDirectory);

    // Waits for `process` (the installer) to end and records its exit code
    // and how long it ran; then, again and again until none is left, waits
    // for every process of the job whose executable lies in the secure
    // directory, recording each one and how long it was waited for.
    // Processes started from anywhere else are not waited for. Throws
    // PmkError ("WaitForSingleObject failed") only when the wait for the
    // installer itself fails; the job then still ends its processes when it
    // is let go. Whatever else fails (a process that cannot be opened,
    // asked about the job or named, a failed wait for one helper, a failed
    // look at the job's list) gives a WARNING record with the call and its
    // code, and the wait goes on for the others; a failed look at the list
    // ends it. Once it has ended, the job no longer ends its processes when
    // it is let go.
    void waitForInstallerAndHelpers(HANDLE process) const;

    // What the run does when it fails once the installer has started: a
    // failure of the launcher's own never ends an installer in the middle
    // of its work. Waits for the installer and its helpers as
    // waitForInstallerAndHelpers does; only when that wait itself fails does
    // it end every process of the job (without a job, the installer's own)
    // and wait, at most kEndedWaitMs, until none runs. A WARNING record
    // names what it ended and what, if anything, still runs. Never throws.
    void settleAfterFailure(HANDLE process) const noexcept;

    static constexpr unsigned kEndedWaitMs = 10000;

    // The processes of the job still running, as "<id> (<executable>)"
    // joined by ", "; empty when there are none or there is no job.
    std::string runningProcesses() const;

private:
    struct Process;

    InstallerJob(AutoHandle job, std::wstring directory) : job(std::move(job)), directory(std::move(directory)) {}

    // The processes of the job still running, each opened for waiting.
    // Each process that cannot be followed is reported once, and one that
    // could not be waited for is left out from then on.
    std::vector<Process> processes() const;
    void waitForHelpers() const;
    void letRunOn() const;
    void endWhatRuns(HANDLE process) const;

    AutoHandle job;
    // Long form, as paths::isInside compares it.
    std::wstring directory;
    mutable std::set<DWORD> reported;
    mutable std::set<DWORD> abandoned;
};

} // namespace launcher
