#pragma once
// Texts for failed Windows calls: the system's description of an error code
// and the exception type that carries it.
// Threads: no shared state; any thread may call them.

#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"

#include <windows.h>

#include <stdexcept>
#include <string>

// A failed Windows call. Its text joins the caller's message with
// "System error [code](system error code (description))"; the failing
// function's address only selects the module whose message table is searched
// first. Nothing but the composed text is kept.
class SysError : public std::runtime_error {
public:
    SysError(const tstrings::TextBuilder& message, const void* failingFunction, DWORD code);

    template <class R, class... Args>
    SysError(const tstrings::TextBuilder& message, R (*failingFunction)(Args...), DWORD code)
        : SysError(message, reinterpret_cast<const void*>(failingFunction), code) {}
};

// Throws PmkError<SysError>. `code` must have been read right after the
// failing call, before anything else could overwrite the thread's last error.
template <class Function>
[[noreturn]] void throwSysError(const SourceLocation& where, const tstrings::TextBuilder& message,
                                Function failingFunction, DWORD code) {
    throw PmkError<SysError>(SysError(message, failingFunction, code), where);
}

// Joins two messages with a separator that suits how the first one ends.
std::string joinErrorMessages(const std::string& first, const std::string& second);

// The system's description of `code`, searched first in `module`'s message
// table when one is given; control characters become spaces and the closing
// period goes. "No description available" when nothing is found.
std::string systemErrorDescription(DWORD code, HMODULE module = nullptr);

// "system error <code> (<description>)"
std::string systemErrorText(DWORD code, HMODULE module = nullptr);
