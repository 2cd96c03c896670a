#include "common/share/tstrings.h"

#include "common/diagnostics/PmkError.h"
#include "common/share/Utf8.h"
#include "common/windows/WinErrorHandling.h"

#include <windows.h>

#include <cctype>
#include <cerrno>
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
        throw PmkError("format is NULL", SourceLocation::current());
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
            throw PmkError(TextBuilder("Cannot format '") << format << "': the C run-time refused it",
                           SourceLocation::current());
        }
    }
}

namespace {

bool isHighSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool isSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

void appendMarked(std::string& text, std::uint32_t unit) {
    char mark[16];
    std::snprintf(mark, sizeof(mark), "<U+%04X>", static_cast<unsigned>(unit));
    text += mark;
}

// One code point of a UTF-8 text with surrogates allowed: its shortest form,
// at most U+10FFFF. A length of 0: the bytes at `at` are none.
struct CodePoint {
    std::uint32_t value;
    std::size_t length;
};

CodePoint codePointAt(const std::string& text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else {
        return {0, 0};
    }
    if (text.size() - at < length) {
        return {0, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return {0, 0};
        }
        value = (value << 6) | (byte(at + i) & 0x3Fu);
    }
    if (value < least || value > 0x10FFFF) {
        return {0, 0};
    }
    return {value, length};
}

} // namespace

std::string printable(const std::wstring& wide) { return printable(toMultiByte(wide)); }

std::string printable(const std::string& narrow) {
    std::string text;
    for (std::size_t i = 0; i < narrow.size();) {
        const CodePoint point = codePointAt(narrow, i);
        if (point.length == 0) {
            char byte[8];
            std::snprintf(byte, sizeof(byte), "<0x%02X>", static_cast<unsigned>(static_cast<unsigned char>(narrow[i])));
            text += byte;
            ++i;
            continue;
        }
        if (isSurrogate(point.value)) {
            appendMarked(text, point.value);
        } else {
            text.append(narrow, i, point.length);
        }
        i += point.length;
    }
    return text;
}

std::string toMultiByte(const std::wstring& wide) {
    std::string text;
    text.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const std::uint32_t unit = static_cast<std::uint16_t>(wide[i]);
        // A pair is one character, always in its four-byte form: two
        // three-byte halves would be a second text for the same name.
        if (isHighSurrogate(unit) && i + 1 < wide.size() && isLowSurrogate(static_cast<std::uint16_t>(wide[i + 1]))) {
            utf8::append(text, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint16_t>(wide[++i]) - 0xDC00));
        } else {
            utf8::append(text, unit);
        }
    }
    return text;
}

std::wstring fromMultiByte(const std::string& narrow) {
    std::wstring wide;
    wide.reserve(narrow.size());
    bool afterHighHalf = false;
    for (std::size_t i = 0; i < narrow.size();) {
        const CodePoint point = codePointAt(narrow, i);
        // Half a pair followed by its other half is no text toMultiByte
        // makes: taken, it would give two texts one name.
        if (point.length == 0 || (afterHighHalf && isLowSurrogate(point.value))) {
            throwSysError(SourceLocation::current(),
                          TextBuilder("Cannot convert the UTF-8 text [") << printable(narrow) << "] to UTF-16", nullptr,
                          ERROR_NO_UNICODE_TRANSLATION);
        }
        afterHighHalf = isHighSurrogate(point.value);
        if (point.value >= 0x10000) {
            wide += static_cast<wchar_t>(0xD800 + ((point.value - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((point.value - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(point.value);
        }
        i += point.length;
    }
    return wide;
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
