#include "common/diagnostics/PmkError.h"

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
