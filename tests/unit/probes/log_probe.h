#pragma once
// What log_probe writes, so that a test can tell each record whole.

#include <string>

namespace log_probe {

// "<tag> record <index>" and, to make it `size` bytes or a little more,
// further lines that name the record again; with any size above 0 the
// message spans several lines.
inline std::string message(const std::string& tag, int index, int size) {
    const std::string name = tag + " record " + std::to_string(index);
    std::string text = name;
    for (int line = 1; static_cast<int>(text.size()) < size; ++line) {
        text += "\n  line " + std::to_string(line) + " of " + name;
    }
    return text;
}

} // namespace log_probe
