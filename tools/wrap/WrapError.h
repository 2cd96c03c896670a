#pragma once
// The wrapping tool's failures. Every failure becomes one line for a build
// log: what was wrong, with the value that was given.

#include <stdexcept>
#include <string>
#include <system_error>

namespace wrap {

class WrapError : public std::runtime_error {
public:
    explicit WrapError(const std::string& text) : std::runtime_error(text) {}
};

// The system's description of `code` on one line, then " (error <code>)".
std::string errorText(const std::error_code& code);
std::string errorText(std::string description, int code);
// The same for the errno left by a failed file operation.
std::string lastErrorText();

} // namespace wrap
