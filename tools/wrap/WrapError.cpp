#include "WrapError.h"

namespace wrap {

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                          nullptr);
    return result;
}

std::wstring wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

std::string quoted(const std::wstring& text) { return "'" + utf8(text) + "'"; }

std::string windowsErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring description = length != 0 ? std::wstring(buffer, length) : std::wstring(L"no description");
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    // System texts end in a line break and often a period; a one-line error
    // has neither.
    for (wchar_t& c : description) {
        if (c == L'\r' || c == L'\n') {
            c = L' ';
        }
    }
    while (!description.empty() && (description.back() == L' ' || description.back() == L'.')) {
        description.pop_back();
    }
    return utf8(description) + " (error " + std::to_string(code) + ")";
}

} // namespace wrap
