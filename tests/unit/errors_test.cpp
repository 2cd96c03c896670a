#include "common/diagnostics/Log.h"
#include "common/diagnostics/PmkError.h"
#include "common/windows/WinErrorHandling.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

using tstrings::TextBuilder;

namespace {

// What each site below is written in, as the records name it.
struct Live {
    SourceLocation where;
    const char* expected;
};

Live freeFunction() { return {SourceLocation::current(), "`anonymous-namespace'::freeFunction"}; }

template <class T>
Live templateFunction(T) {
    return {SourceLocation::current(), "`anonymous-namespace'::templateFunction"};
}

struct Widget {
    Widget() : made{SourceLocation::current(), "`anonymous-namespace'::Widget::Widget"} {}
    Live operator==(const Widget&) const {
        return {SourceLocation::current(), "`anonymous-namespace'::Widget::operator=="};
    }
    Live operator()(int) const { return {SourceLocation::current(), "`anonymous-namespace'::Widget::operator()"}; }
    Live operator<<(int) const { return {SourceLocation::current(), "`anonymous-namespace'::Widget::operator<<"}; }
    explicit operator Live() const {
        return {SourceLocation::current(), "`anonymous-namespace'::Widget::operator `anonymous-namespace'::Live"};
    }
    Live inLambda() const {
        return [] { return Live{SourceLocation::current(), "`anonymous-namespace'::Widget::inLambda"}; }();
    }
    Live made;
};

template <int N>
struct Sized {
    static Live member() { return {SourceLocation::current(), "`anonymous-namespace'::Sized<N>::member"}; }
};

} // namespace

namespace named {
Live inNamespace() { return {SourceLocation::current(), "named::inNamespace"}; }
std::string (*pointerReturning())(const std::string&) {
    static Live seen;
    seen = {SourceLocation::current(), "named::pointerReturning"};
    EXPECT_EQ(functionName(seen.where.function), seen.expected) << seen.where.function;
    return nullptr;
}
} // namespace named

TEST(FunctionName, KeepsTheQualifiedNameOfWhatTheCompilerGives) {
    struct Row {
        const char* signature;
        const char* name;
    };
    // Signatures as GCC gives them for the function a location is taken in.
    const Row rows[] = {
        {"int main()", "main"},
        {"int launcher::run()", "launcher::run"},
        {"void global()", "global"},
        {"long long unsigned int launcher::big()", "launcher::big"},
        {"static std::vector<std::__cxx11::basic_string<char> > launcher::Identity::list(const std::map<int, int>&)",
         "launcher::Identity::list"},
        {"launcher::Identity::Identity()", "launcher::Identity::Identity"},
        {"launcher::Identity::~Identity()", "launcher::Identity::~Identity"},
        {"virtual launcher::D::~D()", "launcher::D::~D"},
        {"virtual int launcher::D::v()", "launcher::D::v"},
        {"void launcher::{anonymous}::T::f() const", "launcher::`anonymous-namespace'::T::f"},
        {"launcher::{anonymous}::T::T()", "launcher::`anonymous-namespace'::T::T"},
        {"void {anonymous}::top()", "`anonymous-namespace'::top"},
        {"std::string SysInfo::{anonymous}::getModulePath(HMODULE)", "SysInfo::`anonymous-namespace'::getModulePath"},
        // Operators, whose names hold brackets, spaces and '<' or '>'.
        {"bool launcher::Identity::operator==(const launcher::Identity&) const", "launcher::Identity::operator=="},
        {"bool launcher::Identity::operator<(const launcher::Identity&) const", "launcher::Identity::operator<"},
        {"bool launcher::Identity::operator>(const launcher::Identity&) const", "launcher::Identity::operator>"},
        {"int launcher::Identity::operator<=>(const launcher::Identity&) const", "launcher::Identity::operator<=>"},
        {"launcher::Identity& launcher::Identity::operator<<(int)", "launcher::Identity::operator<<"},
        {"launcher::Identity& launcher::Identity::operator>>(int)", "launcher::Identity::operator>>"},
        {"launcher::Identity* launcher::Identity::operator->()", "launcher::Identity::operator->"},
        {"void launcher::Identity::operator()(int)", "launcher::Identity::operator()"},
        {"int launcher::S::operator[](int)", "launcher::S::operator[]"},
        {"bool launcher::S::operator!() const", "launcher::S::operator!"},
        {"launcher::S& launcher::S::operator=(const launcher::S&)", "launcher::S::operator="},
        {"launcher::Identity::operator bool() const", "launcher::Identity::operator bool"},
        {"static void* launcher::S::operator new(std::size_t)", "launcher::S::operator new"},
        {"static void launcher::S::operator delete(void*)", "launcher::S::operator delete"},
        {"std::string operator\"\"_x(const char*, std::size_t)", "operator\"\"_x"},
        // Templates: the compiler's "[with ...]" goes; a class's parameters stay.
        {"T launcher::twice(T) [with T = int]", "launcher::twice"},
        {"T launcher::twice(T) [with T = std::__cxx11::basic_string<char>]", "launcher::twice"},
        {"void launcher::Fixed<N>::f() [with int N = 3]", "launcher::Fixed<N>::f"},
        {"static U launcher::Fixed<N>::g(U) [with U = double; int N = 3]", "launcher::Fixed<N>::g"},
        {"launcher::S::operator U() const [with U = int]", "launcher::S::operator U"},
        {"DllFunction<Signature>::operator Signature() const [with Signature = long int (*)(_OSVERSIONINFOEXW*)]",
         "DllFunction<Signature>::operator Signature"},
        // A lambda is named by the function it is written in.
        {"launcher::run()::<lambda()>", "launcher::run"},
        {"launcher::run()::<lambda(int, const char*)>", "launcher::run"},
        {"launcher::run()::<lambda()>::<lambda()>", "launcher::run"},
        {"launcher::{anonymous}::T::f() const::<lambda()>", "launcher::`anonymous-namespace'::T::f"},
        {"launcher::tw<int>(int)::<lambda()>", "launcher::tw"},
        {"void launcher::run()::Local::f()", "launcher::run()::Local::f"},
        // Parameters that hold brackets of their own.
        {"void launcher::withPointer(void (*)(int), int (&)[3])", "launcher::withPointer"},
        {"const wchar_t* (* launcher::pointerReturn())(int)", "launcher::pointerReturn"},
        // The other spelling of an unnamed namespace, from another compiler.
        {"void (anonymous namespace)::top()", "`anonymous-namespace'::top"},
        // A plain name comes back unchanged.
        {"launcher::run", "launcher::run"},
        {"`anonymous-namespace'::run", "`anonymous-namespace'::run"},
        {"f", "f"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.signature);
        EXPECT_EQ(functionName(row.signature), row.name);
        EXPECT_EQ(functionName(row.name), row.name); // and a name stays what it is
    }
}

TEST(FunctionName, NamesTheFunctionEachLocationIsTakenIn) {
    const Widget widget;
    const Live live[] = {
        freeFunction(),     templateFunction(1),  templateFunction(std::string()),
        widget.made,        widget == widget,     widget(1),
        widget << 1,        Live(widget),         widget.inLambda(),
        Sized<3>::member(), named::inNamespace(),
    };
    for (const Live& row : live) {
        EXPECT_EQ(functionName(row.where.function), row.expected) << row.where.function;
        EXPECT_STREQ(sourceBaseName(row.where.file), "errors_test.cpp");
    }
    named::pointerReturning();
}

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
        const PmkError error(row.text, SourceLocation{row.file, "void f::g(int) const", row.line});
        EXPECT_STREQ(error.what(), row.expected);
        EXPECT_STREQ(error.text(), row.text);
        EXPECT_EQ(error.code(), ErrorCode{});
    }
}

TEST(PmkError, CarriesItsCodeAndKindAndReportsThemInItsMessage) {
    const SourceLocation where{"x.cpp", "void {anonymous}::run()", 3};
    const std::string notFound = "(" + systemErrorText(ERROR_FILE_NOT_FOUND) + ")";
    struct Row {
        ErrorCode code;
        std::uint32_t describedAs;
        std::string expected;
    };
    const Row rows[] = {
        {{}, 0, "x.cpp(3) at `anonymous-namespace'::run(): m"},
        {win32Error(ERROR_FILE_NOT_FOUND), 0,
         "x.cpp(3) at `anonymous-namespace'::run(): m. System error [2]" + notFound},
        {ntStatus(0xC0000034u), ERROR_FILE_NOT_FOUND,
         "x.cpp(3) at `anonymous-namespace'::run(): m (NTSTATUS 0xC0000034). System error [2]" + notFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        try {
            throw PmkError("m", where, row.code, nullptr, row.describedAs);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), row.expected);
            const auto& error = dynamic_cast<const PmkError&>(e);
            EXPECT_EQ(error.code(), row.code);
            EXPECT_STREQ(error.text(), "m");
            EXPECT_EQ(error.where().line, 3);
            // Made once: every report of the object reads the same text, and
            // a copy makes the same one.
            EXPECT_EQ(error.what(), e.what());
            const PmkError copy = error;
            EXPECT_EQ(copy.what(), row.expected);
        }
    }
}

TEST(PmkError, AFailedCallCarriesTheCodeAndTheLineOfItsThrow) {
    const testing_support::ThrownError thrown = testing_support::thrownError(
        [] { throwSysError(SourceLocation::current(), TextBuilder("CreateFile failed"), ::CreateFileW, 5); });
    EXPECT_EQ(thrown.code, win32Error(ERROR_ACCESS_DENIED));
    EXPECT_EQ(thrown.file, "errors_test.cpp");
    EXPECT_EQ(thrown.function, "PmkError_AFailedCallCarriesTheCodeAndTheLineOfItsThrow_Test::TestBody");
    EXPECT_EQ(thrown.text, "CreateFile failed");
    const int line = __LINE__ + 2;
    try {
        throwSysError(SourceLocation::current(), TextBuilder("x"), nullptr, 5);
    } catch (const PmkError& e) {
        EXPECT_EQ(e.where().line, line);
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

TEST(WithSystemError, JoinsMessageCodeAndDescription) {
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
        EXPECT_EQ(withSystemError(TextBuilder(row.message), ::CreateFileA, ERROR_FILE_NOT_FOUND), row.expected + tail);
        EXPECT_EQ(withSystemError(TextBuilder(row.message), nullptr, ERROR_FILE_NOT_FOUND), row.expected + tail);
    }
}

TEST(WithSystemError, AnAddressOutsideEveryModuleGivesNoDescriptionAndAWarning) {
    void* heap = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(heap, nullptr);
    const testing_support::LogMark mark;
    EXPECT_EQ(withSystemError(TextBuilder("call failed"), heap, 5), "call failed. System error [5]");
    const auto warnings = mark.messages("WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    char address[32];
    std::snprintf(address, sizeof(address), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(heap)));
    EXPECT_EQ(warnings[0], std::string("GetModuleHandleEx() failed for ") + address + " address.");
    ::VirtualFree(heap, 0, MEM_RELEASE);
}

TEST(Reporters, WriteOneErrorRecordEach) {
    const testing_support::LogMark mark;
    const SourceLocation where{"C:\\src\\wrapper4wrapper.cpp", "`anonymous-namespace'::run", 42};
    reportException(where, PmkError("boom", SourceLocation{"/a/b.cpp", "f", 7}));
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
