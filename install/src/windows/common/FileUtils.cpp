#include "windows/common/FileUtils.h"

#include "common/diagnostics/Log.h"
#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"
#include "common/windows/WinErrorHandling.h"

#include <windows.h>

#include <stdexcept>

using tstrings::TextBuilder;

namespace FileUtils {

// ---------------------------------------------------------------------------
// Path text
// ---------------------------------------------------------------------------

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string::size_type lastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

// The 32 control characters, then the printable characters Windows refuses
// in a file name.
const std::string& illegalFileNameChars() {
    static const std::string chars = [] {
        std::string text;
        for (int c = 0; c < 32; ++c) {
            text += static_cast<char>(c);
        }
        text += "<>:\"|?*/\\";
        return text;
    }();
    return chars;
}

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

std::string& appendPath(std::string& path, const std::string& part) {
    path = joinPath(path, part);
    return path;
}

// ---------------------------------------------------------------------------
// Queries and creation
// ---------------------------------------------------------------------------

bool directoryExists(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

bool createNewFile(const std::string& path) {
    // CREATE_NEW is atomic: of two creators of one name, exactly one wins.
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(file);
    logLazily(LogLevel::Trace, PMK_HERE("FileUtils::`anonymous-namespace'::createNewFile"),
              [&] { return "Created [" + path + "] file"; });
    return true;
}

void createDir(const std::string& path) {
    if (::CreateDirectoryA(path.c_str(), nullptr)) {
        logLazily(LogLevel::Trace, PMK_HERE("FileUtils::`anonymous-namespace'::createDir"),
                  [&] { return "Created [" + path + "] directory"; });
        return;
    }
    const DWORD code = ::GetLastError();
    // Whoever made it, an existing directory is what the caller wanted.
    if (directoryExists(path)) {
        return;
    }
    throwSysError(PMK_HERE("FileUtils::`anonymous-namespace'::createDir"),
                  TextBuilder("CreateDirectory(") << path << ") failed", ::CreateDirectoryA, code);
}

} // namespace

std::string createTempFile(const std::string& prefix, const std::string& suffix, const std::string& directory) {
    if (prefix.find_first_of(illegalFileNameChars()) != std::string::npos) {
        throw PmkError<std::runtime_error>("Illegal characters in prefix=" + prefix,
                                           PMK_HERE("FileUtils::createTempFile"));
    }
    if (suffix.find_first_of(illegalFileNameChars()) != std::string::npos) {
        throw PmkError<std::runtime_error>("Illegal characters in suffix=" + suffix,
                                           PMK_HERE("FileUtils::createTempFile"));
    }
    const DWORD ticks = ::GetTickCount();
    for (DWORD attempt = 0; attempt < 100; ++attempt) {
        const auto number = static_cast<std::int32_t>(ticks + attempt);
        const std::string path = joinPath(directory, prefix + tstrings::toString(number) + suffix);
        // Any failure counts as a collision: try the next number.
        if (createNewFile(path)) {
            return path;
        }
    }
    throw PmkError<std::runtime_error>(TextBuilder("createTempFile(")
                                           << prefix << ", " << suffix << ", " << directory << ") failed",
                                       PMK_HERE("FileUtils::createTempFile"));
}

void createDirectoryTree(const std::string& path) {
    const std::string text = stripTrailingSeparators(path) + '\\';
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        if (isSeparator(text[i])) {
            createDir(text.substr(0, i + 1));
        }
    }
}

} // namespace FileUtils
