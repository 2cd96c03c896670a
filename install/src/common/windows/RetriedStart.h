#pragma once
// Starting a process, tried again for the one failure that is the system's
// passing trouble. Under load Wine's CreateProcess now and then fails with
// ERROR_INTERNAL_ERROR while its loader sets up the child, and the same
// start succeeds a moment later; a failed CreateProcess leaves no process
// behind, so nothing of the child has run. Header only, and needing nothing
// else of the project, so that the launcher, the tests' child processes and
// the tests' runner start processes the one way.

#include <windows.h>

namespace winapi {

constexpr int kStartAttempts = 5;
constexpr DWORD kStartRetryPauseMs = 100;

// Calls `create()` (a CreateProcess call, returning BOOL) until it succeeds,
// fails with another error than ERROR_INTERNAL_ERROR, or has been tried
// kStartAttempts times. Before each further attempt, `beforeRetry(attempt,
// error)` hears of the failed one (attempt counts from 1) and the pause is
// taken. Returns ERROR_SUCCESS or the last attempt's error, read right
// after the call. `create` gets a fresh copy of whatever it passes as the
// command line each time: CreateProcess may write into it.
template <class Create, class BeforeRetry>
DWORD createProcessRetrying(Create create, BeforeRetry beforeRetry) {
    for (int attempt = 1;; ++attempt) {
        if (create()) {
            return ERROR_SUCCESS;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
            return error;
        }
        beforeRetry(attempt, error);
        ::Sleep(kStartRetryPauseMs);
    }
}

} // namespace winapi
