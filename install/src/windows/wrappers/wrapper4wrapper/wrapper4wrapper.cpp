// The launcher: runs the installer embedded as RCDATA 100 with the
// launcher's own arguments, elevated, from a fresh directory that only
// administrators can write to, and ends with the installer's exit code.

#include "common/diagnostics/Log.h"
#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"
#include "common/windows/WinAutoHandle.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/Dll.h"
#include "windows/common/FileUtils.h"
#include "windows/common/Resources.h"
#include "windows/common/Security.h"
#include "windows/common/SysInfo.h"

#include <windows.h>

#include <ntstatus.h>
#include <winternl.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using tstrings::TextBuilder;

namespace {

constexpr int kInstallerResource = 100;

// Protected, so nothing is inherited from the user's temporary directory
// (which grants the user full control); inheritable, so the extracted
// installer and whatever it writes get the same administrators-only entry.
constexpr const char* kSecureDirectorySddl = "D:P(A;OICI;FA;;;BA)";

const char* const silentSwitches[] = {"/s", "INSTALL_SILENT=Enable", "INSTALL_SILENT=1"};

// ---- Administrator notice ----

bool hasSilentSwitch(int argc, const char* const* argv) {
    for (int i = 0; i < argc && argv != nullptr; ++i) {
        for (const char* silentSwitch : silentSwitches) {
            if (std::string(argv[i]) == silentSwitch) {
                return true;
            }
        }
    }
    return false;
}

bool hasSilentSwitch() { return hasSilentSwitch(__argc, __argv); }

void showAdminErrorMessageBox() {
    const DllFunction<decltype(&::MessageBoxW)> messageBox(Dll(TextBuilder("user32")), "MessageBoxW");
    decltype(&::MessageBoxW) function = messageBox;
    const int pressed = function(nullptr, L"Administrator privileges are required to run this application.",
                                 L"Execution Error", MB_OK | MB_ICONERROR);
    const DWORD code = ::GetLastError();
    // Windows reports a box it could not show with 0; Wine passes on the -1
    // of the dialog it failed to create. Only a button's number means shown.
    if (pressed <= 0) {
        throwSysError(PMK_HERE("`anonymous-namespace'::showAdminErrorMessageBox"),
                      TextBuilder(messageBox.getName()) << " failed", function, code);
    }
}

// ---- Installer command line and process run ----

// Quotes one argument so that the C run-time and CommandLineToArgvW split it
// back into exactly the same text: backslashes are doubled only where they
// precede a quote, an escaped quote or the closing quote.
void appendQuotedArgument(std::string& commandLine, const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        commandLine += argument;
        return;
    }
    commandLine += '"';
    std::size_t backslashes = 0;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        const char c = argument[i];
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            commandLine.append(backslashes * 2 + 1, '\\');
        } else {
            commandLine.append(backslashes, '\\');
        }
        backslashes = 0;
        commandLine += c;
        // In a double-byte code page (Japanese, Chinese) the second byte of
        // a character may have the value of a backslash; the installer
        // splits the converted text, where it is no backslash.
        if (::IsDBCSLeadByte(static_cast<BYTE>(c)) && i + 1 < argument.size()) {
            commandLine += argument[++i];
        }
    }
    commandLine.append(backslashes * 2, '\\');
    commandLine += '"';
}

std::string buildCommandLine(const std::string& applicationPath, int argc, const char* const* argv) {
    // The installer's own path takes the place of the launcher's name; a
    // path holds no double quote, so plain quoting is enough for it.
    std::string commandLine = "\"" + applicationPath + "\"";
    for (int i = 1; i < argc; ++i) {
        commandLine += ' ';
        appendQuotedArgument(commandLine, argv[i]);
    }
    return commandLine;
}

std::string getCommandLine(const std::string& applicationPath) {
    if (__argv == nullptr) {
        throw PmkError<std::runtime_error>("__targv is NULL", PMK_HERE("`anonymous-namespace'::getCommandLine"));
    }
    return buildCommandLine(applicationPath, __argc, __argv);
}

int execProcessWaitForFinish(const std::string& applicationPath, const std::string& commandLine) {
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};

    // CreateProcessA may write into the command line it is given.
    std::vector<char> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back('\0');

    BOOL created = FALSE;
    DWORD startError = ERROR_SUCCESS;
    {
        const std::string workingDirectory = FileUtils::parentPath(applicationPath);
        created = ::CreateProcessA(applicationPath.c_str(), buffer.data(), nullptr, nullptr, FALSE,
                                   CREATE_NO_WINDOW, nullptr, workingDirectory.c_str(), &startup, &process);
        // Before the working directory's text is freed.
        startError = ::GetLastError();
    }
    if (!created) {
        throwSysError(PMK_HERE("`anonymous-namespace'::execProcessWaitForFinish"),
                      TextBuilder("CreateProcess failed"), ::CreateProcessA, startError);
    }
    AutoHandle processHandle(process.hProcess);
    AutoHandle threadHandle(process.hThread);

    const DWORD wait = ::WaitForSingleObject(processHandle.get(), INFINITE);
    const DWORD waitError = ::GetLastError();
    if (wait != WAIT_OBJECT_0) {
        // WAIT_FAILED is no reason: the reason is in the last error. Any other
        // result (none is expected of a process without a time-out) is its own.
        throwSysError(PMK_HERE("`anonymous-namespace'::execProcessWaitForFinish"),
                      TextBuilder("WaitForSingleObject failed"), ::WaitForSingleObject,
                      wait == WAIT_FAILED ? waitError : wait);
    }
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(processHandle.get(), &exitCode)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("`anonymous-namespace'::execProcessWaitForFinish"),
                      TextBuilder("GetExitCodeProcess failed"), ::GetExitCodeProcess, code);
    }
    threadHandle.reset();
    processHandle.reset();
    return static_cast<int>(exitCode);
}

// ---- Secure working directory ----

// The secure directory and the handle that holds it. The handle was opened
// by the call that created the directory, without delete sharing, so the
// directory has never been without it: nobody can have renamed it away and
// put another one under its name.
struct SecureDirectory {
    std::string path;
    AutoHandle held;
};

// Documented for drivers; no header of the toolchain declares it.
using RtlDosPathNameToNtPathNameWithStatus = NTSTATUS(NTAPI*)(PCWSTR dosName, PUNICODE_STRING ntName,
                                                              PWSTR* filePart, void* relativeName);

// What creating and holding the directory in one call needs from ntdll,
// which the launcher does not import: loaded by full path, like user32.
struct NtFileCalls {
    NtFileCalls()
        : ntdll(TextBuilder("ntdll")), createFile(ntdll, "NtCreateFile"),
          toNtPath(ntdll, "RtlDosPathNameToNtPathName_U_WithStatus"), freeString(ntdll, "RtlFreeUnicodeString"),
          toWindowsError(ntdll, "RtlNtStatusToDosError") {}

    Dll ntdll;
    DllFunction<decltype(&::NtCreateFile)> createFile;
    DllFunction<RtlDosPathNameToNtPathNameWithStatus> toNtPath;
    DllFunction<decltype(&::RtlFreeUnicodeString)> freeString;
    DllFunction<decltype(&::RtlNtStatusToDosError)> toWindowsError;
};

// Creates `path` as a new directory with `descriptor` and opens it in the
// same call, sharing read and write but not delete. Returns the status;
// `held` owns the handle when it is a success. STATUS_OBJECT_NAME_COLLISION:
// something has the name already, and nothing was opened.
NTSTATUS createHeldDirectory(const NtFileCalls& nt, const std::string& path, PSECURITY_DESCRIPTOR descriptor,
                             AutoHandle& held) {
    const RtlDosPathNameToNtPathNameWithStatus toNtPath = nt.toNtPath;
    const decltype(&::NtCreateFile) createFile = nt.createFile;
    const decltype(&::RtlFreeUnicodeString) freeString = nt.freeString;

    // The system's own conversion, the one CreateDirectory makes: relative,
    // UNC and \\?\ paths name what they name everywhere else.
    const std::wstring dosPath = tstrings::fromMultiByte(path);
    UNICODE_STRING ntPath{};
    const NTSTATUS converted = toNtPath(dosPath.c_str(), &ntPath, nullptr, nullptr);
    if (!NT_SUCCESS(converted)) {
        return converted;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &ntPath, OBJ_CASE_INSENSITIVE, nullptr, descriptor);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // FILE_CREATE: never an existing entry, whatever it is (a link included).
    const NTSTATUS status =
        createFile(&handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    freeString(&ntPath);
    if (NT_SUCCESS(status)) {
        held = AutoHandle(handle);
    }
    return status;
}

// Launchers started in the same moment reserve names from the same tick
// count: one may take the number another has just freed, between that one's
// placeholder deletion and its directory creation. The name is never reused;
// a fresh one is reserved instead, a bounded number of times.
constexpr int kSecureDirectoryAttempts = 10;

SecureDirectory createSecureDirectory() {
    const NtFileCalls nt;
    const decltype(&::RtlNtStatusToDosError) toWindowsError = nt.toWindowsError;
    for (int attempt = 1;; ++attempt) {
        SecureDirectory directory{FileUtils::createTempFile("pmk", ".tmp", SysInfo::getTempDirectory()), {}};
        FileUtils::deleteFile(directory.path);

        const security::SecurityDescriptor descriptor{TextBuilder(kSecureDirectorySddl)};
        // Created with its access list and held from the first moment; an
        // entry that took the name meanwhile is not reused.
        const NTSTATUS status = createHeldDirectory(nt, directory.path, descriptor.get(), directory.held);
        if (NT_SUCCESS(status)) {
            return directory;
        }
        const DWORD code = toWindowsError(status);
        if (status != STATUS_OBJECT_NAME_COLLISION || attempt == kSecureDirectoryAttempts) {
            // The code is a Windows error now: described from the system's
            // table, not from ntdll's, which holds the texts of statuses.
            throwSysError(PMK_HERE("`anonymous-namespace'::createSecureDirectory"),
                          TextBuilder("CreateDirectory(") << directory.path << ") failed", nullptr, code);
        }
    }
}

bool isSecureDirectoryIntact(const std::string& directory, const std::string& expectedPath) {
    std::vector<std::string> entries;
    FileUtils::DirectoryIterator(directory)
        .setRecursive(true)
        .setIncludeFiles(true)
        .setIncludeDirectories(true)
        .collect(entries);
    return entries.size() == 1 && tstrings::equalsIgnoreCase(entries.front(), expectedPath);
}

// ---- Run sequence ----

// A test's code to run between the creation of the secure directory and its
// first use; the launcher itself never sets it.
void (*afterSecureDirectoryCreated)(const std::string& directory) = nullptr;

int run() {
    int result = -1;
    try {
        if (!security::isProcessElevated()) {
            if (!hasSilentSwitch()) {
                showAdminErrorMessageBox();
            }
            logLazily(LogLevel::Error, PMK_HERE("`anonymous-namespace'::run"), [] {
                return "Administrator privileges are required to run this application, exiting.";
            });
            return -1;
        }
        const std::string exeName = FileUtils::leafName(SysInfo::getExecutablePath());
        SecureDirectory secure = createSecureDirectory();
        const std::string& secureDir = secure.path;
        FileUtils::ScopedDeleter cleanup;
        cleanup.addTree(secureDir);
        // Declared after the deleter, so it is closed before the tree goes.
        const AutoHandle heldDirectory = std::move(secure.held);
        if (afterSecureDirectoryCreated != nullptr) {
            afterSecureDirectoryCreated(secureDir);
        }
        const std::string target = FileUtils::joinPath(secureDir, exeName);

        Resource(kInstallerResource, reinterpret_cast<std::uintptr_t>(RT_RCDATA), SysInfo::getCurrentModuleHandle())
            .saveToFile(target);

        if (isSecureDirectoryIntact(secureDir, target)) {
            const std::string commandLine = getCommandLine(target);
            result = execProcessWaitForFinish(target, commandLine);
        } else {
            logLazily(LogLevel::Error, PMK_HERE("`anonymous-namespace'::run"),
                      [] { return "Secure directory is tempered, exiting..."; });
        }
    } catch (const std::exception& e) {
        reportException(PMK_HERE("`anonymous-namespace'::run"), e);
    } catch (...) {
        reportUnknownException(PMK_HERE("`anonymous-namespace'::run"));
    }
    return result;
}

void restrictLibrarySearchPath() {
    // Drops the current directory from the search order of later loads.
    ::SetDllDirectoryA("");
    HMODULE kernel32 = nullptr;
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, "kernel32", &kernel32)) {
        using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
        const auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
            reinterpret_cast<void*>(::GetProcAddress(kernel32, "SetDefaultDllDirectories")));
        if (setDefaultDllDirectories != nullptr) {
            setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
        }
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    restrictLibrarySearchPath();
    return run();
}
