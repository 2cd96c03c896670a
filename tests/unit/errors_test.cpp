#include "common/diagnostics/Log.h"
#include "common/diagnostics/PmkError.h"
#include "common/windows/WinErrorHandling.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <string>

using tstrings::TextBuilder;

TEST(LocatedMessage, NamesTheBaseNameLineAndFunction) {
    struct Row {
        const char* file;
        int line;
        const char* text;
        const char* expected;
    };
    const Row rows[] = {
        {"plain.cpp", 10, "", "plain.cpp(10) at f::g(): "},
        {"C:\\src\\a\\b.cpp", 27, "T", "b.cpp(27) at f::g(): T"},
        {"/src/a/c.cpp", -5, "T", "c.cpp(-5) at f::g(): T"},
        {"C:\\src/mixed\\last/d.cpp", 1, "x y", "d.cpp(1) at f::g(): x y"},
        {"C:/src\\mixed/last\\e.cpp", 1, "x", "e.cpp(1) at f::g(): x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const PmkError<std::runtime_error> error(row.text, SourceLocation{row.file, "f::g", row.line});
        EXPECT_STREQ(error.what(), row.expected);
        // The base part keeps the text without the location.
        EXPECT_STREQ(static_cast<const std::runtime_error&>(error).std::runtime_error::what(), row.text);
    }
}

TEST(LocatedMessage, EveryBaseCatchesItsError) {
    const SourceLocation where{"x.cpp", "`anonymous-namespace'::run", 3};
    try {
        throw PmkError<std::invalid_argument>(std::invalid_argument("bad"), where);
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "x.cpp(3) at `anonymous-namespace'::run(): bad");
    }
    try {
        throw PmkError<SysError>(SysError(TextBuilder("m"), nullptr, 2), where);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("x.cpp(3) at `anonymous-namespace'::run(): m. System error [2](", 0), 0u)
            << e.what();
    }
    try {
        throw PmkError<std::runtime_error>(TextBuilder("n=") << 5u, where);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "x.cpp(3) at `anonymous-namespace'::run(): n=5");
    }
}

TEST(JoinErrorMessages, SeparatorFollowsTheFirstText) {
    struct Row {
        const char* first;
        const char* second;
        const char* expected;
    };
    const Row rows[] = {
        {"", "", ""},
        {"", "S", "S"},
        {"  ", " S \n", "S"},
        {"F", "", "F"},
        {"F", "  \t", "F"},
        {"F", "S", "F. S"},
        {"F!", "S", "F! S"},
        {"F;", "S", "F; S"},
        {"F.", "S", "F. S"},
        {"F,", "S", "F, S"},
        {"F:", "S", "F: S"},
        {"F?", "S", "F? S"},
        {"  F  \r\n", "  S  ", "  F. S"},
        {"F\xC3\xA9", "S", "F\xC3\xA9. S"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("[") + row.first + "] [" + row.second + "]");
        EXPECT_EQ(joinErrorMessages(row.first, row.second), row.expected);
    }
}

TEST(SystemErrorText, UsesTheSystemsDescriptionWithoutClosingPeriod) {
    const std::string description = systemErrorDescription(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(description.empty());
    EXPECT_NE(description, "No description available");
    EXPECT_NE(description.back(), '.');
    EXPECT_EQ(description.find_first_of("\r\n\t"), std::string::npos);
    EXPECT_EQ(systemErrorText(ERROR_ACCESS_DENIED), "system error 5 (" + description + ")");
    // Codes are unsigned, even with the high bit set.
    EXPECT_EQ(systemErrorText(0xE0000001u).rfind("system error 3758096385 (", 0), 0u);
    EXPECT_EQ(systemErrorDescription(0x2FFFFFFFu), "No description available");
    EXPECT_EQ(systemErrorText(0).rfind("system error 0 (", 0), 0u);
}

TEST(SysErrorText, JoinsMessageCodeAndDescription) {
    const std::string description = systemErrorDescription(ERROR_FILE_NOT_FOUND);
    struct Row {
        const char* message;
        const char* expected;
    };
    const std::string tail = "System error [2](system error 2 (" + description + "))";
    const Row rows[] = {
        {"CreateProcess failed", "CreateProcess failed. "},
        {"Open failed!", "Open failed! "},
        {"trailing  \n", "trailing. "},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        // A failing function inside kernel32 has a module; the description
        // is the same as from the system table.
        EXPECT_EQ(SysError(TextBuilder(row.message), ::CreateFileA, ERROR_FILE_NOT_FOUND).what(),
                  row.expected + tail);
        EXPECT_EQ(SysError(TextBuilder(row.message), nullptr, ERROR_FILE_NOT_FOUND).what(), row.expected + tail);
    }
}

TEST(SysErrorText, AnAddressOutsideEveryModuleGivesNoDescriptionAndAWarning) {
    void* heap = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(heap, nullptr);
    const testing_support::LogMark mark;
    const SysError error(TextBuilder("call failed"), heap, 5);
    EXPECT_STREQ(error.what(), "call failed. System error [5]");
    const auto warnings = mark.messages("WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    char address[32];
    std::snprintf(address, sizeof(address), "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(heap)));
    EXPECT_EQ(warnings[0], std::string("GetModuleHandleEx() failed for ") + address + " address.");
    ::VirtualFree(heap, 0, MEM_RELEASE);
}

TEST(Reporters, WriteOneErrorRecordEach) {
    const testing_support::LogMark mark;
    const SourceLocation where{"C:\\src\\wrapper4wrapper.cpp", "`anonymous-namespace'::run", 42};
    reportException(where, PmkError<std::runtime_error>("boom", SourceLocation{"/a/b.cpp", "f", 7}));
    reportUnknownException(where);
    reportError(where, "plain");
    const auto records = mark.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].message, "Exception with message 'b.cpp(7) at f(): boom' caught");
    EXPECT_EQ(records[1].message, "Unknown exception caught");
    EXPECT_EQ(records[2].message, "plain");
    for (const auto& record : records) {
        EXPECT_NE(record.header.find(", wrapper4wrapper.cpp:42 (`anonymous-namespace'::run)"), std::string::npos)
            << record.header;
    }
}
