// Handle owners: exactly one holder closes a handle, the values that name no
// object are never closed, and a failed close is logged, never thrown, and
// leaves the caller's last error alone. The close calls are watched through
// the test executable's import table.

#include "common/windows/WinAutoHandle.h"

#include "common/diagnostics/Log.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/SysInfo.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace testing_support;

namespace {

std::vector<HANDLE> closedHandles;
BOOL(WINAPI* realCloseHandle)(HANDLE) = nullptr;
BOOL WINAPI recordingCloseHandle(HANDLE handle) {
    closedHandles.push_back(handle);
    return realCloseHandle(handle);
}

// Records every CloseHandle of the code under test and passes it on.
class CloseHandleWatch {
public:
    CloseHandleWatch() {
        closedHandles.clear();
        realCloseHandle = hook.original();
    }
    const std::vector<HANDLE>& calls() const { return closedHandles; }

private:
    ImportHook<decltype(&::CloseHandle)> hook{"kernel32.dll", "CloseHandle", &recordingCloseHandle};
};

std::vector<HKEY> closedKeys;
LSTATUS forcedRegCloseStatus = ERROR_SUCCESS;
LSTATUS(WINAPI* realRegCloseKey)(HKEY) = nullptr;
LSTATUS WINAPI recordingRegCloseKey(HKEY key) {
    closedKeys.push_back(key);
    if (forcedRegCloseStatus != ERROR_SUCCESS) {
        // A last error that differs from the status, to see which one is read.
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return forcedRegCloseStatus;
    }
    return realRegCloseKey(key);
}

// Records every RegCloseKey; with a status, fails each one with it instead.
class RegCloseKeyWatch {
public:
    explicit RegCloseKeyWatch(LSTATUS status = ERROR_SUCCESS) {
        closedKeys.clear();
        forcedRegCloseStatus = status;
        realRegCloseKey = hook.original();
    }
    const std::vector<HKEY>& calls() const { return closedKeys; }

private:
    ImportHook<decltype(&::RegCloseKey)> hook{"advapi32.dll", "RegCloseKey", &recordingRegCloseKey};
};

int formatMessageCalls = 0;
// The argument list is passed on untouched, so a plain pointer stands for it.
using FormatMessageWFunction = DWORD(WINAPI*)(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, void*);
FormatMessageWFunction realFormatMessageW = nullptr;
DWORD WINAPI countingFormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPWSTR buffer,
                                    DWORD size, void* arguments) {
    ++formatMessageCalls;
    return realFormatMessageW(flags, source, id, language, buffer, size, arguments);
}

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

TEST(AutoHandle, NeverClosesTheValuesThatNameNoObject) {
    // INVALID_HANDLE_VALUE is also the current process's pseudo handle.
    const HANDLE values[] = {nullptr, INVALID_HANDLE_VALUE};
    for (const HANDLE value : values) {
        SCOPED_TRACE(pointerText(value));
        const LogMark mark;
        const CloseHandleWatch watch;
        ::SetLastError(1234);
        closeHANDLE(value);
        { const AutoHandle holder(value); }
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

TEST(CloseHandleFailure, BuildsNoMessageWhenErrorsAreNotWanted) {
    Logger& logger = Logger::instance();
    const std::int32_t threshold = logger.threshold;
    const LogMark mark;
    {
        formatMessageCalls = 0;
        const ImportHook<FormatMessageWFunction> hook("kernel32.dll", "FormatMessageW", &countingFormatMessageW);
        realFormatMessageW = hook.original();
        logger.threshold = static_cast<std::int32_t>(LogLevel::Error) + 1;
        closeHANDLE(kStaleHandle);
        logger.threshold = threshold;
        EXPECT_EQ(formatMessageCalls, 0);
        // The same failure with errors wanted looks up the description.
        closeHANDLE(kStaleHandle);
        EXPECT_GT(formatMessageCalls, 0);
    }
    EXPECT_EQ(mark.messages("ERROR").size(), 1u);
}

// ---- Registry keys ----

TEST(AutoRegKey, ClosesAnOwnedKeyOnceAndNeverANullOne) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key), ERROR_SUCCESS);
    const LogMark mark;
    {
        const RegCloseKeyWatch watch;
        {
            AutoRegKey holder(key);
            AutoRegKey moved(std::move(holder));
            const AutoRegKey none(nullptr);
            closeRegHandle(nullptr);
        }
        EXPECT_EQ(watch.calls(), std::vector<HKEY>{key});
    }
    EXPECT_EQ(mark.records().size(), 0u);
}

TEST(AutoRegKey, AFailedCloseLogsTheReturnedStatus) {
    const HKEY key = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x1234));
    const LogMark mark;
    {
        const RegCloseKeyWatch watch(ERROR_ACCESS_DENIED);
        ::SetLastError(ERROR_DISK_FULL);
        EXPECT_NO_THROW({ const AutoRegKey holder(key); });
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
        EXPECT_EQ(watch.calls(), std::vector<HKEY>{key});
    }
    const auto records = mark.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].message,
              "RegCloseKey(0000000000001234) failed with " + systemErrorText(ERROR_ACCESS_DENIED));
    EXPECT_NE(records[0].header.find(" (closeRegHandle)"), std::string::npos) << records[0].header;
}

TEST(RegistryKey, NeverClosesTheKeyItHolds) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key), ERROR_SUCCESS);
    {
        const RegCloseKeyWatch watch;
        {
            const RegistryKey root(key, KEY_WOW64_64KEY, "HKCU");
            EXPECT_EQ(root.get(), key);
            EXPECT_EQ(root.view(), static_cast<REGSAM>(KEY_WOW64_64KEY));
            EXPECT_EQ(root.name(), "HKCU");
        }
        EXPECT_EQ(watch.calls(), std::vector<HKEY>{});
    }
    DWORD subKeys = 0;
    EXPECT_EQ(::RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
}

TEST(RegistryKey, TheClassesRootIsHkcInTheDefaultView) {
    const RegistryKey& root = RegistryKey::classesRoot();
    EXPECT_EQ(root.get(), HKEY_CLASSES_ROOT);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(root.get()), static_cast<std::intptr_t>(-2147483648LL));
    EXPECT_EQ(root.view(), 0u);
    EXPECT_EQ(root.name(), "HKC");
    EXPECT_EQ(&RegistryKey::classesRoot(), &root);
}

TEST(MakeKeyName, AddsTheViewOnX64ForExactlyOneViewFlag) {
    ASSERT_TRUE(SysInfo::isNative64Bit()) << "these rows are the x64 ones";
    struct Row {
        const char* name;
        REGSAM view;
        const char* expected;
    };
    const Row rows[] = {
        {"HKC", 0, "HKC"},
        {"HKC", KEY_WOW64_32KEY, "HKC32"},
        {"HKLM", KEY_WOW64_64KEY, "HKLM64"},
        {"HKLM", KEY_WOW64_32KEY | KEY_WOW64_64KEY, "HKLM"},
        {"HKLM", KEY_WOW64_64KEY | KEY_READ, "HKLM"},
        {"", KEY_WOW64_32KEY, "32"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.view));
        EXPECT_EQ(makeKeyName(row.name, row.view), row.expected);
    }
}
