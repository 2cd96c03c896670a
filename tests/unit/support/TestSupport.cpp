#include "TestSupport.h"

#include "common/share/tstrings.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/LogFile.h"
#include "windows/common/SysInfo.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

std::wstring wide(const std::string& text) { return tstrings::fromMultiByte(text); }

std::string makeProcessTempDirectory() {
    wchar_t buffer[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, buffer);
    std::string base = tstrings::toMultiByte(buffer);
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) {
        base.pop_back();
    }
    base += "\\pmk-tests";
    makeDirectory(base);
    const std::string dir = base + "\\p" + std::to_string(::GetCurrentProcessId()) + "-" +
                            std::to_string(::GetTickCount());
    makeDirectory(dir);
    ::SetEnvironmentVariableW(L"TEMP", wide(dir).c_str());
    ::SetEnvironmentVariableW(L"TMP", wide(dir).c_str());
    // As the launcher's entry point does, once TEMP names the directory.
    startFileLog();
    return dir;
}

// Runs before the other static initialisers, so even a record written during
// start-up lands in this process's own directory.
__attribute__((init_priority(101))) const std::string theProcessTempDirectory = makeProcessTempDirectory();

struct RemoveProcessTempDirectory {
    ~RemoveProcessTempDirectory() {
        if (::GetEnvironmentVariableW(L"PMK_KEEP_TEST_TEMP", nullptr, 0) == 0) {
            removeTree(theProcessTempDirectory);
        }
    }
};
RemoveProcessTempDirectory removeAtExit __attribute__((init_priority(101)));

} // namespace

const std::string& processTempDirectory() { return theProcessTempDirectory; }

void TempDirTest::SetUp() {
    static int counter = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = processTempDirectory() + "\\t" + std::to_string(++counter) + "-" + info->name();
    std::replace(root.begin() + static_cast<long>(processTempDirectory().size()), root.end(), '/', '_');
    ASSERT_TRUE(makeDirectory(root)) << root << ": " << ::GetLastError();
}

void TempDirTest::TearDown() { removeTree(root); }

std::string TempDirTest::path(const std::string& relative) const { return root + "\\" + relative; }

bool makeDirectory(const std::string& path) { return ::CreateDirectoryW(wide(path).c_str(), nullptr) != FALSE; }

void makeDirectories(const std::string& path) {
    for (std::size_t at = path.find_first_of("\\/"); at != std::string::npos; at = path.find_first_of("\\/", at + 1)) {
        if (at > 0) {
            makeDirectory(path.substr(0, at));
        }
    }
    makeDirectory(path);
}

void writeFile(const std::string& path, const std::string& bytes) {
    const HANDLE file =
        ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool ok = file != INVALID_HANDLE_VALUE &&
                    (bytes.empty() ||
                     ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) &&
                    written == bytes.size();
    const DWORD code = ::GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
    }
    if (!ok) {
        ADD_FAILURE() << "cannot write " << path << ": error " << code;
    }
}

std::string readFile(const std::string& path) {
    const HANDLE file = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string text;
    if (file == INVALID_HANDLE_VALUE) {
        return text;
    }
    char chunk[65536];
    DWORD read = 0;
    while (::ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0) {
        text.append(chunk, read);
    }
    ::CloseHandle(file);
    return text;
}

bool pathExists(const std::string& path) { return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool waitForPath(const std::string& path, bool present) {
    for (int polls = 0; polls < 1200; ++polls) {
        if (pathExists(path) == present) {
            return true;
        }
        ::Sleep(50);
    }
    return pathExists(path) == present;
}

bool isDirectory(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::vector<std::string> listNames(const std::string& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileW(wide(directory + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::string name = tstrings::toMultiByte(data.cFileName);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

void removeTree(const std::string& path) {
    const std::wstring name = wide(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    ::SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    // Links are removed, never followed.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        for (const std::string& entry : listNames(path)) {
            removeTree(path + "\\" + entry);
        }
        ::RemoveDirectoryW(name.c_str());
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::RemoveDirectoryW(name.c_str());
    } else {
        ::DeleteFileW(name.c_str());
    }
}

namespace {
bool looksLikeHeader(const std::string& text, std::size_t pos) {
    if (pos + 6 > text.size() || text[pos] != '[' || text[pos + 5] != '/') {
        return false;
    }
    return std::all_of(text.begin() + static_cast<long>(pos) + 1, text.begin() + static_cast<long>(pos) + 5,
                       [](char c) { return c >= '0' && c <= '9'; });
}
} // namespace

bool isStrictUtf8(const std::string& text) {
    return text.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                                 static_cast<int>(text.size()), nullptr, 0) != 0;
}

std::vector<LoggedRecord> parseLog(const std::string& text) {
    std::vector<LoggedRecord> records;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t headerEnd = text.find("]\r\n\t", pos);
        if (text[pos] != '[' || headerEnd == std::string::npos) {
            ADD_FAILURE() << "malformed log text at offset " << pos << ": " << text.substr(pos, 200);
            break;
        }
        LoggedRecord record;
        record.header = text.substr(pos + 1, headerEnd - pos - 1);
        const std::size_t bodyStart = headerEnd + 4;
        // The message may hold line breaks; a record ends where the next
        // header ("[yyyy/") starts.
        std::size_t next = text.find("\r\n[", bodyStart);
        while (next != std::string::npos && !looksLikeHeader(text, next + 2)) {
            next = text.find("\r\n[", next + 1);
        }
        const std::size_t bodyEnd = next == std::string::npos ? text.size() - 2 : next;
        const std::string body = text.substr(bodyStart, bodyEnd - bodyStart);
        const std::size_t colon = body.find(": ");
        record.level = body.substr(0, colon);
        record.message = colon == std::string::npos ? std::string() : body.substr(colon + 2);
        records.push_back(record);
        pos = bodyEnd + 2;
    }
    return records;
}

std::string logPath() { return processTempDirectory() + "\\vostrel.log"; }

bool isRetriedStart(const std::string& message) {
    return message.rfind("CreateProcess failed, attempt ", 0) == 0 && contains(message, "; trying again. System error [");
}

std::string withoutDurations(const std::string& message) {
    static const std::regex duration("\\b[0-9]+\\.[0-9]{3} s\\b");
    return std::regex_replace(message, duration, "# s");
}

::testing::AssertionResult isLocatedMessage(const std::string& what, const std::string& file,
                                            const std::string& function, const std::string& text) {
    const std::string open = file + "(";
    const std::string middle = ") at " + function + "(): ";
    std::size_t digits = open.size();
    if (what.compare(0, open.size(), open) == 0) {
        digits += what.compare(digits, 1, "-") == 0 ? 1 : 0;
        while (digits < what.size() && what[digits] >= '0' && what[digits] <= '9') {
            ++digits;
        }
        if (digits > open.size() && what.compare(digits, std::string::npos, middle + text) == 0) {
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << "[" << what << "] is not [" << open << "<line>" << middle << text
                                         << "]";
}

LogMark::LogMark() : offset(readFile(logPath()).size()) {}

std::vector<LoggedRecord> LogMark::records() const {
    const std::string text = readFile(logPath());
    return parseLog(offset <= text.size() ? text.substr(offset) : text);
}

std::vector<std::string> LogMark::messages(const std::string& level) const {
    std::vector<std::string> result;
    for (const LoggedRecord& record : records()) {
        if (level.empty() || record.level == level) {
            result.push_back(record.message);
        }
    }
    return result;
}

std::string quoteArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

std::vector<std::string> splitArguments(const std::string& commandLine) {
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(wide(commandLine).c_str(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; split != nullptr && i < count; ++i) {
        arguments.push_back(tstrings::toMultiByte(split[i]));
    }
    ::LocalFree(split);
    return arguments;
}

void addResource(const std::string& module, WORD type, WORD name, WORD language, const std::string& bytes) {
    const HANDLE update = ::BeginUpdateResourceW(tstrings::fromMultiByte(module).c_str(), FALSE);
    ASSERT_NE(update, nullptr) << ::GetLastError();
    ASSERT_TRUE(::UpdateResourceW(update, MAKEINTRESOURCEW(type), MAKEINTRESOURCEW(name), language,
                                  const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size())))
        << ::GetLastError();
    ASSERT_TRUE(::EndUpdateResourceW(update, FALSE)) << ::GetLastError();
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) { return tstrings::toLower(a) == tstrings::toLower(b); }

std::string thisExecutable() { return SysInfo::getExecutablePath(); }

std::string siblingProgram(const std::string& fileName) {
    const std::string program = thisExecutable();
    return program.substr(0, program.find_last_of("\\/") + 1) + fileName;
}

namespace {
bool readEnvironmentVariable(const std::string& name, std::string& value) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide(name).c_str(), nullptr, 0);
    if (size == 0) {
        value.clear();
        return ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }
    std::wstring text(size, L'\0');
    text.resize(::GetEnvironmentVariableW(wide(name).c_str(), text.data(), size));
    value = tstrings::toMultiByte(text);
    return true;
}

void setEnvironmentVariable(const std::string& name, const char* value) {
    ::SetEnvironmentVariableW(wide(name).c_str(), value == nullptr ? nullptr : wide(value).c_str());
}
} // namespace

Gate::Gate() {
    static int counter = 0;
    name_ = "pmk-gate-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    event = ::CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
    if (event == nullptr) {
        ADD_FAILURE() << "CreateEvent(" << name_ << "): " << ::GetLastError();
    }
}

Gate::~Gate() {
    open();
    if (event != nullptr) {
        ::CloseHandle(event);
    }
}

void Gate::open() {
    if (event != nullptr) {
        ::SetEvent(event);
    }
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const std::string& name, const char* value)
    : name(name), hadValue(false) {
    // Read in the body: `oldValue` is constructed only after `hadValue`.
    hadValue = readEnvironmentVariable(name, oldValue);
    setEnvironmentVariable(name, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    setEnvironmentVariable(name, hadValue ? oldValue.c_str() : nullptr);
}

namespace {
std::string unescapeReportValue(const std::string& text) {
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            value += text[i];
            continue;
        }
        const char kind = text[++i];
        if (kind == 'r') {
            value += '\r';
        } else if (kind == 'n') {
            value += '\n';
        } else if (kind == 't') {
            value += '\t';
        } else if (kind == 'x' && i + 2 < text.size()) {
            value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            value += kind; // an escaped backslash
        }
    }
    return value;
}
} // namespace

ProbeReport readProbeReport(const std::string& path) {
    ProbeReport report;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            ADD_FAILURE() << "malformed report line in " << path << ": " << line;
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = unescapeReportValue(line.substr(equals + 1));
        report.found = true;
        report.values[key] = value;
        if (key == "cmdline") {
            report.cmdline = value;
        } else if (key == "cmdline16") {
            // Four hexadecimal digits per UTF-16 unit.
            for (std::size_t at = 0; at + 4 <= value.size(); at += 4) {
                report.cmdline16.push_back(static_cast<wchar_t>(std::stoul(value.substr(at, 4), nullptr, 16)));
            }
        } else if (key == "argc") {
            report.argc = std::stoi(value);
        } else if (key == "argv0") {
            report.argv0 = value;
        } else if (key == "arg") {
            report.args.push_back(value);
        } else if (key == "exe") {
            report.exe = value;
        } else if (key == "cwd") {
            report.cwd = value;
        } else if (key == "entry") {
            report.entries.push_back(value);
        } else if (key == "elevated") {
            report.elevated = value;
        } else if (key == "temp") {
            report.temp = value;
        } else if (key == "wow64") {
            report.wow64 = value;
        } else if (key == "acp") {
            report.codePage = static_cast<unsigned>(std::stoul(value));
        } else if (key == "exit") {
            report.exitCode = static_cast<std::uint32_t>(std::stoul(value));
        }
    }
    return report;
}

void** importSlot(const char* dll, const char* function) {
    auto* base = reinterpret_cast<unsigned char*>(::GetModuleHandleA(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         imports.VirtualAddress != 0 && descriptor->Name != 0; ++descriptor) {
        if (::lstrcmpiA(reinterpret_cast<const char*>(base + descriptor->Name), dll) != 0) {
            continue;
        }
        // The name table and the address table run in parallel.
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
                return reinterpret_cast<void**>(&addresses->u1.Function);
            }
        }
    }
    throw std::logic_error(std::string("the test executable does not import ") + dll + "!" + function);
}

void* exchangeImportSlot(void** slot, void* value) {
    DWORD protection = 0;
    ::VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &protection);
    // One store that other threads see whole, after everything before it.
    void* previous = ::InterlockedExchangePointer(slot, value);
    ::VirtualProtect(slot, sizeof(void*), protection, &protection);
    ::FlushInstructionCache(::GetCurrentProcess(), slot, sizeof(void*));
    return previous;
}

std::string failedCallText(const std::string& message, DWORD code) {
    return withSystemError(tstrings::TextBuilder(message), nullptr, code);
}

std::string thrownMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

ThrownError thrownError(const std::function<void()>& action) {
    try {
        action();
    } catch (const PmkError& e) {
        return {e.code(), sourceBaseName(e.where().file), functionName(e.where().function), e.text()};
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a PmkError: " << e.what();
        return {};
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

namespace {

std::vector<HANDLE> closedHandles;
BOOL(WINAPI* realCloseHandle)(HANDLE) = nullptr;
BOOL WINAPI recordingCloseHandle(HANDLE handle) {
    closedHandles.push_back(handle);
    return realCloseHandle(handle);
}

} // namespace

CloseHandleWatch::CloseHandleWatch() : hook("kernel32.dll", "CloseHandle", &recordingCloseHandle) {
    closedHandles.clear();
    realCloseHandle = hook.original();
}

const std::vector<HANDLE>& CloseHandleWatch::calls() const { return closedHandles; }

} // namespace testing_support

std::ostream& operator<<(std::ostream& out, const ErrorCode& code) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08lX", static_cast<unsigned long>(code.value));
    switch (code.kind) {
    case ErrorKind::Win32:
        return out << "Win32 " << code.value;
    case ErrorKind::NtStatus:
        return out << "NTSTATUS " << hex;
    case ErrorKind::None:
        break;
    }
    return out << "no code (" << code.value << ")";
}
