// Path text: both separators are read, only a backslash is ever written, and
// nothing is normalised beyond the separators at the seams; each form of a
// path becomes each other one as the system reads it; a name is the same as
// another, and a path inside a directory, as the file system compares names.

#include "windows/common/PathText.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string shown(const std::string& text) { return "[" + text + "]"; }
std::string shown(const std::wstring& text) { return shown(tstrings::toMultiByte(text)); }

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

TEST(PathForms, AnAbsolutePathSplitsIntoItsRootAndTheNamesBelowIt) {
    struct Row {
        const wchar_t* path;
        const wchar_t* root; // empty: no absolute path
        std::vector<std::wstring> names;
    };
    const Row rows[] = {
        {L"C:\\a\\b", L"C:\\", {L"a", L"b"}},
        {L"c:/a//b/", L"c:\\", {L"a", L"b"}},
        {L"C:\\", L"C:\\", {}},
        {L"\\\\server\\share\\a\\b", L"\\\\server\\share\\", {L"a", L"b"}},
        // The root as the text writes it, with the separator it ends with.
        {L"//server/share/a", L"\\\\server/share\\", {L"a"}},
        {L"\\\\server\\share", L"\\\\server\\share\\", {}},
        {L"\\\\server\\share\\", L"\\\\server\\share\\", {}},
        // Behind \\?\ only the backslash separates.
        {L"\\\\?\\C:\\a/b\\c", L"\\\\?\\C:\\", {L"a/b", L"c"}},
        {L"\\\\?\\UNC\\server\\share\\a", L"\\\\?\\UNC\\server\\share\\", {L"a"}},
        {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share\\", {}},
        // No root: a share without its name or with an empty one, a device,
        // a volume without a letter, a relative text.
        {L"\\\\server", L"", {}},
        {L"\\\\server\\\\share\\a", L"", {}},
        {L"\\\\\\share\\a", L"", {}},
        {L"\\\\.\\C:\\a", L"", {}},
        {L"\\\\?\\Volume{1234}\\a", L"", {}},
        {L"\\Device\\HarddiskVolume2\\a", L"", {}},
        {L"C:a", L"", {}},
        {L"a\\b", L"", {}},
        {L"", L"", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(shown(std::wstring(row.path)));
        const paths::PathLevels levels = paths::levelsOf(row.path);
        EXPECT_EQ(levels.root, row.root);
        EXPECT_EQ(levels.names, row.names);
        std::wstring whole = row.root;
        for (std::size_t at = 0; at < row.names.size(); ++at) {
            whole += (at > 0 ? L"\\" : L"") + row.names[at];
        }
        EXPECT_EQ(paths::levelPath(levels, row.names.size()), whole);
    }
}

TEST(PathForms, AFinalPathDropsTheLongPrefixOnlyWhereTheShortFormFits) {
    const auto filled = [](const std::wstring& head, std::size_t shownLength) {
        return head + std::wstring(shownLength - (head.size() - 4), L'p');
    };
    // `program` is the text a program is given: none where only the long
    // form names it.
    struct Row {
        const char* what;
        std::wstring finalPath;
        std::wstring plain;
        std::wstring shortened;
        std::wstring program;
    };
    const std::wstring at259 = filled(L"\\\\?\\C:\\", 259);
    const std::wstring at260 = filled(L"\\\\?\\C:\\", 260);
    const std::wstring share259 = L"\\\\?\\UNC\\server\\share\\" + std::wstring(259 - 15, L'p');
    const std::wstring share260 = L"\\\\?\\UNC\\server\\share\\" + std::wstring(260 - 15, L'p');
    const Row rows[] = {
        {"a drive's path", L"\\\\?\\C:\\users\\temp", L"C:\\users\\temp", L"C:\\users\\temp", L"C:\\users\\temp"},
        {"a drive's root", L"\\\\?\\C:\\", L"C:\\", L"C:\\", L"C:\\"},
        {"a lower-case drive letter", L"\\\\?\\z:\\temp", L"z:\\temp", L"z:\\temp", L"z:\\temp"},
        {"259 characters", at259, at259.substr(4), at259.substr(4), at259.substr(4)},
        {"260 characters", at260, at260.substr(4), at260, L""},
        {"a share", L"\\\\?\\UNC\\server\\share\\temp", L"\\\\server\\share\\temp", L"\\\\server\\share\\temp",
         L"\\\\server\\share\\temp"},
        {"a share's path of 259 characters", share259, L"\\\\" + share259.substr(8), L"\\\\" + share259.substr(8),
         L"\\\\" + share259.substr(8)},
        {"a share's path of 260 characters", share260, L"\\\\" + share260.substr(8), share260, L""},
        {"a volume without a letter", L"\\\\?\\Volume{1234}\\temp", L"", L"\\\\?\\Volume{1234}\\temp", L""},
        {"a device path", L"\\Device\\HarddiskVolume2\\temp", L"", L"\\Device\\HarddiskVolume2\\temp", L""},
        // A drive letter without its root's separator names no folder.
        {"a drive letter alone", L"\\\\?\\C:", L"C:", L"C:", L""},
        {"a letter that is no drive's", L"\\\\?\\1:\\temp", L"", L"\\\\?\\1:\\temp", L""},
        // A text without the prefix is given as it stands.
        {"no prefix", L"C:\\users\\temp", L"", L"C:\\users\\temp", L"C:\\users\\temp"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(paths::plainForm(row.finalPath), row.plain);
        EXPECT_EQ(paths::shortForm(row.finalPath), row.shortened);
        EXPECT_EQ(paths::programText(row.finalPath), row.program);
    }
    EXPECT_EQ(at259.size() - 4, 259u);
    EXPECT_EQ(share259.size() - 6, 259u);
}

// What a restart operation keeps, and the object name Wine gives a handle,
// in the forms the launcher compares.
TEST(PathForms, TheObjectManagersNamesReadAsTheSystemReadsThem) {
    struct Row {
        std::wstring text;
        std::wstring win32;
        std::wstring verbatim; // of the text as an object's name
        bool device;
    };
    const Row rows[] = {
        {L"\\??\\C:\\a\\b.dll", L"C:\\a\\b.dll", L"\\\\?\\C:\\a\\b.dll", false},
        // A target's '!' only asks for replacing.
        {L"!\\??\\C:\\a", L"C:\\a", L"", false},
        {L"\\??\\UNC\\server\\share\\a", L"\\\\server\\share\\a", L"", false},
        {L"\\\\?\\C:\\a", L"C:\\a", L"", false},
        {L"\\\\?\\UNC\\server\\share\\a", L"\\\\server\\share\\a", L"", false},
        {L"C:\\a", L"C:\\a", L"", false},
        // Behind the prefix '/' is a character, and one prefix goes.
        {L"\\??\\C:/a/b", L"C:/a/b", L"", false},
        {L"\\??\\\\\\?\\C:\\a", L"\\\\?\\C:\\a", L"", false},
        {L"\\??\\UNCa", L"UNCa", L"", false},
        {L"\\??\\C:", L"C:", L"", false},
        {L"\\Device\\HarddiskVolume2\\a", L"\\Device\\HarddiskVolume2\\a", L"", true},
        {L"\\Device", L"\\Device", L"", false},
        {L"!", L"", L"", false},
        {L"", L"", L"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(shown(row.text));
        EXPECT_EQ(paths::win32Form(row.text), row.win32);
        EXPECT_EQ(paths::verbatimFormOfObjectName(row.text), row.verbatim);
        EXPECT_EQ(paths::isDeviceForm(row.text), row.device);
    }
}

TEST(PathForms, AChildHangsFromItsDirectoryByOneBackslash) {
    struct Row {
        const wchar_t* directory;
        const wchar_t* name;
        const wchar_t* child;
    };
    const Row rows[] = {
        {L"\\\\?\\C:\\users", L"temp", L"\\\\?\\C:\\users\\temp"},
        // A volume's root comes with its separator.
        {L"\\\\?\\C:\\", L"temp", L"\\\\?\\C:\\temp"},
        {L"\\Device\\HarddiskVolume2", L"temp", L"\\Device\\HarddiskVolume2\\temp"},
        {L"", L"temp", L"\\temp"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(shown(std::wstring(row.directory)) + " + " + shown(std::wstring(row.name)));
        EXPECT_EQ(paths::childFinalPath(row.directory, row.name), row.child);
    }
}

TEST(PathForms, NamesAreTheSameAsTheFileSystemComparesThem) {
    struct Row {
        std::wstring a;
        std::wstring b;
        bool same;
    };
    const Row rows[] = {
        {L"pmk1.tmp", L"PMK1.TMP", true},
        {L"\u0436\u0443\u043a", L"\u0416\u0423\u041a", true},
        {L"\u00e9t\u00e9", L"\u00c9T\u00c9", true},
        // Ordinal: no letter stands for two, none is read as another.
        {L"stra\u00dfe", L"STRASSE", false},
        {L"\u00e9", L"e\u0301", false},
        {L"temp", L"temp ", false},
        {L"temp", L"tem", false},
        {L"", L"", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(shown(row.a) + " and " + shown(row.b));
        EXPECT_EQ(paths::sameName(row.a, row.b), row.same);
        EXPECT_EQ(paths::sameName(row.b, row.a), row.same);
    }
}

TEST(PathForms, APathIsInsideTheDirectoryAsTheFileSystemComparesNames) {
    struct Row {
        const wchar_t* path;
        const wchar_t* directory;
        bool inside;
    };
    const Row rows[] = {
        {L"C:\\T\\pmk1.tmp\\setup.exe", L"C:\\T\\pmk1.tmp", true},
        {L"C:\\T\\pmk1.tmp\\sub\\helper.exe", L"C:\\T\\pmk1.tmp", true},
        {L"C:\\T\\pmk1.tmp\\setup.exe", L"C:\\T\\pmk1.tmp\\", true},
        // Any case, in any script, as the file system folds it.
        {L"c:\\t\\PMK1.TMP\\setup.exe", L"C:\\T\\pmk1.tmp", true},
        {L"C:\\\u0416\u0423\u041a\\pmk1.tmp\\setup.exe", L"C:\\\u0436\u0443\u043a\\pmk1.tmp", true},
        // The long prefixes name the same places.
        {L"\\\\?\\C:\\T\\pmk1.tmp\\setup.exe", L"C:\\T\\pmk1.tmp", true},
        {L"C:\\T\\pmk1.tmp\\setup.exe", L"\\\\?\\C:\\T\\pmk1.tmp", true},
        {L"\\\\?\\UNC\\server\\share\\pmk1.tmp\\setup.exe", L"\\\\server\\share\\pmk1.tmp", true},
        {L"C:/T/pmk1.tmp/setup.exe", L"C:\\T\\pmk1.tmp", true},
        // Only on a separator: a neighbour that shares the beginning is not inside.
        {L"C:\\T\\pmk1.tmp2\\setup.exe", L"C:\\T\\pmk1.tmp", false},
        {L"C:\\T\\pmk1.tmpsetup.exe", L"C:\\T\\pmk1.tmp", false},
        // The directory itself, its parent and elsewhere.
        {L"C:\\T\\pmk1.tmp", L"C:\\T\\pmk1.tmp", false},
        {L"C:\\T\\pmk1.tmp\\", L"C:\\T\\pmk1.tmp", false},
        {L"C:\\T\\app.exe", L"C:\\T\\pmk1.tmp", false},
        {L"D:\\T\\pmk1.tmp\\setup.exe", L"C:\\T\\pmk1.tmp", false},
        {L"C:\\Windows\\system32\\msiexec.exe", L"C:\\T\\pmk1.tmp", false},
        // An executable that could not be read, or no directory at all.
        {L"", L"C:\\T\\pmk1.tmp", false},
        {L"C:\\T\\pmk1.tmp\\setup.exe", L"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(shown(row.path) + " in " + shown(row.directory));
        EXPECT_EQ(paths::isInside(row.path, row.directory), row.inside);
    }
}
