// The handle-relative file layer: which names an open relative to a held
// directory refuses, how a final path is shown, how an entry is deleted
// through its handle (one call where the system has POSIX deletion, the
// older calls where it has not), and what stays when another process still
// holds an entry.

#include "windows/common/RelativeFiles.h"

#include "FileSystemHelpers.h"
#include "TestSupport.h"

#include "common/diagnostics/Log.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <ntstatus.h>

#include <string>
#include <vector>

using testing_support::contains;
using testing_support::HeldByAnotherProcess;
using testing_support::ImportHook;
using testing_support::LogMark;
using testing_support::pathExists;
using testing_support::writeFile;

namespace {

std::wstring wide(const std::string& text) { return tstrings::fromMultiByte(text); }

DWORD attributesOf(const std::string& path) { return ::GetFileAttributesW(wide(path).c_str()); }

} // namespace

// ---- Opening relative to a held directory ----

class RelativeOpenTest : public testing_support::TempDirTest {};

// Only one plain component: anything that would reach past the directory,
// and a name the counted string cannot hold whole, is refused before the
// system sees it. A name cut to the string's 16-bit length would name
// another entry: 32768 units would be the directory itself, 32769 its
// entry "x".
TEST_F(RelativeOpenTest, OnlyOneWholeComponentIsOpened) {
    writeFile(path("x"), "an entry of the directory");
    ASSERT_TRUE(testing_support::makeDirectory(path("sub")));
    writeFile(path("sub\\inner"), "one level down");
    const files::HeldDirectory held = files::openDirectory(path("sub"));
    const files::RelativeOpen how{FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT};
    struct Row {
        const char* what;
        std::wstring name;
        NTSTATUS status;
    };
    const Row rows[] = {
        {"an entry", L"inner", STATUS_SUCCESS},
        {"the longest name the system takes", std::wstring(255, L'n'), STATUS_OBJECT_NAME_NOT_FOUND},
        {"no name", L"", STATUS_OBJECT_NAME_INVALID},
        {"the directory itself", L".", STATUS_OBJECT_NAME_INVALID},
        {"its parent", L"..", STATUS_OBJECT_NAME_INVALID},
        {"a path through the parent", L"..\\x", STATUS_OBJECT_NAME_INVALID},
        {"a path with a slash", L"../x", STATUS_OBJECT_NAME_INVALID},
        {"a path below", L"inner\\more", STATUS_OBJECT_NAME_INVALID},
        {"32768 units", std::wstring(32768, L'a'), STATUS_NAME_TOO_LONG},
        {"32769 units", L"x" + std::wstring(32768, L'a'), STATUS_NAME_TOO_LONG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        AutoHandle opened;
        EXPECT_EQ(files::openRelative(held.handle.get(), row.name, how, opened), row.status);
        EXPECT_EQ(opened.owns(), row.status == STATUS_SUCCESS);
    }
}

// ---- The shown form of a final path ----

// \\?\ goes only where the rest has a drive letter or is a share and stays
// below the classic limit of 260 characters with its terminator: 259 shown
// characters pass, 260 keep the long form, which every program reads.
// The hand-over accepts a text only when it reaches the very object held: a
// file on another volume (a mounted image) may carry the same id, so the
// volume's serial counts as much as the id.
TEST(FileIdentity, IsTheSameOnlyForTheSameIdOnTheSameVolume) {
    files::FileIdentity held{.volume = 0x1234'5678ABCDull};
    held.id[0] = 7;
    held.id[15] = 9;
    files::FileIdentity otherVolume = held;
    otherVolume.volume ^= 1;
    files::FileIdentity otherFile = held;
    otherFile.id[15] ^= 1;
    const struct {
        const char* what;
        files::FileIdentity seen;
        bool same;
    } rows[] = {
        {"the same id on the same volume", held, true},
        {"the same id on another volume", otherVolume, false},
        {"another id on the same volume", otherFile, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.seen == held, row.same);
    }
}

// ---- Deleting through a handle ----

namespace {

// A stand-in for the system's answer to the deletions through a handle:
// every SetFileInformationByHandle of the code under test is noted, and the
// ones the row names are answered by the stand-in. Wine 8 answers
// FileDispositionInfoEx with ERROR_INVALID_PARAMETER (measured), so without
// a stand-in only the older path runs here; the POSIX path rests on
// Windows's documented behaviour (Windows 10 1809 on, NTFS).
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

struct DeletionAnswers {
    DWORD posixError = ERROR_SUCCESS;       // FileDispositionInfoEx: success, or this error
    bool posixReal = false;                 // ...or the system's own answer
    DWORD dispositionError = ERROR_SUCCESS; // FileDispositionInfo: the system's answer, or this error
};

struct DeletionCall {
    FILE_INFO_BY_HANDLE_CLASS kind;
    DWORD value; // the flags of a disposition, the attributes of FileBasicInfo
    bool operator==(const DeletionCall&) const = default;
};

void PrintTo(const DeletionCall& call, std::ostream* out) { *out << "{" << call.kind << ", 0x" << std::hex << call.value << "}"; }

DeletionAnswers answers;
std::vector<DeletionCall> deletionCalls;
decltype(&::SetFileInformationByHandle) realSetFileInformationByHandle = nullptr;

BOOL WINAPI answeringSetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                                DWORD size) {
    if (kind == kDispositionInfoEx) {
        deletionCalls.push_back({kind, *static_cast<const DWORD*>(information)});
        if (answers.posixReal) {
            return realSetFileInformationByHandle(file, kind, information, size);
        }
        ::SetLastError(answers.posixError);
        return answers.posixError == ERROR_SUCCESS;
    }
    if (kind == FileDispositionInfo) {
        deletionCalls.push_back({kind, static_cast<const FILE_DISPOSITION_INFO*>(information)->DeleteFile});
        if (answers.dispositionError != ERROR_SUCCESS) {
            ::SetLastError(answers.dispositionError);
            return FALSE;
        }
    }
    if (kind == FileBasicInfo) {
        deletionCalls.push_back({kind, static_cast<const FILE_BASIC_INFO*>(information)->FileAttributes});
    }
    return realSetFileInformationByHandle(file, kind, information, size);
}

class DeletionStandIn {
public:
    explicit DeletionStandIn(const DeletionAnswers& given) {
        answers = given;
        deletionCalls.clear();
        realSetFileInformationByHandle = hook.original();
    }
    const std::vector<DeletionCall>& calls() const { return deletionCalls; }

private:
    ImportHook<decltype(&::SetFileInformationByHandle)> hook{"kernel32.dll", "SetFileInformationByHandle",
                                                             &answeringSetFileInformationByHandle};
};

constexpr DWORD kPosixDeletion = 0x1 | 0x2 | 0x10; // delete, POSIX semantics, ignore read-only
constexpr DWORD kReadOnly = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;

class DeleteOpenFileTest : public testing_support::TempDirTest {
protected:
    AutoHandle openForDeletion(const std::string& name) {
        const files::RelativeOpen how{DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                          FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT};
        AutoHandle opened;
        EXPECT_EQ(files::openRelative(held.handle.get(), name, how, opened), STATUS_SUCCESS) << name;
        return opened;
    }
    void SetUp() override {
        TempDirTest::SetUp();
        held = files::openDirectory(root);
    }

    files::HeldDirectory held;
};

} // namespace

// Where the system has POSIX deletion, one call deletes, read-only or not,
// and the attribute is never touched; where it lacks it (87 from older
// Windows and Wine, 50 or 1 from file systems without it), the attribute
// goes first and the older call deletes; any other refusal is the answer.
TEST_F(DeleteOpenFileTest, OneCallWhereTheSystemHasPosixDeletionTheOlderCallsWhereItLacksIt) {
    struct Row {
        const char* what;
        DWORD posixError;
        bool deleted;
        DWORD error;
        std::vector<DeletionCall> calls;
    };
    const std::vector<DeletionCall> older = {{kDispositionInfoEx, kPosixDeletion},
                                             {FileBasicInfo, FILE_ATTRIBUTE_ARCHIVE},
                                             {FileDispositionInfo, TRUE}};
    const Row rows[] = {
        {"the system has it", ERROR_SUCCESS, true, ERROR_SUCCESS, {{kDispositionInfoEx, kPosixDeletion}}},
        {"an older system", ERROR_INVALID_PARAMETER, true, ERROR_SUCCESS, older},
        {"a file system without it", ERROR_NOT_SUPPORTED, true, ERROR_SUCCESS, older},
        {"a file system without the call", ERROR_INVALID_FUNCTION, true, ERROR_SUCCESS, older},
        {"a refusal", ERROR_ACCESS_DENIED, false, ERROR_ACCESS_DENIED, {{kDispositionInfoEx, kPosixDeletion}}},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "file" + std::to_string(++number) + ".txt";
        writeFile(path(name), "left by an installer");
        ASSERT_TRUE(::SetFileAttributesW(wide(path(name)).c_str(), kReadOnly));
        const LogMark mark;
        AutoHandle file = openForDeletion(name);
        bool deleted = false;
        DWORD error = ERROR_SUCCESS;
        std::vector<DeletionCall> calls;
        {
            const DeletionStandIn standIn({.posixError = row.posixError});
            ::SetLastError(ERROR_SUCCESS);
            deleted = files::deleteOpenFile(file.get(), path(name));
            error = deleted ? ERROR_SUCCESS : ::GetLastError();
            calls = standIn.calls();
        }
        EXPECT_EQ(deleted, row.deleted);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(calls, row.calls);
        const bool cleared = calls.size() > 1;
        EXPECT_EQ(mark.messages(), cleared ? std::vector<std::string>{"Discarded R/O attribute from [" + path(name) + "] file"}
                                           : std::vector<std::string>{});
        file.reset();
        // The stand-in only answered for POSIX deletion; the older call
        // deleted for real.
        EXPECT_EQ(pathExists(path(name)), !cleared);
        if (!cleared) {
            EXPECT_EQ(attributesOf(path(name)), kReadOnly) << "the attribute was touched";
        }
    }
}

// The older path: when the deletion itself is refused, the read-only
// attribute it cleared comes back, and the caller gets the deletion's error.
TEST_F(DeleteOpenFileTest, ARefusedOlderDeletionPutsTheReadOnlyAttributeBack) {
    writeFile(path("kept.txt"), "still in use");
    ASSERT_TRUE(::SetFileAttributesW(wide(path("kept.txt")).c_str(), kReadOnly));
    AutoHandle file = openForDeletion("kept.txt");
    bool deleted = true;
    DWORD error = ERROR_SUCCESS;
    std::vector<DeletionCall> calls;
    {
        const DeletionStandIn standIn({.posixReal = true, .dispositionError = ERROR_ACCESS_DENIED});
        deleted = files::deleteOpenFile(file.get(), path("kept.txt"));
        error = ::GetLastError();
        calls = standIn.calls();
    }
    file.reset();
    EXPECT_FALSE(deleted);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[1], (DeletionCall{FileBasicInfo, FILE_ATTRIBUTE_ARCHIVE}));
    EXPECT_EQ(calls[3], (DeletionCall{FileBasicInfo, kReadOnly}));
    EXPECT_EQ(attributesOf(path("kept.txt")), kReadOnly);
    ::SetFileAttributesW(wide(path("kept.txt")).c_str(), FILE_ATTRIBUTE_NORMAL);
}

namespace {

// Whether this system deletes with POSIX semantics: asked the way the code
// under test asks, on a file of the test's own.
bool systemHasPosixDeletion(const std::string& scratch) {
    writeFile(scratch, "");
    const HANDLE file = ::CreateFileW(wide(scratch).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD flags = kPosixDeletion;
    const bool has = ::SetFileInformationByHandle(file, kDispositionInfoEx, &flags, sizeof(flags)) != FALSE;
    ::CloseHandle(file);
    ::DeleteFileW(wide(scratch).c_str());
    return has;
}

} // namespace

// POSIX semantics change what stays: a file that someone holds with delete
// sharing loses its name at once, and its directory can go with it. Without
// them (Wine) the name stays until the holder lets go, and so does the
// directory, named in a record.
TEST_F(DeleteOpenFileTest, AFileHeldWithDeleteSharingGoesAtOnceOnlyWithPosixDeletion) {
    const bool posix = systemHasPosixDeletion(path("scratch"));
    ASSERT_TRUE(testing_support::makeDirectory(path("dir")));
    writeFile(path("dir\\shared.txt"), "read by someone");
    const HANDLE holder = ::CreateFileW(wide(path("dir\\shared.txt")).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const LogMark mark;
    {
        files::HeldDirectory dir = files::openDirectory(path("dir"));
        EXPECT_TRUE(files::deleteContents(dir)) << "the file is marked either way";
    }
    EXPECT_EQ(files::removeDirectoryEntry(held, "dir"),
              posix ? files::Removal::Removed : files::Removal::Stays);
    EXPECT_EQ(pathExists(path("dir\\shared.txt")), !posix);
    EXPECT_EQ(pathExists(path("dir")), !posix);
    if (!posix) {
        const std::vector<std::string> warnings = mark.messages("WARNING");
        ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(mark.messages());
        EXPECT_EQ(warnings[0].rfind("RemoveDirectory(" + path("dir") + ") failed. System error [145]", 0), 0u)
            << warnings[0];
    }
    ::CloseHandle(holder);
    EXPECT_FALSE(pathExists(path("dir\\shared.txt")));
    if (!posix) {
        EXPECT_EQ(files::removeDirectoryEntry(held, "dir"), files::Removal::Removed);
    }
    EXPECT_FALSE(pathExists(path("dir")));
}

// ---- What another process holds ----

namespace {

// The pauses of the code under test between its attempts, added up and not
// waited: how long it went on trying shows as the time it paused, and the
// holder can let go at the first pause.
struct Pauses {
    DWORD pausedMs = 0;
    HeldByAnotherProcess* releaseAtFirst = nullptr;
} pauses;

void WINAPI standInSleep(DWORD milliseconds) {
    if (pauses.releaseAtFirst != nullptr) {
        pauses.releaseAtFirst->release();
        pauses.releaseAtFirst = nullptr;
    }
    pauses.pausedMs += milliseconds;
}

class StandInPauses {
public:
    explicit StandInPauses(HeldByAnotherProcess* releaseAtFirst = nullptr) { pauses = {0, releaseAtFirst}; }
    DWORD pausedMs() const { return pauses.pausedMs; }

private:
    ImportHook<decltype(&::Sleep)> hook{"kernel32.dll", "Sleep", &standInSleep};
};

} // namespace

// A file that another process holds without delete sharing is still in use:
// it is left at once, named with the sharing violation, and not tried again
// (its holder letting go at the first pause would let a retry through).
TEST_F(DeleteOpenFileTest, AFileHeldWithoutDeleteSharingIsLeftAtOnceAndNamed) {
    ASSERT_TRUE(testing_support::makeDirectory(path("dir")));
    HeldByAnotherProcess holder(path("dir\\held.txt"));
    ASSERT_TRUE(holder.holding());
    const LogMark mark;
    bool gone = true;
    DWORD paused = 0;
    {
        const files::HeldDirectory dir = files::openDirectory(path("dir"));
        const StandInPauses pausing(&holder);
        gone = files::deleteContents(dir);
        paused = pausing.pausedMs();
    }
    EXPECT_FALSE(gone);
    EXPECT_EQ(paused, 0u);
    EXPECT_TRUE(pathExists(path("dir\\held.txt")));
    const std::vector<std::string> warnings = mark.messages("WARNING");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(mark.messages());
    EXPECT_EQ(warnings[0].rfind("DeleteFile(" + path("dir\\held.txt") + ") failed. System error [32]", 0), 0u)
        << warnings[0];
    EXPECT_EQ(holder.release(), 0u);
}

// A directory that another process holds (as its current directory, say)
// is tried again for about a second, then left, named with the sharing
// violation: it is not removed, and does not count as removed.
TEST_F(DeleteOpenFileTest, ADirectoryHeldByAnotherProcessIsTriedAgainThenLeftAndNamed) {
    ASSERT_TRUE(testing_support::makeDirectory(path("dir")));
    HeldByAnotherProcess holder(path("dir"));
    ASSERT_TRUE(holder.holding());
    const LogMark mark;
    files::Removal removal = files::Removal::Removed;
    DWORD paused = 0;
    {
        const StandInPauses pausing;
        removal = files::removeDirectoryEntry(held, "dir");
        paused = pausing.pausedMs();
    }
    EXPECT_EQ(removal, files::Removal::Stays);
    // About a second of trying, by the stand-in clock.
    EXPECT_GE(paused, 900u);
    EXPECT_LE(paused, 1100u);
    EXPECT_TRUE(testing_support::isDirectory(path("dir")));
    const std::vector<std::string> warnings = mark.messages("WARNING");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(mark.messages());
    EXPECT_EQ(warnings[0].rfind("RemoveDirectory(" + path("dir") + ") failed. System error [32]", 0), 0u)
        << warnings[0];
    EXPECT_EQ(holder.release(), 0u);
    EXPECT_EQ(files::removeDirectoryEntry(held, "dir"), files::Removal::Removed);
}
