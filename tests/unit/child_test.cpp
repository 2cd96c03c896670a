// The tests' one child-process helper, on what no other test reaches: the
// environment a child gets, the bound that ends a child which does not end,
// a destructor that lets a child finish, and the start that Wine's loader
// refuses for a moment. The child is this executable, told by PMK_CHILD_TEST
// what to do.

#include "Child.h"
#include "TestSupport.h"

#include "common/share/tstrings.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

void writeOut(const std::string& text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::wstring variable(const wchar_t* name) {
    wchar_t value[MAX_PATH] = {};
    return ::GetEnvironmentVariableW(name, value, MAX_PATH) < MAX_PATH ? value : L"";
}

// What the child does, by PMK_CHILD_TEST:
//   environment  prints its variables whose names start with PMK_CHILD_ (in
//                any case) as "NAME=value" lines, in the order it has them
//   sleep        sleeps for two minutes
//   late-file    after half a second creates the file PMK_CHILD_FILE names
//   anything else ends with 0
int childMain(const std::wstring& mode) {
    if (mode == L"environment") {
        wchar_t* const strings = ::GetEnvironmentStringsW();
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wstring(entry).size() + 1) {
            if (::CompareStringOrdinal(entry, 10, L"PMK_CHILD_", 10, TRUE) == CSTR_EQUAL) {
                writeOut(tstrings::toMultiByte(entry) + "\n");
            }
        }
        ::FreeEnvironmentStringsW(strings);
    } else if (mode == L"sleep") {
        ::Sleep(120000);
    } else if (mode == L"late-file") {
        ::Sleep(500);
        const HANDLE file = ::CreateFileW(variable(L"PMK_CHILD_FILE").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return 1;
        }
        ::CloseHandle(file);
    }
    return 0;
}

ChildOptions told(const std::string& mode, std::vector<EnvironmentSetting> environment = {}) {
    environment.push_back({"PMK_CHILD_TEST", mode});
    return {.environment = environment};
}

} // namespace

int main(int argc, char** argv) {
    const std::wstring mode = variable(L"PMK_CHILD_TEST");
    if (!mode.empty()) {
        return childMain(mode);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Each setting replaces a variable of ours of the same name in any case (a
// second entry would leave the child one or the other), the rest of ours
// comes along, values outside ASCII arrive whole, and the block is in the
// order Windows keeps an environment in: by name, without case.
TEST(ChildEnvironment, SettingsReplaceOursWhateverTheCaseAndTheRestComesAlong) {
    const ScopedEnvironmentVariable replaced("PMK_CHILD_REPLACED", "ours");
    const ScopedEnvironmentVariable kept("PMK_CHILD_KEPT", "kept");
    const std::string beetle = "\xD0\x96\xD1\x83\xD0\xBA"; // Cyrillic, outside every ANSI code page but one
    ChildOptions options = told("environment", {{"pmk_child_replaced", "theirs"}, {"PMK_CHILD_NEW", beetle}});
    options.captureOutput = true;
    const ChildResult child = runChild(commandLineOf(thisExecutable()), options);
    EXPECT_EQ(child.exitCode, 0u);
    // In the order our own environment has them (Wine keeps it unsorted).
    std::vector<std::string> lines;
    std::istringstream output(child.output);
    for (std::string line; std::getline(output, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"PMK_CHILD_KEPT=kept", "PMK_CHILD_NEW=" + beetle,
                                               "PMK_CHILD_TEST=environment", "pmk_child_replaced=theirs"}));
}

// A launcher stuck in a window must not hold up the suite: at the bound the
// child is ended, the test fails, and the code says it never ended.
TEST(ChildWait, AChildStillRunningAtTheBoundIsEndedAndTheTestFails) {
    Child child(commandLineOf(thisExecutable()), told("sleep"));
    ASSERT_TRUE(child.started());
    std::uint32_t code = 0;
    EXPECT_NONFATAL_FAILURE(code = child.wait(300), "] was still running after 300 ms; ended it");
    EXPECT_EQ(code, 0xFFFFFFFFu);
    EXPECT_EQ(::WaitForSingleObject(child.handle(), 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "still running";
    EXPECT_FALSE(child.running());
    // Asked again: the same answer, and no second failure.
    EXPECT_EQ(child.wait(), 0xFFFFFFFFu);
}

// A child left to the destructor finishes what it was doing (a launcher
// would delete its directory) instead of being cut off.
class ChildEnd : public TempDirTest {};

TEST_F(ChildEnd, TheDestructorLetsAChildThatIsAboutToEndFinish) {
    const std::string done = path("done");
    {
        const Child child(commandLineOf(thisExecutable()), told("late-file", {{"PMK_CHILD_FILE", done}}));
        ASSERT_TRUE(child.started());
    }
    EXPECT_TRUE(pathExists(done));
}

namespace {

// The first starts fail with the given errors, before anything is started;
// the later ones start for real.
struct Refusals {
    std::vector<DWORD> errors;
    std::size_t calls = 0;
} refusals;

decltype(&::CreateProcessW) realCreateProcessW = nullptr;
BOOL WINAPI refusingCreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                   LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                   LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                   LPPROCESS_INFORMATION process) {
    if (refusals.calls < refusals.errors.size()) {
        ::SetLastError(refusals.errors[refusals.calls++]);
        return FALSE;
    }
    ++refusals.calls;
    return realCreateProcessW(application, commandLine, processAttributes, threadAttributes, inheritHandles, flags,
                              environment, directory, startup, process);
}

} // namespace

// Under load Wine's loader now and then refuses a start with
// ERROR_INTERNAL_ERROR and takes the same start a moment later: that one is
// tried again, five attempts in all; any other error is the answer at once.
TEST(ChildStart, ALoaderRefusalIsTriedAgainAndAnyOtherFailureIsNot) {
    constexpr DWORD kRefused = ERROR_INTERNAL_ERROR;
    const struct {
        const char* what;
        std::vector<DWORD> errors;
        std::size_t calls;
        bool started;
    } rows[] = {
        {"one refusal", {kRefused}, 2, true},
        {"four refusals", {kRefused, kRefused, kRefused, kRefused}, 5, true},
        {"five refusals", {kRefused, kRefused, kRefused, kRefused, kRefused}, 5, false},
        {"a missing program", {ERROR_FILE_NOT_FOUND}, 1, false},
        {"a refusal, then a missing program", {kRefused, ERROR_FILE_NOT_FOUND}, 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        refusals = Refusals{row.errors, 0};
        const ImportHook<decltype(&::CreateProcessW)> hook("kernel32.dll", "CreateProcessW", &refusingCreateProcessW);
        realCreateProcessW = hook.original();
        std::unique_ptr<Child> child;
        if (row.started) {
            child = std::make_unique<Child>(commandLineOf(thisExecutable()), told("exit"));
            EXPECT_TRUE(child->started());
            EXPECT_EQ(child->wait(), 0u);
        } else {
            const DWORD last = row.errors.back();
            EXPECT_NONFATAL_FAILURE(child = std::make_unique<Child>(commandLineOf(thisExecutable()), told("exit")),
                                    "]: error " + std::to_string(last));
            EXPECT_FALSE(child->started());
            EXPECT_EQ(child->wait(), 0xFFFFFFFFu);
        }
        EXPECT_EQ(refusals.calls, row.calls);
    }
}
