#include "common/windows/WinErrorHandling.h"

#include "common/diagnostics/Log.h"

#include <cstring>

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

std::string withSystemError(const std::string& message, const void* address, DWORD code) {
    tstrings::TextBuilder text("System error");
    text << " [" << static_cast<unsigned long>(code) << "]";

    HMODULE module = nullptr;
    bool describe = true;
    if (address != nullptr) {
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  static_cast<LPCWSTR>(address), &module)) {
            describe = false;
            logLazily(LogLevel::Warning, SourceLocation::current(), [&] {
                return (tstrings::TextBuilder("GetModuleHandleEx() failed for ") << address << " address.").str();
            });
        }
    }
    if (describe) {
        text << "(" << systemErrorText(code, module) << ")";
    }
    return joinErrorMessages(message, text.str());
}

std::string joinErrorMessages(const std::string& first, const std::string& second) {
    std::size_t firstEnd = first.size();
    while (firstEnd > 0 && isSpace(first[firstEnd - 1])) {
        --firstEnd;
    }
    std::string result = first.substr(0, firstEnd);
    std::size_t separator = 0;
    if (!result.empty()) {
        if (std::strchr(";.,:!?", result.back()) != nullptr) {
            result += ' ';
            separator = 1;
        } else {
            result += ". ";
            separator = 2;
        }
    }
    std::size_t begin = 0;
    std::size_t end = second.size();
    while (begin < end && isSpace(second[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(second[end - 1])) {
        --end;
    }
    if (begin == end) {
        result.resize(result.size() - separator);
    } else {
        result.append(second, begin, end - begin);
    }
    return result;
}

std::string systemErrorDescription(DWORD code, HMODULE module) {
    constexpr DWORD kFlags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    wchar_t* buffer = nullptr;
    DWORD length = 0;
    if (module != nullptr) {
        length = ::FormatMessageW(kFlags | FORMAT_MESSAGE_FROM_HMODULE, module, code, 0,
                                  reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    }
    if (length == 0) {
        length = ::FormatMessageW(kFlags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
        if (length == 0) {
            return "No description available";
        }
    }
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    for (wchar_t& c : text) {
        if (c < L' ') {
            c = L' ';
        }
    }
    const std::size_t last = text.find_last_not_of(L" .");
    text.erase(last == std::wstring::npos ? 0 : last + 1);
    // Shown, never used as a name: a description the conversion would
    // refuse still describes.
    return tstrings::printable(text);
}

std::string systemErrorText(DWORD code, HMODULE module) {
    return (tstrings::TextBuilder("system error ")
            << static_cast<unsigned long>(code) << " (" << systemErrorDescription(code, module) << ")")
        .str();
}
