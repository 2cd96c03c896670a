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

// Every UTF-16 text converts and comes back unit for unit; a record shows
// each unpaired half marked, from the wide text and from its narrow form.
TEST(Utf8, HoldsEveryUtf16TextAndShowsUnpairedHalvesMarked) {
    struct Row {
        const char* name;
        std::wstring wide;
        std::string narrow;
        std::string shown;
    };
    const Row rows[] = {
        {"empty", L"", "", ""},
        {"ASCII", L"plain", "plain", "plain"},
        {"two bytes", L"\u00e9", "\xC3\xA9", "\xC3\xA9"},
        {"a path", L"C:\\Program Files\\\u00c5ngstr\u00f6m", "C:\\Program Files\\\xC3\x85ngstr\xC3\xB6m",
         "C:\\Program Files\\\xC3\x85ngstr\xC3\xB6m"},
        {"three bytes", L"\u20ac", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"around the surrogates", L"\uD7FF\uE000\uFFFD", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD",
         "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"},
        {"a pair", L"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"the first and the last pair", L"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"a NUL", std::wstring(L"a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
        {"a high half alone", L"\xD800", "\xED\xA0\x80", "<U+D800>"},
        {"a low half alone", L"\xDFFF", "\xED\xBF\xBF", "<U+DFFF>"},
        {"a high half inside", L"a\xD800z", "a\xED\xA0\x80z", "a<U+D800>z"},
        {"a low half at the start", L"\xDC00setup.exe", "\xED\xB0\x80setup.exe", "<U+DC00>setup.exe"},
        {"a high half at the end", L"C:\\setup\xDBFF", "C:\\setup\xED\xAF\xBF", "C:\\setup<U+DBFF>"},
        // In the wrong order they are two unpaired halves, never a pair.
        {"a reversed pair", L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80", "<U+DC00><U+D800>"},
        {"a high half, then a pair", L"\xD800\xD800\xDC00", "\xED\xA0\x80\xF0\x90\x80\x80", "<U+D800>\xF0\x90\x80\x80"},
        {"a pair, then a low half", L"\xD800\xDC00\xDC00", "\xF0\x90\x80\x80\xED\xB0\x80", "\xF0\x90\x80\x80<U+DC00>"},
        {"mixed with text of every length", L"\U0001F600\xD83D \u0416x\xDE00\u20ac",
         "\xF0\x9F\x98\x80\xED\xA0\xBD \xD0\x96x\xED\xB8\x80\xE2\x82\xAC",
         "\xF0\x9F\x98\x80<U+D83D> \xD0\x96x<U+DE00>\xE2\x82\xAC"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(toMultiByte(row.wide), row.narrow);
        EXPECT_EQ(fromMultiByte(row.narrow), row.wide);
        EXPECT_EQ(printable(row.wide), row.shown);
        EXPECT_EQ(printable(row.narrow), row.shown);
        // What a record shows is UTF-8 as the system reads it strictly.
        EXPECT_TRUE(testing_support::isStrictUtf8(row.shown));
    }
}

// Every unit alone, and every high half before a low one, before another
// high one and at the end, comes back as it was; a pair is four bytes, never
// two three-byte halves.
TEST(Utf8, EveryUnitAndEveryPairComesBack) {
    for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        const std::wstring text(1, static_cast<wchar_t>(unit));
        ASSERT_EQ(fromMultiByte(toMultiByte(text)), text) << unit;
    }
    for (std::uint32_t high = 0xD800; high <= 0xDBFF; ++high) {
        for (const std::uint32_t next : {0xDC00u, 0xDE00u, 0xDFFFu, 0xD800u, 0x41u}) {
            const std::wstring text{static_cast<wchar_t>(high), static_cast<wchar_t>(next)};
            const std::string narrow = toMultiByte(text);
            ASSERT_EQ(fromMultiByte(narrow), text) << high << " " << next;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                ASSERT_EQ(narrow.size(), 4u) << high << " " << next;
            }
        }
    }
}

// A narrow text that toMultiByte never makes is refused, shown with what
// cannot be read marked: the record of the refusal is valid UTF-8 too.
TEST(Utf8, ANarrowTextThatIsNotHeldUnicodeThrowsNamingIt) {
    struct Row {
        std::string narrow;
        std::string shown;
    };
    const Row rows[] = {
        {"\xC3\x28", "<0xC3>("},
        {"ok\xFF", "ok<0xFF>"},
        // Overlong forms, a cut sequence, and a code point past U+10FFFF.
        {"\xC0\xAF", "<0xC0><0xAF>"},
        {"\xE0\x80\xAF", "<0xE0><0x80><0xAF>"},
        {"x\xE2\x82", "x<0xE2><0x82>"},
        {"\xED\xA0", "<0xED><0xA0>"},
        {"\xF4\x90\x80\x80", "<0xF4><0x90><0x80><0x80>"},
        {"\xD0\x96\xD1\x83\xD0\xBA\xFF", "\xD0\x96\xD1\x83\xD0\xBA<0xFF>"},
        // A pair in two three-byte halves: U+1F600 has one form, and a
        // second would give one name two texts.
        {"\xED\xA0\xBD\xED\xB8\x80", "<U+D83D><U+DE00>"},
        {"a\xED\xAF\xBF\xED\xB0\x80z", "a<U+DBFF><U+DC00>z"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        EXPECT_EQ(printable(row.narrow), row.shown);
        EXPECT_TRUE(testing_support::isStrictUtf8(row.shown));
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
        EXPECT_EQ(toLower(row.a) == toLower(row.b), row.equal);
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
