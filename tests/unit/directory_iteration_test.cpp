#include "windows/common/FileUtils.h"

#include "FileSystemHelpers.h"
#include "TestSupport.h"
#include "common/windows/WinErrorHandling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <optional>
#include <string>
#include <vector>

using namespace testing_support;
using FileUtils::DirectoryIterator;

namespace {

using Names = std::set<std::string>;

// A tree with every kind of entry a listing meets:
//   f1, .dot (name starts with a dot), hidden, system (those attributes),
//   empty\ (an empty directory), s\f2, s\deep\f3
class IterationTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        writeFile(path("f1"), "1");
        writeFile(path(".dot"), "d");
        writeFile(path("hidden"), "h");
        writeFile(path("system"), "s");
        ASSERT_TRUE(::SetFileAttributesA(path("hidden").c_str(), FILE_ATTRIBUTE_HIDDEN));
        ASSERT_TRUE(::SetFileAttributesA(path("system").c_str(), FILE_ATTRIBUTE_SYSTEM));
        ASSERT_TRUE(::CreateDirectoryA(path("empty").c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryA(path("s").c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryA(path("s\\deep").c_str(), nullptr));
        writeFile(path("s\\f2"), "2");
        writeFile(path("s\\deep\\f3"), "3");
    }

    // Paths below `root`, made relative; fails on any path outside it.
    Names relative(const std::vector<std::string>& paths) const {
        Names names;
        for (const std::string& p : paths) {
            EXPECT_EQ(p.compare(0, root.size() + 1, root + "\\"), 0) << p;
            names.insert(p.substr(root.size() + 1));
        }
        EXPECT_EQ(names.size(), paths.size()) << "a path was reported twice";
        return names;
    }
};

// Each directory is followed at once by everything below it.
void expectPreOrder(const std::vector<std::string>& paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string prefix = paths[i] + "\\";
        std::size_t end = i + 1;
        while (end < paths.size() && paths[end].compare(0, prefix.size(), prefix) == 0) {
            ++end;
        }
        for (std::size_t j = end; j < paths.size(); ++j) {
            EXPECT_NE(paths[j].compare(0, prefix.size(), prefix), 0)
                << paths[j] << " is separated from its directory " << paths[i];
        }
    }
}

class RecordingCallback : public FileUtils::DirectoryCallback {
public:
    bool visitFile(const std::string& path) override {
        files.push_back(path);
        return answer;
    }
    bool visitDirectory(const std::string& path) override {
        directories.push_back(path);
        return answer;
    }
    bool answer = true;
    std::vector<std::string> files;
    std::vector<std::string> directories;
};

using IterationDirTest = TempDirTest;
using IterationLinkTest = LinkTest;

} // namespace

TEST_F(IterationTest, EachCombinationOfOptionsCollectsItsEntries) {
    const Names topFiles{"f1", ".dot", "hidden", "system"};
    const Names allFiles{"f1", ".dot", "hidden", "system", "s\\f2", "s\\deep\\f3"};
    const Names topDirectories{"empty", "s"};
    const Names allDirectories{"empty", "s", "s\\deep"};
    auto both = [](Names a, const Names& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    struct Case {
        bool recursive;
        bool files;
        bool directories;
        Names expected;
    };
    const Case cases[] = {
        {false, false, false, {}},
        {false, true, false, topFiles},
        {false, false, true, topDirectories},
        {false, true, true, both(topFiles, topDirectories)},
        {true, false, false, {}},
        {true, true, false, allFiles},
        {true, false, true, allDirectories},
        {true, true, true, both(allFiles, allDirectories)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "recursive=" << c.recursive << " files=" << c.files
                                        << " directories=" << c.directories);
        std::vector<std::string> out;
        DirectoryIterator(root)
            .setRecursive(c.recursive)
            .setIncludeFiles(c.files)
            .setIncludeDirectories(c.directories)
            .collect(out);
        EXPECT_EQ(relative(out), c.expected);
        if (c.recursive && c.directories) {
            expectPreOrder(out);
        }
    }
}

TEST_F(IterationTest, CollectAppendsAndCanBeRepeated) {
    std::vector<std::string> out{"kept"};
    DirectoryIterator iterator(root);
    iterator.setRecursive(true).setIncludeFiles(true).setIncludeDirectories(false);
    iterator.collect(out);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out.front(), "kept");

    // A second run lists afresh: nothing of the first run is carried over.
    std::vector<std::string> again;
    iterator.collect(again);
    EXPECT_EQ(again, std::vector<std::string>(out.begin() + 1, out.end()));
}

TEST_F(IterationTest, RootSpellingsGiveSingleSeparators) {
    std::string forward = root;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    struct Case {
        std::string given;
        std::string expectedPrefix;
    };
    const Case cases[] = {
        {root, root + "\\"},
        {root + "\\", root + "\\"},
        {root + "\\\\", root + "\\"},
        {forward, forward + "\\"},
        {forward + "/", forward + "\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        RecordingCallback callback;
        FileUtils::iterateDirectory(c.given, callback);
        EXPECT_EQ(callback.files.size(), 4u);
        EXPECT_EQ(callback.directories.size(), 2u);
        for (const auto* list : {&callback.files, &callback.directories}) {
            for (const std::string& p : *list) {
                EXPECT_EQ(p.compare(0, c.expectedPrefix.size(), c.expectedPrefix), 0) << p;
                EXPECT_EQ(p.find_first_of("\\/", c.expectedPrefix.size()), std::string::npos) << p;
            }
        }
    }
}

TEST_F(IterationTest, CallbackAnsweringFalseEndsTheWalk) {
    RecordingCallback callback;
    callback.answer = false;
    FileUtils::iterateDirectory(root, callback);
    EXPECT_EQ(callback.files.size() + callback.directories.size(), 1u);
}

TEST_F(IterationDirTest, EmptyDirectoryCallsNoCallback) {
    RecordingCallback callback;
    FileUtils::iterateDirectory(root, callback);
    EXPECT_TRUE(callback.files.empty());
    EXPECT_TRUE(callback.directories.empty());
    std::vector<std::string> out;
    DirectoryIterator(root).setRecursive(true).setIncludeFiles(true).setIncludeDirectories(true).collect(out);
    EXPECT_TRUE(out.empty());
}

TEST(Iteration, DriveFormListsTheDriveRoot) {
    RecordingCallback callback;
    FileUtils::iterateDirectory("C:", callback);
    EXPECT_NE(std::find(callback.directories.begin(), callback.directories.end(), "C:\\windows"),
              callback.directories.end());
}

TEST_F(IterationDirTest, MissingDirectory) {
    const std::string missing = path("missing");
    std::vector<std::string> out{"kept"};
    DirectoryIterator(missing).setRecursive(true).setIncludeFiles(true).setIncludeDirectories(true).collect(out);
    EXPECT_EQ(out, std::vector<std::string>{"kept"});

    RecordingCallback callback;
    try {
        FileUtils::iterateDirectory(missing, callback);
        ADD_FAILURE() << "no exception";
    } catch (const PmkError<SysError>& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(") at FileUtils::iterateDirectory(): FindFirstFile(" + missing +
                            ") failed. System error [3]"),
                  std::string::npos)
            << what;
    }
}

// A directory that exists but cannot be listed, deep in a recursive listing:
// the failure comes out with its code, and the caller's list is untouched.
TEST_F(IterationTest, ListingFailureBelowTheRootLeavesTheCallersListAlone) {
    ASSERT_TRUE(::CreateDirectoryA(path("s\\deep\\long").c_str(), nullptr));
    std::optional<UnlistableDirectory> refused(std::in_place, path("s\\deep\\long"));
    const std::string unlistable = refused->path();
    ASSERT_TRUE(FileUtils::directoryExists(unlistable));

    std::vector<std::string> out{"kept"};
    DirectoryIterator iterator(root);
    iterator.setRecursive(true).setIncludeFiles(true).setIncludeDirectories(true);
    try {
        iterator.collect(out);
        ADD_FAILURE() << "no exception";
    } catch (const PmkError<SysError>& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("FindFirstFile(" + unlistable + ") failed. System error [" +
                            std::to_string(ERROR_ACCESS_DENIED) + "]"),
                  std::string::npos)
            << what;
    }
    EXPECT_EQ(out, std::vector<std::string>{"kept"});

    // The failed run left nothing behind in the iterator either.
    refused.reset();
    ASSERT_TRUE(::RemoveDirectoryA(unlistable.c_str()));
    std::vector<std::string> again;
    iterator.collect(again);
    EXPECT_EQ(relative(again).count("s\\deep\\long"), 1u);
    EXPECT_EQ(again.size(), 10u);
}

// Links are listed as entries but never entered: one pointing back to an
// ancestor would otherwise never end, one pointing outside would list what
// does not belong to the tree.
TEST_F(IterationLinkTest, RecursiveListingDoesNotEnterLinks) {
    const std::string tree = path("tree");
    const std::string outside = path("outside");
    ASSERT_TRUE(::CreateDirectoryA(tree.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryA((tree + "\\d").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryA(outside.c_str(), nullptr));
    writeFile(tree + "\\a", "a");
    writeFile(tree + "\\d\\b", "b");
    writeFile(outside + "\\keep", "k");
    ASSERT_TRUE(makeLink(outside, tree + "\\out"));
    ASSERT_TRUE(makeLink(tree, tree + "\\d\\up"));
    ASSERT_TRUE(::GetFileAttributesA((tree + "\\d\\up").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);

    std::vector<std::string> out;
    DirectoryIterator(tree).setRecursive(true).setIncludeFiles(true).setIncludeDirectories(true).collect(out);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::string>{tree + "\\a", tree + "\\d", tree + "\\d\\b", tree + "\\d\\up",
                                             tree + "\\out"}));
}
