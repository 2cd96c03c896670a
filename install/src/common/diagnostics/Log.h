#pragma once
// The process-wide log: records appended to "vostrel.log" in the user's
// temporary directory, one open-write-close per record.

#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"

#include <windows.h>

#include <cstdint>
#include <string>

enum class LogLevel : int { Trace = 0, Info = 1, Warning = 2, Error = 3 };

// "TRACE", "INFO", "WARNING", "ERROR", or "UNKNOWN" for any other value.
const char* logLevelName(LogLevel level);

struct LogRecord {
    SYSTEMTIME time;
    std::uint32_t threadId;
    std::uint32_t processId;
    std::string processName;
    std::string levelName;
    std::string fileName;
    std::int32_t line;
    std::string functionName;
    std::string message;
};

class LogAppender {
public:
    virtual ~LogAppender() = default;
    virtual void append(const LogRecord& record) = 0;
};

// Appends to a file in the temporary directory. Several processes share the
// file: each record is one write between an open and a close, with writing
// denied to others meanwhile. An open that another writer blocks is tried
// again, with growing pauses, for about a second before the record is
// dropped; after a record was dropped that way, each later one is tried
// once, until one gets in.
//
// The directory is the user's own, writable by every process of the user,
// while the launcher writes with administrator rights: the file is opened by
// its one name relative to the temporary directory the process holds (so no
// link on TEMP's path can move it), and a record is written (and the file
// emptied) only when the open handle is a plain file with one name, the one
// in that directory. A hard link, a symbolic link or a directory planted
// under that name makes the record disappear and stays untouched. A record
// is written whole or not at all. Neither a lost nor a refused record is
// reported. Records are UTF-8 text without a byte-order mark; without a
// temporary directory there is no log.
class FileLogAppender : public LogAppender {
public:
    // Only the last component of `name` is used; empty means "vostrel.log".
    explicit FileLogAppender(const std::string& name);
    void append(const LogRecord& record) override;

    const std::string& getPath() const { return path; }

    // The record as it is written: two lines, "\n" ends (text mode adds CR).
    static std::string format(const LogRecord& record);

private:
    std::string path;
    std::uint64_t maxSize;
};

// A plain object in static storage: usable from static initialisers of other
// modules before any constructor has run. instance() and log() leave the
// thread's last error as they found it.
struct Logger {
    std::int32_t threshold; // lowest level that call sites let through
    LogAppender* appender;

    static Logger& instance();

    // The name records carry, cut to at most 259 bytes at a character
    // boundary. instance() sets it once from the launcher's own file name.
    static void setProcessName(const std::string& name);

    void log(LogLevel level, const char* file, int line, const char* function, const std::string& message);
    void log(LogLevel level, const char* file, int line, const char* function, const char* message);
    void log(LogLevel level, const char* file, int line, const char* function,
             const tstrings::TextBuilder& message);

    bool wants(LogLevel level) const { return threshold <= static_cast<std::int32_t>(level); }
};

// Tests the threshold first and composes the message only when it passes.
template <class MakeMessage>
void logLazily(LogLevel level, const SourceLocation& where, MakeMessage&& makeMessage) {
    Logger& logger = Logger::instance();
    if (logger.wants(level)) {
        logger.log(level, where.file, where.line, where.function, makeMessage());
    }
}
