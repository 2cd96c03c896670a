// The helper for the calls that are asked with a buffer, grown and asked
// again: at and just above its first buffer size of 260 characters, with
// calls that behave as the two kinds of Windows call do, and with the real
// calls where Wine lets a text reach that length.

#include "common/windows/GrowingBuffer.h"

#include "TestSupport.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

using namespace testing_support;
using winapi::GrownText;
using winapi::WhenTooSmall;

namespace {

// A call that answers about `text` the way the calls of `kind` do, and notes
// the size of every buffer it was given.
struct FakeCall {
    WhenTooSmall kind;
    std::wstring text;
    std::vector<DWORD>* sizes;

    DWORD operator()(wchar_t* buffer, DWORD size) const {
        sizes->push_back(size);
        const DWORD length = static_cast<DWORD>(text.size());
        if (length < size) {
            text.copy(buffer, length);
            buffer[length] = L'\0';
            return length;
        }
        if (kind == WhenTooSmall::ReportsSize) {
            return length + 1;
        }
        // As much as fits, without a terminator, as Wine and XP leave it.
        text.copy(buffer, size);
        return size;
    }
};

std::wstring textOf(std::size_t length) {
    std::wstring text;
    for (std::size_t i = 0; i < length; ++i) {
        text += static_cast<wchar_t>(L'a' + i % 26);
    }
    return text;
}

std::string outcomeName(GrownText::Outcome outcome) {
    switch (outcome) {
    case GrownText::Outcome::Whole:
        return "whole";
    case GrownText::Outcome::Failed:
        return "failed";
    case GrownText::Outcome::NeverFits:
        return "never fits";
    }
    return "?";
}

} // namespace

TEST(GrowingBuffer, ReadsTextsAtAndJustAboveTheFirstBufferWhole) {
    struct Row {
        WhenTooSmall kind;
        std::size_t length;
        std::vector<DWORD> sizes;
    };
    const Row rows[] = {
        // 259 characters and the terminator fill the first buffer.
        {WhenTooSmall::ReportsSize, 259, {260}},
        // Asked again with exactly the size reported.
        {WhenTooSmall::ReportsSize, 260, {260, 261}},
        {WhenTooSmall::ReportsSize, 261, {260, 262}},
        {WhenTooSmall::ReportsSize, 1000, {260, 1001}},
        {WhenTooSmall::FillsBuffer, 259, {260}},
        // A full buffer may be a cut name: doubled until one is not full.
        {WhenTooSmall::FillsBuffer, 260, {260, 520}},
        {WhenTooSmall::FillsBuffer, 261, {260, 520}},
        {WhenTooSmall::FillsBuffer, 1040, {260, 520, 1040, 2080}},
        {WhenTooSmall::FillsBuffer, 32767, {260, 520, 1040, 2080, 4160, 8320, 16640, 33280}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE((row.kind == WhenTooSmall::ReportsSize ? "reports its size, " : "fills the buffer, ") +
                     std::to_string(row.length) + " characters");
        std::vector<DWORD> sizes;
        const std::wstring text = textOf(row.length);
        const GrownText reply = winapi::readGrowing(FakeCall{row.kind, text, &sizes}, row.kind);
        EXPECT_EQ(outcomeName(reply.outcome), "whole");
        EXPECT_TRUE(reply.text == text) << reply.text.size() << " characters back";
        EXPECT_EQ(sizes, row.sizes);
    }
}

TEST(GrowingBuffer, AFailedCallGivesItsOwnErrorAtOnce) {
    for (const bool onTheSecondCall : {false, true}) {
        SCOPED_TRACE(onTheSecondCall ? "the second call fails" : "the first call fails");
        int calls = 0;
        const GrownText reply = winapi::readGrowing(
            [&](wchar_t*, DWORD size) -> DWORD {
                if (++calls == 1 && onTheSecondCall) {
                    return size + 40;
                }
                ::SetLastError(ERROR_ACCESS_DENIED);
                return 0;
            },
            WhenTooSmall::ReportsSize);
        EXPECT_EQ(outcomeName(reply.outcome), "failed");
        EXPECT_EQ(reply.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(calls, onTheSecondCall ? 2 : 1);
    }
}

TEST(GrowingBuffer, ACallThatNeverHasEnoughEndsAfterAFewCalls) {
    struct Row {
        const char* what;
        WhenTooSmall kind;
        DWORD (*answer)(DWORD size);
    };
    const Row rows[] = {
        {"always one more", WhenTooSmall::ReportsSize, [](DWORD size) { return size + 1; }},
        {"its own size back", WhenTooSmall::ReportsSize, [](DWORD size) { return size; }},
        {"far too much", WhenTooSmall::ReportsSize, [](DWORD) { return DWORD{0x7FFFFFFF}; }},
        {"always full", WhenTooSmall::FillsBuffer, [](DWORD size) { return size; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int calls = 0;
        const GrownText reply = winapi::readGrowing(
            [&](wchar_t*, DWORD size) {
                ++calls;
                return row.answer(size);
            },
            row.kind);
        EXPECT_EQ(outcomeName(reply.outcome), "never fits");
        EXPECT_LE(calls, winapi::kMostGrowingCalls);
    }
}

// The edges of the growth: a call that answers its own size back is asked
// with more room the next time, never with the same, and the longest text
// asked for is 65536 characters, terminator included, exactly.
TEST(GrowingBuffer, GrowsPastASizeAnsweredBackAndStopsAtTheLongestText) {
    struct Row {
        const char* what;
        WhenTooSmall kind;
        std::size_t length;
        DWORD firstAnswer; // 0: the fake call's own answer from the start
        const char* outcome;
        std::vector<DWORD> sizes;
    };
    const Row rows[] = {
        {"its own size back, then the text", WhenTooSmall::ReportsSize, 300, 260, "whole", {260, 520}},
        {"65535 characters: 65536 asked for", WhenTooSmall::ReportsSize, 65535, 0, "whole", {260, 65536}},
        {"65536 characters: 65537 asked for", WhenTooSmall::ReportsSize, 65536, 0, "never fits", {260}},
        {"33279 characters: the last doubling fits", WhenTooSmall::FillsBuffer, 33279, 0, "whole",
         {260, 520, 1040, 2080, 4160, 8320, 16640, 33280}},
        {"33280 characters: no doubling past 65536", WhenTooSmall::FillsBuffer, 33280, 0, "never fits",
         {260, 520, 1040, 2080, 4160, 8320, 16640, 33280}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<DWORD> sizes;
        const std::wstring text = textOf(row.length);
        const FakeCall fake{row.kind, text, &sizes};
        bool first = true;
        const GrownText reply = winapi::readGrowing(
            [&](wchar_t* buffer, DWORD size) {
                if (std::exchange(first, false) && row.firstAnswer != 0) {
                    sizes.push_back(size);
                    return row.firstAnswer;
                }
                return fake(buffer, size);
            },
            row.kind);
        EXPECT_EQ(outcomeName(reply.outcome), row.outcome);
        EXPECT_EQ(sizes, row.sizes);
        if (reply.outcome == GrownText::Outcome::Whole) {
            EXPECT_TRUE(reply.text == text) << reply.text.size() << " characters back";
        }
    }
}

// The real calls, where Wine lets a text reach the edge: the final path of a
// directory ("\\?\" and the path) and the file name of a library loaded from
// a long path. (Wine refuses a temporary directory of 259 characters or more
// with error 206, so GetTempPathW never gets there.)
class GrowingBufferCallTest : public TempDirTest {
protected:
    // A directory under `root` whose path is `length` characters long.
    std::string directoryOfLength(std::size_t length) {
        std::string directory = root;
        while (directory.size() + 1 + 100 + 1 + 8 < length) {
            directory += "\\" + std::string(100, 'd');
            makeDirectory(directory);
        }
        directory += "\\" + std::string(length - directory.size() - 1, 'e');
        EXPECT_TRUE(makeDirectory(directory)) << directory.size() << ": " << ::GetLastError();
        return directory;
    }
};

TEST_F(GrowingBufferCallTest, FinalPathsOf259To261CharactersAreReadWhole) {
    for (const std::size_t length : {259, 260, 261}) {
        SCOPED_TRACE(length);
        // The call gives the drive-letter form behind "\\?\".
        const std::string directory = directoryOfLength(length - 4);
        const HANDLE handle =
            ::CreateFileW(tstrings::fromMultiByte(directory).c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << ::GetLastError();
        const GrownText reply = winapi::readGrowing(
            [&](wchar_t* buffer, DWORD size) {
                return ::GetFinalPathNameByHandleW(handle, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            },
            WhenTooSmall::ReportsSize);
        ::CloseHandle(handle);
        EXPECT_EQ(outcomeName(reply.outcome), "whole");
        EXPECT_EQ(tstrings::toMultiByte(reply.text), "\\\\?\\" + directory);
    }
}

TEST_F(GrowingBufferCallTest, ModuleNamesOf259To261CharactersAreReadWhole) {
    for (const std::size_t length : {259, 260, 261}) {
        SCOPED_TRACE(length);
        const std::string directory = directoryOfLength(length - 1 - 8);
        const std::string library = directory + "\\" + std::string(4, 'm') + ".dll";
        ASSERT_EQ(library.size(), length);
        ASSERT_TRUE(::CopyFileW(tstrings::fromMultiByte(siblingProgram("pmkplanted.dll")).c_str(),
                                tstrings::fromMultiByte(library).c_str(), FALSE))
            << ::GetLastError();
        const HMODULE module = ::LoadLibraryW(tstrings::fromMultiByte(library).c_str());
        ASSERT_NE(module, nullptr) << ::GetLastError();
        const GrownText reply = winapi::readGrowing(
            [&](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(module, buffer, size); },
            WhenTooSmall::FillsBuffer);
        ::FreeLibrary(module);
        EXPECT_EQ(outcomeName(reply.outcome), "whole");
        EXPECT_EQ(tstrings::toMultiByte(reply.text), library);
    }
}
