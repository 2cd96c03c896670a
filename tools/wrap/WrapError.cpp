#include "WrapError.h"

#include <cerrno>

namespace wrap {

std::string errorText(const std::error_code& code) { return errorText(code.message(), code.value()); }

std::string errorText(std::string description, int code) {
    // System texts may end in a line break or a period; a one-line error has
    // neither.
    for (char& c : description) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    while (!description.empty() && (description.back() == ' ' || description.back() == '.')) {
        description.pop_back();
    }
    return description + " (error " + std::to_string(code) + ")";
}

std::string lastErrorText() { return errorText(std::error_code(errno, std::generic_category())); }

} // namespace wrap
