/*
 * Converts text between UTF-8 and UTF-16 and makes strings fit for messages and JSON. decodeUtf8()
 * is the step shared by utf16(), isValidText(), escaped() and jsonString(). It may move the index
 * even when it fails, so the callers that carry on after an error resume from the start they
 * saved. printable() and quoted() build on escaped(), and the functions keep no state between
 * calls.
 */
#include "Text.h"

#include "common/share/Utf8.h"

#include <cstdint>

namespace wrap {

namespace {

} // namespace

// Needs `i` below the text's size. The lead byte gives the length and the top bits, and each
// further byte adds six: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
bool decodeUtf8(const std::string& text, std::size_t& i, char32_t& point) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char first = byte(i);
    std::size_t length = 0;
    // The lowest code point that needs this many bytes. Anything below it is an overlong form: C0
    // AF would give 0x2F, under the 0x80 of two bytes, and is refused.
    char32_t minimum = 0;
    if (first < 0x80) {
        point = first;
        ++i;
        return true;
    } else if ((first & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, point = first & 0x1F;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, point = first & 0x0F;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, point = first & 0x07;
    } else {
        // A continuation byte with no lead before it, or a byte from 0xF8 up.
        return false;
    }
    if (i + length > text.size()) {
        return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return false;
        }
        point = (point << 6) | (byte(i + k) & 0x3F);
    }
    // `i` moves before the range test on purpose: a surrogate's form returns false with `i` 3
    // further on, and jsonString() recognises it by that.
    i += length;
    return point >= minimum && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
}

std::u16string utf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        char32_t point = 0;
        if (!decodeUtf8(text, i, point)) {
            // One replacement for one byte, then decoding resumes at the next, so a broken
            // sequence does not swallow the valid text behind it.
            point = 0xFFFD;
            i = start + 1;
        }
        // Above 0xFFFF a pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give
        // D83D and lower ten DE00.
        if (point >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(point);
        }
    }
    return out;
}

std::string utf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        // Only a high surrogate directly followed by a low one is joined; any other unit, a lone
        // surrogate included, is passed on by itself.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            utf8::append(out, unit);
        }
    }
    return out;
}

bool isValidText(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t point = 0;
        if (!decodeUtf8(text, i, point)) {
            return false;
        }
    }
    return true;
}

std::string printable(const std::string& value) {
    if (value.size() <= kShownBytes) {
        return "'" + escaped(value) + "'";
    }
    // Cut where a character starts, so that what is shown stays UTF-8.
    std::size_t cut = kShownBytes;
    // value[cut] exists, as the value is longer than the limit. If a 3-byte character starts at
    // 511, the byte at 512 is a continuation, so the cut goes back to 511 and the character is
    // left out whole.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "'" + escaped(value.substr(0, cut)) + "...' (" + std::to_string(value.size()) + " bytes)";
}

namespace {

// Code points that a terminal or a text view obeys rather than shows: C1
// controls, and the marks and overrides that reorder or break lines.
bool obeyed(char32_t point) {
    return (point >= 0x80 && point <= 0x9F) || point == 0x061C || point == 0x200E || point == 0x200F ||
           point == 0x2028 || point == 0x2029 || (point >= 0x202A && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

const char kHexDigits[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
}

// Writes four digits, so the unit must fit 16 bits; the highest code point that obeyed() picks is
// 0x2069.
void appendUnitEscape(std::string& out, const char* prefix, unsigned unit) {
    out += prefix;
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHexDigits[(unit >> shift) & 0xF];
    }
}

} // namespace

std::string escaped(const std::string& value) {
    std::string shown;
    for (std::size_t i = 0; i < value.size();) {
        const auto byte = static_cast<unsigned char>(value[i]);
        const std::size_t start = i;
        char32_t point = 0;
        // Tested before decoding, because decodeUtf8() accepts these bytes as ordinary ASCII.
        if (byte < 0x20 || byte == 0x7F) {
            appendByteEscape(shown, byte);
            ++i;
        } else if (!decodeUtf8(value, i, point)) {
            // Not UTF-8 (a lone surrogate's form among it): each byte shown
            // by its value, so that the line stays valid UTF-8.
            appendByteEscape(shown, byte);
            i = start + 1;
        } else if (obeyed(point)) {
            appendUnitEscape(shown, "\\u", static_cast<unsigned>(point));
        } else {
            shown.append(value, start, i - start);
        }
    }
    return shown;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t start = i;
        char32_t point = 0;
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += text[i++];
        } else if (byte < 0x20 || byte == 0x7F) {
            appendUnitEscape(out, "\\u", byte);
            ++i;
        } else if (decodeUtf8(text, i, point)) {
            if (obeyed(point)) {
                appendUnitEscape(out, "\\u", static_cast<unsigned>(point));
            } else {
                out.append(text, start, i - start);
            }
        } else if (i - start == 3 && point >= 0xD800 && point <= 0xDFFF) {
            // A lone surrogate of a Windows text, kept by utf8() in its
            // 3-byte form: JSON has an escape for it.
            appendUnitEscape(out, "\\u", static_cast<unsigned>(point));
        } else {
            // `i` is set back because an overlong form has already moved it past several bytes;
            // each of them gets its own replacement.
            appendUnitEscape(out, "\\u", 0xFFFD);
            i = start + 1;
        }
    }
    return out + "\"";
}

std::filesystem::path toPath(const std::string& text) {
    // The char8_t string makes the path read the bytes as UTF-8; a plain std::string would be read
    // in the active code page on Windows.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string fromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string quoted(const std::filesystem::path& path) { return "'" + escaped(fromPath(path)) + "'"; }

} // namespace wrap
