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

// Calls `create()` (a CreateProcess call) until it succeeds, fails with
// another error than ERROR_INTERNAL_ERROR, or has been tried kStartAttempts
// times. `create` returns ERROR_SUCCESS or the call's error, which it reads
// on the line after the call, before anything it holds (the command line's
// copy) is freed. Before each further attempt, `beforeRetry(attempt, error)`
// hears of the failed one (attempt counts from 1) and the pause is taken.
// Returns ERROR_SUCCESS or the last attempt's error. `create` gets a fresh
// copy of whatever it passes as the command line each time: CreateProcess
// may write into it. Any thread may call it.
template <class Create, class BeforeRetry>
DWORD createProcessRetrying(Create create, BeforeRetry beforeRetry) {
    for (int attempt = 1;; ++attempt) {
        const DWORD error = create();
        if (error == ERROR_SUCCESS) {
            return ERROR_SUCCESS;
        }
        if (error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
            return error;
        }
        beforeRetry(attempt, error);
        ::Sleep(kStartRetryPauseMs);
    }
}

} // namespace winapi
