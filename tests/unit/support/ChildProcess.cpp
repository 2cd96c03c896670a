#include "ChildProcess.h"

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
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe: " << ::GetLastError();
        return result;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    std::vector<char> commandLine;
    const std::string quoted = "\"" + program + "\"";
    commandLine.assign(quoted.begin(), quoted.end());
    commandLine.push_back('\0');
    const char* currentDirectory = directory.empty() ? nullptr : directory.c_str();
    const BOOL started =
        token == nullptr
            ? ::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               currentDirectory, &startup, &process)
            : ::CreateProcessAsUserA(token, program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                     currentDirectory, &startup, &process);
    const DWORD startError = ::GetLastError();
    // Only the child holds the write end now, so the read below ends with it.
    ::CloseHandle(writeEnd);
    if (!started) {
        ::CloseHandle(readEnd);
        ADD_FAILURE() << "cannot start " << program << ": " << startError;
        return result;
    }
    char chunk[512];
    DWORD count = 0;
    while (::ReadFile(readEnd, chunk, sizeof(chunk), &count, nullptr) && count > 0) {
        result.output.append(chunk, count);
    }
    ::CloseHandle(readEnd);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &result.exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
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
    std::string commandLine = "\"" + program + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          directory.c_str(), &startup, &process)) {
        ADD_FAILURE() << "cannot start " << program << ": " << ::GetLastError();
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
