// Handle owners: exactly one holder closes a handle, the values that name no
// object are never closed, and a failed close is logged, never thrown, and
// leaves the caller's last error alone. The close calls are watched through
// the test executable's import table.

#include "common/windows/WinAutoHandle.h"

#include "common/diagnostics/Log.h"
#include "common/windows/WinErrorHandling.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace testing_support;

namespace {

HANDLE newEvent() {
    const HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(event, nullptr) << ::GetLastError();
    return event;
}

bool isOpen(HANDLE handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != 0;
}

std::string pointerText(const void* value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(value)));
    return text;
}

// A value that names no object in this process.
const HANDLE kStaleHandle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0xABC));

} // namespace

// ---- AutoHandle ----

TEST(AutoHandle, ClosesItsHandleExactlyOnceWhateverWayOwnershipMoves) {
    const LogMark mark;
    const HANDLE first = newEvent();
    const HANDLE second = newEvent();
    const HANDLE third = newEvent();
    {
        const CloseHandleWatch watch;
        {
            AutoHandle original(first);
            EXPECT_TRUE(original.owns());
            AutoHandle moved(std::move(original));
            EXPECT_FALSE(original.owns());
            EXPECT_TRUE(moved.owns());
            EXPECT_EQ(moved.get(), first);
            AutoHandle target(second);
            // The target's own handle goes at once; the moved one stays open.
            target = std::move(moved);
            EXPECT_EQ(watch.calls(), std::vector<HANDLE>{second});
            EXPECT_EQ(target.get(), first);
            EXPECT_FALSE(moved.owns());
            AutoHandle& alias = target;
            target = std::move(alias);
            EXPECT_TRUE(target.owns());
            EXPECT_TRUE(isOpen(first));

            AutoHandle reset(third);
            reset.reset();
            reset.reset();
            EXPECT_FALSE(reset.owns());
            EXPECT_EQ(watch.calls(), (std::vector<HANDLE>{second, third}));
        }
        EXPECT_EQ(watch.calls(), (std::vector<HANDLE>{second, third, first}));
    }
    EXPECT_FALSE(isOpen(first));
    EXPECT_FALSE(isOpen(second));
    EXPECT_FALSE(isOpen(third));
    EXPECT_EQ(mark.records().size(), 0u);
}

TEST(AutoHandle, ReleaseGivesUpOwnershipWithoutClosing) {
    const HANDLE event = newEvent();
    {
        const CloseHandleWatch watch;
        {
            AutoHandle holder(event);
            EXPECT_EQ(holder.release(), event);
            EXPECT_FALSE(holder.owns());
            // The value stays readable; only the duty to close is gone.
            EXPECT_EQ(holder.get(), event);
            AutoHandle empty;
            EXPECT_FALSE(empty.owns());
        }
        EXPECT_EQ(watch.calls(), std::vector<HANDLE>{});
    }
    EXPECT_TRUE(isOpen(event));
    ::CloseHandle(event);
}

// A holder given what a failed call answers owns nothing, whichever of the
// two answers the call gives: owns() is the test for success.
TEST(AutoHandle, NeverOwnsNorClosesTheValuesThatNameNoObject) {
    // INVALID_HANDLE_VALUE is also the current process's pseudo handle.
    const HANDLE values[] = {nullptr, INVALID_HANDLE_VALUE};
    for (const HANDLE value : values) {
        SCOPED_TRACE(pointerText(value));
        const LogMark mark;
        const CloseHandleWatch watch;
        ::SetLastError(1234);
        closeHANDLE(value);
        {
            AutoHandle holder(value);
            EXPECT_FALSE(holder.owns());
            EXPECT_EQ(holder.get(), value);
            const AutoHandle moved(std::move(holder));
            EXPECT_FALSE(moved.owns());
        }
        EXPECT_EQ(watch.calls(), std::vector<HANDLE>{});
        EXPECT_EQ(::GetLastError(), 1234u);
        EXPECT_EQ(mark.records().size(), 0u);
    }
}

TEST(AutoHandle, KeepsTheCallersLastErrorAcrossAClose) {
    // What failed before the holder ended must still be readable after it.
    const HANDLE event = newEvent();
    ::SetLastError(ERROR_DISK_FULL);
    { const AutoHandle holder(event); }
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    ::SetLastError(ERROR_DISK_FULL);
    closeHANDLE(kStaleHandle);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
}

TEST(CloseHandleFailure, IsLoggedAtErrorAndNeverThrown) {
    ASSERT_FALSE(isOpen(kStaleHandle));
    for (const bool stale : {true, false}) {
        SCOPED_TRACE(stale ? "a value never handed out" : "a handle closed already");
        const LogMark mark;
        HANDLE value = kStaleHandle;
        if (!stale) {
            value = newEvent();
            ::CloseHandle(value);
        }
        EXPECT_NO_THROW({ const AutoHandle holder(value); });
        const auto records = mark.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, "ERROR");
        EXPECT_EQ(records[0].message, "CloseHandle(" + pointerText(value) + ") failed with " +
                                          systemErrorText(ERROR_INVALID_HANDLE));
        EXPECT_NE(records[0].header.find(", WinAutoHandle.cpp:"), std::string::npos) << records[0].header;
        EXPECT_NE(records[0].header.find(" (closeHANDLE)"), std::string::npos) << records[0].header;
    }
    EXPECT_EQ(pointerText(kStaleHandle), "0000000000000ABC");
}

TEST(CloseHandleFailure, WritesNothingWhenErrorsAreNotWantedAndOneRecordWhenTheyAre) {
    Logger& logger = Logger::instance();
    const std::int32_t threshold = logger.threshold;
    const LogMark mark;
    logger.threshold = static_cast<std::int32_t>(LogLevel::Error) + 1;
    closeHANDLE(kStaleHandle);
    logger.threshold = threshold;
    EXPECT_TRUE(mark.records().empty());
    closeHANDLE(kStaleHandle);
    EXPECT_EQ(mark.messages("ERROR").size(), 1u);
}
