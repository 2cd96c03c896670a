#pragma once
// The wrapping tool's failures. Every failure becomes one line for a build
// log: what was wrong, with the value that was given. Each carries the place
// it was raised at (a helper that makes one passes on its caller's).

#include <source_location>
#include <stdexcept>
#include <string>
#include <system_error>

namespace wrap {

class WrapError : public std::runtime_error {
public:
    explicit WrapError(const std::string& text, std::source_location where = std::source_location::current())
        : std::runtime_error(text), where_(where) {}

    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

// The system's description of `code` on one line, then " (error <code>)".
std::string errorText(const std::error_code& code);
std::string errorText(std::string description, int code);
// The same for the errno left by a failed file operation.
std::string lastErrorText();

} // namespace wrap
