#include "EnvironmentBlock.h"

#include "common/diagnostics/PmkError.h"
#include "common/windows/WinErrorHandling.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <optional>

namespace launcher {

namespace {

// The first character belongs to the name even when it is '=': that is how
// the entries of the drives' current directories are named.
std::wstring nameOf(const std::wstring& entry) { return entry.substr(0, entry.find(L'=', entry.empty() ? 0 : 1)); }

int compareNames(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE);
}

} // namespace

std::wstring environmentWith(const wchar_t* block, const std::vector<EnvironmentSetting>& settings) {
    std::vector<std::wstring> entries;
    for (const wchar_t* at = block; at != nullptr && *at != L'\0'; at += std::wcslen(at) + 1) {
        entries.emplace_back(at);
    }
    for (const EnvironmentSetting& setting : settings) {
        const std::wstring entry = setting.name + L"=" + setting.value;
        std::optional<std::size_t> place;
        for (std::size_t i = 0; i < entries.size();) {
            if (compareNames(nameOf(entries[i]), setting.name) != CSTR_EQUAL) {
                ++i;
            } else if (!place) {
                entries[i] = entry;
                place = i++;
            } else {
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (!place) {
            const auto after = std::find_if(entries.begin(), entries.end(), [&](const std::wstring& other) {
                return other.front() != L'=' && compareNames(nameOf(other), setting.name) == CSTR_GREATER_THAN;
            });
            entries.insert(after, entry);
        }
    }
    std::wstring result;
    for (const std::wstring& entry : entries) {
        result += entry;
        result += L'\0';
    }
    // An environment without entries is still two nulls.
    if (result.empty()) {
        result += L'\0';
    }
    result += L'\0';
    return result;
}

std::wstring ownEnvironmentWith(const std::vector<EnvironmentSetting>& settings) {
    wchar_t* const own = ::GetEnvironmentStringsW();
    if (own == nullptr) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), tstrings::TextBuilder("GetEnvironmentStrings failed"),
                      ::GetEnvironmentStringsW, code);
    }
    try {
        std::wstring result = environmentWith(own, settings);
        ::FreeEnvironmentStringsW(own);
        return result;
    } catch (...) {
        ::FreeEnvironmentStringsW(own);
        throw;
    }
}

} // namespace launcher
