// The shared log under pressure from outside: held open for writing by
// another process during a whole run, and at its size limit.

#include "Child.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using reliability::leftBehind;
using reliability::messagesByProcess;
using reliability::placeLauncher;
using reliability::withoutRunNumbers;
using testing_support::isRetriedStart;
using testing_support::logPath;
using testing_support::parseLog;
using testing_support::ProbeReport;
using testing_support::readFile;
using testing_support::readProbeReport;
using testing_support::runChild;
using testing_support::writeFile;

namespace {

class LogFileTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        launcher = placeLauncher(path("app"));
    }

    // One run that tells the probe to end with `code`; what it reported.
    ProbeReport run(std::uint32_t code) {
        const std::string report = path("report" + std::to_string(++runs) + ".txt");
        EXPECT_EQ(runChild("\"" + launcher + "\" /exit=" + std::to_string(code),
                           {.application = launcher, .environment = {{"PROBE_REPORT", report}}})
                      .exitCode,
                  code);
        return readProbeReport(report);
    }

    std::string launcher;
    int runs = 0;
};

// The messages of the one process that wrote `records`, as runs compare
// them: numbers of names and durations taken out, and without the WARNINGs
// of starts the system refused for a moment (they come and go with the load).
std::vector<std::string> messagesOfTheRun(const std::vector<testing_support::LoggedRecord>& records) {
    const auto byProcess = messagesByProcess(records);
    EXPECT_EQ(byProcess.size(), 1u);
    std::vector<std::string> messages;
    for (const auto& [process, texts] : byProcess) {
        for (const std::string& message : texts) {
            if (!isRetriedStart(message)) {
                messages.push_back(withoutRunNumbers(message));
            }
        }
    }
    return messages;
}

} // namespace

TEST_F(LogFileTest, ARunSucceedsWhileAnotherProcessHoldsTheLogOpenForWriting) {
    writeFile(logPath(), "");
    const std::string before = readFile(logPath());
    {
        // Held the way the log's own writers hold it: writing, others may
        // only read.
        const HANDLE holder = ::CreateFileA(logPath().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE) << ::GetLastError();
        const ProbeReport seen = run(5);
        ::CloseHandle(holder);
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.entries, std::vector<std::string>{"setup.exe"});
        EXPECT_TRUE(leftBehind().empty()) << ::testing::PrintToString(leftBehind());
        // Its records could not get in, and nothing half-written did.
        EXPECT_EQ(readFile(logPath()), before);
    }
    // Once let go, the next run's records are there again, whole.
    const testing_support::LogMark mark;
    ASSERT_TRUE(run(6).found);
    EXPECT_EQ(messagesByProcess(mark.records()).size(), 1u);
}

// Held the way the log's own writers hold it (writing, others may only
// read) from the moment the run's first record is in until its secure
// directory has appeared, when its next records are on their way, and a
// moment more: the run's records wait the holder out, and every one of them
// gets in. No time margin decides it. A record waits only inside the hold,
// so a hold shorter than the second for which a record waits, read on the
// same clock, cannot have made one give up: only such holds are judged, a
// longer one (a loaded machine) is not this case and the run is made again.
// A run is proof only when one of its records, made before the holder let
// go (its time says so), got in after: one waited through the hold.
TEST_F(LogFileTest, EveryRecordOfARunGetsInWhenAHolderLetsGoWithinASecond) {
    writeFile(logPath(), "");
    ASSERT_TRUE(run(4).found);
    const std::vector<std::string> expected = messagesOfTheRun(parseLog(readFile(logPath())));
    constexpr ULONGLONG kStillBoundMs = 1000;
    bool proven = false;
    for (int attempt = 1; attempt <= 10 && !proven; ++attempt) {
        const testing_support::LogMark mark;
        const std::uint64_t before = readFile(logPath()).size();
        testing_support::Child launcherRun("\"" + launcher + "\" /exit=4", {.application = launcher});
        ASSERT_TRUE(launcherRun.started());
        HANDLE holder = INVALID_HANDLE_VALUE;
        ULONGLONG holdBegan = 0;
        // The first record in, then the hold (an open refused while the
        // launcher writes is tried again).
        while (holder == INVALID_HANDLE_VALUE && launcherRun.running()) {
            WIN32_FILE_ATTRIBUTE_DATA data{};
            if (::GetFileAttributesExA(logPath().c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow > before) {
                holdBegan = ::GetTickCount64();
                holder = ::CreateFileA(logPath().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
            }
        }
        if (holder == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(launcherRun.wait(), 4u);
            continue;
        }
        while (leftBehind().empty() && launcherRun.running()) {
            ::Sleep(1);
        }
        // A moment for the next record to begin its wait; how long this
        // takes decides nothing, the records' times below do.
        ::Sleep(100);
        const std::size_t inDuringTheHold = mark.records().size();
        SYSTEMTIME now{};
        ::GetLocalTime(&now);
        char letGoText[32] = {};
        std::snprintf(letGoText, sizeof(letGoText), "%04u/%02u/%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth,
                      now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
        const std::string letGoAt = letGoText;
        const bool heldWhileRunning = launcherRun.running();
        ::CloseHandle(holder);
        const ULONGLONG heldMs = ::GetTickCount64() - holdBegan;
        EXPECT_EQ(launcherRun.wait(), 4u);
        EXPECT_TRUE(leftBehind().empty()) << ::testing::PrintToString(leftBehind());
        if (heldMs >= kStillBoundMs) {
            continue;
        }
        const std::vector<testing_support::LoggedRecord> records = mark.records();
        EXPECT_EQ(messagesOfTheRun(records), expected);
        bool waited = false;
        for (std::size_t i = inDuringTheHold; i < records.size(); ++i) {
            waited = waited || records[i].header.substr(0, letGoAt.size()) < letGoAt;
        }
        proven = heldWhileRunning && waited;
    }
    EXPECT_TRUE(proven) << "no run had a record wait through a hold shorter than a second";
}

// Seen through whole runs: a log at the limit loses its old content before
// the run's first record; one a byte short takes the first record and loses
// it with the old content before the second, when the limit has been passed.
TEST_F(LogFileTest, ALogAtTheLimitIsEmptiedBeforeTheNextRecordAndOneBelowItIsNot) {
    // The records of a run into an empty log.
    writeFile(logPath(), "");
    ASSERT_TRUE(run(3).found);
    const std::vector<std::string> whole = messagesOfTheRun(parseLog(readFile(logPath())));
    ASSERT_GE(whole.size(), 2u);

    const std::uint64_t limit = 10485760;
    struct Row {
        std::uint64_t size;
        std::size_t firstKept; // of the run's records
    };
    const Row rows[] = {{limit, 0}, {limit - 1, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE("log of " + std::to_string(row.size) + " bytes");
        // Whole records up to the size, so that what stays is a log too.
        const std::string record = "[2000/01/01 00:00:00.000, old.exe (PID: 1, TID: 2), old.cpp:3 (old)]\r\n\tTRACE: ";
        const std::size_t oldRecord = record.size() + 100 + 2;
        std::string old;
        while (old.size() + 2 * oldRecord <= row.size) {
            old += record + std::string(100, 'x') + "\r\n";
        }
        old += record + std::string(row.size - old.size() - record.size() - 2, 'y') + "\r\n";
        ASSERT_EQ(old.size(), row.size);
        writeFile(logPath(), old);

        ASSERT_TRUE(run(3).found);
        EXPECT_TRUE(leftBehind().empty()) << ::testing::PrintToString(leftBehind());
        // One process's records, so no old ones left.
        EXPECT_EQ(messagesOfTheRun(parseLog(readFile(logPath()))),
                  std::vector<std::string>(whole.begin() + static_cast<long>(row.firstKept), whole.end()));
    }
}
