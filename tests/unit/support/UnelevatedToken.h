#pragma once
// The token a test starts a child on to reach the launcher's path without
// elevation: our token's linked, filtered twin (Wine makes every process it
// starts elevated). Header only, for the tests' Child and for the tests'
// runner, which links nothing of the test support.

#include <windows.h>

#include <string>

namespace testing_support {

struct UnelevatedToken {
    HANDLE token = nullptr;     // a primary token, the caller's to close
    bool alreadyLimited = false; // our own token is the filtered one: start plainly
    std::string failure;        // what went wrong, when neither
};

inline UnelevatedToken unelevatedToken() {
    UnelevatedToken result;
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) {
        result.failure = "OpenProcessToken: error " + std::to_string(::GetLastError());
        return result;
    }
    TOKEN_ELEVATION_TYPE type{};
    DWORD length = 0;
    if (::GetTokenInformation(own, TokenElevationType, &type, sizeof(type), &length) &&
        type == TokenElevationTypeLimited) {
        ::CloseHandle(own);
        result.alreadyLimited = true;
        return result;
    }
    TOKEN_LINKED_TOKEN linked{};
    const BOOL queried = ::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof(linked), &length);
    const DWORD queryError = ::GetLastError();
    ::CloseHandle(own);
    if (!queried || linked.LinkedToken == nullptr) {
        result.failure = "GetTokenInformation(TokenLinkedToken): error " + std::to_string(queryError) +
                         " (our token has no linked filtered token)";
        return result;
    }
    // Windows hands the linked token out as an impersonation token unless
    // the caller holds the TCB privilege; a process needs a primary one.
    const BOOL duplicated = ::DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                                               TokenPrimary, &result.token);
    const DWORD duplicateError = ::GetLastError();
    ::CloseHandle(linked.LinkedToken);
    if (!duplicated) {
        result.token = nullptr;
        result.failure = "DuplicateTokenEx: error " + std::to_string(duplicateError);
    }
    return result;
}

} // namespace testing_support
