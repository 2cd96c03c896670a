#pragma once
// Text helpers shared by every module: message composition, printf-style
// formatting, UTF-8 conversions and small comparisons. No shared state: any
// thread may call them.

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

namespace tstrings {

// The stream every message is composed with. Wide text is written as
// printable() writes it: UTF-8, an unpaired surrogate marked, never a
// failure, so that no text from the system can keep a record from being
// written. A builder belongs to the thread that made it.
class TextBuilder {
public:
    TextBuilder() = default;
    explicit TextBuilder(const char* text) { stream_ << text; }
    explicit TextBuilder(const std::string& text) { stream_ << text; }
    TextBuilder(TextBuilder&&) = default;
    TextBuilder& operator=(TextBuilder&&) = default;

    TextBuilder& operator<<(const std::wstring& text);
    TextBuilder& operator<<(const wchar_t* text);
    TextBuilder& operator<<(const char* text) {
        stream_ << (text ? text : "");
        return *this;
    }
    // Pointers and handles as 16 upper-case hexadecimal digits without a
    // prefix, the same on every run-time library.
    TextBuilder& operator<<(const void* pointer);
    template <class T>
    TextBuilder& operator<<(T* pointer) {
        if constexpr (std::is_same_v<std::remove_cv_t<T>, char>) {
            return *this << static_cast<const char*>(pointer);
        } else if constexpr (std::is_same_v<std::remove_cv_t<T>, wchar_t>) {
            return *this << static_cast<const wchar_t*>(pointer);
        } else {
            return *this << static_cast<const void*>(pointer);
        }
    }
    template <class T>
    TextBuilder& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }

    std::string str() const { return stream_.str(); }

private:
    std::ostringstream stream_;
};

// printf-style formatting into a string; the arguments are not checked
// against the format. Throws PmkError for a null format
// and PmkError when the C run-time reports a failure that
// is not a lack of space (which would otherwise grow the buffer forever).
std::string unsafe_format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// UTF-16 <-> UTF-8, every UTF-16 text and back unit for unit: an unpaired
// surrogate, which UTF-8 cannot hold, is written in the three-byte form its
// value would have (WTF-8), so that any name the system gives can be held
// and handed back. A pair is always its one four-byte character.
// fromMultiByte takes only what toMultiByte makes: bytes that are not UTF-8
// of this kind, or a high half in three bytes followed by a low half (a
// second text for the same name), throw PmkError naming the text
// (error 1113). An empty text is an empty text.
std::string toMultiByte(const std::wstring& wide);
std::wstring fromMultiByte(const std::string& narrow);
// A text as a record shows it, always valid UTF-8: every unpaired surrogate
// written as <U+D800> ('<' is in no Windows file name) and, in a narrow
// text, every byte that is no character as <0xC3>. Never fails.
std::string printable(const std::wstring& wide);
std::string printable(const std::string& narrow);

// ASCII-only case folding: bytes from 0x80 up are left alone.
std::string toLower(const std::string& text);

std::string toString(std::int32_t value);
std::string toString(std::uint64_t value);

} // namespace tstrings
