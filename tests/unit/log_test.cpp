#include "common/diagnostics/Log.h"
#include "windows/common/LogFile.h"

#include "probes/log_probe.h"
#include "windows/common/PathText.h"

#include "Child.h"
#include "FileSystemHelpers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

constexpr std::size_t kMaxSize = 10485760;

std::string repeated(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) {
        result += text;
    }
    return result;
}

std::string ownFileName() {
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    return paths::leafName(path);
}

// What this process appended to its log while `write` ran.
template <class Write>
std::string appendedBy(Write&& write) {
    const std::size_t before = readFile(logPath()).size();
    write();
    const std::string text = readFile(logPath());
    return text.size() >= before ? text.substr(before) : text;
}

void logInfo(const std::string& message) {
    Logger::instance().log(LogLevel::Info, __FILE__, __LINE__, "logInfo", message);
}

// "[yyyy/mm/dd hh:mm:ss.mmm, " and the rest of a record written by this
// thread of this process.
void expectRecord(const std::string& text, const std::string& processName, const std::string& fileName, int line,
                  const std::string& function, const std::string& levelName, const std::string& messageOnDisk) {
    static const std::regex stamp(R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}, )");
    ASSERT_GE(text.size(), 26u) << text;
    EXPECT_TRUE(std::regex_match(text.substr(0, 26), stamp)) << text;
    EXPECT_EQ(text.substr(26), processName + " (PID: " + std::to_string(::GetCurrentProcessId()) +
                                   ", TID: " + std::to_string(::GetCurrentThreadId()) + "), " + fileName + ":" +
                                   std::to_string(line) + " (" + function + ")]\r\n\t" + levelName + ": " +
                                   messageOnDisk + "\r\n");
}

// The records as they were written: each whole, one after the other.
std::string rebuilt(const std::vector<LoggedRecord>& records) {
    std::string text;
    for (const LoggedRecord& record : records) {
        text += "[" + record.header + "]\r\n\t" + record.level + ": " + record.message + "\r\n";
    }
    return text;
}

std::string withCRLF(std::string text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
        text.insert(at, 1, '\r');
    }
    return text;
}

} // namespace

TEST(LogRecord, IsWrittenInTheTwoLineFormat) {
    struct Row {
        int level;
        const char* file;
        int line;
        const char* function;
        std::string message;
        std::string processName; // empty: the program's own file name
        const char* levelName;
        const char* fileName;
        std::string messageOnDisk;
        std::string processNameOnDisk;
    };
    const std::string name259(259, 'n');
    const Row rows[] = {
        {0, "C:\\src\\install\\FileUtils.cpp", 12, "files::createTempFile", "Created [C:\\T\\pmk1.tmp] file", "",
         "TRACE", "FileUtils.cpp", "Created [C:\\T\\pmk1.tmp] file", ""},
        {1, "/work/main/install/src/run.cpp", 7, "`anonymous-namespace'::run", "Started", "", "INFO", "run.cpp",
         "Started", ""},
        {2, "C:\\mixed/dir\\sub/Slash.cpp", 300, "f", "w", "", "WARNING", "Slash.cpp", "w", ""},
        {3, "C:/mixed\\dir/sub\\Backslash.cpp", 301, "f", "e", "", "ERROR", "Backslash.cpp", "e", ""},
        {4, "NoSeparator.cpp", 1, "f", "four", "", "UNKNOWN", "NoSeparator.cpp", "four", ""},
        {-1, "NoSeparator.cpp", 1, "f", "minus one", "", "UNKNOWN", "NoSeparator.cpp", "minus one", ""},
        {0, "a.cpp", 2, "f", "first\nsecond\n\tthird", "", "TRACE", "a.cpp", "first\r\nsecond\r\n\tthird", ""},
        {0, "a.cpp", 3, "f", "ends with a line feed\n", "", "TRACE", "a.cpp", "ends with a line feed\r\n", ""},
        {0, "a.cpp", 4, "f", "100% %s %d %n", "", "TRACE", "a.cpp", "100% %s %d %n", ""},
        {0, "a.cpp", 5, "f", "", "", "TRACE", "a.cpp", "", ""},
        {1, "a.cpp", 6, "f", "m", name259, "INFO", "a.cpp", "m", name259},
        {1, "a.cpp", 6, "f", "m", name259 + "x", "INFO", "a.cpp", "m", name259},
        {1, "a.cpp", 6, "f", "m", std::string(600, 'y'), "INFO", "a.cpp", "m", std::string(259, 'y')},
        // A UTF-8 name is cut between characters: 86 three-byte characters
        // fill 258 bytes, and the 87th would end past the 259th.
        {1, "a.cpp", 6, "f", "m", repeated("\xE3\x82\xBB", 100), "INFO", "a.cpp", "m", repeated("\xE3\x82\xBB", 86)},
        {1, "a.cpp", 6, "f", "m", "n" + repeated("\xF0\x9F\x98\x80", 70), "INFO", "a.cpp", "m",
         "n" + repeated("\xF0\x9F\x98\x80", 64)},
        // Records carry every script as UTF-8, unchanged.
        {1, "a.cpp", 7, "f", "Created [C:\\Users\\\xD0\x96\xD1\x83\xD0\xBA\\\xF0\x9F\x98\x80] file", "", "INFO",
         "a.cpp", "Created [C:\\Users\\\xD0\x96\xD1\x83\xD0\xBA\\\xF0\x9F\x98\x80] file", ""},
        // A name held with an unpaired surrogate is shown with it marked,
        // in the message and in the process's name, and a byte that is no
        // character as its value: the log stays valid UTF-8.
        {1, "a.cpp", 8, "f", "Created [C:\\set\xED\xA0\x80up.exe] file", "", "INFO", "a.cpp",
         "Created [C:\\set<U+D800>up.exe] file", ""},
        {1, "a.cpp", 8, "f", "m", "\xED\xBF\xBFset.exe\xED\xA0\x80", "INFO", "a.cpp", "m", "<U+DFFF>set.exe<U+D800>"},
        {1, "a.cpp", 9, "f", "bytes \xFF\xC3(", "", "INFO", "a.cpp", "bytes <0xFF><0xC3>(", ""},
    };
    Logger& logger = Logger::instance();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + ":" + std::to_string(row.line) + " level " + std::to_string(row.level) +
                     " message '" + row.message + "' name of " + std::to_string(row.processName.size()));
        Logger::setProcessName(row.processName.empty() ? ownFileName() : row.processName);
        const std::string text = appendedBy([&] {
            logger.log(static_cast<LogLevel>(row.level), row.file, row.line, row.function, row.message);
        });
        expectRecord(text, row.processNameOnDisk.empty() ? ownFileName() : row.processNameOnDisk, row.fileName,
                     row.line, row.function, row.levelName, row.messageOnDisk);
    }
    // Every line of the file ends with CR LF, and only once.
    const std::string file = readFile(logPath());
    for (std::size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 1)) {
        ASSERT_GE(at, 1u);
        EXPECT_EQ(file[at - 1], '\r') << "at " << at;
    }
    EXPECT_EQ(file.find("\r\r"), std::string::npos);
}

TEST(LogRecord, MessageFormsAndCallSiteAgree) {
    Logger& logger = Logger::instance();
    const std::string fromConstant = appendedBy([&] { logger.log(LogLevel::Info, "x.cpp", 1, "f", "constant"); });
    const std::string fromBuilder = appendedBy(
        [&] { logger.log(LogLevel::Info, "x.cpp", 1, "f", tstrings::TextBuilder("built ") << 42); });
    EXPECT_EQ(fromConstant.substr(fromConstant.find("\t")), "\tINFO: constant\r\n");
    EXPECT_EQ(fromBuilder.substr(fromBuilder.find("\t")), "\tINFO: built 42\r\n");

    // The threshold lets everything through; a call site composes only then.
    EXPECT_EQ(logger.threshold, 0);
    int composed = 0;
    const std::string lazily = appendedBy([&] {
        logLazily(LogLevel::Trace, SourceLocation::current(), [&] {
            ++composed;
            return std::string("lazy");
        });
    });
    EXPECT_EQ(composed, 1);
    EXPECT_NE(lazily.find("log_test.cpp:"), std::string::npos) << lazily;
    // Named by the function the call is written in, not the lambda around it.
    EXPECT_NE(lazily.find(" (LogRecord_MessageFormsAndCallSiteAgree_Test::TestBody)]\r\n\tTRACE: lazy\r\n"),
              std::string::npos)
        << lazily;
}

TEST(LogFile, KeepsTheCallersLastError) {
    ::SetLastError(1234);
    logInfo("last error kept");
    EXPECT_EQ(::GetLastError(), 1234u);
}

// The file is emptied once it has reached the limit, before the record.
TEST(LogFile, IsEmptiedAtTenMiB) {
    struct Row {
        std::size_t size;
        bool emptied;
    };
    const Row rows[] = {{kMaxSize - 1, false}, {kMaxSize, true}, {kMaxSize + 1, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        writeFile(logPath(), std::string(row.size, 'x'));
        logInfo("after " + std::to_string(row.size));
        const std::string text = readFile(logPath());
        const std::size_t kept = row.emptied ? 0 : row.size;
        ASSERT_GT(text.size(), kept);
        EXPECT_EQ(text.find_first_not_of('x'), kept);
        const std::vector<LoggedRecord> records = parseLog(text.substr(kept));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, "after " + std::to_string(row.size));
    }
}

namespace {

std::uint64_t sizeOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(tstrings::fromMultiByte(path).c_str(), GetFileExInfoStandard, &data)) {
        return 0;
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

} // namespace

// The size that decides is the whole 64-bit one: a log past 4 GiB (its low
// 32 bits well under the limit) is emptied like any other. Sparse, so it
// costs nothing.
TEST(LogFile, ALogPastFourGiBIsEmptiedToo) {
    const std::uint64_t size = (4ULL << 30) + (1ULL << 20);
    {
        const HANDLE file = ::CreateFileW(tstrings::fromMultiByte(logPath()).c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(size);
        const bool grown = ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
        ::CloseHandle(file);
        ASSERT_TRUE(grown) << ::GetLastError();
    }
    ASSERT_EQ(sizeOf(logPath()), size);
    logInfo("after 4 GiB");
    // Never read 4 GiB back: a log that was not emptied fails on its size.
    ASSERT_LT(sizeOf(logPath()), 4096u);
    const std::vector<LoggedRecord> records = parseLog(readFile(logPath()));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "after 4 GiB");
    ::DeleteFileW(tstrings::fromMultiByte(logPath()).c_str());
}

namespace {

constexpr const char* kWinnersRecord =
    "[2000/01/01 00:00:00.000, other.exe (PID: 1, TID: 2), other.cpp:3 (other)]\r\n\tINFO: the first writer\r\n";

// Another writer that found no log either and created it first, with its
// record in it.
void anotherWriterCreatesTheLog() {
    const HANDLE file = ::CreateFileW(tstrings::fromMultiByte(logPath()).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    ::WriteFile(file, kWinnersRecord, static_cast<DWORD>(std::strlen(kWinnersRecord)), &written, nullptr);
    ::CloseHandle(file);
}

} // namespace

// Two first writers: the one whose create finds the log already made by the
// other opens that file and appends, and loses no record.
TEST(LogFile, TheLoserOfTheRaceToCreateTheLogAppendsToTheWinnersFile) {
    ASSERT_TRUE(::DeleteFileW(tstrings::fromMultiByte(logPath()).c_str()) || !pathExists(logPath()));
    beforeLogCreateForTests = &anotherWriterCreatesTheLog;
    logInfo("the second writer");
    beforeLogCreateForTests = nullptr;
    const std::string text = readFile(logPath());
    ASSERT_EQ(text.rfind(kWinnersRecord, 0), 0u) << text;
    const std::vector<LoggedRecord> records = parseLog(text.substr(std::strlen(kWinnersRecord)));
    ASSERT_EQ(records.size(), 1u) << text;
    EXPECT_EQ(records[0].message, "the second writer");
}

namespace {

// A write that takes a few bytes of a record; then the disk is full, or the
// next write takes the rest.
bool diskFills = true;
int logWrites = 0;
decltype(&::WriteFile) realWriteFile = nullptr;
BOOL WINAPI shortWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (++logWrites == 1) {
        return realWriteFile(file, data, std::min<DWORD>(size, 7), written, overlapped);
    }
    if (diskFills) {
        *written = 0;
        ::SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return realWriteFile(file, data, size, written, overlapped);
}

} // namespace

// A record is written whole or not at all: a short write goes on where it
// stopped, what a full disk cut short is taken back, and the log goes on
// whole afterwards.
TEST(LogFile, ARecordCutShortIsTakenBack) {
    const struct {
        const char* what;
        bool diskFills;
    } rows[] = {{"the disk full after a short write", true}, {"a short write, the rest taken next", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        logInfo("before");
        const std::string before = readFile(logPath());
        logWrites = 0;
        diskFills = row.diskFills;
        {
            const ImportHook<decltype(&::WriteFile)> hook("kernel32.dll", "WriteFile", &shortWriteFile);
            realWriteFile = hook.original();
            logInfo(row.what);
        }
        const std::string during = readFile(logPath());
        if (row.diskFills) {
            EXPECT_EQ(during, before);
        } else {
            ASSERT_EQ(during.rfind(before, 0), 0u);
            const std::vector<LoggedRecord> records = parseLog(during.substr(before.size()));
            ASSERT_EQ(records.size(), 1u) << during.substr(before.size());
            EXPECT_EQ(records[0].message, row.what);
        }
        logInfo("after");
        std::vector<std::string> messages;
        for (const LoggedRecord& record : parseLog(readFile(logPath()))) {
            messages.push_back(record.message);
        }
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages.back(), "after");
        EXPECT_EQ(messages[messages.size() - 2], row.diskFills ? "before" : row.what);
    }
}

class LogProcessesTest : public TempDirTest {
protected:
    // Probes log into `root`, or where `environment` says.
    std::vector<EnvironmentSetting> probeTemp() const { return {{"TEMP", root}, {"TMP", root}}; }
};

// Each record is one write while the file is closed to other writers, so
// records of processes writing at once never mix. Records may be lost when
// the file stays busy through all attempts, but what is there is whole.
TEST_F(LogProcessesTest, RecordsOfSeveralProcessesNeverInterleave) {
    constexpr int kWriters = 4;
    constexpr int kRecords = 150;
    // Several of the run-time's text-mode write chunks per record.
    constexpr int kSize = 3000;
    std::vector<std::unique_ptr<Child>> writers;
    std::map<DWORD, std::string> tagOfProcess;
    for (int writer = 0; writer < kWriters; ++writer) {
        const std::string tag = "writer" + std::to_string(writer);
        writers.push_back(
            std::make_unique<Child>(commandLineOf(siblingProgram("log_probe.exe"),
                                                  {"write", tag, std::to_string(kRecords), std::to_string(kSize)}),
                                    ChildOptions{.environment = probeTemp(), .captureOutput = true}));
        ASSERT_TRUE(writers.back()->started());
        tagOfProcess[writers.back()->id()] = tag;
    }
    for (const auto& writer : writers) {
        EXPECT_EQ(writer->wait(), 0u) << writer->output();
    }

    const std::string text = readFile(path("vostrel.log"));
    const std::vector<LoggedRecord> records = parseLog(text);
    ASSERT_EQ(rebuilt(records), text) << "bytes outside any record";
    static const std::regex header(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}, log_probe\.exe \(PID: (\d+), TID: \d+\), )"
                                   R"(log_probe\.cpp:\d+ \(`anonymous-namespace'::writeRecords\))");
    std::map<std::string, int> nextIndex;
    for (const LoggedRecord& record : records) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(record.header, match, header)) << record.header;
        const auto writer = tagOfProcess.find(static_cast<DWORD>(std::stoul(match[1].str())));
        ASSERT_NE(writer, tagOfProcess.end()) << record.header;
        ASSERT_EQ(record.level, "INFO");
        // In order, perhaps with gaps where a record was lost.
        const std::string& tag = writer->second;
        const std::string prefix = tag + " record ";
        ASSERT_EQ(record.message.rfind(prefix, 0), 0u) << record.message.substr(0, 100);
        const int index = std::stoi(record.message.substr(prefix.size()));
        ASSERT_GE(index, nextIndex[tag]);
        ASSERT_LT(index, kRecords);
        EXPECT_EQ(record.message, withCRLF(log_probe::message(tag, index, kSize)));
        nextIndex[tag] = index + 1;
    }
    EXPECT_EQ(nextIndex.size(), static_cast<std::size_t>(kWriters)) << "a writer that never got through";
    std::cout << records.size() << " of " << kWriters * kRecords << " records written\n";
}

namespace {

// The time the code under test sees, under a fake clock: GetTickCount64
// answers it, and each pause (Sleep) moves it on by the pause instead of
// waiting, so that a second of waiting takes no time and no machine's load
// changes what happens. At each pause, when told, another writer's record
// is appended to the log (the log changes, as when others write in turn),
// and the holder lets go once the clock has reached `releaseAtMs`.
struct FakeClock {
    ULONGLONG now = 0;
    std::vector<DWORD> pauses;
    bool othersWrite = false;
    ULONGLONG releaseAtMs = 0; // 0: never
    HeldByAnotherProcess* holder = nullptr;
} fakeClock;

constexpr const char* kOthersRecord =
    "[2000/01/01 00:00:00.000, other.exe (PID: 1, TID: 2), other.cpp:3 (other)]\r\n\tINFO: another writer\r\n";

ULONGLONG WINAPI fakeGetTickCount64() { return fakeClock.now; }

void WINAPI fakeSleep(DWORD milliseconds) {
    fakeClock.pauses.push_back(milliseconds);
    fakeClock.now += milliseconds;
    if (fakeClock.othersWrite) {
        // Beside the holder, which shares writing; the log's own open shares
        // only reading and so still fails.
        const HANDLE file = ::CreateFileA(logPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        ::WriteFile(file, kOthersRecord, static_cast<DWORD>(std::strlen(kOthersRecord)), &written, nullptr);
        ::CloseHandle(file);
    }
    if (fakeClock.releaseAtMs != 0 && fakeClock.now >= fakeClock.releaseAtMs) {
        fakeClock.releaseAtMs = 0;
        fakeClock.holder->release();
    }
}

// Logs `message` under the fake clock, which starts at 0; whether it got in.
bool logUnderFakeClock(const std::string& message, HeldByAnotherProcess& holder, bool othersWrite = false,
                       ULONGLONG releaseAtMs = 0) {
    fakeClock = FakeClock{0, {}, othersWrite, releaseAtMs, &holder};
    const LogMark mark;
    {
        const ImportHook<decltype(&::GetTickCount64)> clock("kernel32.dll", "GetTickCount64", &fakeGetTickCount64);
        const ImportHook<decltype(&::Sleep)> sleep("kernel32.dll", "Sleep", &fakeSleep);
        logInfo(message);
    }
    const std::vector<std::string> written = mark.messages();
    return std::find(written.begin(), written.end(), message) != written.end();
}

} // namespace

// While another process holds the file for writing, the record waits, the
// pauses growing from 1 ms to 20 ms: as long as the log keeps changing (a
// queue of writers) for up to ten seconds, else for a second (a hold). Let
// go within that, the record gets in; not let go, it is given up, and while
// the log stays held each later record tries once, until one gets in.
TEST(LogFile, ARecordWaitsForAHeldLogForASecondOrForAsLongAsItKeepsChanging) {
    struct Row {
        const char* what;
        bool othersWrite;
        ULONGLONG releaseAtMs; // 0: never
        bool getsIn;
        ULONGLONG waitedFrom, waitedBelow; // the fake time the record waited
    };
    const Row rows[] = {
        {"held still, let go within the second", false, 900, true, 900, 920},
        {"held still for good", false, 0, false, 1000, 1020},
        {"others writing, let go after three seconds", true, 3000, true, 3000, 3020},
        {"others writing for good", true, 0, false, 10000, 10020},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HeldByAnotherProcess holder(logPath());
        ASSERT_TRUE(holder.holding());
        EXPECT_EQ(logUnderFakeClock(row.what, holder, row.othersWrite, row.releaseAtMs), row.getsIn);
        EXPECT_GE(fakeClock.now, row.waitedFrom);
        EXPECT_LT(fakeClock.now, row.waitedBelow);
        const std::vector<DWORD> growing = {1, 2, 4, 8, 16, 20, 20};
        ASSERT_GE(fakeClock.pauses.size(), growing.size());
        EXPECT_EQ(std::vector<DWORD>(fakeClock.pauses.begin(), fakeClock.pauses.begin() + 7), growing);
        if (!row.getsIn) {
            // Given up: the next record, the log still held, tries once.
            EXPECT_FALSE(logUnderFakeClock("tried once", holder));
            EXPECT_EQ(fakeClock.pauses, std::vector<DWORD>{});
        }
        EXPECT_EQ(holder.release(), 0u);
        // The log free again: a record gets in at once, and the one after
        // that waits again.
        EXPECT_TRUE(logUnderFakeClock("after", holder));
        HeldByAnotherProcess again(logPath());
        ASSERT_TRUE(again.holding());
        EXPECT_TRUE(logUnderFakeClock("waited for again", again, false, 5));
        EXPECT_FALSE(fakeClock.pauses.empty());
    }
}

TEST_F(LogProcessesTest, WithoutATemporaryDirectoryThereIsNoLog) {
    // Wine's GetTempPathW fails for a TMP or TEMP longer than 258 characters.
    // The records are lost; none may land in the current directory.
    const std::string unusable = "C:\\" + std::string(300, 't');
    const auto [code, output] =
        runChild(commandLineOf(siblingProgram("log_probe.exe"), {"write", "cwd", "1", "0"}),
                 {.environment = {{"TEMP", unusable}, {"TMP", unusable}}, .directory = root, .captureOutput = true});
    ASSERT_EQ(code, 0u) << output;
    EXPECT_EQ(listNames(root), std::vector<std::string>{});
}

class RepointedTempTest : public LinkTest {};

// The log is opened by its name relative to the temporary directory that
// the process opened at its first record: TEMP's link re-pointed between two
// records moves nothing, and the other folder gets no file.
TEST_F(RepointedTempTest, BothRecordsLandWhereTempWasWhenTheProcessBegan) {
    const std::string real = path("real");
    const std::string other = path("other");
    const std::string link = path("temp");
    ASSERT_TRUE(makeDirectory(real));
    ASSERT_TRUE(makeDirectory(other));
    ASSERT_TRUE(makeLink(real, link));
    const std::string suffix = std::to_string(::GetCurrentProcessId());
    const HANDLE first = ::CreateEventA(nullptr, TRUE, FALSE, ("pmk-log-first-" + suffix).c_str());
    const HANDLE second = ::CreateEventA(nullptr, TRUE, FALSE, ("pmk-log-second-" + suffix).c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Child writer(commandLineOf(siblingProgram("log_probe.exe"),
                               {"pause", "repointed", "pmk-log-first-" + suffix, "pmk-log-second-" + suffix}),
                 {.environment = {{"TEMP", link}, {"TMP", link}}, .captureOutput = true});
    ASSERT_TRUE(writer.started());
    const HANDLE firstOrEnded[] = {first, writer.handle()};
    ASSERT_EQ(::WaitForMultipleObjects(2, firstOrEnded, FALSE, 60000), WAIT_OBJECT_0) << writer.output();
    ASSERT_TRUE(repointUnixSymlink(link, other));
    ::SetEvent(second);
    EXPECT_EQ(writer.wait(), 0u) << writer.output();
    ::CloseHandle(first);
    ::CloseHandle(second);

    std::vector<std::string> messages;
    for (const LoggedRecord& record : parseLog(readFile(real + "\\vostrel.log"))) {
        messages.push_back(record.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"repointed first", "repointed second"}));
    EXPECT_TRUE(listNames(other).empty()) << ::testing::PrintToString(listNames(other));
}

// A link planted as the log makes the record disappear; what it points at
// stays as it was, also when it is as large as the limit (no emptying).
enum class Planted { HardLink, Symlink, DanglingSymlink, SymlinkToDirectory };

struct PlantedCase {
    const char* name;
    Planted kind;
    std::size_t targetSize;
};

void PrintTo(const PlantedCase& planted, std::ostream* out) { *out << planted.name; }

class PlantedLogTest : public LinkTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedLogTest, RecordIsDroppedAndTheTargetUntouched) {
    const PlantedCase& planted = GetParam();
    ASSERT_FALSE(pathExists(logPath()));
    const std::string outside = path("outside");
    ASSERT_TRUE(::CreateDirectoryA(outside.c_str(), nullptr));
    const std::string target = outside + "\\target.txt";
    const std::string content = planted.targetSize > 0 ? std::string(planted.targetSize, 'p') : "precious\n";
    writeFile(target, content);

    switch (planted.kind) {
    case Planted::HardLink:
        ASSERT_TRUE(::CreateHardLinkA(logPath().c_str(), target.c_str(), nullptr)) << ::GetLastError();
        break;
    case Planted::Symlink:
    case Planted::DanglingSymlink:
        ASSERT_TRUE(makeLink(target, logPath()));
        break;
    case Planted::SymlinkToDirectory:
        ASSERT_TRUE(makeLink(outside, logPath()));
        break;
    }
    if (planted.kind == Planted::DanglingSymlink) {
        ASSERT_TRUE(::DeleteFileA(target.c_str()));
    }

    ::SetLastError(4321);
    logInfo("through the link");
    EXPECT_EQ(::GetLastError(), 4321u);

    if (planted.kind == Planted::DanglingSymlink) {
        EXPECT_FALSE(pathExists(target)) << "the link's target was created";
        writeFile(target, content); // so that the link can be removed
    }
    EXPECT_EQ(listNames(outside), std::vector<std::string>{"target.txt"});
    const std::string after = readFile(target);
    EXPECT_EQ(after.size(), content.size());
    EXPECT_TRUE(after == content) << after.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedLogTest,
                         ::testing::Values(PlantedCase{"HardLink", Planted::HardLink, 0},
                                           PlantedCase{"HardLinkToAFullFile", Planted::HardLink, kMaxSize},
                                           PlantedCase{"Symlink", Planted::Symlink, 0},
                                           PlantedCase{"SymlinkToAFullFile", Planted::Symlink, kMaxSize},
                                           PlantedCase{"DanglingSymlink", Planted::DanglingSymlink, 0},
                                           PlantedCase{"SymlinkToDirectory", Planted::SymlinkToDirectory, 0}),
                         [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });
