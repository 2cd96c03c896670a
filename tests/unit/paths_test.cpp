// Path text: both separators are read, only a backslash is ever written, and
// nothing is normalised beyond the separators at the seams.

#include "windows/common/PathText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string shown(const std::string& text) { return "[" + text + "]"; }

} // namespace

TEST(PathText, SplitsAtTheLastSeparatorOfEitherKind) {
    struct Row {
        const char* path;
        const char* leaf;
        const char* stripped;
    };
    const Row rows[] = {
        {"C:\\dir\\file.txt", "file.txt", "C:\\dir\\file.txt"},
        {"C:\\file.txt", "file.txt", "C:\\file.txt"},
        {"C:\\", "", "C:"},
        {"file.txt", "file.txt", "file.txt"},
        // A colon is no separator.
        {"C:file", "C:file", "C:file"},
        {"\\file", "file", "\\file"},
        {"\\\\file", "file", "\\\\file"},
        // A trailing separator counts as the last separator.
        {"C:\\dir\\", "", "C:\\dir"},
        {"C:\\dir\\/", "", "C:\\dir"},
        {"dir/", "", "dir"},
        {"a\\\\", "", "a"},
        {"a/b\\\\c", "c", "a/b\\\\c"},
        {"a/b\\c", "c", "a/b\\c"},
        {"a//b", "b", "a//b"},
        {"/a/b/", "", "/a/b"},
        {"\\\\server\\share\\f", "f", "\\\\server\\share\\f"},
        {"C:\\caf\xE9\\x\xFC", "x\xFC", "C:\\caf\xE9\\x\xFC"},
        // Dots are text, not directions.
        {"C:\\a\\..\\b", "b", "C:\\a\\..\\b"},
        {"\\", "", ""},
        {"//", "", ""},
        {"\\/\\", "", ""},
        {"", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(shown(row.path));
        EXPECT_EQ(paths::leafName(row.path), row.leaf);
        EXPECT_EQ(paths::stripTrailingSeparators(row.path), row.stripped);
    }
}

TEST(PathText, JoinsWithOneBackslashAtTheSeam) {
    struct Row {
        const char* base;
        const char* part;
        const char* joined;
    };
    const Row rows[] = {
        {"C:\\a", "b", "C:\\a\\b"},
        {"C:\\a\\", "\\b", "C:\\a\\b"},
        {"C:\\a\\/", "/b", "C:\\a\\b"},
        {"a/b/", "c", "a/b\\c"},
        // Only one leading separator of the part goes.
        {"C:\\a", "\\\\b", "C:\\a\\\\b"},
        // Separators inside the part stay as they are.
        {"a", "b/c\\", "a\\b/c\\"},
        {"/", "x", "\\x"},
        {"\\", "\\x", "\\x"},
        {"C:", "x", "C:\\x"},
        // An empty side gives the other side unchanged.
        {"", "x", "x"},
        {"", "\\x\\", "\\x\\"},
        {"x", "", "x"},
        {"x\\", "", "x\\"},
        {"\\", "", "\\"},
        {"", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(shown(row.base) + " + " + shown(row.part));
        EXPECT_EQ(paths::joinPath(row.base, row.part), row.joined);
    }
}
