#include "windows/common/PathText.h"

#include <windows.h>

namespace paths {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string::size_type lastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

} // namespace

std::string leafName(const std::string& path) {
    const auto separator = lastSeparator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string stripTrailingSeparators(const std::string& path) {
    auto end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) {
        --end;
    }
    return path.substr(0, end);
}

std::string joinPath(const std::string& base, const std::string& part) {
    if (base.empty()) {
        return part;
    }
    if (part.empty()) {
        return base;
    }
    std::string result = stripTrailingSeparators(base);
    result += '\\';
    result.append(part, isSeparator(part.front()) ? 1 : 0);
    return result;
}

namespace {

bool isWideSeparator(wchar_t c, bool verbatim) { return c == L'\\' || (!verbatim && c == L'/'); }

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Names from `at` on, split at every separator; an empty name (a doubled
// separator, a trailing one) is no level.
std::vector<std::wstring> namesFrom(const std::wstring& path, std::size_t at, bool verbatim) {
    std::vector<std::wstring> names;
    std::wstring name;
    for (; at <= path.size(); ++at) {
        if (at == path.size() || isWideSeparator(path[at], verbatim)) {
            if (!name.empty()) {
                names.push_back(name);
            }
            name.clear();
        } else {
            name += path[at];
        }
    }
    return names;
}

// Where the share's name ends: after "server\\share" from `at`, or npos.
std::size_t shareEnd(const std::wstring& path, std::size_t at, bool verbatim) {
    std::size_t separators = 0;
    std::size_t end = at;
    for (; end < path.size(); ++end) {
        if (isWideSeparator(path[end], verbatim)) {
            if (end == at || isWideSeparator(path[end - 1], verbatim) || ++separators == 2) {
                break;
            }
        }
    }
    // Ended by the separator after the share's name, or by the text's end.
    const bool whole = separators == 2 || (separators == 1 && end == path.size());
    const bool named = whole && end > at && !isWideSeparator(path[end - 1], verbatim);
    return named ? end : std::wstring::npos;
}

} // namespace

PathLevels levelsOf(const std::wstring& path) {
    PathLevels levels;
    const bool verbatim = isVerbatim(path);
    const std::size_t start = verbatim ? 4 : 0;
    if (verbatim && path.compare(4, 4, L"UNC\\") == 0) {
        const std::size_t end = shareEnd(path, 8, true);
        if (end != std::wstring::npos) {
            levels.root = path.substr(0, end) + L"\\";
            levels.names = namesFrom(path, end, true);
        }
    } else if (path.size() >= start + 3 && isDriveLetter(path[start]) && path[start + 1] == L':' &&
               isWideSeparator(path[start + 2], verbatim)) {
        levels.root = path.substr(0, start + 2) + L"\\";
        levels.names = namesFrom(path, start + 3, verbatim);
    } else if (!verbatim && path.size() > 2 && isWideSeparator(path[0], false) && isWideSeparator(path[1], false) &&
               path[2] != L'?' && path[2] != L'.') {
        const std::size_t end = shareEnd(path, 2, false);
        if (end != std::wstring::npos) {
            levels.root = L"\\\\" + path.substr(2, end - 2) + L"\\";
            levels.names = namesFrom(path, end, false);
        }
    }
    return levels;
}

std::wstring levelPath(const PathLevels& levels, std::size_t count) {
    std::wstring path = levels.root;
    for (std::size_t at = 0; at < count && at < levels.names.size(); ++at) {
        if (at > 0) {
            path += L'\\';
        }
        path += levels.names[at];
    }
    return path;
}

namespace {

constexpr std::wstring_view kVerbatimPrefix = L"\\\\?\\";
constexpr std::wstring_view kVerbatimSharePrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view kObjectNamePrefix = L"\\??\\";
constexpr std::wstring_view kDevicePrefix = L"\\Device\\";

bool startsWith(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

bool isVerbatim(std::wstring_view path) { return startsWith(path, kVerbatimPrefix); }

std::wstring withoutVerbatimPrefix(std::wstring path) {
    if (startsWith(path, kVerbatimSharePrefix)) {
        return L"\\\\" + path.substr(kVerbatimSharePrefix.size());
    }
    if (isVerbatim(path)) {
        return path.substr(kVerbatimPrefix.size());
    }
    return path;
}

std::wstring win32Form(const std::wstring& text) {
    std::wstring path = !text.empty() && text.front() == L'!' ? text.substr(1) : text;
    if (startsWith(path, kObjectNamePrefix)) {
        path.replace(0, kObjectNamePrefix.size(), kVerbatimPrefix);
    }
    return withoutVerbatimPrefix(std::move(path));
}

std::wstring verbatimFormOfObjectName(const std::wstring& name) {
    const std::size_t at = kObjectNamePrefix.size();
    if (startsWith(name, kObjectNamePrefix) && name.size() >= at + 3 && name[at + 1] == L':' && name[at + 2] == L'\\') {
        return std::wstring(kVerbatimPrefix) + name.substr(at);
    }
    return {};
}

bool isDeviceForm(const std::wstring& name) { return startsWith(name, kDevicePrefix); }

std::wstring plainForm(const std::wstring& finalPath) {
    if (startsWith(finalPath, kVerbatimSharePrefix)) {
        return withoutVerbatimPrefix(finalPath);
    }
    const std::size_t at = kVerbatimPrefix.size();
    if (isVerbatim(finalPath) && finalPath.size() >= at + 2 && finalPath[at + 1] == L':' &&
        isDriveLetter(finalPath[at])) {
        return finalPath.substr(at);
    }
    return {};
}

std::wstring shortForm(const std::wstring& finalPath) {
    const std::wstring shown = plainForm(finalPath);
    return !shown.empty() && shown.size() < MAX_PATH ? shown : finalPath;
}

std::wstring programText(const std::wstring& finalPath) {
    const std::wstring text = shortForm(finalPath);
    return isVerbatim(text) || levelsOf(text).root.empty() ? std::wstring() : text;
}

std::wstring childFinalPath(const std::wstring& directory, const std::wstring& name) {
    std::wstring path = directory;
    if (path.empty() || path.back() != L'\\') {
        path += L'\\';
    }
    return path + name;
}

bool sameName(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

namespace {

// A path as containment compares it: '/' read as '\\', without \\?\.
std::wstring comparable(std::wstring path) {
    for (wchar_t& c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return withoutVerbatimPrefix(std::move(path));
}

} // namespace

bool isInside(const std::wstring& path, const std::wstring& directory) {
    const std::wstring inner = comparable(path);
    std::wstring outer = comparable(directory);
    while (!outer.empty() && outer.back() == L'\\') {
        outer.pop_back();
    }
    if (outer.empty() || inner.size() <= outer.size() + 1 || inner[outer.size()] != L'\\') {
        return false;
    }
    return sameName(std::wstring_view(inner).substr(0, outer.size()), outer);
}

} // namespace paths
