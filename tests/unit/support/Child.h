#pragma once
// The one way the tests start another process: a probe that reports what it
// saw, a launcher under test, a tool. Texts are UTF-8 and reach Windows
// through the wide calls.
//
//   // Started, watched, waited for:
//   Child probe(commandLineOf(siblingProgram("log_probe.exe"), {"write", "tag", "1", "0"}),
//               {.environment = {{"TEMP", root}, {"TMP", root}}, .captureOutput = true});
//   ASSERT_TRUE(probe.started());
//   EXPECT_EQ(probe.wait(), 0u) << probe.output();
//
//   // Started and waited for in one call:
//   EXPECT_EQ(runChild("\"" + launcher + "\" /s", {.unelevated = true}).exitCode, 0xFFFFFFFFu);
//
// A start that fails is a test failure. Every wait is bounded (wait()), and
// the destructor waits too, so no test hangs the suite and none leaves a
// child running.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct EnvironmentSetting {
    std::string name;
    std::string value;
};

// How a child is started; every field may be left out, and each has a
// default initializer, so that designated initializers ({.directory = d})
// leave the others out without a missing-initializer warning.
struct ChildOptions {
    // The program file, passed to CreateProcess apart from the command line;
    // empty: Windows takes the program from the command line's first word.
    std::string application{};
    // Set in the child's copy of our environment, each replacing a variable
    // of the same name (any case). To remove one of ours from the child, use
    // ScopedEnvironmentVariable around the start.
    std::vector<EnvironmentSetting> environment{};
    // Its working directory; empty: ours.
    std::string directory{};
    // On our token's linked, filtered token: not elevated (Wine makes every
    // process it starts elevated).
    bool unelevated = false;
    // Standard output and error into a file, read by output(): never a pipe,
    // which ends only when every holder of its write end has closed it, and
    // under Wine the desktop process that a child's first window starts
    // inherits the child's handles and outlives the test. The child then
    // inherits our inheritable handles; without it, the child inherits
    // nothing and keeps the standard handles it would have had.
    bool captureOutput = false;
    // Creation flags, such as CREATE_SUSPENDED (then resume()) or
    // DEBUG_ONLY_THIS_PROCESS (the constructing thread is the debugger).
    // CREATE_NO_WINDOW, without captureOutput, starts it as the launcher
    // starts its installer: no window, nothing inherited, no redirected
    // handles (under Wine these decide how long its handles outlive it).
    DWORD flags = 0;
};

class Child {
public:
    static constexpr DWORD kWaitMs = 60000;

    // Starts `commandLine`, byte for byte. Wine's loader now and then refuses
    // a start under load with ERROR_INTERNAL_ERROR before any of the child's
    // code has run: that start is tried again, a few times 100 ms apart. Any
    // other failure is a test failure at once, and the object then holds no
    // child (started() false, wait() 0xFFFFFFFF).
    explicit Child(const std::string& commandLine, const ChildOptions& options = {});
    // The same for a command line that UTF-8 cannot carry (an unpaired
    // surrogate), unit for unit.
    explicit Child(const std::wstring& commandLine, const ChildOptions& options = {});
    // Waits as wait() does, unless that was done.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return process.hProcess != nullptr; }
    DWORD id() const { return process.dwProcessId; }
    // The process's handle, owned by the object until its end.
    HANDLE handle() const { return process.hProcess; }
    bool running() const;
    // Lets a child created with CREATE_SUSPENDED run.
    void resume();
    // Waits at most `timeoutMs` and returns the full 32-bit exit code. A
    // child still running then is ended and the test fails: a launcher stuck
    // in a window never hangs the suite. 0xFFFFFFFF when it never started or
    // had to be ended; once ended, every later call gives the same code.
    std::uint32_t wait(DWORD timeoutMs = kWaitMs);
    // What it wrote, with captureOutput; whole once wait() has returned.
    std::string output() const;

private:
    std::string line; // names the child in failures
    std::string outputPath;
    PROCESS_INFORMATION process{};
    bool ended = false;
    std::uint32_t exitCode = 0xFFFFFFFFu;
};

struct ChildResult {
    std::uint32_t exitCode = 0xFFFFFFFFu;
    std::string output; // with captureOutput
};

// Starts a child, waits for it (at most Child::kWaitMs) and returns what it
// did.
ChildResult runChild(const std::string& commandLine, const ChildOptions& options = {});

// `program` and `arguments` as a command line, each quoted by quoteArgument:
// the child's CommandLineToArgvW gives them back unchanged.
std::string commandLineOf(const std::string& program, const std::vector<std::string>& arguments = {});

} // namespace testing_support
