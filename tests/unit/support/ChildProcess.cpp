#include "ChildProcess.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace testing_support {

std::string siblingProgram(const std::string& fileName) {
    char buffer[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, buffer, sizeof(buffer));
    std::string path(buffer);
    return path.substr(0, path.find_last_of("\\/") + 1) + fileName;
}

ChildResult runProgram(const std::string& program, const std::string& directory, HANDLE token) {
    ChildResult result;
    // Into a file, read once the child has ended; a pipe ends only when every
    // holder of its write end has closed it. Under Wine the desktop process
    // that a child's first window starts inherits the child's standard
    // handles, and it lives on for as long as any program uses the desktop.
    static int counter = 0;
    const std::string outputPath = processTempDirectory() + "\\child-" + std::to_string(++counter) + ".out";
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    const HANDLE output = ::CreateFileA(outputPath.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << outputPath << ": " << ::GetLastError();
        return result;
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process{};
    const std::string quoted = "\"" + program + "\"";
    const char* currentDirectory = directory.empty() ? nullptr : directory.c_str();
    DWORD startError = ERROR_SUCCESS;
    const bool started = startRetryingLoaderFailures(
        [&] {
            std::vector<char> commandLine(quoted.begin(), quoted.end());
            commandLine.push_back('\0');
            return (token == nullptr ? ::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                                        0, nullptr, currentDirectory, &startup, &process)
                                     : ::CreateProcessAsUserA(token, program.c_str(), commandLine.data(), nullptr,
                                                              nullptr, TRUE, 0, nullptr, currentDirectory, &startup,
                                                              &process)) != FALSE;
        },
        startError);
    ::CloseHandle(output);
    if (!started) {
        ::DeleteFileA(outputPath.c_str());
        ADD_FAILURE() << "cannot start " << program << ": " << startError;
        return result;
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &result.exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    result.output = readFile(outputPath);
    ::DeleteFileA(outputPath.c_str());
    return result;
}

HANDLE unelevatedToken() {
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) {
        ADD_FAILURE() << "OpenProcessToken: " << ::GetLastError();
        return nullptr;
    }
    TOKEN_LINKED_TOKEN linked{};
    DWORD length = 0;
    const BOOL queried = ::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof(linked), &length);
    const DWORD queryError = ::GetLastError();
    ::CloseHandle(own);
    if (!queried || linked.LinkedToken == nullptr) {
        ADD_FAILURE() << "GetTokenInformation(TokenLinkedToken): " << queryError;
        return nullptr;
    }
    // Windows hands the linked token out as an impersonation token unless
    // the caller holds the TCB privilege; a process needs a primary one.
    HANDLE primary = nullptr;
    const BOOL duplicated =
        ::DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary);
    const DWORD duplicateError = ::GetLastError();
    ::CloseHandle(linked.LinkedToken);
    if (!duplicated) {
        ADD_FAILURE() << "DuplicateTokenEx: " << duplicateError;
        return nullptr;
    }
    return primary;
}

DWORD runLikeTheInstaller(const std::string& program, const std::string& directory) {
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    DWORD error = ERROR_SUCCESS;
    if (!startRetryingLoaderFailures(
            [&] {
                std::string commandLine = "\"" + program + "\"";
                return ::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                        CREATE_NO_WINDOW, nullptr, directory.c_str(), &startup, &process) != FALSE;
            },
            error)) {
        ADD_FAILURE() << "cannot start " << program << ": " << error;
        return 0xFFFFFFFF;
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0xFFFFFFFF;
    ::GetExitCodeProcess(process.hProcess, &exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return exitCode;
}

} // namespace testing_support
