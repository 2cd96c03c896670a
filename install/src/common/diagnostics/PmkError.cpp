#include "common/diagnostics/PmkError.h"

#include "common/diagnostics/Log.h"

#include <cstring>

const char* sourceBaseName(const char* file) {
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            base = p + 1;
        }
    }
    return base;
}

std::string locatedMessage(const SourceLocation& where, const char* text) {
    std::string message(sourceBaseName(where.file));
    message += '(';
    message += std::to_string(where.line);
    message += ") at ";
    message += where.function;
    message += "(): ";
    message += text;
    return message;
}

void reportError(const SourceLocation& where, const std::string& message) {
    Logger::instance().log(LogLevel::Error, sourceBaseName(where.file), where.line, where.function, message);
}

void reportException(const SourceLocation& where, const std::exception& e) {
    reportError(where, std::string("Exception with message '") + e.what() + "' caught");
}

void reportUnknownException(const SourceLocation& where) { reportError(where, "Unknown exception caught"); }
