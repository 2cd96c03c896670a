#pragma once
// Mechanics shared by the tests: a fresh directory per test, file helpers,
// and the log records this process wrote. Every path and text is UTF-8 and
// reaches Windows through the wide calls, so names in any script work.
//
// Every test process gets its own temporary directory (TEMP and TMP point
// into it before main runs), so the log, temporary names and leftovers of
// one test process never mix with another's.

#include "common/diagnostics/PmkError.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

// The process's own temporary directory, without a trailing separator.
const std::string& processTempDirectory();

// A new, empty directory for one test, removed with everything in it at the
// end of the test.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& relative) const;

    std::string root;
};

bool makeDirectory(const std::string& path);
// Every missing level of `path`; levels that exist (a drive, a share) pass.
void makeDirectories(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
// Waits until `path` exists (with `present` false: no longer exists), at
// most a minute; whether it came to that. For what another process makes or
// removes: a test waits for that, never for a time.
bool waitForPath(const std::string& path, bool present = true);
// Names of the entries of a directory (no "." or ".."), sorted.
std::vector<std::string> listNames(const std::string& directory);
// Removes a tree without the code under test; clears read-only attributes.
void removeTree(const std::string& path);

struct LoggedRecord {
    std::string header;  // the bracketed first line, without the brackets
    std::string level;   // TRACE, INFO, WARNING, ERROR, UNKNOWN
    std::string message; // the text after "LEVEL: "
};

// Whether `text` is UTF-8 as the system reads it strictly: no half of a
// surrogate pair, no byte that is no character.
bool isStrictUtf8(const std::string& text);

// Parses the log file's text into records (CRLF line ends expected).
std::vector<LoggedRecord> parseLog(const std::string& text);

// The records appended to this process's log since the mark was made.
class LogMark {
public:
    LogMark();
    std::vector<LoggedRecord> records() const;
    std::vector<std::string> messages(const std::string& level = "") const;

private:
    std::uint64_t offset;
};

std::string logPath();

// Whether `message` is the WARNING of a launcher whose start of the installer
// the system refused for a moment, and which tries it again. Wine's loader
// refuses one now and then under load, so any run may have such records;
// tests that compare a run's records with another's leave them out.
bool isRetriedStart(const std::string& message);

// The text of a failed Windows call as the code under test composes it for
// a record: `message`, the error's number and the system's description.
std::string failedCallText(const std::string& message, DWORD code);

// `message` with every duration a record gives ("after 0.104 s", "Waited
// 2.013 s") written as "# s": the records of two runs then compare equal.
std::string withoutDurations(const std::string& message);

// The what() of the exception `action` throws; a test failure when it
// throws nothing. For errors that carry no code.
std::string thrownMessage(const std::function<void()>& action);

// What the PmkError `action` throws carries: the code and its kind, the place
// as records show it (base name, function) and the text without either. A
// test failure, and an empty result, when it throws nothing or another type.
struct ThrownError {
    ErrorCode code;
    std::string file;
    std::string function;
    std::string text;
};
ThrownError thrownError(const std::function<void()>& action);
bool contains(const std::string& text, const std::string& part);

// Whether `what` is a located message: "<file>(<line>) at <function>(): "
// followed by exactly `text`.
::testing::AssertionResult isLocatedMessage(const std::string& what, const std::string& file,
                                            const std::string& function, const std::string& text);

// ---- Command lines ----

// One argument quoted by the rules CommandLineToArgvW and the C run-time
// split by: backslashes are doubled only before a quote or the end.
std::string quoteArgument(const std::string& argument);
// How CommandLineToArgvW splits `commandLine`, after its first argument:
// what a program started with it gets as its arguments.
std::vector<std::string> splitArguments(const std::string& commandLine);

// The text before the last backslash of `path`: the folder of a file.
inline std::string parentOf(const std::string& path) { return path.substr(0, path.find_last_of('\\')); }
inline std::string leafOf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

// Whether the two texts are the same but for the case of ASCII letters, as
// Windows compares the names the tests meet.
bool equalsIgnoreCase(const std::string& a, const std::string& b);

// Full path of this test executable.
std::string thisExecutable();
// Full path of `fileName` in the directory of this test executable.
std::string siblingProgram(const std::string& fileName);

// Puts `bytes` into `module` (a file written, not loaded) as the resource
// type/name in `language`, beside the entries it has; a test failure when
// the system refuses.
void addResource(const std::string& module, WORD type, WORD name, WORD language, const std::string& bytes);

// Sets (a null value: removes) one environment variable of this process for
// the life of the object. Children started meanwhile inherit it.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const std::string& name, const char* value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name;
    bool hadValue;
    std::string oldValue;
};

// A named event for demo_installer's PROBE_GATE: its helpers and the
// program it runs on wait for it, so that a test decides when they go on.
// open() sets it; so does the end of the object, so that no probe outlives
// its test for long.
class Gate {
public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    const std::string& name() const { return name_; }
    void open();

private:
    std::string name_;
    HANDLE event;
};

// What demo_installer reports about its own start (written when PROBE_REPORT
// names a file): every text as UTF-8, unescaped.
struct ProbeReport {
    bool found = false; // false when the file is missing or holds no report
    std::string cmdline; // the raw command line it was given
    std::wstring cmdline16; // the same, unit for unit as UTF-16 (an unpaired surrogate stays one)
    int argc = 0;
    std::string argv0;
    std::vector<std::string> args; // argv[1..] as CommandLineToArgvW splits them
    std::string exe;
    std::string cwd;
    std::vector<std::string> entries; // names beside the exe, sorted; directories end in '/'
    std::string elevated;             // "1", "0" or "error:<code>"
    std::string wow64;                // "1" for a 32-bit build on 64-bit Windows, else "0"
    std::string temp;
    unsigned codePage = 0;      // the ANSI code page it ran with
    std::uint32_t exitCode = 0; // the code it was about to end with
    std::map<std::string, std::string> values; // every key, with its last value
};
ProbeReport readProbeReport(const std::string& path);

// ---- Import hooks ----

// The code under test is linked into the test executable and calls Windows
// through the executable's import table. A hook replaces one entry of that
// table while it lives, so a test can count or steer what the code under
// test gets from Windows (a tick count, a failing close); calls made from
// inside DLLs, the C run-time's included, are not affected.
//
// The entry serves every thread of the process, and the test's is not the
// only one: GoogleTest's first SCOPED_TRACE starts a thread that waits, with
// WaitForSingleObject through this same table, for the test thread to end,
// and under load that thread may make its first call only once a test's
// hooks are in. So the entry is given a trampoline: calls from the thread
// that made the hook go to the replacement, calls from any other thread to
// the function the entry held before, which is stored before the entry
// changes. No thread meets a replacement that is not ready yet (one that
// forwards through a pointer the test sets after the hook) or a fault meant
// for the code under test. One hook of each function type at a time: a
// second one throws std::logic_error.
void** importSlot(const char* dll, const char* function);
void* exchangeImportSlot(void** slot, void* value);

namespace detail {

// What the trampoline of one function type dispatches by: one hook of each
// function type at a time.
template <class Function>
struct HookTrampoline;

template <class Result, class... Arguments>
struct HookTrampoline<Result(WINAPI*)(Arguments...)> {
    using Function = Result(WINAPI*)(Arguments...);

    static Result WINAPI call(Arguments... arguments) {
        if (::GetCurrentThreadId() == hookingThread.load()) {
            return replacement.load()(arguments...);
        }
        return original.load()(arguments...);
    }

    static inline std::atomic<Function> replacement{nullptr};
    // Kept after the hook ends: a thread that read the entry just before it
    // was restored may still come through here.
    static inline std::atomic<Function> original{nullptr};
    static inline std::atomic<DWORD> hookingThread{0};
    static inline bool inUse = false;
};

} // namespace detail

template <class Function>
class ImportHook {
    using Trampoline = detail::HookTrampoline<Function>;

public:
    ImportHook(const char* dll, const char* function, Function replacement) : slot(importSlot(dll, function)) {
        if (Trampoline::inUse) {
            throw std::logic_error(std::string("a second hook of the type of ") + dll + "!" + function);
        }
        Trampoline::inUse = true;
        previous = reinterpret_cast<Function>(*slot);
        // Everything the trampoline reads is in place before it is reachable.
        Trampoline::original = previous;
        Trampoline::replacement = replacement;
        Trampoline::hookingThread = ::GetCurrentThreadId();
        exchangeImportSlot(slot, reinterpret_cast<void*>(&Trampoline::call));
    }
    ~ImportHook() {
        exchangeImportSlot(slot, reinterpret_cast<void*>(previous));
        Trampoline::hookingThread = 0;
        Trampoline::inUse = false;
    }
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    // The function the entry held before, to forward to.
    Function original() const { return previous; }

private:
    void** slot;
    Function previous;
};

// Records every CloseHandle of the code under test, in order, and passes
// each on. One at a time.
class CloseHandleWatch {
public:
    CloseHandleWatch();
    CloseHandleWatch(const CloseHandleWatch&) = delete;
    CloseHandleWatch& operator=(const CloseHandleWatch&) = delete;
    const std::vector<HANDLE>& calls() const;

private:
    ImportHook<decltype(&::CloseHandle)> hook;
};

} // namespace testing_support

// "Win32 5", "NTSTATUS 0xC0000035" or "no code", in test failures.
std::ostream& operator<<(std::ostream& out, const ErrorCode& code);
