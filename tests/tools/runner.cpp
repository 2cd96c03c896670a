// test_runner: starts one Windows program for the shell-script tests and
// prints its whole 32-bit exit code, which a Unix exit status would cut to
// 8 bits.
//
//   test_runner.exe [--temp DIR] [--env NAME=VALUE]... [--unset NAME]...
//                   [--cwd DIR] [--unelevated] [--memory] [--invisible-station]
//                   -- PROGRAM [ARGS...]
//   test_runner.exe [same options] --command-line TEXT
//
// Everything after the first ` -- ` of our own raw command line becomes the
// child's command line byte for byte, so a test decides exactly what the
// child sees. --temp sets TEMP and TMP (under Wine the Unix TEMP never
// reaches Windows programs); --env/--unset change any variable.
// Wine builds our command line from the Unix argv, quoting each argument
// its own way, so bytes that no argv produces (two blanks in a row, a quote
// in the middle of a word) only reach the child through --command-line,
// whose decoded value is used as the child's command line unchanged.
// --unelevated runs the child on our token's linked, filtered token.
// --invisible-station starts it on a window station of our own making,
// which is not the visible one (as a service's programs run).
//
// Prints one line on stdout:
//   exit=<unsigned> signed=<signed> hex=0x<8 hex digits>
// and with --memory also ` peak_pagefile=<bytes> peak_working_set=<bytes>`.
// Exits 0 when the child ran (whatever its code), 125 when we could not run
// it, with one line on stderr naming the call that failed.

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "CommandLine.h"

#include "UnelevatedToken.h"

#include "common/windows/RetriedStart.h"

#include <windows.h>
#include <psapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kRunnerFailed = 125;

[[noreturn]] void fail(const char* what, DWORD err) {
    char text[512] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text, sizeof text,
                   nullptr);
    for (char* p = text; *p; ++p)
        if (*p == '\r' || *p == '\n') *p = ' ';
    std::fprintf(stderr, "test_runner: %s failed: error %lu %s\n", what, static_cast<unsigned long>(err), text);
    std::fflush(stderr);
    ExitProcess(kRunnerFailed);
}

[[noreturn]] void failLast(const char* what) { fail(what, GetLastError()); }

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "test_runner: %s; usage: test_runner.exe [--temp DIR] [--env NAME=VALUE]... [--unset NAME]... "
                 "[--cwd DIR] [--unelevated] [--memory] (-- PROGRAM [ARGS...] | --command-line TEXT)\n",
                 why);
    std::fflush(stderr);
    ExitProcess(kRunnerFailed);
}

std::string narrow(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    return s;
}

// Sets (null: removes) one of our variables, which the child inherits.
void setVariable(const std::wstring& name, const wchar_t* value) {
    if (!SetEnvironmentVariableW(name.c_str(), value)) failLast("SetEnvironmentVariableW");
}

// Our std handles go to the child so its output lands where ours does.
HANDLE inheritable(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return h;
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return h;
}

} // namespace

int wmain() {
    // Plain '\n' line ends: scripts read our line, and a stray '\r' would
    // end up in the last value.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    // Split as every program splits its command line (the launcher's own
    // rules), keeping where each argument ends, so the separator is found
    // where argv would put it and not inside a quoted option value.
    const wchar_t* raw = GetCommandLineW();
    std::vector<launcher::Argument> tokens = launcher::splitCommandLine(raw);
    tokens.erase(tokens.begin()); // our own name
    auto rawOf = [&](const launcher::Argument& argument) {
        return std::wstring(raw + argument.begin, argument.end - argument.begin);
    };

    // The child inherits our environment, changed by the options: the system
    // keeps the block as Windows programs expect it.
    std::optional<std::wstring> cwd;
    bool unelevated = false;
    bool memory = false;
    bool invisibleStation = false;
    std::optional<size_t> childStart;
    std::optional<std::wstring> commandLine;

    for (size_t i = 0; i < tokens.size(); ++i) {
        const launcher::Argument& t = tokens[i];
        auto value = [&](const char* opt) -> const std::wstring& {
            if (i + 1 >= tokens.size() || rawOf(tokens[i + 1]) == L"--") {
                std::string why = std::string(opt) + " needs a value";
                usage(why.c_str());
            }
            return tokens[++i].value;
        };
        if (rawOf(t) == L"--") {
            // Exactly one blank separates `--` from the child's command line;
            // anything beyond it belongs to the child.
            size_t at = t.end;
            if (raw[at]) ++at;
            childStart = at;
            break;
        } else if (t.value == L"--temp") {
            const std::wstring& dir = value("--temp");
            setVariable(L"TEMP", dir.c_str());
            setVariable(L"TMP", dir.c_str());
        } else if (t.value == L"--env") {
            const std::wstring& kv = value("--env");
            size_t eq = kv.find(L'=', 1);
            if (eq == std::wstring::npos) usage("--env wants NAME=VALUE");
            setVariable(kv.substr(0, eq), kv.substr(eq + 1).c_str());
        } else if (t.value == L"--unset") {
            setVariable(value("--unset"), nullptr);
        } else if (t.value == L"--command-line") {
            commandLine = value("--command-line");
        } else if (t.value == L"--cwd") {
            cwd = value("--cwd");
        } else if (t.value == L"--unelevated") {
            unelevated = true;
        } else if (t.value == L"--memory") {
            memory = true;
        } else if (t.value == L"--invisible-station") {
            invisibleStation = true;
        } else {
            std::string why = "unknown option '" + narrow(rawOf(t)) + "'";
            usage(why.c_str());
        }
    }
    if (childStart && commandLine) usage("both --command-line and ` -- `");
    if (!childStart && !commandLine) usage("no ` -- ` before the program");
    std::wstring cmdline = commandLine ? *commandLine : std::wstring(raw + *childStart);
    if (cmdline.find_first_not_of(L" \t") == std::wstring::npos) usage("the child's command line is empty");

    if (invisibleStation) {
        // The child inherits the station and this thread's desktop.
        const std::wstring name = L"pmk-runner-" + std::to_wstring(GetCurrentProcessId());
        HWINSTA station = CreateWindowStationW(name.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
        if (station == nullptr || !SetProcessWindowStation(station)) failLast("CreateWindowStationW");
        HDESK desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        if (desktop == nullptr || !SetThreadDesktop(desktop)) failLast("CreateDesktopW");
    }

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inheritable(STD_INPUT_HANDLE);
    si.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    si.hStdError = inheritable(STD_ERROR_HANDLE);
    std::fflush(stdout);
    std::fflush(stderr);

    PROCESS_INFORMATION pi{};
    const DWORD flags = 0;
    const wchar_t* dir = cwd ? cwd->c_str() : nullptr;
    HANDLE token = nullptr;
    if (unelevated) {
        const testing_support::UnelevatedToken filtered = testing_support::unelevatedToken();
        if (!filtered.failure.empty()) {
            std::fprintf(stderr, "test_runner: --unelevated: %s\n", filtered.failure.c_str());
            std::fflush(stderr);
            ExitProcess(kRunnerFailed);
        }
        token = filtered.token; // null when ours is the filtered one: a plain child is not elevated
    }
    // As the launcher starts its installer: Wine's passing refusal under
    // load is tried again.
    const DWORD startError = winapi::createProcessRetrying(
        [&] {
            std::vector<wchar_t> cmd(cmdline.begin(), cmdline.end());
            cmd.push_back(L'\0');
            return token ? CreateProcessAsUserW(token, nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                                dir, &si, &pi)
                         : CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, dir, &si,
                                          &pi);
        },
        [](int, DWORD) {});
    if (startError != ERROR_SUCCESS) fail(token ? "CreateProcessAsUserW" : "CreateProcessW", startError);
    if (token) CloseHandle(token);
    CloseHandle(pi.hThread);

    // Windows keeps a process's peak figures readable after it has ended;
    // Wine reads them from the live Unix process and gives zeros once it is
    // gone. So with --memory the peaks are also sampled while waiting, and
    // the sampled ones stand in when the final query comes back empty.
    PROCESS_MEMORY_COUNTERS sampled{};
    auto sample = [&](PROCESS_MEMORY_COUNTERS& into) {
        PROCESS_MEMORY_COUNTERS now{};
        now.cb = sizeof now;
        if (!GetProcessMemoryInfo(pi.hProcess, &now, sizeof now)) return false;
        into.PeakPagefileUsage = std::max(into.PeakPagefileUsage, now.PeakPagefileUsage);
        into.PeakWorkingSetSize = std::max(into.PeakWorkingSetSize, now.PeakWorkingSetSize);
        return true;
    };
    for (;;) {
        DWORD w = WaitForSingleObject(pi.hProcess, memory ? 10 : INFINITE);
        if (w == WAIT_OBJECT_0) break;
        if (w != WAIT_TIMEOUT) failLast("WaitForSingleObject");
        sample(sampled);
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(pi.hProcess, &code)) failLast("GetExitCodeProcess");

    std::string line = "exit=" + std::to_string(code) + " signed=" + std::to_string(static_cast<int32_t>(code));
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    line += " hex=";
    line += hex;
    if (memory) {
        PROCESS_MEMORY_COUNTERS pmc{};
        if (!sample(pmc)) failLast("GetProcessMemoryInfo");
        if (pmc.PeakPagefileUsage == 0 && pmc.PeakWorkingSetSize == 0) pmc = sampled;
        // Zeros would let a memory limit pass without measuring anything.
        if (pmc.PeakPagefileUsage == 0 || pmc.PeakWorkingSetSize == 0)
            fail("GetProcessMemoryInfo gave no peak figures (the child ended before it could be sampled);",
                 ERROR_INVALID_DATA);
        line += " peak_pagefile=" + std::to_string(pmc.PeakPagefileUsage) +
                " peak_working_set=" + std::to_string(pmc.PeakWorkingSetSize);
    }
    CloseHandle(pi.hProcess);

    line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}
