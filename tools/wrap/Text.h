#pragma once
// Text of the wrapping tool: UTF-8 inside, UTF-16 where the version record
// and resource names hold it, and paths made from UTF-8 on every system.

#include <filesystem>
#include <string>

namespace wrap {

// UTF-16 as the record stores it. Invalid UTF-8 becomes U+FFFD: only texts
// that were checked come through here.
std::u16string utf16(const std::string& text);
// A lone surrogate (a Windows name may hold one) is kept as its 3-byte form,
// which isValidText then refuses.
std::string utf8(const std::u16string& text);

// Well-formed UTF-8 without surrogates or overlong forms.
bool isValidText(const std::string& text);
// Decodes the code point at `i` and moves `i` past it. False for anything
// that is not well-formed UTF-8; `i` and `point` then tell a surrogate's
// 3-byte form (i moved by 3, point in D800-DFFF) from other errors.
bool decodeUtf8(const std::string& text, std::size_t& i, char32_t& point);

// A value as a message shows it: control characters escaped, so that the
// message stays on one line, and in single quotes; one longer than
// kShownBytes (a name read from a hostile file may be) is shown cut, with
// its length.
constexpr std::size_t kShownBytes = 512;
std::string printable(const std::string& value);
// The same without the quotes. Always valid UTF-8, and nothing in it that a
// terminal obeys: C0 and C1 controls, DEL, bidi marks and overrides, line
// and paragraph separators are shown as \xNN or \uNNNN, and so is each
// byte that is not part of well-formed UTF-8.
std::string escaped(const std::string& value);
// A JSON string of `text`, with its quotes, valid UTF-8 whatever the text
// holds: controls, bidi marks and overrides escaped, a lone surrogate's
// 3-byte form (utf8() keeps it) as its \uD800 escape, other bytes that are no
// UTF-8 as U+FFFD.
std::string jsonString(const std::string& text);

std::filesystem::path toPath(const std::string& text);
std::string fromPath(const std::filesystem::path& path);
// "'" + the path + "'", the way every message shows a path: whole, with
// control characters escaped.
std::string quoted(const std::filesystem::path& path);

} // namespace wrap
