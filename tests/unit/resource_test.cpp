// Resource: the bytes of a module's resource read in place, strings found in
// their blocks, and the file written whole or not at all.

#include "windows/common/Resources.h"

#include "windows/common/PathText.h"
#include "windows/common/RelativeFiles.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using testing_support::contains;
using testing_support::ImportHook;
using testing_support::isDirectory;
using testing_support::listNames;
using testing_support::LogMark;
using testing_support::pathExists;
using testing_support::thrownError;
using testing_support::ThrownError;
using testing_support::thrownMessage;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

constexpr std::uintptr_t kRcData = 10;
// The language windres gives resources that name none, as the launcher's are.
constexpr LANGID kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// RCDATA 100 of resource_test.rc, byte for byte.
const std::string kPayload("Payload\0with NUL\n\r\n\x1a"
                           "\xFE\xFF"
                           "\x0D\x0A\x00\x00"
                           "end",
                           29);

HMODULE ownModule() { return ::GetModuleHandleA(nullptr); }

std::vector<std::string> pmkNames(const std::string& directory) {
    std::vector<std::string> names;
    for (const std::string& name : listNames(directory)) {
        if (name.rfind("pmk", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace

TEST(ResourceTest, RawDataComesFromTheMappedImageWithItsExactSize) {
    std::uint32_t size = 0;
    const void* data = Resource(100, kRcData, ownModule(), kEnglish).getPtr(size);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(size, kPayload.size());
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), kPayload);

    // In place: the address lies inside the module's own image, not in a copy.
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(::VirtualQuery(data, &region, sizeof(region)), 0u);
    EXPECT_EQ(region.AllocationBase, static_cast<void*>(ownModule()));
}

TEST(ResourceTest, AMissingResourceThrowsWithItsNumberAndType) {
    struct Row {
        std::uintptr_t number;
        std::uintptr_t type;
        const char* text;
        DWORD code;
    };
    const Row rows[] = {
        {7, kRcData, "(name='#7', type='#10')", ERROR_RESOURCE_NAME_NOT_FOUND},
        // The number is there, as another type: a type the module lacks.
        {100, 6, "(name='#100', type='#6')", ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const ThrownError thrown = thrownError([&] {
            std::uint32_t size = 0;
            Resource(row.number, row.type, ownModule(), kEnglish).getPtr(size);
        });
        EXPECT_EQ(thrown.code, win32Error(row.code));
        EXPECT_EQ(thrown.function, "Resource::getPtr");
        EXPECT_TRUE(contains(thrown.text, row.text)) << thrown.text; // the resource it names
    }
}

class ResourceSaveTest : public testing_support::TempDirTest {
protected:
    AutoHandle save(const std::string& name, std::uintptr_t number = 100) const {
        return Resource(number, kRcData, ownModule(), kEnglish).saveToFile(files::openDirectory(root), name);
    }
};

TEST_F(ResourceSaveTest, WritesTheExactBytesThroughATemporaryFileInTheDirectory) {
    const std::string target = path("setup.exe");
    const LogMark mark;
    save("setup.exe");

    EXPECT_EQ(readFile(target), kPayload);
    EXPECT_EQ(listNames(root), std::vector<std::string>{"setup.exe"});

    // The file reaches its name only by the move of a complete temporary file.
    const std::vector<std::string> messages = mark.messages("TRACE");
    ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
    const std::string created = messages[0];
    ASSERT_EQ(created.rfind("Created [" + root + "\\pmk", 0), 0u) << created;
    const std::string temporary = created.substr(9, created.size() - 9 - 6);
    EXPECT_EQ(created, "Created [" + temporary + "] file");
    EXPECT_EQ(messages[1], "Moved '" + temporary + "' file to '" + target + "'");
}

// Held for reading, shared for reading only: while the handle lives nobody
// can write, replace, rename or delete the file, and anyone can read it.
TEST_F(ResourceSaveTest, TheSavedFileIsHeldUntilItsHandleIsLetGo) {
    const std::wstring target = tstrings::fromMultiByte(path("setup.exe"));
    AutoHandle held = save("setup.exe");
    const auto openError = [&](DWORD access, DWORD share) {
        const HANDLE file = ::CreateFileW(target.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD code = file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
        }
        return code;
    };
    constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    EXPECT_EQ(openError(GENERIC_WRITE, kAll), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(openError(DELETE, kAll), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::MoveFileExW(target.c_str(), (target + L".moved").c_str(), 0));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::DeleteFileW(target.c_str()));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(openError(GENERIC_READ, FILE_SHARE_READ), 0u);
    EXPECT_EQ(readFile(path("setup.exe")), kPayload);
    // The hold itself reads the complete file.
    char bytes[64] = {};
    DWORD read = 0;
    ASSERT_TRUE(::ReadFile(held.get(), bytes, sizeof(bytes), &read, nullptr));
    EXPECT_EQ(std::string(bytes, read), kPayload);

    held.reset();
    EXPECT_TRUE(::DeleteFileW(target.c_str())) << ::GetLastError();
}

TEST_F(ResourceSaveTest, ReplacesAnExistingFileWhole) {
    const std::string target = path("setup.exe");
    writeFile(target, std::string(4096, 'x')); // longer than the payload: nothing of it may stay
    save("setup.exe");
    EXPECT_EQ(readFile(target), kPayload);
    EXPECT_EQ(listNames(root), std::vector<std::string>{"setup.exe"});
}

TEST_F(ResourceSaveTest, AFailureLeavesTheTargetAsItWasAndNoTemporaryFile) {
    struct Row {
        const char* name;
        std::uintptr_t number;
        const char* target;
        std::function<void()> prepare;
        ErrorCode expectedCode;
        std::vector<std::string> expectedNames;
    };
    const std::vector<Row> rows = {
        {"missing resource", 7, "setup.exe", [] {}, win32Error(ERROR_RESOURCE_NAME_NOT_FOUND), {}},
        // One name in the directory: never a path that reaches elsewhere.
        {"a name with a separator", 100, "sub\\setup.exe",
         [this] { ASSERT_TRUE(::CreateDirectoryA(path("sub").c_str(), nullptr)); },
         ntStatus(0xC0000033u), {"sub"}}, // STATUS_OBJECT_NAME_INVALID
        {"a name that goes up", 100, "..", [] {}, ntStatus(0xC0000033u), {}},
        {"target is a directory", 100, "setup.exe",
         [this] { ASSERT_TRUE(::CreateDirectoryA(path("setup.exe").c_str(), nullptr)); },
         ntStatus(0xC0000022u), {"setup.exe"}}, // STATUS_ACCESS_DENIED
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::removeTree(root);
        ASSERT_TRUE(::CreateDirectoryA(root.c_str(), nullptr));
        row.prepare();
        EXPECT_EQ(thrownError([&] { save(row.target, row.number); }).code, row.expectedCode);
        EXPECT_EQ(listNames(root), row.expectedNames);
        if (isDirectory(path("sub"))) {
            EXPECT_TRUE(listNames(path("sub")).empty());
        }
    }
}

TEST_F(ResourceSaveTest, ATargetHeldOpenByAnotherHandleKeepsItsContent) {
    const std::string target = path("setup.exe");
    writeFile(target, "old installer");
    // Open without delete sharing: nobody may replace the file meanwhile.
    const HANDLE held = ::CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const LogMark mark;
    const ThrownError thrown = thrownError([&] { save("setup.exe"); });
    ::CloseHandle(held);

    EXPECT_EQ(thrown.code.kind, ErrorKind::NtStatus) << thrown.code;
    EXPECT_EQ(thrown.function, "files::renameInto");
    EXPECT_EQ(readFile(target), "old installer");
    EXPECT_TRUE(pmkNames(root).empty()) << ::testing::PrintToString(listNames(root));
    // The temporary file was made and is gone again.
    const std::vector<std::string> messages = mark.messages("TRACE");
    ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0].rfind("Created [" + root + "\\pmk", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], "Deleted [" + messages[0].substr(9, messages[0].size() - 9 - 6) + "] file");
}

namespace {

// Puts another file under the target's name at the first moment the system
// lets it, once the target has its name: between the move of the written
// file and its hold, at the close of a handle (the log's record of the move,
// then the temporary file's write handle).
struct Replacement {
    std::wstring target;
    std::wstring planted;
    bool done = false;
} replacement;

decltype(&::CloseHandle) realCloseHandle = nullptr;

BOOL WINAPI replacingCloseHandle(HANDLE handle) {
    const BOOL closed = realCloseHandle(handle);
    const DWORD code = ::GetLastError();
    if (!replacement.done && ::GetFileAttributesW(replacement.target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        replacement.done = ::MoveFileExW(replacement.planted.c_str(), replacement.target.c_str(),
                                         MOVEFILE_REPLACE_EXISTING) != FALSE;
    }
    ::SetLastError(code);
    return closed;
}

} // namespace

// What is held after the move is checked to be the file that was written:
// a file put under the name in between is refused, and left as it is.
TEST_F(ResourceSaveTest, AFilePutUnderTheNameBetweenTheMoveAndTheHoldIsRefused) {
    writeFile(path("planted.exe"), "planted");
    replacement = {tstrings::fromMultiByte(path("setup.exe")), tstrings::fromMultiByte(path("planted.exe"))};
    ThrownError thrown;
    {
        const ImportHook<decltype(&::CloseHandle)> hook("kernel32.dll", "CloseHandle", &replacingCloseHandle);
        realCloseHandle = hook.original();
        thrown = thrownError([&] { save("setup.exe"); });
    }
    ASSERT_TRUE(replacement.done) << "nothing was put under the name";
    // No system call failed: the error carries no code, only what it found.
    EXPECT_EQ(thrown.code, ErrorCode{});
    EXPECT_EQ(thrown.function, "Resource::saveToFile");
    EXPECT_EQ(thrown.text, path("setup.exe") + " was replaced after it was written");
    EXPECT_EQ(listNames(root), std::vector<std::string>{"setup.exe"});
    EXPECT_EQ(readFile(path("setup.exe")), "planted");
}

// Writes that stop part-way, as a full disk makes them: the first call takes
// a few bytes, the next one is refused the way the row says.
struct WriteFault {
    BOOL result;
    DWORD error;
};
WriteFault writeFault{};
int writeCalls = 0;

// Only the temporary file's writes: the log writes its records too.
bool isTemporaryFile(HANDLE file) {
    wchar_t name[MAX_PATH * 4] = {};
    const DWORD length = ::GetFinalPathNameByHandleW(file, name, MAX_PATH * 4, 0);
    const std::wstring text(name, length);
    return text.size() > 4 && text.compare(text.size() - 4, 4, L".tmp") == 0;
}

decltype(&::WriteFile) realWriteFile = nullptr;

BOOL WINAPI faultyWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (!isTemporaryFile(file)) {
        return realWriteFile(file, data, size, written, overlapped);
    }
    if (++writeCalls == 1) {
        return realWriteFile(file, data, std::min<DWORD>(size, 5), written, overlapped);
    }
    *written = 0;
    ::SetLastError(writeFault.error);
    return writeFault.result;
}

TEST_F(ResourceSaveTest, AFailedWriteNamesTheTemporaryFileAndTheErrorAndLeavesNothing) {
    struct Row {
        const char* name;
        WriteFault fault;
        DWORD code;
    };
    const Row rows[] = {
        {"disk full", {FALSE, ERROR_DISK_FULL}, ERROR_DISK_FULL},
        // Succeeding without taking a byte would otherwise loop for ever.
        {"nothing taken", {TRUE, ERROR_SUCCESS}, ERROR_WRITE_FAULT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFault = row.fault;
        writeCalls = 0;
        const std::string target = path("setup.exe");
        const LogMark mark;
        ThrownError thrown;
        {
            const ImportHook<decltype(&::WriteFile)> hook("kernel32.dll", "WriteFile", &faultyWriteFile);
            realWriteFile = hook.original();
            thrown = thrownError([&] { save("setup.exe"); });
        }
        const std::vector<std::string> messages = mark.messages("TRACE");
        ASSERT_FALSE(messages.empty());
        const std::string temporary = messages[0].substr(9, messages[0].size() - 9 - 6);
        EXPECT_EQ(thrown.code, win32Error(row.code));
        EXPECT_TRUE(contains(thrown.text, temporary)) << thrown.text; // the file it names
        EXPECT_EQ(writeCalls, 2);
        EXPECT_TRUE(listNames(root).empty()) << ::testing::PrintToString(listNames(root));
        EXPECT_EQ(messages.back(), "Deleted [" + temporary + "] file");
    }
}

// Whoever watches the write hears of it as it goes, up to the whole; what it
// throws stops the write there, and nothing of it stays.
TEST_F(ResourceSaveTest, AWatchedWriteIsToldItsProgressAndEndsWhereTheWatcherThrows) {
    std::vector<std::uint64_t> heard;
    const Resource resource(100, kRcData, ownModule(), kEnglish);
    resource.saveToFile(files::openDirectory(root), "setup.exe", {}, [&](std::uint64_t written, std::uint64_t total) {
        EXPECT_EQ(total, kPayload.size());
        heard.push_back(written);
    });
    EXPECT_EQ(readFile(path("setup.exe")), kPayload);
    ASSERT_FALSE(heard.empty());
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_EQ(heard.back(), kPayload.size());

    testing_support::removeTree(root);
    ASSERT_TRUE(::CreateDirectoryA(root.c_str(), nullptr));
    const std::string message = thrownMessage([&] {
        resource.saveToFile(files::openDirectory(root), "setup.exe", {},
                            [](std::uint64_t, std::uint64_t) { throw std::runtime_error("stopped by the watcher"); });
    });
    EXPECT_TRUE(contains(message, "stopped by the watcher")) << message;
    EXPECT_TRUE(listNames(root).empty());
}
