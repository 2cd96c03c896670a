#pragma once
// Exceptions that carry the place they were thrown from.
// Threads: no shared state; any thread may use them.

#include "common/share/tstrings.h"

#include <exception>
#include <string>
#include <type_traits>

// Where an error is raised or reported. Both texts are string constants.
struct SourceLocation {
    const char* file;
    const char* function;
    int line;
};

// The qualified function name is spelled out at each site: the compiler's own
// names differ from the ones the log is read with (unnamed namespaces, for one).
#define PMK_HERE(function) (::SourceLocation{__FILE__, function, __LINE__})

// Base name of a source path: the text after the last '\\' or '/'.
const char* sourceBaseName(const char* file);

// "<base name>(<line>) at <function>(): <text>"
std::string locatedMessage(const SourceLocation& where, const char* text);

// A standard exception whose what() names the place of the throw. The base
// subobject keeps the unlocated text.
template <class Base>
class PmkError : public Base {
public:
    PmkError(const Base& base, const SourceLocation& where)
        : Base(base), message_(locatedMessage(where, base.what())) {}

    template <class B = Base, class = std::enable_if_t<std::is_constructible_v<B, std::string>>>
    PmkError(const std::string& text, const SourceLocation& where) : PmkError(Base(text), where) {}

    template <class B = Base, class = std::enable_if_t<std::is_constructible_v<B, std::string>>>
    PmkError(const char* text, const SourceLocation& where) : PmkError(Base(text), where) {}

    template <class B = Base, class = std::enable_if_t<std::is_constructible_v<B, std::string>>>
    PmkError(const tstrings::TextBuilder& text, const SourceLocation& where) : PmkError(Base(text.str()), where) {}

    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};
