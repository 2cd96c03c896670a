#pragma once
// The one error the launcher throws: its text, the Windows code it carries
// as data (a Win32 error or an NTSTATUS, and which), and the place it was
// thrown from. The message a reader sees is made when it is reported.
// Threads: no shared state; one error object may be reported from several
// threads (a failure kept and rethrown): its message is made once.

#include "common/share/tstrings.h"

#include <atomic>
#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

// Where an error is raised or reported. `file` and `function` are string
// constants; `function` is the signature as the compiler gives it (or a plain
// qualified name), which functionName() turns into the name records show.
struct SourceLocation {
    const char* file;
    const char* function;
    int line;

    // The place of the call: the compiler fills it in, so it cannot drift.
    static constexpr SourceLocation current(std::source_location where = std::source_location::current()) noexcept {
        return SourceLocation{where.file_name(), where.function_name(), static_cast<int>(where.line())};
    }
};

// Base name of a source path: the text after the last '\\' or '/'.
const char* sourceBaseName(const char* file);

// The qualified name of the function a signature names, without its return
// type, parameters, qualifiers, its own template arguments or the "[with ...]"
// the compiler adds: "bool files::Identity::operator==(const Identity&) const"
// gives "files::Identity::operator==". A lambda gives the function it is
// written in; an unnamed namespace is shown as "`anonymous-namespace'", the
// spelling the log has always used. A plain qualified name comes back as it is.
std::string functionName(std::string_view signature);

// "<base name>(<line>) at <function>(): <text>"
std::string locatedMessage(const SourceLocation& where, const char* text);

enum class ErrorKind { None, Win32, NtStatus };

// A Windows code with the kind of code it is; {None, 0} for an error no
// Windows call reported.
struct ErrorCode {
    ErrorKind kind = ErrorKind::None;
    std::uint32_t value = 0;

    bool operator==(const ErrorCode&) const = default;
};

constexpr ErrorCode win32Error(std::uint32_t code) { return {ErrorKind::Win32, code}; }
constexpr ErrorCode ntStatus(std::uint32_t status) { return {ErrorKind::NtStatus, status}; }

// what(): "<base name>(<line>) at <function>(): <text>", the text followed
// for a Win32 error by "System error [code](system error code (description))"
// and for an NTSTATUS by " (NTSTATUS 0x........)" and the Win32 error it maps
// to, described the same way. The description is searched first in the
// message table of the module holding `failingFunction`, when one is given.
class PmkError : public std::runtime_error {
public:
    PmkError(const std::string& text, const SourceLocation& where, ErrorCode code = {},
             const void* failingFunction = nullptr, std::uint32_t describedAs = 0);
    PmkError(const char* text, const SourceLocation& where) : PmkError(std::string(text), where) {}
    PmkError(const tstrings::TextBuilder& text, const SourceLocation& where) : PmkError(text.str(), where) {}
    PmkError(const PmkError& other);
    PmkError& operator=(const PmkError&) = delete;
    ~PmkError() override;

    // The text without location or code.
    const char* text() const noexcept { return std::runtime_error::what(); }
    ErrorCode code() const noexcept { return code_; }
    const SourceLocation& where() const noexcept { return where_; }

    // Made on the first call; the bare text if that cannot be done.
    const char* what() const noexcept override;

private:
    SourceLocation where_;
    ErrorCode code_;
    const void* failingFunction_;
    std::uint32_t describedAs_; // the Win32 error an NTSTATUS is described by
    mutable std::atomic<std::string*> message_{nullptr};
};
