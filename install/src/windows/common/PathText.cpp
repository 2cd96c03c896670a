#include "windows/common/PathText.h"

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
    const bool named = separators == 1 && end > at && !isWideSeparator(path[end - 1], verbatim);
    return named ? end : std::wstring::npos;
}

} // namespace

PathLevels levelsOf(const std::wstring& path) {
    PathLevels levels;
    const bool verbatim = path.rfind(L"\\\\?\\", 0) == 0;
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

} // namespace paths
