/*
 * Starts a program for a test, waits for it with a bound and hands back its exit code and what it
 * printed. The constructor does all the starting; failures along the way become test failures
 * rather than exceptions, so an object may exist without a process behind it. Output goes through
 * a temporary file, which lives as long as the object. The destructor ends with the same wait the
 * test may already have made, and a flag keeps that second wait from costing anything.
 */
#include "Child.h"

#include "TestSupport.h"
#include "UnelevatedToken.h"

#include "EnvironmentBlock.h"

#include "common/share/tstrings.h"
#include "common/windows/RetriedStart.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testing_support {

namespace {

std::wstring wide(const std::string& text) { return tstrings::fromMultiByte(text); }

// Our environment with `settings` in, as a block for CreateProcessW with
// CREATE_UNICODE_ENVIRONMENT: the launcher's own way of building one.
std::wstring environmentBlock(const std::vector<EnvironmentSetting>& settings) {
    std::vector<launcher::EnvironmentSetting> wideSettings;
    for (const EnvironmentSetting& setting : settings) {
        wideSettings.push_back({wide(setting.name), wide(setting.value)});
    }
    wchar_t* const ours = ::GetEnvironmentStringsW();
    // The result is a string of its own, so the system's block can be freed right after.
    std::wstring block = launcher::environmentWith(ours, wideSettings);
    ::FreeEnvironmentStringsW(ours);
    return block;
}

} // namespace

Child::Child(const std::string& commandLine, const ChildOptions& options) : Child(wide(commandLine), options) {}

Child::Child(const std::wstring& commandLine, const ChildOptions& options) : line(tstrings::printable(commandLine)) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    HANDLE output = nullptr;
    if (options.captureOutput) {
        static int counter = 0;
        // The counter gives each capturing child its own file, child-1.out then child-2.out, so
        // two alive at once do not mix.
        outputPath = processTempDirectory() + "\\child-" + std::to_string(++counter) + ".out";
        SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
        // Everything is shared so that the file can be read while the child still holds its
        // inherited handle.
        output = ::CreateFileW(wide(outputPath).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (output == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot create " << outputPath << ": error " << ::GetLastError();
            // With no path left, output() gives an empty string and the destructor deletes
            // nothing.
            outputPath.clear();
            return;
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        // Both streams share one handle and so one file position: their writes follow each other
        // instead of overwriting.
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    const UnelevatedToken filtered = options.unelevated ? unelevatedToken() : UnelevatedToken{};
    if (!filtered.failure.empty()) {
        ADD_FAILURE() << filtered.failure;
    }
    const HANDLE token = filtered.token;
    const bool haveToken = filtered.failure.empty();

    const std::wstring application = wide(options.application);
    // Null makes Windows take the program from the command line's first word; a null directory
    // below means the child starts in ours.
    const wchar_t* const program = application.empty() ? nullptr : application.c_str();
    const std::wstring directory = wide(options.directory);
    const wchar_t* const where = directory.empty() ? nullptr : directory.c_str();
    std::wstring environment = options.environment.empty() ? std::wstring() : environmentBlock(options.environment);
    // Points into `environment`, which must outlive every start attempt. Null lets the child
    // inherit our environment, and only a block of our own needs the Unicode flag.
    void* const block = environment.empty() ? nullptr : environment.data();
    const DWORD flags = options.flags | (block == nullptr ? 0 : CREATE_UNICODE_ENVIRONMENT);
    const BOOL inherit = options.captureOutput ? TRUE : FALSE;
    // As the launcher starts its installer: Wine's passing refusal under
    // load is tried again, any other failure at once is the answer.
    DWORD error = ERROR_SUCCESS;
    bool begun = false;
    if (haveToken) {
        error = winapi::createProcessRetrying(
            [&]() -> DWORD {
                // Copied inside the lambda so that each retry begins with the untouched line.
                std::wstring buffer = commandLine; // CreateProcessW may write into it
                const BOOL created =
                    token == nullptr ? ::CreateProcessW(program, buffer.data(), nullptr, nullptr, inherit, flags, block,
                                                        where, &startup, &process)
                                     : ::CreateProcessAsUserW(token, program, buffer.data(), nullptr, nullptr, inherit,
                                                              flags, block, where, &startup, &process);
                return created ? ERROR_SUCCESS : ::GetLastError();
            },
            [](int, DWORD) {});
        begun = error == ERROR_SUCCESS;
    }
    if (token != nullptr) {
        ::CloseHandle(token);
    }
    if (output != nullptr) {
        ::CloseHandle(output);
    }
    if (!begun) {
        process = PROCESS_INFORMATION{};
        // Without a token the failure was already reported above, and no start was tried.
        if (haveToken) {
            ADD_FAILURE() << "cannot start [" << line << "]: error " << error;
        }
    }
}

// Waited for rather than ended at once: a child ended in the middle of its
// work leaves it half done (a launcher its secure directory, a record cut
// short), which the test's own clean-up and the tests after it would meet.
// Boundedly, so that a child that never ends costs one bound and a failure,
// never the suite.
Child::~Child() {
    if (started()) {
        wait();
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    if (!outputPath.empty()) {
        ::DeleteFileW(wide(outputPath).c_str());
    }
}

bool Child::running() const {
    return started() && !ended && ::WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
}

void Child::resume() {
    // ResumeThread returns the earlier suspend count, or -1 on failure.
    if (started() && ::ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
        ADD_FAILURE() << "ResumeThread [" << line << "]: error " << ::GetLastError();
    }
}

std::uint32_t Child::wait(DWORD timeoutMs) {
    if (!started() || ended) {
        return exitCode;
    }
    // Set before waiting, so a child that times out counts as ended too and the destructor does
    // not wait for it again.
    ended = true;
    if (::WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "[" << line << "] was still running after " << timeoutMs << " ms; ended it";
        ::TerminateProcess(process.hProcess, 0xFFFFFFFFu);
        ::WaitForSingleObject(process.hProcess, kWaitMs);
        return exitCode;
    }
    // Stays at this value if the query fails, so a failure is not mistaken for exit code 0.
    DWORD code = 0xFFFFFFFFu;
    if (!::GetExitCodeProcess(process.hProcess, &code)) {
        ADD_FAILURE() << "GetExitCodeProcess [" << line << "]: error " << ::GetLastError();
    }
    exitCode = code;
    return exitCode;
}

std::string Child::output() const { return outputPath.empty() ? std::string() : readFile(outputPath); }

ChildResult runChild(const std::string& commandLine, const ChildOptions& options) {
    Child child(commandLine, options);
    ChildResult result;
    result.exitCode = child.wait();
    // Read after the wait, when the child has finished writing, and before `child` goes, since its
    // destructor deletes the file.
    result.output = child.output();
    return result;
}

std::string commandLineOf(const std::string& program, const std::vector<std::string>& arguments) {
    // The program is quoted like any argument; with no arguments it is the whole line, with no
    // trailing space.
    std::string commandLine = quoteArgument(program);
    for (const std::string& argument : arguments) {
        commandLine += ' ';
        commandLine += quoteArgument(argument);
    }
    return commandLine;
}

} // namespace testing_support
