/*
 * Checks that the destructor of ScopedDeleter deletes the paths it was given, in a fixed order and
 * without throwing, and that it registers for deletion at restart what it could not remove when
 * the fallback is on. The tests build a small layout below root, take a LogMark, and let a deleter
 * go out of scope in an inner block. They then compare the disk, the log records written since the
 * mark and, for the fallback, the system's list of pending deletions. The mark has to come after
 * the setup and before the deleter, and the block has to close before the first check, because the
 * work is done at destruction.
 */
#include "windows/common/FileUtils.h"

#include "FileSystemHelpers.h"
#include "PendingDeletions.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testing_support;
using FileUtils::ScopedDeleter;

namespace {

using ScopedDeleterTest = TempDirTest;

// Tests whose deleters may register paths for deletion at restart: the
// registrations are serialised with other test processes and removed again.
class RebootFallbackTest : public TempDirTest {
protected:
    // Runs while the lock member still lives, since the fixture's members are destroyed only after
    // TearDown. The registrations are therefore withdrawn under the same lock they were made
    // under.
    void TearDown() override {
        forgetPendingDeletions(registeredBelowRoot());
        TempDirTest::TearDown();
    }

    // The value's entries for paths in this test's directory, in order.
    std::vector<std::string> registeredBelowRoot() const {
        std::vector<std::string> below;
        for (const std::string& p : pendingDeletions()) {
            if (p == root || p.compare(0, root.size() + 1, root + "\\") == 0) {
                below.push_back(p);
            }
        }
        return below;
    }

    PendingDeletionsLock lock;
};

// Creates one level per path, so a parent must be listed before its children. A failed ASSERT
// leaves only this helper, not the test that called it.
void makeDirectories(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        ASSERT_TRUE(::CreateDirectoryA(p.c_str(), nullptr)) << p;
    }
}

// The paths that TRACE records starting with `head` name, up to `close`,
// in order.
std::vector<std::string> recordedPaths(const LogMark& mark, const std::string& head, const std::string& close) {
    std::vector<std::string> paths;
    for (const std::string& message : mark.messages("TRACE")) {
        // Searches from the end, so a path that itself contains the closing text is not cut short.
        // For "Deleted [C:\t\f] file" the head is 9 characters and the close is found at 15, which
        // leaves the 6 characters C:\t\f.
        const auto end = message.rfind(close);
        if (message.compare(0, head.size(), head) == 0 && end != std::string::npos) {
            paths.push_back(message.substr(head.size(), end - head.size()));
        }
    }
    return paths;
}

// "Deleted [...] file|directory"
std::vector<std::string> deletedPaths(const LogMark& mark) { return recordedPaths(mark, "Deleted [", "] "); }

// "Delete '...' file|folder on reboot"
std::vector<std::string> rebootPaths(const LogMark& mark) { return recordedPaths(mark, "Delete '", "' "); }

} // namespace

TEST_F(ScopedDeleterTest, EmptyDeleterDoesNothing) {
    const LogMark mark;
    { ScopedDeleter deleter; }
    // Counts records of every level, so even a TRACE line from an idle deleter would fail here.
    EXPECT_TRUE(mark.records().empty());
}

// Files first, then files in directories, then trees, then empty
// directories; within a kind, first added is first deleted.
TEST_F(ScopedDeleterTest, TeardownOrderIsByKindThenByAdding) {
    makeDirectories({path("treeA"), path("treeB"), path("filesIn"), path("emptyDir")});
    for (const char* file : {"treeA\\x", "treeB\\x", "filesIn\\x", "file1", "file2"}) {
        writeFile(path(file), "x");
    }
    const LogMark mark;
    {
        ScopedDeleter deleter;
        // Added with the kinds mixed on purpose: file1 comes third and is still deleted first,
        // while emptyDir comes second and goes last.
        deleter.addTree(path("treeA"))
            .addEmptyDirectory(path("emptyDir"))
            .addFile(path("file1"))
            .addFilesIn(path("filesIn"))
            .addTree(path("treeB"))
            .addFile(path("file2"));
    }
    EXPECT_EQ(deletedPaths(mark),
              (std::vector<std::string>{path("file1"), path("file2"), path("filesIn\\x"), path("treeA\\x"),
                                        path("treeA"), path("treeB\\x"), path("treeB"), path("emptyDir")}));
    // addFilesIn removes the files and keeps their directory, so filesIn is the one entry left.
    EXPECT_EQ(listNames(root), std::vector<std::string>{"filesIn"});
}

// The deleter stays usable after dismiss: the file added later is still deleted, the earlier one
// stays.
TEST_F(ScopedDeleterTest, DismissForgetsOnlyWhatWasAddedBefore) {
    writeFile(path("before"), "b");
    writeFile(path("after"), "a");
    {
        ScopedDeleter deleter;
        deleter.addFile(path("before"));
        deleter.dismiss();
        deleter.addFile(path("after"));
    }
    EXPECT_EQ(listNames(root), std::vector<std::string>{"before"});
}

TEST_F(ScopedDeleterTest, MissingPathsArePassedOverSilently) {
    const LogMark mark;
    {
        ScopedDeleter deleter;
        // One path of each kind, as each kind is deleted in its own way and has to accept a
        // missing path by itself.
        deleter.addFile(path("no-file")).addTree(path("no-tree")).addFilesIn(path("no-dir")).addEmptyDirectory(
            path("no-empty"));
    }
    EXPECT_TRUE(mark.records().empty());
}

TEST_F(ScopedDeleterTest, UnwindingDeletesAndTheExceptionGoesOn) {
    const std::string directory = path("work");
    makeDirectories({directory});
    writeFile(directory + "\\file", "x");
    try {
        ScopedDeleter deleter;
        deleter.addTree(directory);
        throw std::runtime_error("the run failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the run failed");
        // The deleter is destroyed during unwinding, before the handler is entered, so the
        // directory must be gone by now.
        EXPECT_FALSE(pathExists(directory));
        return;
    }
    ADD_FAILURE() << "the exception did not arrive";
}

// Deletions that fail are left to the deletion functions' own records; the
// teardown goes on with the other entries and throws nothing.
TEST_F(ScopedDeleterTest, FailingDeletionsNeitherThrowNorStopTheTeardown) {
    const std::string locked = path("locked");
    const std::string tree = path("tree");
    const std::string later = path("later");
    makeDirectories({tree});
    writeFile(locked, "x");
    writeFile(later, "x");
    writeFile(tree + "\\file", "x");
    // This and the holder below last until the test body ends, which is before TearDown, so by
    // then they no longer stand in the way of removing the directory.
    const UnlistableDirectory refused(tree);
    const std::string unlistable = refused.path();

    const HeldOpen holder(locked);
    const LogMark mark;
    // The tree is added a second time as an empty directory, so its removal is tried again after
    // the first attempt has failed. The file added last still goes before the tree, because files
    // come first.
    EXPECT_NO_THROW({
        ScopedDeleter deleter;
        deleter.addFile(locked).addTree(tree).addEmptyDirectory(path("tree")).addFile(later);
    });
    EXPECT_TRUE(pathExists(locked));
    EXPECT_FALSE(pathExists(later));
    EXPECT_FALSE(pathExists(tree + "\\file"));
    EXPECT_TRUE(FileUtils::directoryExists(unlistable));
    const auto errors = mark.messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("FindFirstFile(" + unlistable + ") failed"), std::string::npos) << errors[0];
    // The fallback was never switched on, so what could not be deleted must not be registered
    // either.
    EXPECT_TRUE(rebootPaths(mark).empty());
    // What stays is named with its reason: the held file, and the directory
    // that still holds what could not be listed.
    const auto warnings = mark.messages("WARNING");
    // Compares only the start of a warning, which leaves the system's own message text after the
    // error number open.
    const auto named = [&](const std::string& head) {
        return std::any_of(warnings.begin(), warnings.end(),
                           [&](const std::string& warning) { return warning.rfind(head, 0) == 0; });
    };
    EXPECT_TRUE(named("DeleteFile(" + locked + ") failed. System error [32]")) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(named("RemoveDirectory(" + tree + ") failed. System error [145]"))
        << ::testing::PrintToString(warnings);
}

TEST_F(RebootFallbackTest, SwitchingTheFallbackOffAgainOrdersTheLaterFileFirst) {
    writeFile(path("first"), "1");
    writeFile(path("second"), "2");
    const LogMark mark;
    {
        ScopedDeleter deleter;
        // The setting counts for the entries added after it: first carries the fallback, second
        // does not. Entries without it are deleted ahead, which reverses the order of adding seen
        // within a kind elsewhere.
        deleter.setRebootFallback(true).addFile(path("first"));
        deleter.setRebootFallback(false).addFile(path("second"));
    }
    EXPECT_EQ(deletedPaths(mark), (std::vector<std::string>{path("second"), path("first")}));
    // Deleted at once: nothing is left to register.
    EXPECT_TRUE(rebootPaths(mark).empty());
    // Reads the pending deletions themselves, so a registration made without a log record would
    // show up too.
    EXPECT_TRUE(registeredBelowRoot().empty());
}

// What the immediate deletion leaves is registered; what it removed is not.
TEST_F(RebootFallbackTest, EachKindRegistersWhatIsLeft) {
    const std::string filesIn = path("filesIn");
    const std::string notEmpty = path("notEmpty");
    makeDirectories({filesIn, filesIn + "\\sub", notEmpty});
    for (const std::string& file : {path("lockedFile"), filesIn + "\\locked", filesIn + "\\free",
                                    filesIn + "\\sub\\inner", notEmpty + "\\content"}) {
        writeFile(file, "x");
    }
    struct Case {
        const char* name;
        // A function rather than a ready deleter, so that each case adds its path after the
        // fallback has been switched on.
        std::function<void(ScopedDeleter&)> add;
        std::vector<std::string> registered;
    };
    const Case cases[] = {
        {"file", [&](ScopedDeleter& d) { d.addFile(path("lockedFile")); }, {path("lockedFile")}},
        {"files in", [&](ScopedDeleter& d) { d.addFilesIn(filesIn); }, {filesIn + "\\locked"}},
        {"empty directory", [&](ScopedDeleter& d) { d.addEmptyDirectory(notEmpty); }, {notEmpty}},
    };
    // Opened only after the files were written, and held through all the cases, so that each
    // deletion attempt meets them in use.
    const HeldOpen lockedFile(path("lockedFile"));
    const HeldOpen lockedInDirectory(filesIn + "\\locked");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LogMark mark;
        {
            ScopedDeleter deleter;
            deleter.setRebootFallback(true);
            c.add(deleter);
        }
        EXPECT_EQ(rebootPaths(mark), c.registered);
        const std::vector<std::string> registered = registeredBelowRoot();
        EXPECT_EQ(registered, c.registered);
        // Withdrawn after every case; otherwise the next one would find these entries in its own
        // list.
        forgetPendingDeletions(registered);
    }
    EXPECT_FALSE(pathExists(filesIn + "\\free"));
    // addFilesIn does not descend: the file in sub is neither deleted nor, as the expected list
    // shows, registered.
    EXPECT_TRUE(pathExists(filesIn + "\\sub\\inner"));
}

// The tree's remains are registered contents first, the tree's own
// directory last, so that each directory is empty by its turn.
TEST_F(RebootFallbackTest, TreeRemainsAreRegisteredFromTheLastListedBackToTheTree) {
    const std::string tree = path("tree");
    makeDirectories({tree, tree + "\\a", tree + "\\a\\deep", tree + "\\b"});
    for (const char* file : {"top", "a\\f", "a\\deep\\locked", "b\\f"}) {
        writeFile(tree + "\\" + file, file);
    }
    // Only the locked file and the directories above it remain. top, b\f and b are deleted at
    // once, as is a\f, so none of them appears here.
    const std::vector<std::string> expected{tree + "\\a\\deep\\locked", tree + "\\a\\deep", tree + "\\a", tree};
    const HeldOpen holder(tree + "\\a\\deep\\locked");
    const LogMark mark;
    {
        ScopedDeleter deleter;
        deleter.setRebootFallback(true).addTree(tree);
    }
    EXPECT_EQ(listNames(tree), std::vector<std::string>{"a"});
    EXPECT_EQ(rebootPaths(mark), expected);
    EXPECT_EQ(registeredBelowRoot(), expected);
}

// A listing that fails while the fallback collects a tree's remains is
// reported, and the entries after it are still handled.
TEST_F(RebootFallbackTest, ListingFailureInTheFallbackIsReportedAndTheRestHandled) {
    const std::string tree = path("tree");
    const std::string second = path("second");
    makeDirectories({tree, second});
    // Set on the tree added first, so that its failure comes before the second tree has had its
    // turn.
    const UnlistableDirectory refused(tree);
    const std::string unlistable = refused.path();
    writeFile(second + "\\locked", "x");
    const HeldOpen holder(second + "\\locked");

    const LogMark mark;
    EXPECT_NO_THROW({
        ScopedDeleter deleter;
        deleter.setRebootFallback(true).addTree(tree).addTree(second);
    });

    const auto records = mark.records();
    std::vector<std::string> fallbackErrors;
    for (const LoggedRecord& record : records) {
        // The immediate deletion reports the same listing failure as an ERROR of its own, so the
        // records are picked by the function named in their header and only the fallback's are
        // counted.
        if (record.level == "ERROR" &&
            record.header.find("(FileUtils::`anonymous-namespace'::applyRebootFallback)") != std::string::npos) {
            fallbackErrors.push_back(record.message);
        }
    }
    ASSERT_EQ(fallbackErrors.size(), 1u);
    EXPECT_EQ(fallbackErrors[0].rfind("Exception with message '", 0), 0u) << fallbackErrors[0];
    EXPECT_NE(fallbackErrors[0].find("FindFirstFile(" + unlistable + ") failed"), std::string::npos)
        << fallbackErrors[0];
    // Nothing of the first tree is registered once its listing has failed, not even its own
    // directory. The second tree is registered as usual, contents before directory.
    EXPECT_EQ(rebootPaths(mark), (std::vector<std::string>{second + "\\locked", second}));
    EXPECT_EQ(registeredBelowRoot(), (std::vector<std::string>{second + "\\locked", second}));
}
