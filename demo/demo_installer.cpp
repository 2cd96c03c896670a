// demo_installer: the installer the launcher carries when no other one is
// configured, and the probe the end-to-end tests embed to see exactly what
// the launcher handed over.
//
// What it does, in this order:
//   1. Writes a report (UTF-8, one `key=value` per line) to %PROBE_REPORT%,
//      or else to %PROBE_REPORT_DIR%\demo-installer-report.txt, or nowhere
//      when neither is set. It goes to `<path>.part` first and is then moved
//      over `<path>`, so a reader never sees half of it.
//      Keys, in order: cmdline, cmdline16 (the same as UTF-16, four hex
//      digits per unit), argc, argv0, arg (one per argument),
//      pid (its process id), exe, cwd, entry (one per item beside the exe, sorted, directories
//      with a trailing '/'), elevated, wow64 (1 when a 32-bit build runs on
//      64-bit Windows), temp (GetTempPathW), env_temp and env_tmp (the TEMP
//      and TMP variables, "<unset>" when missing), acp (the ANSI code page it
//      runs with), exit;
//      with PROBE_TRY_SELF=1 also self_read (the bytes it reads of its own
//      file), self_write, self_rename and self_delete (the Windows error of
//      opening its own file for writing, renaming it, opening it for
//      deletion; 0 when that was possible, and then undone).
//      Values escape '\' as \\, CR as \r, LF as \n, TAB as \t and any other
//      byte below 0x20 as \xHH.
//   2. PROBE_LEAVE=1: leaves a read-only file, and a directory holding a
//      read-only file and an empty directory, beside its exe.
//      PROBE_LEAVE_NAMED=<name>: leaves a read-only file <name>.txt and a
//      directory <name> holding another one, beside its exe.
//   3. PROBE_HOLD_CHILD=<file>: starts a copy of itself that creates <file>
//      and keeps it open without FILE_SHARE_DELETE for PROBE_CHILD_HOLD_MS
//      (default 3000) ms, or until the gate (see PROBE_GATE) is set. Waits
//      only until the copy has the file open. The copy is this very file,
//      or, with PROBE_HOLDER_AT=<path>, a copy made there; either way it
//      runs in our current directory.
//   4. PROBE_HELPERS=<n>: hands work to helpers, as installers do, and does
//      not wait for them: writes helper-data.bin beside its exe and starts
//      helper1.exe, a copy of itself beside its exe. Helper k sleeps
//      PROBE_HELPER_DELAY_MS (default 2000) ms, or waits for the gate (see
//      PROBE_GATE), reads helper-data.bin to its
//      end, writes "read=<bytes>" (or "error=<code>") to
//      %PROBE_HELPER_MARKERS%\helper<k>.txt, then, while k < n, starts
//      helper<k+1>.exe, a copy beside its own exe, and ends with 77.
//      PROBE_RUN_ON=<path>: starts a copy of itself made at <path> (a program
//      elsewhere, as an installer starts the application it installed;
//      environment variables in it are expanded, so %TEMP%\app.exe is one
//      in its TEMP); the copy runs in its own folder, sleeps PROBE_RUN_ON_MS
//      (default 5000) ms, or waits for the gate, and then writes
//      "<path>.ran", and "ran" to PROBE_RUN_ON_MARKER when that is set. With
//      PROBE_RUN_ON_BREAKAWAY=1 it is started with CREATE_BREAKAWAY_FROM_JOB;
//      a failed start is written to "<path>.failed".
//      PROBE_GATE=<event name>: the helpers, the copy and the holder wait,
//      instead of their sleep, until the named event is set (at most five
//      minutes), so a test decides when they go on.
//      PROBE_SCHEDULE_MOVE=<target>: writes scheduled.dll beside its exe (in
//      its TEMP with PROBE_SCHEDULE_FROM_TEMP=1) and schedules its move to
//      <target> at the next restart (MoveFileEx, replacing), as an installer
//      does with a file in use.
//   5. PROBE_STARTED=<file>: creates <file>, so a test knows it is running.
//   6. PROBE_SLEEP_MS=<n>: sleeps n ms, or, given PROBE_GATE, until the gate
//      is set.
//   7. Exits with PROBE_EXIT, or with N from an argument `/exit=N` (the
//      argument wins; the demo build uses it), default 0. N is decimal or
//      0x-prefixed hex, unsigned 32-bit.
//
// Everything optional comes from the environment, so that the arguments the
// launcher passes on stay exactly what the caller gave it.

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "common/windows/RetriedStart.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

const wchar_t kReportName[] = L"demo-installer-report.txt";

void warn(const char* what, DWORD err = GetLastError()) {
    std::fprintf(stderr, "demo_installer: %s failed: error %lu\n", what, static_cast<unsigned long>(err));
    std::fflush(stderr);
}

std::optional<std::wstring> env(const wchar_t* name) {
    std::wstring buf(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n);
    }
}

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// Four hexadecimal digits per UTF-16 unit: what UTF-8 cannot carry (an
// unpaired surrogate) is reported as it came.
std::string utf16Units(const wchar_t* text) {
    std::string out;
    char unit[5];
    for (; *text; ++text) {
        std::snprintf(unit, sizeof unit, "%04X", static_cast<unsigned>(static_cast<uint16_t>(*text)));
        out += unit;
    }
    return out;
}

std::string escape(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Decimal or 0x-prefixed hex; anything else (including overflow) is refused
// rather than silently read as some other number.
std::optional<uint32_t> parseCode(const std::wstring& s) {
    size_t i = 0;
    unsigned base = 10;
    if (s.size() > 2 && s[0] == L'0' && (s[1] == L'x' || s[1] == L'X')) {
        base = 16;
        i = 2;
    }
    if (i >= s.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        wchar_t c = s[i];
        unsigned d;
        if (c >= L'0' && c <= L'9') d = c - L'0';
        else if (base == 16 && c >= L'a' && c <= L'f') d = c - L'a' + 10;
        else if (base == 16 && c >= L'A' && c <= L'F') d = c - L'A' + 10;
        else return std::nullopt;
        v = v * base + d;
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::wstring moduleFileName() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            warn("GetModuleFileNameW");
            return {};
        }
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::wstring dirOf(const std::wstring& path) {
    size_t p = path.find_last_of(L"\\/");
    return p == std::wstring::npos ? std::wstring(L".") : path.substr(0, p);
}

std::wstring currentDirectory() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    buf.resize(n);
    return buf;
}

std::wstring tempPath() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    return std::wstring(buf, n);
}

std::string elevation() {
    HANDLE tok;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) {
        DWORD e = GetLastError();
        warn("OpenProcessToken", e);
        return "error:" + std::to_string(e);
    }
    TOKEN_ELEVATION te{};
    DWORD len = 0;
    BOOL ok = GetTokenInformation(tok, TokenElevation, &te, sizeof te, &len);
    DWORD e = GetLastError();
    CloseHandle(tok);
    if (!ok) {
        warn("GetTokenInformation(TokenElevation)", e);
        return "error:" + std::to_string(e);
    }
    return te.TokenIsElevated ? "1" : "0";
}

// A 32-bit program on 64-bit Windows runs through WoW64, which shows it
// another Program Files and another registry view.
std::string wow64() {
    BOOL redirected = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &redirected)) {
        DWORD e = GetLastError();
        warn("IsWow64Process", e);
        return "error:" + std::to_string(e);
    }
    return redirected ? "1" : "0";
}

std::vector<std::string> listDirectory(const std::wstring& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        warn("FindFirstFileW");
        return names;
    }
    do {
        std::wstring n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        std::string u = utf8(n);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) u += '/';
        names.push_back(std::move(u));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end()); // byte order of the UTF-8 names
    return names;
}

bool writeWhole(const std::wstring& path, const std::string& data) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        warn("CreateFileW");
        return false;
    }
    DWORD done = 0;
    BOOL ok = data.empty() || WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr);
    DWORD e = GetLastError();
    CloseHandle(h);
    if (!ok || done != data.size()) {
        warn("WriteFile", e);
        return false;
    }
    return true;
}

bool writeReport(const std::wstring& path, const std::string& text) {
    std::wstring part = path + L".part";
    if (!writeWhole(part, text)) return false;
    if (!MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        warn("MoveFileExW");
        return false;
    }
    return true;
}

void makeReadOnlyFile(const std::wstring& path) {
    if (writeWhole(path, "left behind by demo_installer\r\n") &&
        !SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY))
        warn("SetFileAttributesW");
}

void makeDirectory(const std::wstring& path) {
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        warn("CreateDirectoryW");
}

// Things an installer might forget to clean up, made awkward on purpose.
void leaveLeftovers(const std::wstring& dir) {
    makeReadOnlyFile(dir + L"\\leftover-readonly.txt");
    makeDirectory(dir + L"\\leftover-dir");
    makeReadOnlyFile(dir + L"\\leftover-dir\\readonly.txt");
    makeDirectory(dir + L"\\leftover-dir\\empty");
}

void leaveNamedLeftovers(const std::wstring& dir, const std::wstring& name) {
    makeReadOnlyFile(dir + L"\\" + name + L".txt");
    makeDirectory(dir + L"\\" + name);
    makeReadOnlyFile(dir + L"\\" + name + L"\\" + name + L".txt");
}

void pause(const std::wstring& ms, DWORD defaultMs);

// Child side of PROBE_HOLD_CHILD: keep the file open so that nobody can
// delete it (or the directory around it) until we let go.
int holdFile(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD e = GetLastError();
    HANDLE ready = nullptr;
    if (auto name = env(L"PROBE_CHILD_READY_EVENT")) ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, name->c_str());
    if (ready) {
        SetEvent(ready);
        CloseHandle(ready);
    }
    if (h == INVALID_HANDLE_VALUE) {
        warn("CreateFileW (held file)", e);
        return 1;
    }
    pause(env(L"PROBE_CHILD_HOLD_MS").value_or(L""), 3000);
    CloseHandle(h);
    return 0;
}

// Drops every PROBE_* variable so the copy writes no report and does not
// start copies of its own.
void clearProbeEnvironment() {
    std::vector<std::wstring> names;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring entry = p;
            size_t eq = entry.find(L'=', 1);
            std::wstring name = entry.substr(0, eq);
            if (name.size() >= 6 && CompareStringOrdinal(name.c_str(), 6, L"PROBE_", 6, TRUE) == CSTR_EQUAL)
                names.push_back(name);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& n : names) SetEnvironmentVariableW(n.c_str(), nullptr);
}

// `exe` itself when `at` is empty, else a copy of it made at `at` (an
// existing file there is replaced): the program a helper runs from.
std::wstring copyOfSelf(const std::wstring& exe, const std::wstring& at) {
    if (at.empty()) return exe;
    if (!CopyFileW(exe.c_str(), at.c_str(), FALSE)) warn("CopyFileW (helper)");
    return at;
}

// Starts `program` with our environment in `directory` (ours when empty),
// without waiting for it; its thread handle is closed, its process handle is
// the caller's.
bool startProgram(const std::wstring& program, DWORD flags, PROCESS_INFORMATION& pi,
                  const std::wstring& directory = {}) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // As the launcher starts its installer: Wine's passing refusal under
    // load (a helper lost to it is a helper no test can wait for) is tried
    // again.
    const DWORD error = winapi::createProcessRetrying(
        [&]() -> DWORD {
            std::wstring cmd = L"\"" + program + L"\"";
            return CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | flags,
                                  nullptr, directory.empty() ? nullptr : directory.c_str(), &si, &pi)
                       ? ERROR_SUCCESS
                       : GetLastError();
        },
        [](int, DWORD) {});
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    CloseHandle(pi.hThread);
    return true;
}

// Starts helper `index` of a chain of `count`, a copy of `exe` beside it,
// with only the chain's settings in its environment.
void startHelper(const std::wstring& exe, unsigned index, const std::wstring& count, const std::wstring& delayMs,
                 const std::wstring& markers, const std::wstring& gate) {
    const std::wstring program = copyOfSelf(exe, dirOf(exe) + L"\\helper" + std::to_wstring(index) + L".exe");
    clearProbeEnvironment();
    if (!gate.empty()) SetEnvironmentVariableW(L"PROBE_GATE", gate.c_str());
    SetEnvironmentVariableW(L"PROBE_HELPER_INDEX", std::to_wstring(index).c_str());
    SetEnvironmentVariableW(L"PROBE_HELPERS", count.c_str());
    if (!delayMs.empty()) SetEnvironmentVariableW(L"PROBE_HELPER_DELAY_MS", delayMs.c_str());
    SetEnvironmentVariableW(L"PROBE_HELPER_MARKERS", markers.c_str());
    PROCESS_INFORMATION pi{};
    if (!startProgram(program, 0, pi)) {
        warn("CreateProcessW (helper)");
        return;
    }
    CloseHandle(pi.hProcess);
}

void waitForGate(const std::wstring& gate) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, gate.c_str());
    if (!event) {
        warn("OpenEventW (gate)");
        return;
    }
    // Bounded, so that a test that died cannot keep us for good.
    WaitForSingleObject(event, 5 * 60 * 1000);
    CloseHandle(event);
}

// The pause of a helper, the run-on copy or the holder: the gate when the
// test gave one, else the sleep.
void pause(const std::wstring& ms, DWORD defaultMs) {
    if (auto gate = env(L"PROBE_GATE")) {
        waitForGate(*gate);
        return;
    }
    Sleep(parseCode(ms).value_or(defaultMs));
}

// Child side of PROBE_HELPERS: waits, needs a file of its folder, leaves a
// marker and starts the next helper.
int runAsHelper(const std::wstring& indexText) {
    const unsigned index = parseCode(indexText).value_or(1);
    const std::wstring count = env(L"PROBE_HELPERS").value_or(L"1");
    const std::wstring delayMs = env(L"PROBE_HELPER_DELAY_MS").value_or(L"");
    const std::wstring markers = env(L"PROBE_HELPER_MARKERS").value_or(L".");
    pause(delayMs, 2000);

    const std::wstring exe = moduleFileName();
    std::string result;
    HANDLE h = CreateFileW((dirOf(exe) + L"\\helper-data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        result = "error=" + std::to_string(GetLastError());
    } else {
        unsigned long long total = 0;
        char buffer[65536];
        DWORD got = 0;
        while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
        CloseHandle(h);
        result = "read=" + std::to_string(total);
    }
    writeReport(markers + L"\\helper" + std::to_wstring(index) + L".txt", result + "\r\n");
    if (index < parseCode(count).value_or(1))
        startHelper(exe, index + 1, count, delayMs, markers, env(L"PROBE_GATE").value_or(L""));
    return 77;
}

// Child side of PROBE_RUN_ON: a program that goes on after the installer.
int runOn(const std::wstring& ms) {
    pause(ms, 5000);
    writeWhole(moduleFileName() + L".ran", "ran\r\n");
    if (auto marker = env(L"PROBE_RUN_ON_CHILD_MARKER")) writeWhole(*marker, "ran\r\n");
    return 0;
}

std::wstring expanded(const std::wstring& text) {
    std::wstring buf(32768, L'\0');
    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n > buf.size()) return text;
    buf.resize(n - 1);
    return buf;
}

void startRunOn(const std::wstring& exe, const std::wstring& at, const std::wstring& ms, bool breakaway,
                const std::wstring& gate, const std::wstring& marker) {
    const std::wstring program = copyOfSelf(exe, at);
    clearProbeEnvironment();
    if (!gate.empty()) SetEnvironmentVariableW(L"PROBE_GATE", gate.c_str());
    SetEnvironmentVariableW(L"PROBE_RUN_ON_CHILD_MS", ms.empty() ? L"5000" : ms.c_str());
    if (!marker.empty()) SetEnvironmentVariableW(L"PROBE_RUN_ON_CHILD_MARKER", marker.c_str());
    PROCESS_INFORMATION pi{};
    // In its own folder, as installers start what they installed: our
    // directory is not kept as its current one.
    if (!startProgram(program, breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0, pi, dirOf(program))) {
        const DWORD e = GetLastError();
        warn("CreateProcessW (run on)", e);
        writeWhole(at + L".failed", "error=" + std::to_string(e) + "\r\n");
        return;
    }
    CloseHandle(pi.hProcess);
}

void startHolder(const std::wstring& exe, const std::wstring& heldPath) {
    std::wstring holdMs = env(L"PROBE_CHILD_HOLD_MS").value_or(L"");
    const std::wstring gate = env(L"PROBE_GATE").value_or(L"");
    const std::wstring program = copyOfSelf(exe, env(L"PROBE_HOLDER_AT").value_or(L""));
    std::wstring eventName = L"Local\\demo-installer-hold-" + std::to_wstring(GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    if (!ready) {
        warn("CreateEventW");
        return;
    }
    clearProbeEnvironment();
    SetEnvironmentVariableW(L"PROBE_CHILD_HOLD_FILE", heldPath.c_str());
    SetEnvironmentVariableW(L"PROBE_CHILD_READY_EVENT", eventName.c_str());
    if (!holdMs.empty()) SetEnvironmentVariableW(L"PROBE_CHILD_HOLD_MS", holdMs.c_str());
    if (!gate.empty()) SetEnvironmentVariableW(L"PROBE_GATE", gate.c_str());

    PROCESS_INFORMATION pi{};
    if (!startProgram(program, 0, pi)) {
        warn("CreateProcessW (holder)");
        CloseHandle(ready);
        return;
    }
    // Wait until the file is really held (or the copy gave up), not for the
    // copy to end: a test must find the file locked once we have exited.
    HANDLE waits[2] = {ready, pi.hProcess};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(ready);
}

} // namespace

// What another program can do to this installer's own file while it runs:
// read it (installers read their own file), and not, while the launcher
// holds it, write, rename or delete it.
template <class Line>
void tryOwnFile(const std::wstring& exe, Line& line) {
    std::uint64_t bytes = 0;
    HANDLE self = CreateFileW(exe.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (self != INVALID_HANDLE_VALUE) {
        static char chunk[65536];
        DWORD got = 0;
        while (ReadFile(self, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes += got;
        CloseHandle(self);
    }
    line("self_read", std::to_string(bytes));
    auto openError = [&](DWORD access) {
        HANDLE h = CreateFileW(exe.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(h);
        return static_cast<DWORD>(0);
    };
    line("self_write", std::to_string(openError(GENERIC_WRITE)));
    const std::wstring moved = exe + L".moved";
    DWORD renameError = 0;
    if (MoveFileExW(exe.c_str(), moved.c_str(), 0)) MoveFileExW(moved.c_str(), exe.c_str(), 0);
    else renameError = GetLastError();
    line("self_rename", std::to_string(renameError));
    line("self_delete", std::to_string(openError(DELETE)));
}

int wmain() {
    if (auto held = env(L"PROBE_CHILD_HOLD_FILE")) ExitProcess(static_cast<UINT>(holdFile(*held)));
    if (auto index = env(L"PROBE_HELPER_INDEX")) ExitProcess(static_cast<UINT>(runAsHelper(*index)));
    if (auto ms = env(L"PROBE_RUN_ON_CHILD_MS")) ExitProcess(static_cast<UINT>(runOn(*ms)));

    const wchar_t* raw = GetCommandLineW();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(raw, &argc);
    if (!argv) {
        warn("CommandLineToArgvW");
        argc = 0;
    }

    uint32_t code = 0;
    if (auto v = env(L"PROBE_EXIT")) {
        if (auto n = parseCode(*v)) code = *n;
        else std::fprintf(stderr, "demo_installer: ignoring PROBE_EXIT, not a number\n");
    }
    for (int i = 1; i < argc; ++i) {
        if (wcslen(argv[i]) >= 6 && CompareStringOrdinal(argv[i], 6, L"/exit=", 6, TRUE) == CSTR_EQUAL) {
            if (auto n = parseCode(argv[i] + 6)) code = *n;
            else std::fprintf(stderr, "demo_installer: ignoring %ls, not a number\n", argv[i]);
        }
    }

    // Read every switch now: starting the holder clears them from our
    // environment so that the copy inherits none of them.
    const bool leave = env(L"PROBE_LEAVE").value_or(L"") == L"1";
    const std::wstring leaveNamed = env(L"PROBE_LEAVE_NAMED").value_or(L"");
    const std::optional<std::wstring> holdChild = env(L"PROBE_HOLD_CHILD");
    const std::optional<std::wstring> started = env(L"PROBE_STARTED");
    const std::wstring helpers = env(L"PROBE_HELPERS").value_or(L"");
    const std::wstring helperDelayMs = env(L"PROBE_HELPER_DELAY_MS").value_or(L"");
    const std::wstring helperMarkers = env(L"PROBE_HELPER_MARKERS").value_or(L".");
    const std::wstring runOnAt = expanded(env(L"PROBE_RUN_ON").value_or(L""));
    const std::wstring runOnMs = env(L"PROBE_RUN_ON_MS").value_or(L"");
    const std::wstring runOnMarker = env(L"PROBE_RUN_ON_MARKER").value_or(L"");
    const std::wstring scheduleMove = env(L"PROBE_SCHEDULE_MOVE").value_or(L"");
    const bool scheduleFromTemp = env(L"PROBE_SCHEDULE_FROM_TEMP").value_or(L"") == L"1";
    const bool runOnBreakaway = env(L"PROBE_RUN_ON_BREAKAWAY").value_or(L"") == L"1";
    const std::wstring gate = env(L"PROBE_GATE").value_or(L"");
    std::optional<uint32_t> sleepMs;
    if (auto v = env(L"PROBE_SLEEP_MS")) sleepMs = parseCode(*v);

    std::wstring exe = moduleFileName();
    std::wstring exeDir = dirOf(exe);

    std::optional<std::wstring> reportPath = env(L"PROBE_REPORT");
    if (!reportPath || reportPath->empty()) {
        reportPath.reset();
        if (auto dir = env(L"PROBE_REPORT_DIR"); dir && !dir->empty()) {
            std::wstring d = *dir;
            if (d.back() != L'\\' && d.back() != L'/') d += L'\\';
            reportPath = d + kReportName;
        }
    }

    const bool trySelf = env(L"PROBE_TRY_SELF").value_or(L"") == L"1";

    if (reportPath) {
        std::string r;
        auto line = [&r](const char* key, const std::string& value) {
            r += key;
            r += '=';
            r += escape(value);
            r += '\n';
        };
        line("cmdline", utf8(raw));
        line("cmdline16", utf16Units(raw));
        line("argc", std::to_string(argc));
        line("argv0", argc > 0 ? utf8(argv[0]) : std::string());
        for (int i = 1; i < argc; ++i) line("arg", utf8(argv[i]));
        line("pid", std::to_string(GetCurrentProcessId()));
        line("exe", utf8(exe));
        line("cwd", utf8(currentDirectory()));
        for (const auto& e : listDirectory(exeDir)) line("entry", e);
        line("elevated", elevation());
        line("wow64", wow64());
        line("temp", utf8(tempPath()));
        line("env_temp", utf8(env(L"TEMP").value_or(L"<unset>")));
        line("env_tmp", utf8(env(L"TMP").value_or(L"<unset>")));
        line("acp", std::to_string(GetACP()));
        line("exit", std::to_string(code));
        if (trySelf) tryOwnFile(exe, line);
        writeReport(*reportPath, r);
    }

    if (leave) leaveLeftovers(exeDir);
    if (!leaveNamed.empty()) leaveNamedLeftovers(exeDir, leaveNamed);
    if (holdChild && !holdChild->empty()) startHolder(exe, *holdChild);
    if (!helpers.empty()) {
        writeWhole(exeDir + L"\\helper-data.bin", std::string(256 * 1024, 'h'));
        startHelper(exe, 1, helpers, helperDelayMs, helperMarkers, gate);
    }
    if (!runOnAt.empty()) startRunOn(exe, runOnAt, runOnMs, runOnBreakaway, gate, runOnMarker);
    if (!scheduleMove.empty()) {
        std::wstring from = scheduleFromTemp ? tempPath() : exeDir + L"\\";
        from += L"scheduled.dll";
        if (!writeWhole(from, "to be moved at restart\r\n") ||
            !MoveFileExW(from.c_str(), scheduleMove.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING))
            warn("MoveFileExW (at restart)");
    }
    if (started && !started->empty()) writeWhole(*started, "started\r\n");
    if (sleepMs) {
        if (gate.empty()) {
            Sleep(*sleepMs);
        } else {
            waitForGate(gate);
        }
    }

    if (argv) LocalFree(argv);
    ExitProcess(code);
}
