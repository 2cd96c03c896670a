// The import hooks the unit tests steer Windows with: a hook serves the
// thread that made it, and every other thread of the process (GoogleTest
// starts one of its own) still gets the function the entry held before.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

using testing_support::ImportHook;

namespace {

constexpr DWORD kFakeTicks = 0xFEEDF00D;
std::atomic<int> fakeCalls{0};

DWORD WINAPI fakeGetTickCount() {
    ++fakeCalls;
    return kFakeTicks;
}

} // namespace

TEST(ImportHook, ServesTheThreadThatMadeItAndNoOther) {
    fakeCalls = 0;
    DWORD seenByAnotherThread = kFakeTicks;
    {
        const ImportHook<decltype(&::GetTickCount)> hook("kernel32.dll", "GetTickCount", &fakeGetTickCount);
        std::thread other([&] { seenByAnotherThread = ::GetTickCount(); });
        other.join();
        EXPECT_EQ(::GetTickCount(), kFakeTicks);
    }
    EXPECT_NE(seenByAnotherThread, kFakeTicks);
    EXPECT_EQ(fakeCalls, 1);
    EXPECT_NE(::GetTickCount(), kFakeTicks);
}

TEST(ImportHook, ASecondHookOfTheSameFunctionTypeIsRefused) {
    const ImportHook<decltype(&::GetTickCount)> hook("kernel32.dll", "GetTickCount", &fakeGetTickCount);
    EXPECT_THROW((ImportHook<decltype(&::GetTickCount)>("kernel32.dll", "GetTickCount", &fakeGetTickCount)),
                 std::logic_error);
    EXPECT_EQ(::GetTickCount(), kFakeTicks);
}
