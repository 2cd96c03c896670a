#include "InstallerJob.h"

#include "common/diagnostics/Log.h"
#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/PathText.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using tstrings::TextBuilder;

namespace launcher {

namespace {

// The longest path Windows has, terminator included: one call always fits.
constexpr DWORD kLongestPath = 32768;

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

// The executable of a process, in long form; empty when it cannot be read,
// with the reason in `error`.
std::wstring imageOf(HANDLE process, DWORD& error) {
    std::wstring buffer(kLongestPath, L'\0');
    DWORD length = kLongestPath;
    if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) {
        error = ::GetLastError();
        return {};
    }
    buffer.resize(length);
    return longForm(buffer);
}

// The ids of the processes the job holds now, or none when the job cannot
// be asked (the reason in `error`). The list can grow between the two
// calls, so the size is asked for until it fits.
std::optional<std::vector<DWORD>> processIdsOf(HANDLE job, DWORD& error) {
    std::vector<unsigned char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 15 * sizeof(ULONG_PTR));
    for (;;) {
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
        const BOOL asked = ::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                                       static_cast<DWORD>(buffer.size()), nullptr);
        const DWORD code = asked ? ERROR_SUCCESS : ::GetLastError();
        if (asked || code == ERROR_MORE_DATA) {
            if (list->NumberOfProcessIdsInList >= list->NumberOfAssignedProcesses) {
                return std::vector<DWORD>(list->ProcessIdList, list->ProcessIdList + list->NumberOfProcessIdsInList);
            }
            buffer.resize(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                          (list->NumberOfAssignedProcesses + 16) * sizeof(ULONG_PTR));
            continue;
        }
        error = code;
        return std::nullopt;
    }
}

// What is needed to wait for a process and name it. Windows answers
// IsProcessInJob for PROCESS_QUERY_LIMITED_INFORMATION; Wine only for
// PROCESS_QUERY_INFORMATION (it refuses the smaller right with 5), so there
// the process is opened a second time with it and the limited path runs only
// on Windows.
constexpr DWORD kLeastAccess = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

constexpr DWORD kWineAccess = PROCESS_QUERY_INFORMATION | SYNCHRONIZE;

// How often, and how far apart, the image of a process that has none yet
// is asked for: a second in all, far beyond a process's set-up.
constexpr int kImageAttempts = 50;
constexpr DWORD kImagePauseMs = 20;

template <class Function>
void warnOfCall(const SourceLocation& where, const TextBuilder& message, Function call, DWORD code) {
    logLazily(LogLevel::Warning, where, [&] { return std::string(withSystemError(message, call, code)); });
}

// Seconds with milliseconds, as the records give durations.
std::string seconds(std::uint64_t milliseconds) {
    return tstrings::unsafe_format("%llu.%03u s", static_cast<unsigned long long>(milliseconds / 1000),
                                   static_cast<unsigned>(milliseconds % 1000));
}

std::uint64_t ticks(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The installer's end as the log tells it: its exit code in decimal and in
// hexadecimal (crash codes and HRESULTs read as the latter), and how long it
// ran, from the system's own times of the process.
void recordEnd(const SourceLocation& where, HANDLE process) {
    logLazily(LogLevel::Info, where, [&] {
        TextBuilder text("The installer ended");
        DWORD code = 0;
        if (::GetExitCodeProcess(process, &code)) {
            text << " with exit code " << code
                 << tstrings::unsafe_format(" (0x%08lX)", static_cast<unsigned long>(code));
        }
        FILETIME created{}, exited{}, kernel{}, user{};
        if (::GetProcessTimes(process, &created, &exited, &kernel, &user) && ticks(exited) >= ticks(created)) {
            text << " after " << seconds((ticks(exited) - ticks(created)) / 10000);
        }
        return text.str();
    });
}

template <class Function>
void warnWithoutJob(const char* call, Function failing, DWORD code,
                    const SourceLocation& where = SourceLocation::current()) {
    warnOfCall(where,
               TextBuilder(call) << " failed; the installer runs without a job of the launcher's own, which "
                                    "waits for its process alone",
               failing, code);
}

} // namespace

struct InstallerJob::Process {
    DWORD id;
    AutoHandle handle;
    std::wstring image; // empty when it cannot be read
};

InstallerJob InstallerJob::create(const std::string& secureDirectory) {
    const HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    const DWORD createError = ::GetLastError();
    AutoHandle job(made);
    if (job.get() == nullptr) {
        warnWithoutJob("CreateJobObject", ::CreateJobObjectW, createError);
        return {};
    }
    // Its processes end with the launcher's last handle to it, until
    // letRunOn(); breakaway allowed; no other limit.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        const DWORD code = ::GetLastError();
        warnWithoutJob("SetInformationJobObject", ::SetInformationJobObject, code);
        return {};
    }
    return InstallerJob(std::move(job), longForm(tstrings::fromMultiByte(secureDirectory)));
}

void InstallerJob::adopt(HANDLE process, HANDLE thread) {
    if (job.get() != nullptr && !::AssignProcessToJobObject(job.get(), process)) {
        const DWORD code = ::GetLastError();
        warnWithoutJob("AssignProcessToJobObject", ::AssignProcessToJobObject, code);
        job = AutoHandle();
        directory.clear();
    }
    if (::ResumeThread(thread) == static_cast<DWORD>(-1)) {
        const DWORD code = ::GetLastError();
        // Ended for good before the directory is deleted under it.
        if (::TerminateProcess(process, static_cast<UINT>(-1))) {
            ::WaitForSingleObject(process, INFINITE);
        }
        throwSysError(SourceLocation::current(), TextBuilder("ResumeThread failed"), ::ResumeThread, code);
    }
}

InstallerJob InstallerJob::start(HANDLE process, HANDLE thread, const std::string& secureDirectory) {
    InstallerJob result = create(secureDirectory);
    result.adopt(process, thread);
    return result;
}

void InstallerJob::waitForInstallerAndHelpers(HANDLE process) const {
    const DWORD wait = ::WaitForSingleObject(process, INFINITE);
    const DWORD waitError = ::GetLastError();
    if (wait == WAIT_FAILED) {
        throwSysError(SourceLocation::current(), TextBuilder("WaitForSingleObject failed"), ::WaitForSingleObject,
                      waitError);
    }
    if (wait != WAIT_OBJECT_0) {
        // No Windows error: a result of its own (WAIT_ABANDONED is a mutex's,
        // which a process handle never gives; nor does an endless wait time
        // out), named as the value it is.
        char value[16];
        std::snprintf(value, sizeof(value), "0x%08lX", static_cast<unsigned long>(wait));
        throw PmkError(TextBuilder("WaitForSingleObject returned ")
                           << value << " for the installer's process instead of its end",
                       SourceLocation::current());
    }
    recordEnd(SourceLocation::current(), process);
    if (job.get() == nullptr) {
        return;
    }
    waitForHelpers();
    letRunOn();
}

std::vector<InstallerJob::Process> InstallerJob::processes() const {
    DWORD code = ERROR_SUCCESS;
    const std::optional<std::vector<DWORD>> ids = processIdsOf(job.get(), code);
    if (!ids) {
        warnOfCall(SourceLocation::current(),
                   TextBuilder("QueryInformationJobObject failed; the launcher cannot tell which processes of the "
                               "installer's job still run"),
                   ::QueryInformationJobObject, code);
        return {};
    }
    std::vector<Process> found;
    for (const DWORD id : *ids) {
        if (abandoned.contains(id)) {
            continue;
        }
        // Once for each process, however often the list is looked at.
        const auto warn = [&](const char* call, const char* counts, auto function, DWORD code) {
            if (reported.insert(id).second) {
                warnOfCall(SourceLocation::current(),
                           TextBuilder(call)
                               << " failed for process " << id << " of the installer's job, which " << counts,
                           function, code);
            }
        };
        const HANDLE opened = ::OpenProcess(kLeastAccess, FALSE, id);
        const DWORD openError = ::GetLastError();
        AutoHandle handle(opened);
        if (handle.get() == nullptr) {
            // 87: no such process any more, it ended since it was listed.
            if (openError != ERROR_INVALID_PARAMETER) {
                warn("OpenProcess", "counts as ended", ::OpenProcess, openError);
            }
            continue;
        }
        // A listed id whose process ended meanwhile may already name
        // another process, which is not the job's: each one is asked.
        BOOL inJob = FALSE;
        BOOL asked = ::IsProcessInJob(handle.get(), job.get(), &inJob);
        DWORD code = asked ? ERROR_SUCCESS : ::GetLastError();
        if (!asked && code == ERROR_ACCESS_DENIED) {
            const HANDLE reopened = ::OpenProcess(kWineAccess, FALSE, id);
            AutoHandle wider(reopened);
            if (wider.get() != nullptr) {
                handle = std::move(wider);
                asked = ::IsProcessInJob(handle.get(), job.get(), &inJob);
                code = asked ? ERROR_SUCCESS : ::GetLastError();
            }
        }
        if (!asked) {
            warn("IsProcessInJob", "counts as ended", ::IsProcessInJob, code);
            continue;
        }
        if (!inJob || ::WaitForSingleObject(handle.get(), 0) == WAIT_OBJECT_0) {
            continue;
        }
        DWORD imageError = ERROR_SUCCESS;
        std::wstring image = imageOf(handle.get(), imageError);
        // Under Wine a process that is still being set up has no image yet,
        // and one that has just ended none any more: both answer 6. The
        // first is asked again a moment later, a bounded number of times.
        for (int attempt = 1; image.empty() && imageError == ERROR_INVALID_HANDLE && attempt < kImageAttempts;
             ++attempt) {
            if (::WaitForSingleObject(handle.get(), kImagePauseMs) == WAIT_OBJECT_0) {
                break;
            }
            image = imageOf(handle.get(), imageError);
        }
        if (image.empty()) {
            // Ended since the look above: it counts as ended, as one that
            // ends before it is opened does.
            if (::WaitForSingleObject(handle.get(), 0) == WAIT_OBJECT_0) {
                continue;
            }
            warn("QueryFullProcessImageName", "counts as started from elsewhere", ::QueryFullProcessImageNameW,
                 imageError);
        }
        found.push_back({id, std::move(handle), std::move(image)});
    }
    return found;
}

void InstallerJob::waitForHelpers() const {
    // A helper may start another before it ends; that one is in the job by
    // then, so a new look after every round finds it.
    for (;;) {
        std::vector<Process> helpers = processes();
        std::erase_if(helpers, [this](const Process& helper) { return !paths::isInside(helper.image, directory); });
        if (helpers.empty()) {
            return;
        }
        for (const Process& helper : helpers) {
            const ULONGLONG begin = ::GetTickCount64();
            if (::WaitForSingleObject(helper.handle.get(), INFINITE) != WAIT_OBJECT_0) {
                const DWORD code = ::GetLastError();
                // Not looked at again: the wait would fail again.
                abandoned.insert(helper.id);
                warnOfCall(SourceLocation::current(),
                           TextBuilder("Cannot wait for the installer's helper ")
                               << helper.id << " (" << helper.image << "); the launcher waits for the others",
                           ::WaitForSingleObject, code);
                continue;
            }
            const ULONGLONG waited = ::GetTickCount64() - begin;
            logLazily(LogLevel::Info, SourceLocation::current(), [&] {
                TextBuilder text("Waited ");
                text << seconds(waited) << " for the installer's helper " << helper.id << " (" << helper.image << ")";
                DWORD code = 0;
                if (::GetExitCodeProcess(helper.handle.get(), &code)) {
                    text << ", which ended with exit code " << code
                         << tstrings::unsafe_format(" (0x%08lX)", static_cast<unsigned long>(code));
                }
                return text.str();
            });
        }
    }
}

void InstallerJob::letRunOn() const {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        const DWORD code = ::GetLastError();
        warnOfCall(SourceLocation::current(),
                   TextBuilder("SetInformationJobObject failed; what the installer left running in its job ends "
                               "with the launcher"),
                   ::SetInformationJobObject, code);
    }
}

void InstallerJob::settleAfterFailure(HANDLE process) const noexcept {
    const SourceLocation where = SourceLocation::current();
    try {
        waitForInstallerAndHelpers(process);
        return;
    } catch (const std::exception& e) {
        logLazily(LogLevel::Warning, where, [&] {
            return std::string("The wait for the installer's job failed after the launcher's own failure: ") +
                   e.what();
        });
    } catch (...) {
        logLazily(LogLevel::Warning, where,
                  [] { return "The wait for the installer's job failed after the launcher's own failure"; });
    }
    endWhatRuns(process);
}

void InstallerJob::endWhatRuns(HANDLE process) const {
    const SourceLocation where = SourceLocation::current();
    try {
        if (job.get() == nullptr) {
            // Without a job only the installer's own process is known.
            const DWORD id = ::GetProcessId(process);
            if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
                return;
            }
            const BOOL ended = ::TerminateProcess(process, static_cast<UINT>(-1));
            const DWORD code = ended ? ERROR_SUCCESS : ::GetLastError();
            const bool gone = ended && ::WaitForSingleObject(process, kEndedWaitMs) == WAIT_OBJECT_0;
            logLazily(LogLevel::Warning, where, [&] {
                TextBuilder text;
                if (!ended) {
                    text << withSystemError(TextBuilder("TerminateProcess failed for the installer's process ") << id,
                                            ::TerminateProcess, code);
                } else {
                    text << "Ended the installer's process " << id
                         << (gone ? "" : "; it was still running when the launcher stopped waiting for its end");
                }
                return text.str();
            });
            return;
        }
        const std::string running = runningProcesses();
        const BOOL ended = ::TerminateJobObject(job.get(), static_cast<UINT>(-1));
        const DWORD code = ended ? ERROR_SUCCESS : ::GetLastError();
        // Until nothing runs in it, or the bound is reached.
        const ULONGLONG begin = ::GetTickCount64();
        for (const Process& left : processes()) {
            const ULONGLONG spent = ::GetTickCount64() - begin;
            if (spent >= kEndedWaitMs) {
                break;
            }
            ::WaitForSingleObject(left.handle.get(), static_cast<DWORD>(kEndedWaitMs - spent));
        }
        const std::string still = runningProcesses();
        logLazily(LogLevel::Warning, where, [&] {
            TextBuilder text;
            if (!ended) {
                text << withSystemError(TextBuilder("TerminateJobObject failed"), ::TerminateJobObject, code) << "; ";
            }
            text << (ended ? "Ended the installer's job: " : "It held: ")
                 << (running.empty() ? std::string("no process ran in it") : running);
            if (!still.empty()) {
                text << "; still running in it: " << still;
            }
            return text.str();
        });
    } catch (const std::exception& e) {
        reportException(where, e);
    } catch (...) {
        reportUnknownException(where);
    }
}

std::string InstallerJob::runningProcesses() const {
    if (job.get() == nullptr) {
        return {};
    }
    TextBuilder text;
    const char* separator = "";
    for (const Process& process : processes()) {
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

} // namespace launcher
