#pragma once
// The process-wide log: records handed to one appender, which the program
// chooses at its start (the launcher's writes the file in TEMP, see
// windows/common/LogFile.h). Until then, and without one, records go nowhere.
//
// Threads: the appender is set once, on the program's first thread, before
// any other thread exists; from then on any thread may log, and the name
// records carry may be set from any thread (it is guarded). A record never
// ends a run: neither composing nor writing one lets anything escape.

#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"

#include <windows.h>

#include <cstdint>
#include <exception>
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

// A plain object in static storage: usable from static initialisers of other
// modules before any constructor has run. instance() and log() leave the
// thread's last error as they found it.
struct Logger {
    std::int32_t threshold; // lowest level that call sites let through
    LogAppender* appender;  // null: records go nowhere

    static Logger& instance();

    // The name records carry, as tstrings::printable shows it, cut to at
    // most 259 bytes at a character boundary ("Unkown" until it is set).
    static void setProcessName(const std::string& name);

    // Never throw: a record that cannot be made or written is lost. The
    // message reaches the appender as tstrings::printable shows it.
    void log(LogLevel level, const char* file, int line, const char* function,
             const std::string& message) noexcept;
    void log(LogLevel level, const char* file, int line, const char* function, const char* message) noexcept;
    void log(LogLevel level, const char* file, int line, const char* function,
             const tstrings::TextBuilder& message) noexcept;

    bool wants(LogLevel level) const { return threshold <= static_cast<std::int32_t>(level); }
};

// The record written in place of one whose message could not be composed.
void logUncomposed(LogLevel level, const SourceLocation& where, const char* why) noexcept;

// Tests the threshold first and composes the message only when it passes.
// Never throws: a message that cannot be composed (memory ran out, a text
// the composition refuses) gives a record that says so instead.
template <class MakeMessage>
void logLazily(LogLevel level, const SourceLocation& where, MakeMessage&& makeMessage) noexcept {
    Logger& logger = Logger::instance();
    if (!logger.wants(level)) {
        return;
    }
    try {
        logger.log(level, where.file, where.line, where.function, makeMessage());
    } catch (const std::exception& e) {
        logUncomposed(level, where, e.what());
    } catch (...) {
        logUncomposed(level, where, "an unknown exception");
    }
}

// Each writes one ERROR record, whatever the logger's threshold. Never throw.
void reportError(const SourceLocation& where, const std::string& message) noexcept;
void reportException(const SourceLocation& where, const std::exception& e) noexcept;
void reportUnknownException(const SourceLocation& where) noexcept;
