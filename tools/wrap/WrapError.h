#pragma once
// The wrapping tool's failures. Every failure becomes one line for a build
// log: what was wrong, with the value that was given. Each carries the place
// it was raised at (a helper that makes one passes on its caller's).

#include <source_location>
#include <stdexcept>
#include <string>
#include <system_error>

namespace wrap {

// The compiler's std::source_location; the fuzzing build's compiler lacks
// the built-in the library's one needs, so there the same three facts come
// from the built-ins it has.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.line_ = line;
        where.function_ = function;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return 0; }
    constexpr const char* function_name() const noexcept { return function_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
    const char* function_ = "";
};
#endif

class WrapError : public std::runtime_error {
public:
    explicit WrapError(const std::string& text, SourceLocation where = SourceLocation::current())
        : std::runtime_error(text), where_(where) {}

    const SourceLocation& where() const noexcept { return where_; }

private:
    SourceLocation where_;
};

// The system's description of `code` on one line, then " (error <code>)".
std::string errorText(const std::error_code& code);
std::string errorText(std::string description, int code);
// The same for the errno left by a failed file operation.
std::string lastErrorText();

} // namespace wrap
