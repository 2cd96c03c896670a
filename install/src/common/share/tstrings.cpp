#include "common/share/tstrings.h"

#include "common/diagnostics/PmkError.h"
#include "common/windows/WinErrorHandling.h"

#include <windows.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace tstrings {

TextBuilder& TextBuilder::operator<<(const std::wstring& text) {
    stream_ << printable(text);
    return *this;
}

TextBuilder& TextBuilder::operator<<(const void* pointer) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
    stream_ << text;
    return *this;
}

TextBuilder& TextBuilder::operator<<(const wchar_t* text) { return *this << std::wstring(text ? text : L""); }

namespace {

// No message of this system comes near this; a longer result means the
// format or its arguments are broken, and growing further would not help.
constexpr std::size_t kFormatLimit = 4 * 1024 * 1024;

} // namespace

std::string unsafe_format(const char* format, ...) {
    if (format == nullptr) {
        throw PmkError("format is NULL",
                                              SourceLocation::current());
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
            throw PmkError(TextBuilder("Cannot format '")
                                                   << format << "': the C run-time refused it",
                                               SourceLocation::current());
        }
    }
}

namespace {

bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

} // namespace

std::string printable(const std::wstring& wide) {
    std::string text;
    std::size_t piece = 0;
    auto appendPiece = [&](std::size_t end) {
        const int length = static_cast<int>(end - piece);
        if (length > 0) {
            const std::size_t at = text.size();
            text.resize(at + 4 * static_cast<std::size_t>(length));
            const int written = ::WideCharToMultiByte(CP_UTF8, 0, wide.data() + piece, length, text.data() + at,
                                                      4 * length, nullptr, nullptr);
            text.resize(at + static_cast<std::size_t>(written));
        }
    };
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (isHighSurrogate(wide[i]) && i + 1 < wide.size() && isLowSurrogate(wide[i + 1])) {
            ++i;
        } else if (isHighSurrogate(wide[i]) || isLowSurrogate(wide[i])) {
            appendPiece(i);
            char unit[16];
            std::snprintf(unit, sizeof(unit), "<U+%04X>", static_cast<unsigned>(wide[i]));
            text += unit;
            piece = i + 1;
        }
    }
    appendPiece(wide.size());
    return text;
}

namespace {

// The narrow text for a message: its UTF-8 characters as they are, every
// byte that is not part of one written as <0xC3>. The system judges each
// piece, as it judged the whole.
std::string printable(const std::string& narrow) {
    std::string text;
    for (std::size_t i = 0; i < narrow.size();) {
        std::size_t length = 1;
        while (length <= 4 && i + length <= narrow.size() &&
               ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow.data() + i, static_cast<int>(length),
                                     nullptr, 0) == 0) {
            ++length;
        }
        if (length <= 4 && i + length <= narrow.size()) {
            text.append(narrow, i, length);
            i += length;
        } else {
            char byte[8];
            std::snprintf(byte, sizeof(byte), "<0x%02X>", static_cast<unsigned>(static_cast<unsigned char>(narrow[i])));
            text += byte;
            ++i;
        }
    }
    return text;
}

// The counts of the conversion calls are ints.
int lengthOf(std::size_t size, const char* what, const SourceLocation& where) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw PmkError(
            std::string(what) + " of " + std::to_string(size) + " units is too long to convert", where);
    }
    return static_cast<int>(size);
}

} // namespace

std::string toMultiByte(const std::wstring& wide) {
    std::string result;
    if (wide.empty()) {
        return result;
    }
    const SourceLocation where = SourceLocation::current();
    const int length = lengthOf(wide.size(), "A UTF-16 text", where);
    // Refused, not replaced by U+FFFD: a name changed on the way names
    // another file.
    const int size =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (size == 0) {
        const DWORD code = ::GetLastError();
        throwSysError(where, TextBuilder("Cannot convert the UTF-16 text [") << printable(wide) << "] to UTF-8",
                      ::WideCharToMultiByte, code);
    }
    result.resize(static_cast<std::size_t>(size));
    const int written = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, result.data(), size,
                                              nullptr, nullptr);
    if (written != size) {
        throw PmkError("Unexpected reply from WideCharToMultiByte()", where);
    }
    return result;
}

std::wstring fromMultiByte(const std::string& narrow) {
    std::wstring result;
    if (narrow.empty()) {
        return result;
    }
    const SourceLocation where = SourceLocation::current();
    const int length = lengthOf(narrow.size(), "A UTF-8 text", where);
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow.data(), length, nullptr, 0);
    if (size == 0) {
        const DWORD code = ::GetLastError();
        throwSysError(where, TextBuilder("Cannot convert the UTF-8 text [") << printable(narrow) << "] to UTF-16",
                      ::MultiByteToWideChar, code);
    }
    result.resize(static_cast<std::size_t>(size));
    const int written =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow.data(), length, result.data(), size);
    if (written != size) {
        throw PmkError("Unexpected reply from MultiByteToWideChar()", where);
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
