// Forty-eight launchers started at the same moment, each around the probe
// under a digest of its own (launchers of one installer would refuse each
// other) and told another exit code: each must end with its own code,
// delete its own directory and leave every one of its log records, whole
// and in its order.

#include "Child.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using reliability::leftBehind;
using reliability::messagesByProcess;
using reliability::withoutRunNumbers;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::contains;
using testing_support::isRetriedStart;
using testing_support::LogMark;

namespace {

// The installer's end as a run with `code` records it.
std::string endOf(std::uint32_t code) {
    char text[96];
    std::snprintf(text, sizeof(text), "The installer ended with exit code %lu (0x%08lX) after # s",
                  static_cast<unsigned long>(code), static_cast<unsigned long>(code));
    return text;
}

// The records of one run with its own names, its launcher's path and
// installer digest and the durations taken out, and its end with `code`
// written as a run with 0 writes it.
std::vector<std::string> normalised(const std::vector<std::string>& messages, std::uint32_t code) {
    static const std::regex launcher("^Launcher \\[[^\\]]*\\]");
    static const std::regex digest("xxh3-128:[0-9a-f]{32}");
    std::vector<std::string> result;
    for (const std::string& message : messages) {
        const std::string plain = std::regex_replace(
            std::regex_replace(withoutRunNumbers(message), launcher, "Launcher [#]"), digest, "xxh3-128:#");
        result.push_back(plain == endOf(code) ? endOf(0) : plain);
    }
    return result;
}

// The launcher of the `index`th of the test's installers, alone in its
// directory.
std::string launcherOf(std::size_t index) {
    return std::string(CONCURRENCY_LAUNCHERS) + "\\" + std::to_string(10 + index) + "\\setup.exe";
}

// A launcher created suspended, so that all of them can be let go at once
// instead of one process start apart.
std::unique_ptr<Child> suspendedLauncher(const std::string& launcher, const std::string& arguments) {
    return std::make_unique<Child>("\"" + launcher + "\" " + arguments,
                                   ChildOptions{.application = launcher, .flags = CREATE_SUSPENDED});
}

class ConcurrencyTest : public testing_support::TempDirTest {};

} // namespace

TEST_F(ConcurrencyTest, FortyEightLaunchersAtOnceEachEndWithTheirOwnCodeAndLoseNoRecord) {
    // One run alone shows the records every run writes.
    std::vector<std::string> solo;
    {
        const LogMark mark;
        const std::unique_ptr<Child> run = suspendedLauncher(launcherOf(0), "/exit=7");
        run->resume();
        ASSERT_EQ(run->wait(), 7u);
        const auto byProcess = messagesByProcess(mark.records());
        ASSERT_EQ(byProcess.size(), 1u);
        solo = normalised(byProcess.begin()->second, 7);
        std::erase_if(solo, isRetriedStart);
        ASSERT_GE(solo.size(), 2u);
    }

    // Small, large, negative as a signed integer, a crash code; then more
    // of them, three times as many launchers as that.
    std::vector<std::uint32_t> codes = {0,          1,          2,          3,          42,         255,
                                        256,        1000,       65535,      65536,      0x7FFFFFFF, 0x80000000,
                                        0xC0000005, 0xFFFFFFFE, 0x12345678, 99};
    for (std::uint32_t extra = 0; codes.size() < 48; ++extra) {
        codes.push_back(3000 + extra * 7);
    }
    const LogMark mark;
    std::vector<std::unique_ptr<Child>> runs;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        runs.push_back(suspendedLauncher(launcherOf(i), "/exit=" + std::to_string(codes[i])));
    }
    for (const auto& run : runs) {
        run->resume();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("launcher told /exit=" + std::to_string(codes[i]));
        EXPECT_EQ(runs[i]->wait(), codes[i]);
    }
    EXPECT_TRUE(leftBehind().empty()) << ::testing::PrintToString(leftBehind());

    // Every record whole (messagesByProcess insists), and each run's records
    // those of a run alone, in the same order, none missing: the log's open
    // waits out the others' writes. A start that the system refused for a
    // moment and the launcher tried again adds a WARNING; those are counted.
    const auto byProcess = messagesByProcess(mark.records());
    std::size_t retried = 0;
    std::size_t records = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("launcher told /exit=" + std::to_string(codes[i]));
        const auto found = byProcess.find(runs[i]->id());
        ASSERT_NE(found, byProcess.end()) << "no record of this run";
        EXPECT_TRUE(std::any_of(found->second.begin(), found->second.end(), [&](const std::string& message) {
            return withoutRunNumbers(message) == endOf(codes[i]);
        }))
            << ::testing::PrintToString(found->second);
        std::vector<std::string> seen = normalised(found->second, codes[i]);
        retried += static_cast<std::size_t>(std::erase_if(seen, isRetriedStart));
        // A run's sweep keeps the directories of the runs beside it, which
        // are in use, and says so; nothing else may keep one. A directory
        // whose run is just removing it is no longer held, and Wine, which
        // keeps no access lists, then counts it as another owner's with
        // another list (a loaded run met one): those two counts go together.
        std::erase_if(seen, [](const std::string& message) {
            const std::size_t owner = message.find(" with another owner, ");
            const std::size_t list = message.find(" with another access list, ");
            const std::size_t ownerCount = message.rfind(' ', owner - 1);
            const std::size_t listCount = message.rfind(' ', list - 1);
            return message.rfind("Kept ", 0) == 0 && owner != std::string::npos && list != std::string::npos &&
                   message.substr(ownerCount, owner - ownerCount) == message.substr(listCount, list - listCount) &&
                   contains(message, " in use, 0 links, 0 left for a later run; pmk");
        });
        records += seen.size();
        EXPECT_EQ(seen, solo);
    }
    for (const auto& [processId, messages] : byProcess) {
        EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const auto& run) { return run->id() == processId; }))
            << "records of process " << processId << ", not started here: " << ::testing::PrintToString(messages);
    }
    RecordProperty("starts_retried", static_cast<int>(retried));
    std::printf("records of %zu launchers at once: %zu; starts the system refused and the launchers tried again: %zu\n",
                runs.size(), records, retried);
}
