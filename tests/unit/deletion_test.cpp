/*
 * Runs the deletion, move and delete-at-restart functions of FileUtils on real files and
 * directories, then compares three kinds of evidence: what is left on disk, the Windows last error
 * or the exception text, and the log records written since a LogMark. A mark is made after the
 * setup whose own records must not count. Calls with noThrow are judged by their bool result and
 * by GetLastError, which has to be read before another Windows call can overwrite it. Throwing
 * calls go through thrownText, whose result is searched for the failed call and the code built by
 * systemErrorPart.
 */
#include "windows/common/FileUtils.h"

#include "Child.h"
#include "FileSystemHelpers.h"
#include "PendingDeletions.h"
#include "TestSupport.h"
#include "common/windows/WinErrorHandling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace testing_support;
using FileUtils::noThrow;

namespace {

using DeletionTest = TempDirTest;
using DeletionLinkTest = LinkTest;

// The function named in a record's header: "..., File.cpp:12 (function)".
std::string functionOf(const LoggedRecord& record) {
    // The last " (" is the one that opens the function name. The 3 characters taken off are that
    // space and bracket plus the closing bracket, so the header must end with ")". For "x,
    // File.cpp:12 (foo)" the size is 20 and open is 14, which leaves 20 - 14 - 3 = 3 characters,
    // "foo".
    const auto open = record.header.rfind(" (");
    return open == std::string::npos ? std::string() : record.header.substr(open + 2, record.header.size() - open - 3);
}

// List a parent before its children, because CreateDirectory makes a single level and fails when
// the parent is missing. It also fails for a directory that already exists. ASSERT_TRUE needs a
// function returning void, and on failure it leaves this helper but not the test that called it.
void makeDirectories(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        ASSERT_TRUE(::CreateDirectoryA(p.c_str(), nullptr)) << p;
    }
}

// Turns each outcome into text, so a caller needs just one search: a wrong exception type or no
// exception at all gives a string that lacks the expected words and shows up in the failure
// output. Handlers are tried in order, so the specific type has to stay ahead of std::exception.
template <class Call>
std::string thrownText(Call&& call) {
    try {
        call();
    } catch (const PmkError<SysError>& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected exception type: ") + e.what();
    }
    return "no exception";
}

// Stops at the code because the description Windows gives for an error depends on the system
// language. ERROR_SHARING_VIOLATION, which is 32, gives "System error [32]".
std::string systemErrorPart(DWORD code) { return "System error [" + std::to_string(code) + "]"; }

} // namespace

// ---- Single files and directories ----

TEST_F(DeletionTest, MissingPathsCountAsDeletedSilently) {
    // The two paths fail differently in Windows: a missing name gives ERROR_FILE_NOT_FOUND, a
    // missing parent gives ERROR_PATH_NOT_FOUND. Both have to count as already deleted.
    const std::string missing = path("missing");
    const std::string inMissing = path("missing\\file");
    const LogMark mark;
    struct Case {
        const char* name;
        std::function<bool()> call;
    };
    // The lambdas capture the paths by reference, which is fine as long as they are called inside
    // this test, while the strings are alive.
    const Case cases[] = {
        {"deleteFile", [&] { return FileUtils::deleteFile(missing, noThrow); }},
        {"deleteFile in missing directory", [&] { return FileUtils::deleteFile(inMissing, noThrow); }},
        {"deleteDirectory", [&] { return FileUtils::deleteDirectory(missing, noThrow); }},
        {"deleteDirectory in missing directory", [&] { return FileUtils::deleteDirectory(inMissing, noThrow); }},
        {"deleteTree", [&] { return FileUtils::deleteTree(missing, noThrow); }},
        {"deleteFilesIn", [&] { return FileUtils::deleteFilesIn(missing); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.call());
    }
    EXPECT_NO_THROW(FileUtils::deleteFile(inMissing));
    EXPECT_NO_THROW(FileUtils::deleteDirectory(inMissing));
    EXPECT_NO_THROW(FileUtils::deleteTree(missing));
    // The mark was made before the first call, so this covers the non-throwing and the throwing
    // calls together: no record at any level.
    EXPECT_TRUE(mark.records().empty());
}

// The non-throwing forms keep their promise for a path that names nothing
// Windows could be asked about (it is not UTF-8): a failure, not a throw, so
// that a scoped deleter ends its scope.
TEST_F(DeletionTest, APathThatIsNotUtf8IsAFailureNotAThrow) {
    // The byte FF cannot occur in UTF-8, so converting this name to UTF-16 has to fail. The hex
    // escape ends at the dot, which is not a hex digit.
    const std::string notUtf8 = path("\xFF.txt");
    struct Case {
        const char* name;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"deleteFile", [&] { return FileUtils::deleteFile(notUtf8, noThrow); }},
        {"deleteDirectory", [&] { return FileUtils::deleteDirectory(notUtf8, noThrow); }},
        {"deleteTree", [&] { return FileUtils::deleteTree(notUtf8, noThrow); }},
        {"deleteFilesIn", [&] { return FileUtils::deleteFilesIn(notUtf8); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as true so that a call that throws, and therefore never assigns, fails the second
        // check as well.
        bool deleted = true;
        EXPECT_NO_THROW(deleted = c.call());
        EXPECT_FALSE(deleted);
    }
    // Repeated outside the loop so that the last error is read directly after a known call, with
    // no std::function or trace object in between.
    EXPECT_FALSE(FileUtils::deleteFile(notUtf8, noThrow));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // The temporary deleter is destroyed at the end of this statement, so its work happens here.
    // An exception escaping a destructor would normally terminate the whole test program, which is
    // why no expectation is wrapped around it.
    FileUtils::ScopedDeleter{}.addFile(notUtf8).addFilesIn(notUtf8).addTree(notUtf8).addEmptyDirectory(notUtf8);
}

// Windows refuses to delete a read-only file, so the attribute has to be cleared first. Both
// overloads must leave the same two records in the same order, the attribute before the deletion.
TEST_F(DeletionTest, ReadOnlyFileLosesItsAttributeThenGoes) {
    for (const bool throwing : {false, true}) {
        SCOPED_TRACE(throwing ? "throwing" : "non-throwing");
        const std::string file = path(throwing ? "ro-throwing" : "ro");
        writeFile(file, "x");
        ASSERT_TRUE(::SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
        // Made after the file is written and marked read-only, so the count of two below covers
        // the deletion alone.
        const LogMark mark;
        if (throwing) {
            FileUtils::deleteFile(file);
        } else {
            EXPECT_TRUE(FileUtils::deleteFile(file, noThrow));
        }
        EXPECT_FALSE(pathExists(file));
        const auto records = mark.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].level, "TRACE");
        EXPECT_EQ(records[0].message, "Discarded R/O attribute from [" + file + "] file");
        EXPECT_EQ(functionOf(records[0]), "FileUtils::deleteFile");
        EXPECT_EQ(records[1].level, "TRACE");
        EXPECT_EQ(records[1].message, "Deleted [" + file + "] file");
        EXPECT_EQ(functionOf(records[1]), "FileUtils::`anonymous-namespace'::deleteFileImpl");
    }
}

// A sharing violation is not the read-only case: the attribute is left alone
// and the reason stays in the last error.
TEST_F(DeletionTest, FileInUseIsNotDeletedAndKeepsItsAttributes) {
    const std::string file = path("in-use");
    writeFile(file, "x");
    ASSERT_TRUE(::SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
    // Remembered before the file is held open, to compare with the attributes after the refused
    // deletion.
    const DWORD attributes = ::GetFileAttributesA(file.c_str());
    {
        const HeldOpen holder(file);
        const LogMark mark;
        ::SetLastError(0);
        // The result, the last error and the empty log are checked in this order because the later
        // checks may call Windows and change the last error.
        EXPECT_FALSE(FileUtils::deleteFile(file, noThrow));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_TRUE(mark.records().empty());
        EXPECT_EQ(::GetFileAttributesA(file.c_str()), attributes);

        const std::string what = thrownText([&] { FileUtils::deleteFile(file); });
        // A position of 0 means the text starts with the source file name. The line number after
        // the bracket is not compared, here or in the next check, so moving code within
        // FileUtils.cpp does not break the test.
        EXPECT_EQ(what.find("FileUtils.cpp("), 0u) << what;
        EXPECT_NE(what.find(") at FileUtils::deleteFile(): DeleteFile(" + file + ") failed. " +
                            systemErrorPart(ERROR_SHARING_VIOLATION)),
                  std::string::npos)
            << what;
    }
    // Asked after the holder has closed the file, because a deletion that Windows had merely
    // marked as pending would be completed by that close.
    EXPECT_TRUE(pathExists(file));
}

TEST_F(DeletionTest, DirectoryIsRemovedOnlyWhenEmpty) {
    const std::string full = path("full");
    const std::string empty = path("empty");
    makeDirectories({full, empty});
    writeFile(full + "\\f", "x");

    // The file inside is what blocks the removal: deleteDirectory does not empty a directory
    // first, as deleteTree does. The listing below confirms that the file survived both refused
    // calls.
    EXPECT_FALSE(FileUtils::deleteDirectory(full, noThrow));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    const std::string what = thrownText([&] { FileUtils::deleteDirectory(full); });
    EXPECT_NE(what.find(") at FileUtils::deleteDirectory(): RemoveDirectory(" + full + ") failed. " +
                        systemErrorPart(ERROR_DIR_NOT_EMPTY)),
              std::string::npos)
        << what;
    EXPECT_EQ(listNames(full), std::vector<std::string>{"f"});

    // Made after the two refused calls, so the single expected TRACE record belongs to the removal
    // of the empty directory.
    const LogMark mark;
    EXPECT_TRUE(FileUtils::deleteDirectory(empty, noThrow));
    EXPECT_FALSE(pathExists(empty));
    EXPECT_EQ(mark.messages("TRACE"), std::vector<std::string>{"Deleted [" + empty + "] directory"});
}

// The removal retries briefly while someone else holds the directory, and
// gives up with the reason when the holder stays.
TEST_F(DeletionTest, DirectoryHeldOpenIsGivenUpWithTheSharingViolation) {
    const std::string held = path("held");
    makeDirectories({held});
    {
        const HeldOpen holder(held);
        EXPECT_FALSE(FileUtils::deleteDirectory(held, noThrow));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    // Outside the scope of the holder, so this also shows that no removal was left pending until
    // the handle closed.
    EXPECT_TRUE(pathExists(held));
}

// Under Wine the handles of a child started as the launcher starts its
// installer (its current directory among them) outlive its end for a few
// milliseconds, nearly every time; the launcher deletes the directory right
// after.
TEST_F(DeletionTest, DirectoryOfAChildThatJustEndedIsDeleted) {
    // Whether the handles of an ended child still linger is a matter of timing, so one good run
    // would prove little. Each run has its own directory, which keeps the leftovers of one from
    // affecting the next.
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE(run);
        const std::string directory = path("child" + std::to_string(run));
        makeDirectories({directory});
        // The program lies in the directory that is also its current directory, so the child holds
        // both the file and the directory to be deleted.
        const std::string program = directory + "\\probe.exe";
        ASSERT_TRUE(::CopyFileA(siblingProgram("elevation_probe.exe").c_str(), program.c_str(), TRUE));
        // As the launcher starts its installer.
        ASSERT_EQ(runChild("\"" + program + "\"",
                           {.application = program, .directory = directory, .flags = CREATE_NO_WINDOW})
                      .exitCode,
                  1u);
        // Nothing may be put between the end of the child and this call, since a pause would give
        // the handles time to close and hide the case being tested.
        EXPECT_TRUE(FileUtils::deleteTree(directory, noThrow)) << ::GetLastError();
        EXPECT_FALSE(pathExists(directory));
    }
}

// ---- Trees ----

TEST_F(DeletionTest, TreeIsDeletedDepthFirstWithTheDirectoryLast) {
    const std::string tree = path("tree");
    makeDirectories({tree, tree + "\\a", tree + "\\a\\a1", tree + "\\b", tree + "\\empty"});
    for (const char* file : {"top1", "top2", "a\\f", "a\\a1\\f", "a\\a1\\g", "b\\f"}) {
        writeFile(tree + "\\" + file, file);
    }
    // This file adds an attribute record to the log, which the filter below skips because it does
    // not start with "Deleted [".
    ASSERT_TRUE(::SetFileAttributesA((tree + "\\a\\a1\\g").c_str(), FILE_ATTRIBUTE_READONLY));

    const LogMark mark;
    EXPECT_TRUE(FileUtils::deleteTree(tree, noThrow));
    EXPECT_FALSE(pathExists(tree));

    std::vector<std::string> deleted;
    for (const std::string& message : mark.messages("TRACE")) {
        for (const std::string kind : {"file", "directory"}) {
            const std::string head = "Deleted [";
            const std::string tail = "] " + kind;
            // The size check comes before the subtraction, which would wrap around for a message
            // shorter than the tail. For "Deleted [x] file" the head has 9 characters and the tail
            // 6, so 16 - 9 - 6 = 1 character remains, "x".
            if (message.compare(0, head.size(), head) == 0 && message.size() > tail.size() &&
                message.compare(message.size() - tail.size(), tail.size(), tail) == 0) {
                deleted.push_back(message.substr(head.size(), message.size() - head.size() - tail.size()));
            }
        }
    }
    // Five directories and six files.
    ASSERT_EQ(deleted.size(), 11u);
    EXPECT_EQ(deleted.back(), tree);
    // Each directory goes right after the last of its contents, and its
    // contents come as one run: nothing else is deleted in between.
    for (std::size_t i = 0; i < deleted.size(); ++i) {
        // The backslash keeps a sibling such as "ab" from counting as content of "a". For a file
        // the prefix matches nothing, so the checks below hold by themselves.
        const std::string prefix = deleted[i] + "\\";
        std::size_t first = i;
        // Walks back over the unbroken run of contents that ends just before this entry. For the
        // order a\f, a\a1\f, a\a1\g, a\a1, a, the entry "a" at index 4 moves first to 0.
        while (first > 0 && deleted[first - 1].compare(0, prefix.size(), prefix) == 0) {
            --first;
        }
        // Content found ahead of the run means the walk left the directory and came back. In the
        // order b\f, a\f, b, the entry "b" has an empty run, so first stays 2 and b\f at index 0
        // fails the check.
        for (std::size_t j = 0; j < first; ++j) {
            EXPECT_NE(deleted[j].compare(0, prefix.size(), prefix), 0)
                << deleted[j] << " was deleted apart from the rest of " << deleted[i];
        }
        for (std::size_t j = i + 1; j < deleted.size(); ++j) {
            EXPECT_NE(deleted[j].compare(0, prefix.size(), prefix), 0)
                << deleted[j] << " was deleted after its directory " << deleted[i];
        }
    }
}

TEST_F(DeletionTest, TreeWithAFileInUseKeepsOnlyThatFileAndItsDirectories) {
    const std::string tree = path("tree");
    makeDirectories({tree, tree + "\\a", tree + "\\a\\deep", tree + "\\b"});
    for (const char* file : {"top", "a\\f", "a\\deep\\locked", "a\\deep\\other", "b\\f"}) {
        writeFile(tree + "\\" + file, file);
    }
    {
        // Three levels down, so the failure has to pass through every directory above it, each of
        // which then cannot be removed because it is not empty.
        const HeldOpen holder(tree + "\\a\\deep\\locked");
        EXPECT_FALSE(FileUtils::deleteTree(tree, noThrow));
        // The reason of the failure, not that of the walk's last call.
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        // The throwing form runs on what the first call left, with the file still held, and must
        // name the file that caused the failure and not one of the directories that could not be
        // removed.
        EXPECT_NE(thrownText([&] { FileUtils::deleteTree(tree); })
                      .find("DeleteFile(" + tree + "\\a\\deep\\locked) failed. " +
                            systemErrorPart(ERROR_SHARING_VIOLATION)),
                  std::string::npos);
    }
    // The three lists together show that the failure did not stop the walk: "top", "other" and all
    // of "b" are gone, and just the path to the held file remains.
    EXPECT_EQ(listNames(tree), std::vector<std::string>{"a"});
    EXPECT_EQ(listNames(tree + "\\a"), std::vector<std::string>{"deep"});
    EXPECT_EQ(listNames(tree + "\\a\\deep"), std::vector<std::string>{"locked"});
}

// Unlike a missing path, for which both functions answer true, an existing file is a failure:
// something is there, and it is not a directory.
TEST_F(DeletionTest, TreeOfAFileDeletesNothing) {
    const std::string file = path("file");
    writeFile(file, "x");
    EXPECT_FALSE(FileUtils::deleteTree(file, noThrow));
    EXPECT_FALSE(FileUtils::deleteFilesIn(file));
    EXPECT_TRUE(pathExists(file));
}

TEST_F(DeletionTest, FilesInDeletesOnlyTheTopLevelFiles) {
    const std::string directory = path("dir");
    makeDirectories({directory, directory + "\\sub"});
    writeFile(directory + "\\one", "1");
    writeFile(directory + "\\two", "2");
    writeFile(directory + "\\sub\\three", "3");
    // Shows that files deleted in a batch get the same read-only treatment as a single one.
    ASSERT_TRUE(::SetFileAttributesA((directory + "\\two").c_str(), FILE_ATTRIBUTE_READONLY));

    EXPECT_TRUE(FileUtils::deleteFilesIn(directory));
    EXPECT_EQ(listNames(directory), std::vector<std::string>{"sub"});
    EXPECT_EQ(listNames(directory + "\\sub"), std::vector<std::string>{"three"});
}

// A directory that cannot be listed: the non-throwing forms report the
// listing failure once, at ERROR, and answer false; the rest still goes.
TEST_F(DeletionTest, ListingFailureIsReportedOnceAndAnswersFalse) {
    // The refused directory sits beside an ordinary file, so the test can tell a walk that goes on
    // after the failure from one that gives up.
    const std::string tree = path("tree");
    makeDirectories({tree, tree + "\\pad"});
    writeFile(tree + "\\file", "x");
    const UnlistableDirectory refused(tree + "\\pad");
    const std::string unlistable = refused.path();
    const std::string expectedText = "FindFirstFile(" + unlistable + ") failed. " +
                                     systemErrorPart(ERROR_ACCESS_DENIED);

    struct Case {
        const char* name;
        std::function<bool()> call;
    };
    // The first case names the refused directory itself. The second meets it below the root of the
    // walk, and must still report it once and not again for the parent.
    const Case cases[] = {
        {"deleteFilesIn", [&] { return FileUtils::deleteFilesIn(unlistable); }},
        {"deleteTree", [&] { return FileUtils::deleteTree(tree, noThrow); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LogMark mark;
        EXPECT_FALSE(c.call());
        const auto errors = mark.messages("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The substr below takes the last 8 characters, the length of "' caught".
        EXPECT_EQ(errors[0].rfind("Exception with message '", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(expectedText), std::string::npos) << errors[0];
        EXPECT_EQ(errors[0].substr(errors[0].size() - 8), "' caught") << errors[0];
        const auto records = mark.records();
        const auto error = std::find_if(records.begin(), records.end(),
                                        [](const LoggedRecord& r) { return r.level == "ERROR"; });
        // The iterator can be dereferenced because the ASSERT above has already stopped the test
        // unless exactly one ERROR record exists.
        EXPECT_EQ(functionOf(*error), "FileUtils::`anonymous-namespace'::BatchDeleter::execute");
    }
    EXPECT_FALSE(pathExists(tree + "\\file"));
    EXPECT_TRUE(FileUtils::directoryExists(unlistable));
    // The throwing form runs on the reduced tree and has to deliver the same text as an exception.
    EXPECT_NE(thrownText([&] { FileUtils::deleteTree(tree); }).find(expectedText), std::string::npos);
}

// A path that cannot even be examined may still hold a tree: that is a
// failure, not "nothing to delete".
TEST_F(DeletionTest, TreeThatCannotBeExaminedIsAFailure) {
    const std::string tree = path("tree");
    makeDirectories({tree});
    writeFile(tree + "\\file", "x");
    {
        const UnexaminablePath refused(tree);
        const LogMark mark;
        // The last error is checked before the log is read, and the listing further down shows
        // that the non-throwing form did not touch the contents.
        EXPECT_FALSE(FileUtils::deleteTree(tree, noThrow));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        // What stays is on record, with the reason.
        const std::vector<std::string> warnings = mark.messages("WARNING");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("GetFileAttributes(" + tree + ") failed. " + systemErrorPart(ERROR_ACCESS_DENIED), 0),
                  0u)
            << warnings[0];
        EXPECT_EQ(listNames(tree), std::vector<std::string>{"file"});
        // The throwing form leaves the verdict to the listing, which works.
        EXPECT_NO_THROW(FileUtils::deleteTree(tree));
    }
    // Asked after refused has gone out of scope, so that the answer is about the directory and not
    // about the refusal.
    EXPECT_FALSE(pathExists(tree));
}

// Links inside a tree: the links may go, never anything they point to.
// (Under Wine a Unix link cannot be removed without removing its target
// instead, so the links and the directories holding them stay.)
TEST_F(DeletionLinkTest, TreeDeletionNeverReachesThroughLinks) {
    const std::string tree = path("tree");
    const std::string outside = path("outside");
    const std::string emptyOutside = path("empty-outside");
    makeDirectories({tree, tree + "\\d", outside, outside + "\\sub", emptyOutside});
    writeFile(tree + "\\a", "a");
    writeFile(tree + "\\d\\b", "b");
    writeFile(outside + "\\keep", "k");
    writeFile(outside + "\\sub\\keep2", "k2");
    // Each link catches a different mistake. The first leads to files that a walk through links
    // would delete, the second to an empty directory that a plain removal could take away, and the
    // third back to the root of the tree, where such a walk would go round in a circle.
    ASSERT_TRUE(makeLink(outside, tree + "\\out"));
    ASSERT_TRUE(makeLink(emptyOutside, tree + "\\empty-out"));
    ASSERT_TRUE(makeLink(tree, tree + "\\d\\up"));

    // The result is kept and not asserted, because both outcomes are allowed. What was outside the
    // tree must survive and the ordinary files inside must go in either case.
    const bool deleted = FileUtils::deleteTree(tree, noThrow);

    EXPECT_EQ(readFile(outside + "\\keep"), "k");
    EXPECT_EQ(readFile(outside + "\\sub\\keep2"), "k2");
    EXPECT_TRUE(FileUtils::directoryExists(emptyOutside));
    EXPECT_FALSE(pathExists(tree + "\\a"));
    EXPECT_FALSE(pathExists(tree + "\\d\\b"));
    if (deleted) {
        EXPECT_FALSE(pathExists(tree));
    } else {
        // The outer parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ(listNames(tree), (std::vector<std::string>{"d", "empty-out", "out"}));
        EXPECT_EQ(listNames(tree + "\\d"), std::vector<std::string>{"up"});
    }
}

// ---- Moving ----

TEST_F(DeletionTest, MoveCreatesMissingParentsAndLogsTheMove) {
    const std::string from = path("source");
    const std::string to = path("x\\y\\target");
    writeFile(from, "payload");
    const LogMark mark;
    FileUtils::moveFileReplacing(from, to);
    EXPECT_FALSE(pathExists(from));
    EXPECT_EQ(readFile(to), "payload");
    const auto traces = mark.messages("TRACE");
    ASSERT_FALSE(traces.empty());
    // The directories are logged with a trailing backslash. They are searched for anywhere in the
    // list, while the move has to be the last record, since it needs its parents in place.
    EXPECT_NE(std::find(traces.begin(), traces.end(), "Created [" + path("x\\") + "] directory"), traces.end());
    EXPECT_NE(std::find(traces.begin(), traces.end(), "Created [" + path("x\\y\\") + "] directory"), traces.end());
    EXPECT_EQ(traces.back(), "Moved '" + from + "' file to '" + to + "'");
}

// The directory is made only when it is missing: an existing one is not
// walked level by level, which fails where a level is a volume or a share.
TEST_F(DeletionTest, MoveIntoAnExistingDirectoryOfAnyFormCreatesNothing) {
    // The same directory in its plain form and with the prefix that makes Windows take a path
    // literally. A walk from the first level would stumble over that prefix.
    const std::string forms[] = {root, "\\\\?\\" + root};
    for (const std::string& directory : forms) {
        SCOPED_TRACE(directory);
        const std::string from = path("source");
        const std::string to = directory + "\\target";
        writeFile(from, "payload");
        const LogMark mark;
        FileUtils::moveFileReplacing(from, to);
        // Read through the plain path in both passes, which shows that the two forms lead to the
        // same file. In the second pass the target already exists and is replaced.
        EXPECT_EQ(readFile(path("target")), "payload");
        // Messages of all levels are compared, so a single "Created" record would fail the test.
        EXPECT_EQ(mark.messages(), std::vector<std::string>{"Moved '" + from + "' file to '" + to + "'"});
    }
}

TEST_F(DeletionTest, MoveReplacesAnExistingFile) {
    const std::string from = path("new");
    const std::string to = path("old");
    writeFile(from, "new contents");
    writeFile(to, "old");
    FileUtils::moveFileReplacing(from, to);
    EXPECT_FALSE(pathExists(from));
    EXPECT_EQ(readFile(to), "new contents");
}

TEST_F(DeletionTest, MovedDirectoryIsLoggedAsAFolder) {
    const std::string from = path("dir");
    const std::string to = path("moved");
    makeDirectories({from});
    const LogMark mark;
    FileUtils::moveFileReplacing(from, to);
    EXPECT_TRUE(FileUtils::directoryExists(to));
    // The wording depends on what was moved: "folder" here, "file" in the tests above.
    EXPECT_EQ(mark.messages("TRACE").back(), "Moved '" + from + "' folder to '" + to + "'");
}

TEST_F(DeletionTest, MoveOfAMissingFileThrows) {
    const std::string from = path("missing");
    const std::string to = path("target");
    const std::string what = thrownText([&] { FileUtils::moveFileReplacing(from, to); });
    // The third argument of MoveFileEx is part of the expected text, so a change of the flags
    // passed there must be matched here.
    EXPECT_NE(what.find(") at FileUtils::`anonymous-namespace'::moveFileImpl(): MoveFileEx(" + from + ", " + to +
                        ", 3) failed. " + systemErrorPart(ERROR_FILE_NOT_FOUND)),
              std::string::npos)
        << what;
}

// ---- Deletion at restart ----

TEST_F(DeletionTest, RegistrationForRestartIsWhereWindowsKeepsIt) {
    const std::string file = path("file");
    const std::string folder = path("folder");
    writeFile(file, "x");
    makeDirectories({folder});

    // Windows keeps one list of pending operations for the whole machine. The lock is therefore
    // taken before the first registration and held until the last read.
    const PendingDeletionsLock lock;
    const LogMark mark;
    FileUtils::deleteOnReboot(file);
    FileUtils::deleteOnReboot(folder);
    // The list is copied and the entries withdrawn before anything is checked, so a failed
    // expectation cannot leave them registered on the machine.
    const std::vector<std::string> pending = pendingDeletions();
    forgetPendingDeletions({file, folder});

    EXPECT_EQ(mark.messages("TRACE"), (std::vector<std::string>{"Delete '" + file + "' file on reboot",
                                                                "Delete '" + folder + "' folder on reboot"}));
    // Searched for and not compared as a whole, because the list may hold entries of other
    // programs.
    const auto fileAt = std::find(pending.begin(), pending.end(), file);
    const auto folderAt = std::find(pending.begin(), pending.end(), folder);
    EXPECT_NE(fileAt, pending.end());
    EXPECT_NE(folderAt, pending.end());
    // Windows works through the list in order at the restart, and a directory can go only once it
    // is empty, so registration order has to be kept.
    EXPECT_LT(fileAt, folderAt);
    const std::vector<std::string> after = pendingDeletions();
    EXPECT_EQ(std::count(after.begin(), after.end(), file), 0);
    // Nothing is deleted before the restart.
    EXPECT_TRUE(pathExists(file));
    EXPECT_TRUE(pathExists(folder));
}

TEST(DeletionAtRestart, RefusedRegistrationIsReportedNotThrown) {
    const PendingDeletionsLock lock;
    const LogMark mark;
    // The refusal must not reach the caller, so the log is where it shows: one ERROR record that
    // wraps the text of the exception.
    EXPECT_NO_THROW(FileUtils::deleteOnReboot(""));
    const auto records = mark.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(functionOf(records[0]), "FileUtils::`anonymous-namespace'::deleteOnReboot");
    // The wrapped text begins with the source location, of which the line number is again left out
    // of the comparison.
    EXPECT_EQ(records[0].message.rfind("Exception with message 'FileUtils.cpp(", 0), 0u) << records[0].message;
    EXPECT_NE(records[0].message.find("MoveFileEx(, , 4) failed. " + systemErrorPart(ERROR_PATH_NOT_FOUND)),
              std::string::npos)
        << records[0].message;
}
