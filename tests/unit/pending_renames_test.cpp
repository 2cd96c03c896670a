// Operations at the next restart that name the launcher's directory: how the
// system's value is read (pairs, deletions, its end, a value cut short),
// which texts name the directory (as the system would read them: any case,
// short names, the directory itself, a sibling that only begins alike), and
// that the directory's removal takes exactly those out of the value, names
// each in a WARNING, leaves every other operation as it was and deletes a
// value left empty.

#include "PendingRenames.h"
#include "SecureDirectory.h"

#include "PendingDeletions.h"
#include "TestSupport.h"

#include "common/share/tstrings.h"
#include "windows/common/PathText.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

using namespace launcher;
using testing_support::LogMark;
using testing_support::PendingOperationTexts;
using testing_support::SavedPendingOperations;
using testing_support::writeFile;

namespace {

std::wstring wide(const std::string& text) { return tstrings::fromMultiByte(text); }

std::vector<std::pair<std::wstring, std::wstring>> pairsOf(const std::vector<PendingOperation>& operations) {
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    for (const PendingOperation& operation : operations) {
        pairs.emplace_back(operation.source, operation.target);
    }
    return pairs;
}

// A value's characters, written with '|' for each null so that rows read.
std::wstring value(std::wstring text) {
    std::replace(text.begin(), text.end(), L'|', L'\0');
    return text;
}

} // namespace

TEST(PendingOperations, TheValueIsReadAsPairsUpToItsEnd) {
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
    struct Row {
        const char* name;
        std::wstring value;
        Pairs pairs;
    };
    const Row rows[] = {
        // As MoveFileEx writes it: a move that replaces, a deletion, the end.
        {"moves and deletions", value(L"\\??\\C:\\a|!\\??\\C:\\b|\\??\\C:\\c|||"),
         {{L"\\??\\C:\\a", L"!\\??\\C:\\b"}, {L"\\??\\C:\\c", L""}}},
        {"empty", L"", {}},
        {"only its end", value(L"|"), {}},
        {"without its end", value(L"\\??\\C:\\a|\\??\\C:\\b|"), {{L"\\??\\C:\\a", L"\\??\\C:\\b"}}},
        {"a target cut short", value(L"\\??\\C:\\a|\\??\\C:\\b|\\??\\C:\\c|\\??\\C:"), {{L"\\??\\C:\\a", L"\\??\\C:\\b"}}},
        {"a source without its target", value(L"\\??\\C:\\a|\\??\\C:\\b|\\??\\C:\\c|"), {{L"\\??\\C:\\a", L"\\??\\C:\\b"}}},
        {"what follows the end", value(L"\\??\\C:\\a|||\\??\\C:\\b|\\??\\C:\\c||"), {{L"\\??\\C:\\a", L""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pairsOf(parsePendingOperations(row.value)), row.pairs);
    }
}

TEST(PendingOperations, TakingOperationsOutKeepsEveryOtherCharacterAsItWas) {
    const std::wstring given = value(L"\\??\\C:\\a|!\\??\\C:\\b|\\??\\C:\\c||\\??\\C:\\d|\\??\\C:\\e||junk|");
    const std::vector<PendingOperation> operations = parsePendingOperations(given);
    ASSERT_EQ(operations.size(), 3u);
    EXPECT_EQ(withoutOperations(given, {operations[1]}), value(L"\\??\\C:\\a|!\\??\\C:\\b|\\??\\C:\\d|\\??\\C:\\e||junk|"));
    EXPECT_EQ(withoutOperations(given, {operations[0], operations[2]}), value(L"\\??\\C:\\c|||junk|"));
    EXPECT_EQ(withoutOperations(given, operations), value(L"|junk|"));
    EXPECT_EQ(withoutOperations(given, {}), given);
}

class PendingOperationsInside : public testing_support::TempDirTest {};

TEST_F(PendingOperationsInside, ATextNamesTheDirectoryAsTheSystemWouldReadIt) {
    const std::string directory = path("pmk1.tmp");
    ASSERT_TRUE(testing_support::makeDirectory(directory));
    ASSERT_TRUE(testing_support::makeDirectory(directory + "\\temp"));
    writeFile(directory + "\\temp\\scheduled.dll", "x");
    ASSERT_TRUE(testing_support::makeDirectory(path("pmk1.tmp2")));
    const files::HeldDirectory held = files::openDirectory(directory);
    std::wstring shortForm(MAX_PATH, L'\0');
    shortForm.resize(::GetShortPathNameW(wide(directory + "\\temp").c_str(), shortForm.data(), MAX_PATH));
    ASSERT_FALSE(shortForm.empty());
    std::wstring upper = wide(directory);
    for (wchar_t& c : upper) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    const std::wstring d = L"\\??\\" + wide(directory);
    struct Row {
        const char* name;
        std::wstring text;
        bool inside;
    };
    const Row rows[] = {
        {"a file inside", d + L"\\temp\\scheduled.dll", true},
        {"a file inside that is not there", d + L"\\temp\\nsq1.tmp\\System.dll", true},
        {"the directory itself", d, true},
        {"a target that replaces", L"!" + d + L"\\temp\\scheduled.dll", true},
        {"in other case", L"\\??\\" + upper + L"\\TEMP\\SCHEDULED.DLL", true},
        {"through a short name", L"\\??\\" + shortForm + L"\\scheduled.dll", true},
        {"without the prefix", wide(directory) + L"\\temp\\scheduled.dll", true},
        {"a sibling that begins alike", d + L"2\\scheduled.dll", false},
        {"beside it", L"\\??\\" + wide(root) + L"\\scheduled.dll", false},
        {"a system file", L"\\??\\C:\\windows\\system32\\scheduled.dll", false},
    };
    EXPECT_NE(shortForm, wide(directory + "\\temp")) << "the short name is another text";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(namesInside(row.text, held.finalPath), row.inside) << tstrings::toMultiByte(row.text);
    }
}

namespace {

std::wstring systemText(const std::string& path) { return L"\\??\\" + wide(path); }

} // namespace

// What MoveFileEx schedules from inside the directory and its private TEMP,
// and a move into it, go; a deletion elsewhere stays, and so does the value.
TEST_F(PendingOperationsInside, RemovingTheDirectoryTakesOutWhatNamesItAndNothingElse) {
    const SavedPendingOperations saved;
    testing_support::setPendingOperations({});
    const std::string outside = path("outside.txt");
    writeFile(outside, "x");
    const files::HeldDirectory temp = files::openDirectory(root);
    const LogMark mark;
    std::string directory;
    {
        SecureDirectory secure = createSecureDirectory(temp);
        directory = secure.path();
        const std::string privateTemp = secure.createPrivateTemp("setup.exe").held.path;
        writeFile(privateTemp + "\\scheduled.dll", "x");
        writeFile(directory + "\\setup.exe", "x");
        const std::wstring target = L"C:\\windows\\system32\\pmk-test-scheduled.dll";
        ASSERT_TRUE(::MoveFileExW(wide(privateTemp + "\\scheduled.dll").c_str(), target.c_str(),
                                  MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
        ASSERT_TRUE(::MoveFileExW(wide(directory + "\\setup.exe").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        ASSERT_TRUE(::MoveFileExW(wide(outside).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        ASSERT_TRUE(::MoveFileExW(wide(outside).c_str(), wide(directory + "\\into.txt").c_str(),
                                  MOVEFILE_DELAY_UNTIL_REBOOT));
        ASSERT_EQ(testing_support::pendingOperations().size(), 4u);
        EXPECT_TRUE(secure.remove());
    }
    EXPECT_EQ(testing_support::pendingOperations(), (std::vector<PendingOperationTexts>{{systemText(outside), L""}}));
    const std::string valueName = "PendingFileRenameOperations";
    const std::string after = " names the launcher's directory, which is deleted now: the launcher took it out of " +
                              valueName +
                              ", so it will not happen (at restart the system would act on whatever then stood at "
                              "that path in the user's temporary directory)";
    EXPECT_EQ(mark.messages("WARNING"),
              (std::vector<std::string>{
                  "The move of [\\??\\" + directory + "\\temp\\scheduled.dll] to [!\\??\\C:\\windows\\system32\\"
                      "pmk-test-scheduled.dll] at the next restart" + after,
                  "The deletion of [\\??\\" + directory + "\\setup.exe] at the next restart" + after,
                  "The move of [\\??\\" + outside + "] to [\\??\\" + directory + "\\into.txt] at the next restart" +
                      after,
              }));
}

// Either value the system reads at restart; one that holds nothing else
// then goes, and one without such an operation is left alone.
TEST_F(PendingOperationsInside, EachValueIsWrittenBackOrDeletedWhenNothingIsLeft) {
    const SavedPendingOperations saved;
    const files::HeldDirectory temp = files::openDirectory(root);
    const std::vector<PendingOperationTexts> elsewhere{{L"\\??\\C:\\elsewhere\\a.txt", L""}};
    for (int i = 0; i < 2; ++i) {
        const wchar_t* name = SavedPendingOperations::kNames[i];
        const wchar_t* other = SavedPendingOperations::kNames[1 - i];
        SCOPED_TRACE(tstrings::toMultiByte(name));
        {
            SecureDirectory secure = createSecureDirectory(temp);
            testing_support::setPendingOperations({{systemText(secure.path() + "\\setup.exe"), L""}}, name);
            testing_support::setPendingOperations(elsewhere, other);
            secure.remove();
        }
        EXPECT_FALSE(testing_support::pendingValueExists(name));
        EXPECT_EQ(testing_support::pendingOperations(other), elsewhere);
    }
}
