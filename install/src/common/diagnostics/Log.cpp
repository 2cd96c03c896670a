#include "common/diagnostics/Log.h"

#include "common/windows/GrowingBuffer.h"
#include "windows/common/FileUtils.h"
#include "windows/common/SysInfo.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

constexpr const char* kLogFileName = "vostrel.log";
constexpr std::uint64_t kMaxLogSize = 10485760;
constexpr int kOpenAttempts = 10;

// Zero-initialised before any code runs, so a record written from another
// module's static initialiser finds a usable logger.
Logger theLogger;
alignas(FileLogAppender) unsigned char appenderStorage[sizeof(FileLogAppender)];
// "Unkown" (sic) is what a record carries before instance() has set the name.
char processName[MAX_PATH] = "Unkown";

// Logging is invisible to the caller, down to the thread's last error.
class LastErrorKeeper {
public:
    LastErrorKeeper() : code(::GetLastError()) {}
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;
    ~LastErrorKeeper() { ::SetLastError(code); }

private:
    DWORD code;
};

// Opens the log for appending without following a link planted under its
// name. Shared for reading only (deny write): another writer's open fails
// and is retried until this record is in. A reparse point is opened itself;
// a dangling Unix symbolic link, which Wine follows on an open that may
// create (creating its target), fails the exclusive create instead.
HANDLE openLogFile(const std::wstring& path) {
    // FILE_READ_ATTRIBUTES for the checks and the size query on the handle.
    constexpr DWORD access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE file = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        file = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr);
    }
    return file;
}

// The path that a handle resolves to, through every link; empty when the
// system cannot tell. Drive-letter form first: under Wine it costs a fifth of
// the device form, and the log is held open while the file's path is read.
std::wstring finalPath(HANDLE handle, DWORD volumeForm) {
    winapi::GrownText path = winapi::readGrowing(
        [&](wchar_t* buffer, DWORD size) {
            return ::GetFinalPathNameByHandleW(handle, buffer, size, FILE_NAME_NORMALIZED | volumeForm);
        },
        winapi::WhenTooSmall::ReportsSize);
    return path.outcome == winapi::GrownText::Outcome::Whole ? std::move(path.text) : std::wstring();
}

// Where the log must resolve to: the final path of the directory it is opened
// in, joined with its name, in the form that the system could give for the
// directory (the file lies on the same volume). Empty when unknown.
struct ExpectedPath {
    std::wstring path;
    DWORD volumeForm;
};

ExpectedPath expectedFinalPath(const std::string& path) {
    const std::size_t separator = path.find_last_of("\\/");
    const std::string directory = separator == std::string::npos ? "." : path.substr(0, separator + 1);
    const std::wstring name = tstrings::fromMultiByte(FileUtils::leafName(path));
    const HANDLE handle = ::CreateFileW(tstrings::fromMultiByte(directory).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    ExpectedPath expected;
    // A volume without a drive letter has only the device form.
    for (const DWORD volumeForm : {VOLUME_NAME_DOS, VOLUME_NAME_NT}) {
        expected = {finalPath(handle, volumeForm), volumeForm};
        if (!expected.path.empty()) {
            break;
        }
    }
    ::CloseHandle(handle);
    if (expected.path.empty() || name.empty()) {
        return {};
    }
    // A volume's root comes with its separator, any other directory without.
    if (expected.path.back() != L'\\') {
        expected.path += L'\\';
    }
    expected.path += name;
    return expected;
}

// Checked on the open handle, so that nothing can be swapped in between.
// Under Wine a Unix symbolic link to a file opens as its target and shows
// neither a reparse point nor a second link: only the path that the handle
// resolves to gives it away.
bool isPlainFile(HANDLE file, const ExpectedPath& expected) {
    FILE_ATTRIBUTE_TAG_INFO attributes;
    FILE_STANDARD_INFO standard;
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &attributes, sizeof(attributes)) ||
        !::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard))) {
        return false;
    }
    if ((attributes.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        standard.Directory || standard.NumberOfLinks != 1) {
        return false;
    }
    // Case-insensitive as the file system is, for every letter.
    const std::wstring actual = finalPath(file, expected.volumeForm);
    return !expected.path.empty() &&
           ::CompareStringOrdinal(actual.c_str(), static_cast<int>(actual.size()), expected.path.c_str(),
                                  static_cast<int>(expected.path.size()), TRUE) == CSTR_EQUAL;
}

// From here on the C run-time's text mode turns each line feed into CR LF.
void writeRecord(HANDLE file, const std::string& text, std::uint64_t maxSize) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_TEXT);
    if (fd < 0) {
        ::CloseHandle(file);
        return;
    }
    struct _stat status;
    if (::_fstat(fd, &status) == 0 && maxSize <= static_cast<std::uint64_t>(static_cast<std::uint32_t>(status.st_size))) {
        ::_chsize(fd, 0);
    }
    ::_write(fd, text.data(), static_cast<unsigned>(text.size()));
    ::_close(fd);
}

} // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Trace:
        return "TRACE";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Warning:
        return "WARNING";
    case LogLevel::Error:
        return "ERROR";
    }
    return "UNKNOWN";
}

Logger& Logger::instance() {
    if (theLogger.appender != nullptr) {
        return theLogger;
    }
    const LastErrorKeeper keeper;
    // Never destroyed: every record is on disk when append returns. Set
    // before the name lookup, so that a record the lookup writes finds the
    // logger ready (with the initial name).
    theLogger.appender = new (appenderStorage) FileLogAppender(kLogFileName);
    std::string name;
    try {
        name = FileUtils::leafName(SysInfo::getThisModulePath());
    } catch (const std::exception&) {
        name = "Unknown";
    }
    setProcessName(name);
    return theLogger;
}

void Logger::setProcessName(const std::string& name) {
    std::size_t length = std::min(name.size(), sizeof(processName) - 1);
    // Cut between characters, never inside one: the name is UTF-8, and a
    // record must stay valid text.
    while (length < name.size() && length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
        --length;
    }
    std::memcpy(processName, name.data(), length);
    processName[length] = '\0';
}

void Logger::log(LogLevel level, const char* file, int line, const char* function, const std::string& message) {
    const LastErrorKeeper keeper; // restores it after the record is gone
    LogRecord record;
    ::GetLocalTime(&record.time);
    record.processId = ::GetCurrentProcessId();
    record.threadId = ::GetCurrentThreadId();
    record.processName = processName;
    record.fileName = FileUtils::leafName(file);
    record.functionName = function;
    record.levelName = logLevelName(level);
    record.line = line;
    record.message = message;
    appender->append(record);
}

void Logger::log(LogLevel level, const char* file, int line, const char* function, const char* message) {
    log(level, file, line, function, std::string(message));
}

void Logger::log(LogLevel level, const char* file, int line, const char* function,
                 const tstrings::TextBuilder& message) {
    log(level, file, line, function, message.str());
}

namespace {

// Empty when the temporary directory cannot be told: the records are then
// lost, rather than written to whatever the current directory is.
std::string logFilePath(const std::string& name) {
    try {
        return FileUtils::joinPath(SysInfo::getTempDirectory(), FileUtils::leafName(name.empty() ? kLogFileName : name));
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

FileLogAppender::FileLogAppender(const std::string& name) : path(logFilePath(name)), maxSize(kMaxLogSize) {}

std::string FileLogAppender::format(const LogRecord& r) {
    return tstrings::unsafe_format("[%04u/%02u/%02u %02u:%02u:%02u.%03u, %s (PID: %u, TID: %u), %s:%u (%s)]\n\t%s: %s\n",
                                   r.time.wYear, r.time.wMonth, r.time.wDay, r.time.wHour, r.time.wMinute,
                                   r.time.wSecond, r.time.wMilliseconds, r.processName.c_str(), r.processId,
                                   r.threadId, r.fileName.c_str(), static_cast<unsigned>(r.line),
                                   r.functionName.c_str(), r.levelName.c_str(), r.message.c_str());
}

void FileLogAppender::append(const LogRecord& record) {
    if (path.empty()) {
        return;
    }
    const std::string text = format(record);
    const std::wstring widePath = tstrings::fromMultiByte(path);
    // Found before the file is opened, so that other writers wait no longer
    // than they must.
    const ExpectedPath expected = expectedFinalPath(path);
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        file = openLogFile(widePath);
        if (file != INVALID_HANDLE_VALUE) {
            break;
        }
        ::Sleep(1);
    }
    // Lost when it cannot be opened, refused when the name is a link: the
    // log must never stop the launcher, nor be turned against another file.
    if (file != INVALID_HANDLE_VALUE && !isPlainFile(file, expected)) {
        ::CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
    if (file != INVALID_HANDLE_VALUE) {
        writeRecord(file, text, maxSize);
    }
}
