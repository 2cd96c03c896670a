#include "common/diagnostics/Log.h"

#include "windows/common/FileUtils.h"
#include "windows/common/SysInfo.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstring>
#include <new>

namespace {

constexpr const char* kLogFileName = "vostrel.log";
constexpr std::uint64_t kMaxLogSize = 10485760;
constexpr int kOpenAttempts = 10;

// Zero-initialised before any code runs, so a record written from another
// module's static initialiser finds a usable logger.
Logger theLogger;
alignas(FileLogAppender) unsigned char appenderStorage[sizeof(FileLogAppender)];
char processName[MAX_PATH] = "Unkown";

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
    // Never destroyed: every record is on disk when append returns.
    theLogger.appender = new (appenderStorage) FileLogAppender(kLogFileName);
    std::string name;
    try {
        name = FileUtils::leafName(SysInfo::getThisModulePath());
    } catch (const std::exception&) {
        name = "Unknown";
    }
    const std::size_t length = std::min(name.size(), sizeof(processName) - 1);
    std::memcpy(processName, name.data(), length);
    processName[length] = '\0';
    return theLogger;
}

void Logger::log(LogLevel level, const char* file, int line, const char* function, const std::string& message) {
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

FileLogAppender::FileLogAppender(const std::string& name)
    : path(FileUtils::joinPath(SysInfo::getTempDirectory(), FileUtils::leafName(name.empty() ? kLogFileName : name))),
      maxSize(kMaxLogSize) {}

std::string FileLogAppender::format(const LogRecord& r) {
    return tstrings::unsafe_format("[%04u/%02u/%02u %02u:%02u:%02u.%03u, %s (PID: %u, TID: %u), %s:%u (%s)]\n\t%s: %s\n",
                                   r.time.wYear, r.time.wMonth, r.time.wDay, r.time.wHour, r.time.wMinute,
                                   r.time.wSecond, r.time.wMilliseconds, r.processName.c_str(), r.processId,
                                   r.threadId, r.fileName.c_str(), static_cast<unsigned>(r.line),
                                   r.functionName.c_str(), r.levelName.c_str(), r.message.c_str());
}

void FileLogAppender::append(const LogRecord& record) {
    const std::string text = format(record);
    int fd = -1;
    for (int attempt = 0; attempt < kOpenAttempts && fd < 0; ++attempt) {
        fd = ::_sopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT, _SH_DENYWR, _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            ::Sleep(1);
        }
    }
    if (fd < 0) {
        return; // Dropped: the log must never stop the launcher.
    }
    struct _stat st;
    if (::_fstat(fd, &st) == 0 && maxSize <= static_cast<std::uint64_t>(static_cast<std::uint32_t>(st.st_size))) {
        ::_chsize(fd, 0);
    }
    ::_write(fd, text.data(), static_cast<unsigned>(text.size()));
    ::_close(fd);
}
