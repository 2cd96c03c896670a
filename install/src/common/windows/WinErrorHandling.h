#pragma once
// Texts for failed Windows calls: the system's description of an error code,
// and the throw of the error that carries it.
// Threads: no shared state; any thread may call them.

#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"

#include <windows.h>

#include <cstddef>
#include <string>

// "<message>. System error [code](system error code (description))": the text
// a failed Windows call is reported with. The failing function's address only
// selects the module whose message table is searched first; when no module
// holds it the description is left out and a WARNING says so.
std::string withSystemError(const std::string& message, const void* failingFunction, DWORD code);

inline std::string withSystemError(const tstrings::TextBuilder& message, const void* failingFunction, DWORD code) {
    return withSystemError(message.str(), failingFunction, code);
}

template <class R, class... Args>
std::string withSystemError(const tstrings::TextBuilder& message, R (*failingFunction)(Args...), DWORD code) {
    return withSystemError(message.str(), reinterpret_cast<const void*>(failingFunction), code);
}

inline const void* addressOfFunction(std::nullptr_t) { return nullptr; }
inline const void* addressOfFunction(const void* address) { return address; }
template <class R, class... Args>
const void* addressOfFunction(R (*function)(Args...)) {
    return reinterpret_cast<const void*>(function);
}

// Throws PmkError carrying the Win32 error `code`, which must have been read
// right after the failing call, before anything else could overwrite the
// thread's last error.
template <class Function>
[[noreturn]] void throwSysError(const SourceLocation& where, const tstrings::TextBuilder& message,
                                Function failingFunction, DWORD code) {
    throw PmkError(message.str(), where, win32Error(code), addressOfFunction(failingFunction));
}

// Joins two messages with a separator that suits how the first one ends.
std::string joinErrorMessages(const std::string& first, const std::string& second);

// The system's description of `code`, searched first in `module`'s message
// table when one is given; control characters become spaces and the closing
// period goes. "No description available" when nothing is found.
std::string systemErrorDescription(DWORD code, HMODULE module = nullptr);

// "system error <code> (<description>)"
std::string systemErrorText(DWORD code, HMODULE module = nullptr);
