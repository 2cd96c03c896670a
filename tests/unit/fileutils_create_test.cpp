// Creating files under unique temporary names, and directories level by
// level. The tick count the names start from is steered through the test
// executable's import table, so each case knows its candidates.

#include "windows/common/FileUtils.h"

#include "common/diagnostics/PmkError.h"
#include "common/windows/WinErrorHandling.h"

#include "Child.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

DWORD fakeTicks = 0;
DWORD WINAPI fakeGetTickCount() { return fakeTicks; }

// While it lives, the code under test reads `ticks` as the tick count.
class FakeTickCount {
public:
    explicit FakeTickCount(DWORD ticks) { fakeTicks = ticks; }

private:
    ImportHook<decltype(&::GetTickCount)> hook{"kernel32.dll", "GetTickCount", &fakeGetTickCount};
};

// The text without the location.
std::string baseText(const std::runtime_error& e) { return e.std::runtime_error::what(); }

std::string sysErrorTail(DWORD code) {
    return ". System error [" + std::to_string(code) + "](" + systemErrorText(code) + ")";
}

// ---- Child side of the concurrency case ----

constexpr DWORD kSharedTicks = 1000;
constexpr int kFilesPerChild = 15;
constexpr int kChildren = 5;

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Waits for the start signal, then creates its share of files in the shared
// directory, writes its own tag into each and lists the names it was given.
int createTempFilesAsChild() {
    const std::string directory = environmentValue("PMK_TEST_FILES");
    const std::string report = environmentValue("PMK_TEST_REPORT");
    const std::string tag = environmentValue("PMK_TEST_TAG");
    std::ostringstream names;
    int result = 0;
    try {
        // Every child starts from the same number, so each candidate is
        // fought over.
        const FakeTickCount ticks(kSharedTicks);
        const HANDLE start = ::OpenEventA(SYNCHRONIZE, FALSE, environmentValue("PMK_TEST_START").c_str());
        if (start == nullptr || ::WaitForSingleObject(start, INFINITE) != WAIT_OBJECT_0) {
            throw std::runtime_error("no start signal: " + std::to_string(::GetLastError()));
        }
        ::CloseHandle(start);
        for (int i = 0; i < kFilesPerChild; ++i) {
            const std::string path = FileUtils::createTempFile("pmk", ".tmp", directory);
            writeFile(path, tag + "-" + std::to_string(i));
            names << FileUtils::leafName(path) << '\n';
        }
    } catch (const std::exception& e) {
        names << "error: " << e.what() << '\n';
        result = 1;
    }
    writeFile(report, names.str());
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("PMK_TEST_FILES") != nullptr) {
        return createTempFilesAsChild();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// ---- createTempFile ----

using CreateTempFile = TempDirTest;

TEST_F(CreateTempFile, TakesTheTickCountAndCountsUpInSigned32BitArithmetic) {
    struct Row {
        DWORD ticks;
        const char* first;
        const char* second;
    };
    const Row rows[] = {
        {500, "pmk500.tmp", "pmk501.tmp"},
        {0, "pmk0.tmp", "pmk1.tmp"},
        {2147483647u, "pmk2147483647.tmp", "pmk-2147483648.tmp"},
        {2147483648u, "pmk-2147483648.tmp", "pmk-2147483647.tmp"},
        // The tick count wraps after 49.7 days, and so do the names.
        {0xFFFFFFFFu, "pmk-1.tmp", "pmk0.tmp"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ticks);
        const std::string directory = path("d" + std::to_string(++index));
        ASSERT_TRUE(::CreateDirectoryA(directory.c_str(), nullptr));
        const FakeTickCount ticks(row.ticks);
        const LogMark mark;
        const std::string first = FileUtils::createTempFile("pmk", ".tmp", directory);
        // The same tick again: the first name is taken, the next one is free.
        const std::string second = FileUtils::createTempFile("pmk", ".tmp", directory);
        EXPECT_EQ(first, directory + "\\" + row.first);
        EXPECT_EQ(second, directory + "\\" + row.second);
        std::vector<std::string> both{row.first, row.second};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(listNames(directory), both);
        // Created empty and closed: it can be opened without sharing.
        EXPECT_EQ(readFile(first), "");
        const HANDLE exclusive =
            ::CreateFileA(second.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << ::GetLastError();
        ::CloseHandle(exclusive);

        const auto records = mark.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].level, "TRACE");
        EXPECT_EQ(records[0].message, "Created [" + first + "] file");
        EXPECT_EQ(records[1].message, "Created [" + second + "] file");
        EXPECT_NE(records[0].header.find(", FileUtils.cpp:"), std::string::npos) << records[0].header;
        EXPECT_NE(records[0].header.find(" (FileUtils::`anonymous-namespace'::createNewFile)"), std::string::npos)
            << records[0].header;
    }
}

TEST_F(CreateTempFile, JoinsTheNameToTheDirectoryAndAcceptsEmptyParts) {
    struct Row {
        const char* prefix;
        const char* suffix;
        const char* directorySuffix; // appended to the test's directory
        const char* name;
    };
    const Row rows[] = {
        {"pmk", ".tmp", "\\", "pmk42.tmp"},
        {"pmk", ".tmp", "/", "pmk42.tmp"},
        {"", "", "", "42"},
        {"", ".tmp", "", "42.tmp"},
        {"pmk", "", "", "pmk42"},
        {"a b.", "-\xC3\xA9", "", "a b.42-\xC3\xA9"},
        // Names and directories in any script, as the file system keeps them.
        {"\xD0\x96\xD1\x83\xD0\xBA-", ".\xF0\x9F\x98\x80", "", "\xD0\x96\xD1\x83\xD0\xBA-42.\xF0\x9F\x98\x80"},
    };
    const FakeTickCount ticks(42);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("[") + row.prefix + "] [" + row.suffix + "] [" + row.directorySuffix + "]");
        const std::string created = FileUtils::createTempFile(row.prefix, row.suffix, root + row.directorySuffix);
        EXPECT_EQ(created, root + "\\" + row.name);
        EXPECT_TRUE(pathExists(root + "\\" + row.name));
        removeTree(created);
    }
}

TEST_F(CreateTempFile, PassesOverTakenNamesWithoutTouchingThem) {
    writeFile(path("pmk500.tmp"), "first owner");
    ASSERT_TRUE(::CreateDirectoryA(path("pmk501.tmp").c_str(), nullptr));
    writeFile(path("pmk502.tmp"), "read-only owner");
    ASSERT_TRUE(::SetFileAttributesA(path("pmk502.tmp").c_str(), FILE_ATTRIBUTE_READONLY));

    const FakeTickCount ticks(500);
    EXPECT_EQ(FileUtils::createTempFile("pmk", ".tmp", root), path("pmk503.tmp"));
    EXPECT_EQ(readFile(path("pmk500.tmp")), "first owner");
    EXPECT_EQ(readFile(path("pmk502.tmp")), "read-only owner");
    EXPECT_EQ(listNames(path("pmk501.tmp")), std::vector<std::string>{});
}

TEST_F(CreateTempFile, TriesExactlyOneHundredCandidates) {
    for (int number = 500; number < 600; ++number) {
        writeFile(path("pmk" + std::to_string(number) + ".tmp"), "taken");
    }
    const FakeTickCount ticks(500);
    try {
        FileUtils::createTempFile("pmk", ".tmp", root);
        ADD_FAILURE() << "created a file although all 100 candidates were taken";
    } catch (const SysError& e) {
        // The reason of the last refusal: every name was taken.
        const std::string text = "createTempFile(pmk, .tmp, " + root + ") failed" + sysErrorTail(ERROR_FILE_EXISTS);
        EXPECT_EQ(baseText(e), text);
        EXPECT_TRUE(isLocatedMessage(e.what(), "FileUtils.cpp", "FileUtils::createTempFile", text));
    }
    // The 101st number was not tried, and nothing was left behind.
    EXPECT_FALSE(pathExists(path("pmk600.tmp")));
    EXPECT_EQ(listNames(root).size(), 100u);

    // The 100th candidate is the last one tried.
    removeTree(path("pmk599.tmp"));
    EXPECT_EQ(FileUtils::createTempFile("pmk", ".tmp", root), path("pmk599.tmp"));
}

namespace {

int createFileCalls = 0;
decltype(&::CreateFileW) realCreateFileW = nullptr;
HANDLE WINAPI countingCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
    ++createFileCalls;
    return realCreateFileW(name, access, share, attributes, disposition, flags, templateFile);
}

} // namespace

// Only a taken name is worth trying the next one: any other refusal would be
// the same for every name, so the first one ends the attempt with its reason.
TEST_F(CreateTempFile, AFailureOtherThanATakenNameEndsAtOnceWithItsError) {
    writeFile(path("file"), "in the way");
    struct Row {
        const char* name;
        std::string directory;
        DWORD code;
    };
    const Row rows[] = {
        {"missing directory", path("missing"), ERROR_PATH_NOT_FOUND},
        {"a file as the directory", path("file"), ERROR_PATH_NOT_FOUND},
        {"an invalid name", path("bad<name"), ERROR_INVALID_NAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LogMark mark;
        createFileCalls = 0;
        {
            const ImportHook<decltype(&::CreateFileW)> hook("kernel32.dll", "CreateFileW", &countingCreateFileW);
            realCreateFileW = hook.original();
            try {
                FileUtils::createTempFile("pmk", ".tmp", row.directory);
                ADD_FAILURE() << "created a file";
            } catch (const SysError& e) {
                EXPECT_TRUE(isLocatedMessage(e.what(), "FileUtils.cpp", "FileUtils::createTempFile",
                                             "createTempFile(pmk, .tmp, " + row.directory + ") failed" +
                                                 sysErrorTail(row.code)));
            }
        }
        EXPECT_EQ(createFileCalls, 1);
        EXPECT_EQ(mark.records().size(), 0u);
    }
    EXPECT_EQ(listNames(root), std::vector<std::string>{"file"});
}

TEST_F(CreateTempFile, RefusesIllegalCharactersBeforeTouchingTheDisk) {
    const std::string illegal[] = {
        "a/b", "a\\b", "a:b", "a\tb", std::string("a\0b", 3), "\x01", "\x1F", "\r", "\n",
        "<",   ">",    "\"",  "|",    "?",                    "*",
    };
    for (const std::string& text : illegal) {
        SCOPED_TRACE(::testing::PrintToString(text));
        try {
            FileUtils::createTempFile(text, ".tmp", root);
            ADD_FAILURE() << "accepted the prefix";
        } catch (const std::runtime_error& e) {
            // what() is a C string: an embedded zero ends it.
            EXPECT_TRUE(isLocatedMessage(e.what(), "FileUtils.cpp", "FileUtils::createTempFile",
                                         ("Illegal characters in prefix=" + text).c_str()));
        }
        try {
            FileUtils::createTempFile("pmk", text, root);
            ADD_FAILURE() << "accepted the suffix";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(isLocatedMessage(e.what(), "FileUtils.cpp", "FileUtils::createTempFile",
                                         ("Illegal characters in suffix=" + text).c_str()));
        }
        // The prefix is looked at first.
        try {
            FileUtils::createTempFile("x" + text, text + "y", root);
            ADD_FAILURE() << "accepted both";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(baseText(e), ("Illegal characters in prefix=x" + text).c_str());
        }
    }
    EXPECT_EQ(listNames(root), std::vector<std::string>{});
}

TEST_F(CreateTempFile, ParallelProcessesNeverShareANameNorOverwriteOne) {
    const std::string files = path("files");
    ASSERT_TRUE(::CreateDirectoryA(files.c_str(), nullptr));
    const std::string foreign = "pmk" + std::to_string(kSharedTicks + 10) + ".tmp";
    writeFile(files + "\\" + foreign, "not theirs");

    const std::string startName = "Local\\pmk-create-temp-" + std::to_string(::GetCurrentProcessId());
    const HANDLE start = ::CreateEventA(nullptr, TRUE, FALSE, startName.c_str());
    ASSERT_NE(start, nullptr);
    std::vector<std::unique_ptr<Child>> children;
    for (int child = 0; child < kChildren; ++child) {
        children.push_back(std::make_unique<Child>(
            commandLineOf(thisExecutable()),
            ChildOptions{.application = thisExecutable(),
                         .environment = {{"PMK_TEST_FILES", files},
                                         {"PMK_TEST_REPORT", path("report" + std::to_string(child))},
                                         {"PMK_TEST_START", startName},
                                         {"PMK_TEST_TAG", "child" + std::to_string(child)}}}));
    }
    ::SetEvent(start);
    std::map<std::string, std::string> contentOf;
    for (int child = 0; child < kChildren; ++child) {
        const std::uint32_t code = children[child]->wait();
        const std::string report = readFile(path("report" + std::to_string(child)));
        EXPECT_EQ(code, 0u) << report;
        std::istringstream names(report);
        std::string name;
        for (int i = 0; std::getline(names, name); ++i) {
            const std::string content = "child" + std::to_string(child) + "-" + std::to_string(i);
            EXPECT_TRUE(contentOf.emplace(name, content).second) << name << " was given out twice";
        }
    }
    ::CloseHandle(start);

    ASSERT_EQ(contentOf.size(), static_cast<std::size_t>(kChildren * kFilesPerChild));
    for (const auto& [name, content] : contentOf) {
        EXPECT_EQ(readFile(files + "\\" + name), content) << name;
    }
    EXPECT_EQ(contentOf.count(foreign), 0u);
    EXPECT_EQ(readFile(files + "\\" + foreign), "not theirs");
    // Together they took the lowest free numbers, and nothing else.
    std::vector<std::string> expected;
    for (DWORD number = kSharedTicks; expected.size() < contentOf.size() + 1; ++number) {
        expected.push_back("pmk" + std::to_string(number) + ".tmp");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listNames(files), expected);
}

// ---- createDirectoryTree ----

using CreateDirectoryTree = TempDirTest;

TEST_F(CreateDirectoryTree, CreatesEveryMissingLevelPassingItWithItsSeparator) {
    struct Row {
        const char* relative;    // appended to the test's directory
        const char* created[3];  // what the log names, in order
    };
    const Row rows[] = {
        {"\\a\\b\\c", {"\\a\\", "\\a\\b\\", "\\a\\b\\c\\"}},
        {"/m/n", {"/m/", "/m/n\\"}},
        {"\\x\\\\/", {"\\x\\"}},
        // Existing levels are passed over without a record.
        {"\\a\\b\\d", {"\\a\\b\\d\\"}},
        {"\\a\\b", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.relative);
        const LogMark mark;
        FileUtils::createDirectoryTree(root + row.relative);
        EXPECT_TRUE(FileUtils::directoryExists(root + row.relative));
        std::vector<std::string> expected;
        for (const char* level : row.created) {
            if (level != nullptr) {
                expected.push_back("Created [" + root + level + "] directory");
            }
        }
        EXPECT_EQ(mark.messages(), expected);
        for (const LoggedRecord& record : mark.records()) {
            EXPECT_EQ(record.level, "TRACE");
            EXPECT_NE(record.header.find(" (FileUtils::`anonymous-namespace'::createDir)"), std::string::npos)
                << record.header;
        }
    }
}

TEST_F(CreateDirectoryTree, AcceptsTheDriveRootAndAnEmptyPath) {
    const LogMark mark;
    EXPECT_NO_THROW(FileUtils::createDirectoryTree(root.substr(0, 3)));
    // The root of the current drive.
    EXPECT_NO_THROW(FileUtils::createDirectoryTree(""));
    EXPECT_EQ(mark.records().size(), 0u);
}

TEST_F(CreateDirectoryTree, CreatesARelativePathInTheCurrentDirectory) {
    char previous[MAX_PATH] = {};
    ASSERT_NE(::GetCurrentDirectoryA(sizeof(previous), previous), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryA(root.c_str()));
    EXPECT_NO_THROW(FileUtils::createDirectoryTree("rel\\sub"));
    ::SetCurrentDirectoryA(previous);
    EXPECT_TRUE(FileUtils::directoryExists(path("rel\\sub")));
}

TEST_F(CreateDirectoryTree, FailsAtTheFirstLevelThatIsNoDirectoryAndKeepsTheLevelsBeforeIt) {
    ASSERT_TRUE(::CreateDirectoryA(path("made").c_str(), nullptr));
    writeFile(path("made\\file"), "in the way");
    struct Row {
        const char* relative;
        const char* failingLevel;
        DWORD code;
        const char* kept; // a level made before the failure, or null
    };
    const Row rows[] = {
        {"made\\file", "made\\file\\", ERROR_ALREADY_EXISTS, nullptr},
        {"made\\file\\below", "made\\file\\", ERROR_ALREADY_EXISTS, nullptr},
        {"new\\bad<name\\x", "new\\bad<name\\", ERROR_INVALID_NAME, "new"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.relative);
        try {
            FileUtils::createDirectoryTree(path(row.relative));
            ADD_FAILURE() << "no failure";
        } catch (const SysError& e) {
            const std::string text = "CreateDirectory(" + path(row.failingLevel) + ") failed";
            EXPECT_TRUE(isLocatedMessage(e.what(), "FileUtils.cpp", "FileUtils::`anonymous-namespace'::createDir",
                                         text + sysErrorTail(row.code)));
        }
        if (row.kept != nullptr) {
            EXPECT_TRUE(FileUtils::directoryExists(path(row.kept)));
        }
    }
    EXPECT_EQ(readFile(path("made\\file")), "in the way");
}

namespace {

// How the hooked CreateDirectoryW answers for the level it is told about.
enum class Interference { Raced, Denied };
Interference interference = Interference::Raced;
std::string interferedLevel;

decltype(&::CreateDirectoryW) realCreateDirectoryW = nullptr;
BOOL WINAPI interferingCreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
    if (tstrings::fromMultiByte(interferedLevel) != path) {
        return realCreateDirectoryW(path, attributes);
    }
    if (interference == Interference::Raced) {
        // Someone else made it just before us.
        realCreateDirectoryW(path, attributes);
        ::SetLastError(ERROR_ALREADY_EXISTS);
    } else {
        ::SetLastError(ERROR_ACCESS_DENIED);
    }
    return FALSE;
}

} // namespace

TEST_F(CreateDirectoryTree, TakesALevelMadeByOthersAndReportsTheCreationsOwnError) {
    const ImportHook<decltype(&::CreateDirectoryW)> hook("kernel32.dll", "CreateDirectoryW",
                                                         &interferingCreateDirectoryW);
    realCreateDirectoryW = hook.original();

    interference = Interference::Raced;
    interferedLevel = path("raced\\");
    const LogMark mark;
    EXPECT_NO_THROW(FileUtils::createDirectoryTree(path("raced\\below")));
    EXPECT_EQ(mark.messages(), std::vector<std::string>{"Created [" + path("raced\\below\\") + "] directory"});

    // The existence test that follows the failure fails too (not found) and
    // sets a last error of its own; the creation's error is the one told.
    interference = Interference::Denied;
    interferedLevel = path("denied\\");
    try {
        FileUtils::createDirectoryTree(path("denied\\below"));
        ADD_FAILURE() << "no failure";
    } catch (const SysError& e) {
        EXPECT_TRUE(isLocatedMessage(e.what(), "FileUtils.cpp", "FileUtils::`anonymous-namespace'::createDir",
                                     "CreateDirectory(" + path("denied\\") + ") failed" +
                                         sysErrorTail(ERROR_ACCESS_DENIED)));
    }
}

// The root of a \\?\ or \\server\share path names a volume or a share, which
// no directory creation can make: the levels begin after it.
TEST_F(CreateDirectoryTree, StartsBelowTheRootOfLongAndSharePaths) {
    const LogMark mark;
    const std::string longForm = "\\\\?\\" + path("long\\below");
    EXPECT_NO_THROW(FileUtils::createDirectoryTree(longForm));
    EXPECT_TRUE(FileUtils::directoryExists(path("long\\below")));
    EXPECT_EQ(mark.messages(), (std::vector<std::string>{"Created [\\\\?\\" + path("long\\") + "] directory",
                                                         "Created [" + longForm + "\\] directory"}));

    // No such share here: the first level tried is the one below it.
    try {
        FileUtils::createDirectoryTree("\\\\nosuchserver\\share\\dir");
        ADD_FAILURE() << "created a directory on a share that is not there";
    } catch (const SysError& e) {
        EXPECT_NE(std::string(e.what()).find("): CreateDirectory(\\\\nosuchserver\\share\\dir\\) failed."),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(CreateDirectoryTree, AMissingDriveFailsAtTheFirstLevel) {
    // Wine maps no drive to Q: in a fresh prefix; Windows machines rarely do.
    if (FileUtils::directoryExists("Q:\\")) {
        GTEST_SKIP() << "Q: exists here";
    }
    try {
        FileUtils::createDirectoryTree("Q:\\a\\b");
        ADD_FAILURE() << "created a tree on a missing drive";
    } catch (const SysError& e) {
        EXPECT_NE(std::string(e.what()).find("): CreateDirectory(Q:\\) failed. System error ["), std::string::npos)
            << e.what();
    }
}

// ---- directoryExists ----

using DirectoryExists = TempDirTest;

TEST_F(DirectoryExists, IsTrueForDirectoriesOnly) {
    writeFile(path("file"), "x");
    ASSERT_TRUE(::CreateDirectoryA(path("dir").c_str(), nullptr));
    struct Row {
        std::string path;
        bool exists;
    };
    const Row rows[] = {
        {path("dir"), true},
        {path("dir\\"), true},
        {path("dir/"), true},
        {root.substr(0, 3), true},
        {path("file"), false},
        {path("file\\below"), false},
        {path("missing"), false},
        {path("bad<name"), false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(FileUtils::directoryExists(row.path), row.exists);
    }
}
