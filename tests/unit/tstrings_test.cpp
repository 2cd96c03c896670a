#include "common/share/tstrings.h"

#include "common/diagnostics/PmkError.h"
#include "common/windows/WinErrorHandling.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

using namespace tstrings;

TEST(UnsafeFormat, FormatsLikePrintf) {
    EXPECT_EQ(unsafe_format("%s=%d (%04u)", "x", -3, 7u), "x=-3 (0007)");
    EXPECT_EQ(unsafe_format("no conversions at all"), "no conversions at all");
    EXPECT_EQ(unsafe_format("%s", ""), "");
}

TEST(UnsafeFormat, GrowsPastEachBufferSize) {
    // 256 characters are made per pass; check at, below and above each edge.
    for (const std::size_t length : {0u, 1u, 255u, 256u, 257u, 511u, 512u, 513u, 5000u}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'a');
        const std::string result = unsafe_format("%s", text.c_str());
        EXPECT_EQ(result.size(), length);
        EXPECT_EQ(result, text);
    }
}

TEST(UnsafeFormat, NullFormatIsAnInvalidArgument) {
    const testing_support::ThrownError thrown = testing_support::thrownError([] { unsafe_format(nullptr); });
    EXPECT_EQ(thrown.code, ErrorCode{});
    EXPECT_EQ(thrown.function, "tstrings::unsafe_format");
    EXPECT_EQ(thrown.text, "format is NULL");
}

TEST(Utf8, ConvertsBothWays) {
    struct Row {
        std::wstring wide;
        std::string narrow;
    };
    const Row rows[] = {
        {L"", ""},
        {L"plain", "plain"},
        {L"\u00e9", "\xC3\xA9"},
        {L"C:\\Program Files\\\u00c5ngstr\u00f6m", "C:\\Program Files\\\xC3\x85ngstr\xC3\xB6m"},
        {L"\u20ac", "\xE2\x82\xAC"},
        {L"\U0001F600", "\xF0\x9F\x98\x80"}, // a surrogate pair
        {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.narrow);
        EXPECT_EQ(toMultiByte(row.wide), row.narrow);
        EXPECT_EQ(fromMultiByte(row.narrow), row.wide);
    }
}

// Nothing is replaced or dropped: a text that cannot be converted exactly is
// an error that shows it, what cannot be converted marked.
TEST(Utf8, ATextThatCannotBeConvertedExactlyThrowsNamingIt) {
    struct WideRow {
        std::wstring wide;
        std::string shown;
    };
    const WideRow wideRows[] = {
        {L"a\xD800" L"b", "a<U+D800>b"},
        {L"\xDC00", "<U+DC00>"},
        {L"C:\\setup\xDBFF", "C:\\setup<U+DBFF>"},
        // A pair in the wrong order is two unpaired halves.
        {L"\xDC00\xD800", "<U+DC00><U+D800>"},
        {L"\U0001F600\xD83D \u0416", "\xF0\x9F\x98\x80<U+D83D> \xD0\x96"},
    };
    for (const WideRow& row : wideRows) {
        SCOPED_TRACE(row.shown);
        const testing_support::ThrownError thrown = testing_support::thrownError([&] { toMultiByte(row.wide); });
        EXPECT_EQ(thrown.code, win32Error(ERROR_NO_UNICODE_TRANSLATION));
        EXPECT_EQ(thrown.file, "tstrings.cpp");
        EXPECT_EQ(thrown.function, "tstrings::toMultiByte");
        EXPECT_EQ(thrown.text, "Cannot convert the UTF-16 text [" + row.shown + "] to UTF-8");
    }
    struct NarrowRow {
        std::string narrow;
        std::string shown;
    };
    const NarrowRow narrowRows[] = {
        {"\xC3\x28", "<0xC3>("},
        {"ok\xFF", "ok<0xFF>"},
        // A surrogate written as UTF-8, an overlong form, a cut sequence,
        // and a code point past U+10FFFF.
        {"\xED\xA0\x80", "<0xED><0xA0><0x80>"},
        {"\xC0\xAF", "<0xC0><0xAF>"},
        {"x\xE2\x82", "x<0xE2><0x82>"},
        {"\xF4\x90\x80\x80", "<0xF4><0x90><0x80><0x80>"},
        {"\xD0\x96\xD1\x83\xD0\xBA\xFF", "\xD0\x96\xD1\x83\xD0\xBA<0xFF>"},
    };
    for (const NarrowRow& row : narrowRows) {
        SCOPED_TRACE(row.shown);
        const testing_support::ThrownError thrown = testing_support::thrownError([&] { fromMultiByte(row.narrow); });
        EXPECT_EQ(thrown.code, win32Error(ERROR_NO_UNICODE_TRANSLATION));
        EXPECT_EQ(thrown.file, "tstrings.cpp");
        EXPECT_EQ(thrown.function, "tstrings::fromMultiByte");
        EXPECT_EQ(thrown.text, "Cannot convert the UTF-8 text [" + row.shown + "] to UTF-16");
    }
}

TEST(TextBuilder, WritesWideTextAsUtf8AndNumbersInDecimal) {
    TextBuilder builder("start ");
    builder << std::wstring(L"\u00e9") << " " << 4294967295u << " " << std::string("end");
    EXPECT_EQ(builder.str(), "start \xC3\xA9 4294967295 end");
    EXPECT_EQ(TextBuilder().str(), "");
    // Pointers and handles: 16 upper-case hex digits, no prefix; character
    // pointers stay text.
    char bytes[] = "text";
    EXPECT_EQ((TextBuilder() << reinterpret_cast<void*>(0xABCull)).str(), "0000000000000ABC");
    EXPECT_EQ((TextBuilder() << reinterpret_cast<HKEY>(0x80000000ull)).str(), "0000000080000000");
    EXPECT_EQ((TextBuilder() << static_cast<char*>(bytes)).str(), "text");
    EXPECT_EQ(TextBuilder(std::string("x")).str(), "x");
}

TEST(CaseInsensitive, FoldsAsciiLettersOnly) {
    struct Row {
        const char* a;
        const char* b;
        bool equal;
    };
    const Row rows[] = {
        {"Setup.EXE", "setup.exe", true},
        {"C:\\Temp\\PMK1.TMP", "c:\\temp\\pmk1.tmp", true},
        {"", "", true},
        {"setup.exe", "setup.exe ", false},
        {"\xC3\x80", "\xC3\xA0", false}, // capital and small a with grave
        {"[", "{", false},              // 0x5B is not a letter
        {"@", "`", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " | " + row.b);
        EXPECT_EQ(equalsIgnoreCase(row.a, row.b), row.equal);
    }
    EXPECT_EQ(toLower("ABC xyz \xC3\x80 Z[@"), "abc xyz \xC3\x80 z[@");
}

TEST(ToString, SignedAndUnsigned) {
    EXPECT_EQ(toString(std::int32_t{-1}), "-1");
    EXPECT_EQ(toString(std::int32_t{0}), "0");
    EXPECT_EQ(toString(std::int32_t{-2147483647 - 1}), "-2147483648");
    EXPECT_EQ(toString(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
    EXPECT_EQ(toString(std::uint64_t{100}), "100");
}
