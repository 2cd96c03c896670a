#pragma once
// The Windows calls that write a text into the caller's buffer and say when
// it does not fit: asked with a buffer, grown, asked again, until the whole
// text is in. Header only, and needing nothing else of the project, so that
// launcher-wrap (which links none of the launcher's modules) uses it too.
// Threads: no shared state; any thread may call it.

#include <windows.h>

#include <string>
#include <utility>

namespace winapi {

// How a call answers a buffer that is too small.
enum class WhenTooSmall {
    // With the size it needs, the terminator included (and the length without
    // it when the text fits): GetTempPathW, GetSystemDirectoryW,
    // GetFinalPathNameByHandleW.
    ReportsSize,
    // With the buffer's own size, having written as much as fits (Wine and XP
    // without a terminator): GetModuleFileNameW. The size it needs is
    // unknown, so the buffer is doubled.
    FillsBuffer,
};

struct GrownText {
    enum class Outcome {
        Whole,     // `text` is the whole text, without its terminator
        Failed,    // the call returned 0; `error` is its last error
        NeverFits, // it still wanted more at the longest size tried
    };
    Outcome outcome = Outcome::Failed;
    std::wstring text;
    DWORD error = ERROR_SUCCESS;
};

// No path is longer than 32767 characters (the limit of the system's counted
// strings); a call that still asks for more at twice that is not answering
// about a path. Nor is one whose text keeps growing between the calls.
constexpr DWORD kLongestGrownText = 65536;
constexpr int kMostGrowingCalls = 16;

// Calls `call(buffer, size)`, which returns a count of characters and 0 on
// failure, first with `firstSize` characters, then with as many as it asks
// for (ReportsSize) or twice as many (FillsBuffer), until the text fits.
// A result of 0 is always a failure: none of these calls has an empty answer.
template <class Call>
GrownText readGrowing(Call call, WhenTooSmall whenTooSmall, DWORD firstSize = MAX_PATH) {
    GrownText reply;
    std::wstring buffer(firstSize, L'\0');
    for (int calls = 0; calls < kMostGrowingCalls; ++calls) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD count = static_cast<DWORD>(call(buffer.data(), size));
        if (count == 0) {
            // Right after the call, before anything else can change it.
            reply.error = ::GetLastError();
            return reply;
        }
        // A count below the size is the length of a text that fitted with
        // its terminator; anything else asks for more room.
        if (count < size) {
            buffer.resize(count);
            reply.outcome = GrownText::Outcome::Whole;
            reply.text = std::move(buffer);
            return reply;
        }
        // Always more than before, so that a call answering its own size
        // back cannot keep the loop at one size.
        const DWORD next = whenTooSmall == WhenTooSmall::ReportsSize && count > size ? count : 2 * size;
        if (next > kLongestGrownText) {
            break;
        }
        buffer.assign(next, L'\0');
    }
    reply.outcome = GrownText::Outcome::NeverFits;
    return reply;
}

} // namespace winapi
