#include "ReliabilitySupport.h"

#include "common/share/tstrings.h"

#include <windows.h>

#include <regex>

namespace reliability {

using testing_support::LoggedRecord;

Event::Event(const std::string& name)
    : name(name), handle(::CreateEventW(nullptr, TRUE, FALSE, tstrings::fromMultiByte(name).c_str())) {}

Event::~Event() { ::CloseHandle(handle); }

std::string placeLauncher(const std::string& directory, const std::string& name) {
    ::CreateDirectoryA(directory.c_str(), nullptr);
    const std::string target = directory + "\\" + name;
    if (!::CopyFileA(RELIABILITY_LAUNCHER, target.c_str(), FALSE)) {
        ADD_FAILURE() << "cannot copy " << RELIABILITY_LAUNCHER << " to " << target << ": " << ::GetLastError();
    }
    return target;
}

::testing::AssertionResult isWhole(const LoggedRecord& record, RecordHeader& header) {
    static const std::regex format("([0-9]{4})/([0-9]{2})/([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{3}), "
                                   "([^\\r\\n]+) \\(PID: ([0-9]+), TID: ([0-9]+)\\), ([^:()\\r\\n]+):([0-9]+) "
                                   "\\(([^\\r\\n]+)\\)");
    std::smatch fields;
    if (!std::regex_match(record.header, fields, format)) {
        return ::testing::AssertionFailure() << "malformed header [" << record.header << "]";
    }
    if (record.level != "TRACE" && record.level != "INFO" && record.level != "WARNING" && record.level != "ERROR") {
        return ::testing::AssertionFailure() << "unknown level [" << record.level << "] after [" << record.header
                                             << "]";
    }
    // Pieces of another record inside the message mean two writes mixed.
    if (record.message.find("(PID: ") != std::string::npos) {
        return ::testing::AssertionFailure() << "another record inside [" << record.message << "]";
    }
    header.processName = fields[8];
    header.processId = std::stoul(fields[9]);
    header.threadId = std::stoul(fields[10]);
    header.sourceFile = fields[11];
    header.line = std::stoi(fields[12]);
    header.function = fields[13];
    return ::testing::AssertionSuccess();
}

std::map<unsigned long, std::vector<std::string>> messagesByProcess(const std::vector<LoggedRecord>& records) {
    std::map<unsigned long, std::vector<std::string>> byProcess;
    for (const LoggedRecord& record : records) {
        RecordHeader header;
        const ::testing::AssertionResult whole = isWhole(record, header);
        EXPECT_TRUE(whole);
        if (whole) {
            byProcess[header.processId].push_back(record.message);
        }
    }
    return byProcess;
}

std::string withoutRunNumbers(const std::string& message) {
    static const std::regex number("pmk-?[0-9]+\\.tmp", std::regex::icase);
    return testing_support::withoutDurations(std::regex_replace(message, number, "pmk#.tmp"));
}

std::vector<std::string> leftBehind() {
    std::vector<std::string> left;
    for (const std::string& name : testing_support::listNames(testing_support::processTempDirectory())) {
        if (name.size() >= 7 && ::_strnicmp(name.c_str(), "pmk", 3) == 0 &&
            ::_stricmp(name.c_str() + name.size() - 4, ".tmp") == 0) {
            left.push_back(name);
        }
    }
    return left;
}

std::string secureDirectoryOf(const std::vector<std::string>& messages) {
    static const std::regex placeholder("Created \\[(.+)\\] directory");
    std::smatch match;
    // After the start of the run, which names the launcher.
    const std::size_t first = !messages.empty() && messages.front().rfind("Launcher [", 0) == 0 ? 1 : 0;
    if (messages.size() <= first || !std::regex_match(messages[first], match, placeholder)) {
        return {};
    }
    return match[1];
}

} // namespace reliability
