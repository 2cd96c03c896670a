// Sixteen launchers started at the same moment around the probe, each told
// another exit code: each must end with its own code, delete its own
// directory and leave every one of its log records whole.

#include "Child.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

using reliability::leftBehind;
using reliability::messagesByProcess;
using reliability::placeLauncher;
using reliability::withoutRunNumbers;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::isRetriedStart;
using testing_support::LogMark;

namespace {

// The records of one run with its own names taken out.
std::vector<std::string> normalised(const std::vector<std::string>& messages) {
    std::vector<std::string> result;
    for (const std::string& message : messages) {
        result.push_back(withoutRunNumbers(message));
    }
    return result;
}

// Whether `part` is `whole` with some elements left out, the order kept.
bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    auto at = whole.begin();
    for (const std::string& element : part) {
        at = std::find(at, whole.end(), element);
        if (at == whole.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

// A launcher created suspended, so that all of them can be let go at once
// instead of one process start apart.
std::unique_ptr<Child> suspendedLauncher(const std::string& launcher, const std::string& arguments) {
    return std::make_unique<Child>("\"" + launcher + "\" " + arguments,
                                   ChildOptions{.application = launcher, .flags = CREATE_SUSPENDED});
}

class ConcurrencyTest : public testing_support::TempDirTest {};

} // namespace

TEST_F(ConcurrencyTest, SixteenLaunchersAtOnceEachEndWithTheirOwnCodeAndLeaveWholeRecords) {
    const std::string launcher = placeLauncher(path("app"));

    // One run alone shows the records every run writes.
    std::vector<std::string> solo;
    {
        const LogMark mark;
        const std::unique_ptr<Child> run = suspendedLauncher(launcher, "/exit=7");
        run->resume();
        ASSERT_EQ(run->wait(), 7u);
        const auto byProcess = messagesByProcess(mark.records());
        ASSERT_EQ(byProcess.size(), 1u);
        solo = normalised(byProcess.begin()->second);
        ASSERT_GE(solo.size(), 2u);
    }

    // Small, large, negative as a signed integer, a crash code.
    const std::uint32_t codes[16] = {0,          1,          2,          3,          42,         255,
                                     256,        1000,       65535,      65536,      0x7FFFFFFF, 0x80000000,
                                     0xC0000005, 0xFFFFFFFE, 0x12345678, 99};
    const LogMark mark;
    std::vector<std::unique_ptr<Child>> runs;
    for (const std::uint32_t code : codes) {
        runs.push_back(suspendedLauncher(launcher, "/exit=" + std::to_string(code)));
    }
    for (const auto& run : runs) {
        run->resume();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("launcher told /exit=" + std::to_string(codes[i]));
        EXPECT_EQ(runs[i]->wait(), codes[i]);
    }
    EXPECT_TRUE(leftBehind().empty()) << ::testing::PrintToString(leftBehind());

    // Every record whole, and each run's records those of a run alone, in
    // the same order. A record may go missing when the others kept the log
    // busy for longer than the appender's ten attempts 1 ms apart take;
    // with sixteen writers under Wine some do, so they are counted. A start
    // that the system refused for a moment and the launcher tried again
    // adds a WARNING; those are counted too.
    const auto byProcess = messagesByProcess(mark.records());
    std::size_t lost = 0;
    std::size_t retried = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("launcher told /exit=" + std::to_string(codes[i]));
        const auto found = byProcess.find(runs[i]->id());
        std::vector<std::string> records =
            found == byProcess.end() ? std::vector<std::string>{} : normalised(found->second);
        retried += static_cast<std::size_t>(std::erase_if(records, isRetriedStart));
        // A run whose reserved name another run took meanwhile reserves a
        // new one: the reservation (the first two records of a run alone)
        // then comes again.
        const std::size_t reservations =
            std::max<std::size_t>({1, static_cast<std::size_t>(std::count(records.begin(), records.end(), solo[0])),
                                   static_cast<std::size_t>(std::count(records.begin(), records.end(), solo[1]))});
        std::vector<std::string> expected;
        for (std::size_t r = 0; r < reservations; ++r) {
            expected.insert(expected.end(), solo.begin(), solo.begin() + 2);
        }
        expected.insert(expected.end(), solo.begin() + 2, solo.end());
        EXPECT_TRUE(isSubsequence(records, expected)) << ::testing::PrintToString(records);
        // Losing every record of a run would take a held log for its whole
        // life, as in the log file test, not a few neighbours.
        EXPECT_FALSE(records.empty()) << "no record of this run";
        lost += expected.size() - std::min(expected.size(), records.size());
    }
    for (const auto& [processId, messages] : byProcess) {
        EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const auto& run) { return run->id() == processId; }))
            << "records of process " << processId << ", not started here: " << ::testing::PrintToString(messages);
    }
    RecordProperty("records_lost", static_cast<int>(lost));
    RecordProperty("starts_retried", static_cast<int>(retried));
    std::printf("records lost to a held log: %zu of %zu; starts the system refused and the launchers tried again: %zu\n",
                lost, solo.size() * runs.size(), retried);
}
