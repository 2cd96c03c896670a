#pragma once
// The wrapping tool's failures and the texts it builds them from. Every
// failure becomes one line for a build log: what was wrong, with the value
// that was given.

#include <windows.h>

#include <stdexcept>
#include <string>

namespace wrap {

class WrapError : public std::runtime_error {
public:
    explicit WrapError(const std::string& text) : std::runtime_error(text) {}
};

std::string utf8(const std::wstring& text);
// Invalid UTF-8 is replaced, never fatal: only texts for messages and
// resource strings come through here.
std::wstring wide(const std::string& text);

// "'" + the path as UTF-8 + "'", the way every message shows a value.
std::string quoted(const std::wstring& text);

// The system's description of `code` on one line, then " (error <code>)".
std::string windowsErrorText(DWORD code);

} // namespace wrap
