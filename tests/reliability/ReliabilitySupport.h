#pragma once
// What the reliability cases share: a launcher of their own to run, and the
// checks every case ends with (no secure directory left, every log record
// whole).

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace reliability {

// A manual-reset event that a helper process opens by its name.
class Event {
public:
    explicit Event(const std::string& name);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    const std::string name;
    const HANDLE handle;
};

// Copies the launcher under test into `directory` (made when missing) as
// `name` and returns its path: each case runs its own copy, so what one case
// plants beside it stays that case's.
std::string placeLauncher(const std::string& directory, const std::string& name = "setup.exe");

// A record's header line, field by field.
struct RecordHeader {
    std::string processName;
    unsigned long processId = 0;
    unsigned long threadId = 0;
    std::string sourceFile;
    int line = 0;
    std::string function;
};

// Whether the record is whole: a header in the log's format (date, time,
// process, ids, source location) and a known level. Two records mixed into
// one, or one cut short, fail here.
::testing::AssertionResult isWhole(const testing_support::LoggedRecord& record, RecordHeader& header);

// The messages of every process, in the log's order, by process id. Each
// record that is not whole is a test failure.
std::map<unsigned long, std::vector<std::string>> messagesByProcess(
    const std::vector<testing_support::LoggedRecord>& records);

// The message with the numbers of pmk*.tmp names and the durations taken
// out, so that the records of different runs compare equal.
std::string withoutRunNumbers(const std::string& message);

// Entries named pmk*.tmp in this process's temporary directory (the one
// every launcher it starts uses): secure directories that a run left behind.
std::vector<std::string> leftBehind();

// The secure directory of a run, from its first record after the start
// ("Created [<directory>] directory"); empty when not there.
std::string secureDirectoryOf(const std::vector<std::string>& messages);

} // namespace reliability
