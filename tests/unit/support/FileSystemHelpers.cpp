#include "FileSystemHelpers.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

namespace testing_support {

namespace {

std::string unixPath(const std::string& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const auto toUnix =
        reinterpret_cast<ToUnix>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32"),
                                                                          "wine_get_unix_file_name")));
    if (toUnix == nullptr) {
        ADD_FAILURE() << "not running under Wine";
        return {};
    }
    char* text = toUnix(tstrings::fromMultiByte(path).c_str());
    if (text == nullptr) {
        ADD_FAILURE() << "no Unix name for " << path;
        return {};
    }
    std::string result(text);
    ::HeapFree(::GetProcessHeap(), 0, text);
    return result;
}

} // namespace

namespace {

// Starts a Unix program; its handle cannot be waited for under Wine, so the
// caller watches for the effect instead.
bool startUnixProgram(const std::string& program, const std::string& arguments) {
    std::string commandLine = program + " " + arguments;
    std::vector<char> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    const std::string windowsName = "Z:" + program;
    if (!::CreateProcessA(windowsName.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        ADD_FAILURE() << "cannot start " << program << ": " << ::GetLastError();
        return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

bool waitUntil(bool expectedToExist, const std::string& path) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if ((::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) == expectedToExist) {
            return true;
        }
        ::Sleep(25);
    }
    return false;
}

// The link itself, named through its parent, which is not a link.
std::string unixLinkPath(const std::string& link) {
    const auto cut = link.find_last_of("\\/");
    return unixPath(link.substr(0, cut)) + "/" + link.substr(cut + 1);
}

} // namespace

bool makeUnixSymlink(const std::string& target, const std::string& link) {
    const std::string unixTarget = unixPath(target);
    const std::string unixLink = unixLinkPath(link);
    if (unixTarget.empty() || unixLink.empty()) {
        return false;
    }
    return startUnixProgram("/bin/ln", "-s \"" + unixTarget + "\" \"" + unixLink + "\"") && waitUntil(true, link);
}

bool removeUnixSymlink(const std::string& link) {
    const std::string unixLink = unixLinkPath(link);
    return !unixLink.empty() && startUnixProgram("/bin/rm", "-f \"" + unixLink + "\"") && waitUntil(false, link);
}

std::string makeUnlistableDirectory(const std::string& parent) {
    constexpr std::size_t kLength = 259;
    const std::string prefix = parent + "\\unlistable-";
    if (prefix.size() >= kLength) {
        ADD_FAILURE() << "parent too long: " << parent;
        return {};
    }
    const std::string path = prefix + std::string(kLength - prefix.size(), 'x');
    // Only the wide form with the \\?\ prefix may create a name this long.
    const std::wstring wide = L"\\\\?\\" + tstrings::fromMultiByte(path);
    if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
        ADD_FAILURE() << "cannot create " << path << ": " << ::GetLastError();
    }
    return path;
}

HeldOpen::HeldOpen(const std::string& path)
    : handle(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path << ": " << ::GetLastError();
}

HeldOpen::~HeldOpen() {
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
}

bool LinkTest::makeLink(const std::string& target, const std::string& link) {
    links.push_back(link);
    return makeUnixSymlink(target, link);
}

void LinkTest::TearDown() {
    // Newest first: a link may sit in a directory that a later link names.
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        if (::GetFileAttributesA(it->c_str()) != INVALID_FILE_ATTRIBUTES) {
            EXPECT_TRUE(removeUnixSymlink(*it)) << *it;
        }
    }
    TempDirTest::TearDown();
}

} // namespace testing_support
