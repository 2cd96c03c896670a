// The installer's environment with a private TEMP: the launcher's own, every
// entry as it was and in its place, but TEMP and TMP, which are set however
// their names were written, and added where Windows keeps them sorted when
// they were missing.

#include "EnvironmentBlock.h"

#include "TestSupport.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace launcher;

namespace {

// An environment block from its entries: each ends with a null, and one
// more follows the last.
std::wstring block(const std::vector<std::wstring>& entries) {
    std::wstring text;
    for (const std::wstring& entry : entries) {
        text += entry;
        text += L'\0';
    }
    if (text.empty()) {
        text += L'\0';
    }
    return text + L'\0';
}

// The entries again, for messages that read.
std::vector<std::string> entriesOf(const std::wstring& text) {
    std::vector<std::string> entries;
    for (std::size_t at = 0; at < text.size() && text[at] != L'\0'; at = text.find(L'\0', at) + 1) {
        entries.push_back(tstrings::toMultiByte(text.substr(at, text.find(L'\0', at) - at)));
    }
    return entries;
}

const wchar_t kPrivate[] = L"C:\\Users\\Жук\\AppData\\Local\\Temp\\pmk1.tmp\\temp";
const std::vector<EnvironmentSetting> kSettings{{L"TEMP", kPrivate}, {L"TMP", kPrivate}};
const std::wstring kTemp = std::wstring(L"TEMP=") + kPrivate;
const std::wstring kTmp = std::wstring(L"TMP=") + kPrivate;

} // namespace

TEST(EnvironmentBlock, SetsTempAndTmpAndKeepsEveryOtherEntryInItsPlace) {
    struct Row {
        const char* name;
        std::vector<std::wstring> given;
        std::vector<std::wstring> expected;
    };
    const Row rows[] = {
        {"both there",
         {L"ALLUSERSPROFILE=C:\\ProgramData", L"TEMP=C:\\Users\\u\\Temp", L"TMP=C:\\Users\\u\\Temp", L"windir=C:\\Windows"},
         {L"ALLUSERSPROFILE=C:\\ProgramData", kTemp, kTmp, L"windir=C:\\Windows"}},
        // Sorted without regard to case: between "a" and "zed", not before "a".
        {"both missing", {L"a=1", L"zed=2"}, {L"a=1", kTemp, kTmp, L"zed=2"}},
        {"written in other cases", {L"tEmP=x", L"Path=C:\\Windows", L"tmp=y"}, {kTemp, L"Path=C:\\Windows", kTmp}},
        {"twice, in two cases", {L"TEMP=a", L"temp=b", L"TMP=c"}, {kTemp, kTmp}},
        // Named "=C:" and the like: never TEMP, wherever they stand.
        {"the drives' current directories", {L"=C:=C:\\work", L"=D:=D:\\", L"TMP=x"},
         {L"=C:=C:\\work", L"=D:=D:\\", kTemp, kTmp}},
        {"names that only begin alike", {L"TEMPDIR=a", L"TEMP=b", L"TMPDIR=c"}, {L"TEMPDIR=a", kTemp, kTmp, L"TMPDIR=c"}},
        {"values in any script", {L"GREETING=Привет 😀", L"TEMP=C:\\Temp"}, {L"GREETING=Привет 😀", kTemp, kTmp}},
        {"an empty environment", {}, {kTemp, kTmp}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::wstring given = block(row.given);
        const std::wstring made = environmentWith(given.c_str(), kSettings);
        EXPECT_EQ(entriesOf(made), entriesOf(block(row.expected)));
        EXPECT_TRUE(made == block(row.expected)) << "the block ends with two nulls, and holds nothing else";
    }
    EXPECT_TRUE(environmentWith(nullptr, kSettings) == block({kTemp, kTmp}));
}

TEST(EnvironmentBlock, StartsFromTheLaunchersOwnEnvironment) {
    const testing_support::ScopedEnvironmentVariable greeting("PMK_GREETING", "Привет 😀");
    const std::vector<std::string> entries = entriesOf(ownEnvironmentWith(kSettings));
    const std::vector<std::string> expected{"PMK_GREETING=Привет 😀", tstrings::toMultiByte(kTemp),
                                            tstrings::toMultiByte(kTmp)};
    for (const std::string& entry : expected) {
        EXPECT_EQ(std::count(entries.begin(), entries.end(), entry), 1) << entry;
    }
    for (const std::string& entry : entries) {
        const std::string name = entry.substr(0, entry.find('=', 1));
        EXPECT_TRUE(entry == expected[1] || entry == expected[2] ||
                    (_stricmp(name.c_str(), "TEMP") != 0 && _stricmp(name.c_str(), "TMP") != 0))
            << entry;
    }
}
