#include "TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

std::string makeProcessTempDirectory() {
    char buffer[MAX_PATH + 1] = {};
    ::GetTempPathA(sizeof(buffer), buffer);
    std::string base(buffer);
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) {
        base.pop_back();
    }
    base += "\\pmk-tests";
    ::CreateDirectoryA(base.c_str(), nullptr);
    const std::string dir = base + "\\p" + std::to_string(::GetCurrentProcessId()) + "-" +
                            std::to_string(::GetTickCount());
    ::CreateDirectoryA(dir.c_str(), nullptr);
    ::SetEnvironmentVariableA("TEMP", dir.c_str());
    ::SetEnvironmentVariableA("TMP", dir.c_str());
    return dir;
}

// Runs before the other static initialisers, so even a record written during
// start-up lands in this process's own directory.
__attribute__((init_priority(101))) const std::string theProcessTempDirectory = makeProcessTempDirectory();

struct RemoveProcessTempDirectory {
    ~RemoveProcessTempDirectory() {
        if (::GetEnvironmentVariableA("PMK_KEEP_TEST_TEMP", nullptr, 0) == 0) {
            removeTree(theProcessTempDirectory);
        }
    }
};
RemoveProcessTempDirectory removeAtExit __attribute__((init_priority(101)));

} // namespace

const std::string& processTempDirectory() { return theProcessTempDirectory; }

void TempDirTest::SetUp() {
    static int counter = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = processTempDirectory() + "\\t" + std::to_string(++counter) + "-" + info->name();
    std::replace(root.begin() + static_cast<long>(processTempDirectory().size()), root.end(), '/', '_');
    ASSERT_TRUE(::CreateDirectoryA(root.c_str(), nullptr)) << root << ": " << ::GetLastError();
}

void TempDirTest::TearDown() { removeTree(root); }

std::string TempDirTest::path(const std::string& relative) const { return root + "\\" + relative; }

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool pathExists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::string> listNames(const std::string& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    const HANDLE find = ::FindFirstFileA((directory + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::string name = data.cFileName;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    } while (::FindNextFileA(find, &data));
    ::FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

void removeTree(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    ::SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    // Links are removed, never followed.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        for (const std::string& name : listNames(path)) {
            removeTree(path + "\\" + name);
        }
        ::RemoveDirectoryA(path.c_str());
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::RemoveDirectoryA(path.c_str());
    } else {
        ::DeleteFileA(path.c_str());
    }
}

namespace {
bool looksLikeHeader(const std::string& text, std::size_t pos) {
    if (pos + 6 > text.size() || text[pos] != '[' || text[pos + 5] != '/') {
        return false;
    }
    return std::all_of(text.begin() + static_cast<long>(pos) + 1, text.begin() + static_cast<long>(pos) + 5,
                       [](char c) { return c >= '0' && c <= '9'; });
}
} // namespace

std::vector<LoggedRecord> parseLog(const std::string& text) {
    std::vector<LoggedRecord> records;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t headerEnd = text.find("]\r\n\t", pos);
        if (text[pos] != '[' || headerEnd == std::string::npos) {
            ADD_FAILURE() << "malformed log text at offset " << pos << ": " << text.substr(pos, 200);
            break;
        }
        LoggedRecord record;
        record.header = text.substr(pos + 1, headerEnd - pos - 1);
        const std::size_t bodyStart = headerEnd + 4;
        // The message may hold line breaks; a record ends where the next
        // header ("[yyyy/") starts.
        std::size_t next = text.find("\r\n[", bodyStart);
        while (next != std::string::npos && !looksLikeHeader(text, next + 2)) {
            next = text.find("\r\n[", next + 1);
        }
        const std::size_t bodyEnd = next == std::string::npos ? text.size() - 2 : next;
        const std::string body = text.substr(bodyStart, bodyEnd - bodyStart);
        const std::size_t colon = body.find(": ");
        record.level = body.substr(0, colon);
        record.message = colon == std::string::npos ? std::string() : body.substr(colon + 2);
        records.push_back(record);
        pos = bodyEnd + 2;
    }
    return records;
}

std::string logPath() { return processTempDirectory() + "\\vostrel.log"; }

LogMark::LogMark() : offset(readFile(logPath()).size()) {}

std::vector<LoggedRecord> LogMark::records() const {
    const std::string text = readFile(logPath());
    return parseLog(offset <= text.size() ? text.substr(offset) : text);
}

std::vector<std::string> LogMark::messages(const std::string& level) const {
    std::vector<std::string> result;
    for (const LoggedRecord& record : records()) {
        if (level.empty() || record.level == level) {
            result.push_back(record.message);
        }
    }
    return result;
}

} // namespace testing_support
