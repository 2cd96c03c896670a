#include "common/share/tstrings.h"

#include "common/diagnostics/PmkError.h"

#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace tstrings {

TextBuilder& TextBuilder::operator<<(const std::wstring& text) {
    stream_ << toMultiByte(text);
    return *this;
}

TextBuilder& TextBuilder::operator<<(const void* pointer) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
    stream_ << text;
    return *this;
}

TextBuilder& TextBuilder::operator<<(const wchar_t* text) {
    return *this << std::wstring(text ? text : L"");
}

namespace {

// No message of this system comes near this; a longer result means the
// format or its arguments are broken, and growing further would not help.
constexpr std::size_t kFormatLimit = 4 * 1024 * 1024;

} // namespace

std::string unsafe_format(const char* format, ...) {
    if (format == nullptr) {
        throw PmkError<std::invalid_argument>(std::invalid_argument("format is NULL"),
                                              PMK_HERE("tstrings::unsafe_format"));
    }
    std::string result;
    for (;;) {
        result.resize(result.size() + 256, '\0');
        va_list args;
        va_start(args, format);
        errno = 0;
        const int count = ::_vsnprintf_s(result.data(), result.size(), _TRUNCATE, format, args);
        va_end(args);
        if (count >= 0) {
            result.resize(static_cast<std::size_t>(count));
            return result;
        }
        // Truncation leaves errno alone; anything else is a real failure.
        if (errno != 0 || result.size() >= kFormatLimit) {
            throw PmkError<std::runtime_error>(
                TextBuilder("Cannot format '") << format << "': the C run-time refused it",
                PMK_HERE("tstrings::unsafe_format"));
        }
    }
}

std::string toMultiByte(const std::wstring& wide) {
    std::string result;
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (size == 0) {
        return result;
    }
    result.resize(static_cast<std::size_t>(size));
    const int written = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                              result.data(), size, nullptr, nullptr);
    if (written != size) {
        throw PmkError<std::runtime_error>(
            "Unexpected reply from WideCharToMultiByte()",
            PMK_HERE("tstrings::`anonymous-namespace'::toMultiByte"));
    }
    return result;
}

std::wstring fromMultiByte(const std::string& narrow) {
    std::wstring result;
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow.data(),
                                           static_cast<int>(narrow.size()), nullptr, 0);
    if (size == 0) {
        return result;
    }
    result.resize(static_cast<std::size_t>(size));
    const int written = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow.data(),
                                              static_cast<int>(narrow.size()), result.data(), size);
    if (written != size) {
        throw PmkError<std::runtime_error>(
            "Unexpected reply from MultiByteToWideChar()",
            PMK_HERE("tstrings::`anonymous-namespace'::fromMultiByte"));
    }
    return result;
}

std::string toLower(const std::string& text) {
    std::string result(text);
    for (char& c : result) {
        // The "C" locale folds A-Z only; every other byte stays as it is.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) { return toLower(a) == toLower(b); }

namespace {
template <class T>
std::string numberText(T value) {
    std::ostringstream stream;
    stream.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    stream << value;
    return stream.str();
}
} // namespace

std::string toString(std::int32_t value) { return numberText(value); }

std::string toString(std::uint64_t value) { return numberText(value); }

} // namespace tstrings
