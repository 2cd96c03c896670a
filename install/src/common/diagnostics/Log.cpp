#include "common/diagnostics/Log.h"

#include <algorithm>
#include <cstring>

namespace {

// Zero-initialised before any code runs, so a record written from another
// module's static initialiser finds a usable logger.
Logger theLogger;
// "Unkown" (sic) is what a record carries before the name is set. Guarded:
// a record of another thread may read it while it is set. A static SRW lock
// is ready before any code runs.
char processName[MAX_PATH] = "Unkown";
SRWLOCK processNameLock = SRWLOCK_INIT;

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

Logger& Logger::instance() { return theLogger; }

void Logger::setProcessName(const std::string& held) {
    // As records show names: an unpaired surrogate marked, valid UTF-8.
    const std::string name = tstrings::printable(held);
    std::size_t length = std::min(name.size(), sizeof(processName) - 1);
    // Cut between characters, never inside one: the name is UTF-8, and a
    // record must stay valid text.
    while (length < name.size() && length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
        --length;
    }
    ::AcquireSRWLockExclusive(&processNameLock);
    std::memcpy(processName, name.data(), length);
    processName[length] = '\0';
    ::ReleaseSRWLockExclusive(&processNameLock);
}

void Logger::log(LogLevel level, const char* file, int line, const char* function,
                 const std::string& message) noexcept {
    if (appender == nullptr) {
        return;
    }
    const LastErrorKeeper keeper; // restores it after the record is gone
    try {
        LogRecord record;
        ::GetLocalTime(&record.time);
        record.processId = ::GetCurrentProcessId();
        record.threadId = ::GetCurrentThreadId();
        ::AcquireSRWLockShared(&processNameLock);
        try {
            record.processName = processName;
        } catch (...) {
            ::ReleaseSRWLockShared(&processNameLock);
            throw;
        }
        ::ReleaseSRWLockShared(&processNameLock);
        record.fileName = sourceBaseName(file);
        record.functionName = functionName(function);
        record.levelName = logLevelName(level);
        record.line = line;
        // As printable() shows it: names held in WTF-8 and bytes from
        // outside reach every appender as valid UTF-8.
        record.message = tstrings::printable(message);
        appender->append(record);
    } catch (...) {
        // Lost: a record must never end what it records.
    }
}

void Logger::log(LogLevel level, const char* file, int line, const char* function, const char* message) noexcept {
    try {
        log(level, file, line, function, std::string(message));
    } catch (...) {
    }
}

void Logger::log(LogLevel level, const char* file, int line, const char* function,
                 const tstrings::TextBuilder& message) noexcept {
    try {
        log(level, file, line, function, message.str());
    } catch (...) {
    }
}

void logUncomposed(LogLevel level, const SourceLocation& where, const char* why) noexcept {
    try {
        Logger::instance().log(level, where.file, where.line, where.function,
                               std::string("(this record could not be composed: ") + why + ")");
    } catch (...) {
        Logger::instance().log(level, where.file, where.line, where.function, "(this record could not be composed)");
    }
}

void reportError(const SourceLocation& where, const std::string& message) noexcept {
    Logger::instance().log(LogLevel::Error, where.file, where.line, where.function, message);
}

void reportException(const SourceLocation& where, const std::exception& e) noexcept {
    try {
        reportError(where, std::string("Exception with message '") + e.what() + "' caught");
    } catch (...) {
        Logger::instance().log(LogLevel::Error, where.file, where.line, where.function,
                               "Exception caught; its message could not be composed");
    }
}

void reportUnknownException(const SourceLocation& where) noexcept {
    Logger::instance().log(LogLevel::Error, where.file, where.line, where.function, "Unknown exception caught");
}
