#pragma once
// Mechanics shared by the tests: a fresh directory per test, file helpers,
// and the log records this process wrote.
//
// Every test process gets its own temporary directory (TEMP and TMP point
// into it before main runs), so the log, temporary names and leftovers of
// one test process never mix with another's.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// The process's own temporary directory, without a trailing separator.
const std::string& processTempDirectory();

// A new, empty directory for one test, removed with everything in it at the
// end of the test.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& relative) const;

    std::string root;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);
// Names of the entries of a directory (no "." or ".."), sorted.
std::vector<std::string> listNames(const std::string& directory);
// Removes a tree without the code under test; clears read-only attributes.
void removeTree(const std::string& path);

struct LoggedRecord {
    std::string header;  // the bracketed first line, without the brackets
    std::string level;   // TRACE, INFO, WARNING, ERROR, UNKNOWN
    std::string message; // the text after "LEVEL: "
};

// Parses the log file's text into records (CRLF line ends expected).
std::vector<LoggedRecord> parseLog(const std::string& text);

// The records appended to this process's log since the mark was made.
class LogMark {
public:
    LogMark();
    std::vector<LoggedRecord> records() const;
    std::vector<std::string> messages(const std::string& level = "") const;

private:
    std::uint64_t offset;
};

std::string logPath();

} // namespace testing_support
