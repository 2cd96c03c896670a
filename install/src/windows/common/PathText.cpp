#include "windows/common/PathText.h"

namespace paths {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string::size_type lastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

} // namespace

std::string parentPath(const std::string& path) {
    const auto separator = lastSeparator(path);
    if (separator == std::string::npos) {
        return {};
    }
    auto end = separator + 1;
    while (end > 0 && isSeparator(path[end - 1])) {
        --end;
    }
    return path.substr(0, end);
}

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

} // namespace paths
