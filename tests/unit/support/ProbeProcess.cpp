#include "ProbeProcess.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {

bool sameName(const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry[name.size()] == '=' &&
           ::_strnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
}

std::vector<char> environmentBlock(const Environment& changes) {
    std::vector<std::string> entries;
    char* strings = ::GetEnvironmentStringsA();
    for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
        entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsA(strings);
    for (const auto& [name, value] : changes) {
        std::erase_if(entries, [&](const std::string& entry) { return sameName(entry, name); });
        entries.push_back(name + "=" + value);
    }
    std::vector<char> block;
    for (const std::string& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

} // namespace

ProbeProcess::ProbeProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const Environment& environment, const std::string& directory) {
    static int counter = 0;
    outputPath = processTempDirectory() + "\\probe-" + std::to_string(++counter) + ".out";
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    const HANDLE output = ::CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << outputPath << ": " << ::GetLastError();
        return;
    }
    std::string commandLine = quoteArgument(program);
    for (const std::string& argument : arguments) {
        commandLine += ' ';
        commandLine += quoteArgument(argument);
    }
    std::vector<char> block = environmentBlock(environment);

    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
    DWORD error = ERROR_SUCCESS;
    const bool created = startRetryingLoaderFailures(
        [&] {
            std::vector<char> line(commandLine.begin(), commandLine.end());
            line.push_back('\0');
            return ::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, block.data(),
                                    directory.empty() ? nullptr : directory.c_str(), &startup, &process) != FALSE;
        },
        error);
    ::CloseHandle(output);
    if (!created) {
        process = {};
        ADD_FAILURE() << "cannot start " << commandLine << ": " << error;
    }
}

ProbeProcess::~ProbeProcess() {
    if (started()) {
        if (!ended) {
            ::TerminateProcess(process.hProcess, 0xDEAD);
            wait();
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    ::DeleteFileA(outputPath.c_str());
}

DWORD ProbeProcess::wait() {
    if (started() && !ended) {
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ::GetExitCodeProcess(process.hProcess, &exitCode);
        ended = true;
    }
    return exitCode;
}

std::string ProbeProcess::output() const { return readFile(outputPath); }

std::pair<DWORD, std::string> runProbe(const std::string& program, const std::vector<std::string>& arguments,
                                       const Environment& environment, const std::string& directory) {
    ProbeProcess probe(program, arguments, environment, directory);
    const DWORD code = probe.wait();
    return {code, probe.output()};
}

} // namespace testing_support
