// The launcher: runs the installer embedded as RCDATA 100 with the
// launcher's own arguments, elevated, from a fresh directory that only
// administrators can write to, and ends with the installer's exit code. The
// installer is a Windows executable or a Windows Installer package, which
// the system's msiexec installs.

#include "InstallerJob.h"
#include "InstallerStart.h"
#include "SecureDirectory.h"
#include "StaleDirectories.h"

#include "common/diagnostics/Log.h"
#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"
#include "common/windows/WinAutoHandle.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/Dll.h"
#include "windows/common/FileUtils.h"
#include "windows/common/Resources.h"
#include "windows/common/RelativeFiles.h"
#include "windows/common/Security.h"
#include "windows/common/SysInfo.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using tstrings::TextBuilder;

namespace {

constexpr int kInstallerResource = 100;
// The one language the installer is carried in, as launcher-wrap and the
// resource script write it.
constexpr LANGID kInstallerLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);


// ---- Payload kind ----

// Every Windows Installer package is a compound file, and every compound file
// starts with these bytes; no Windows executable does (those start with MZ).
constexpr unsigned char kCompoundFileSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool isPackage(const void* payload, std::uint32_t size) {
    return size >= sizeof(kCompoundFileSignature) &&
           std::memcmp(payload, kCompoundFileSignature, sizeof(kCompoundFileSignature)) == 0;
}

Resource installerResource() {
    return Resource(kInstallerResource, reinterpret_cast<std::uintptr_t>(RT_RCDATA), SysInfo::getCurrentModuleHandle(),
                    kInstallerLanguage);
}

// For the refusal path only, which has never needed the payload: a launcher
// without one carries no package, and is refused exactly as before.
bool carriesPackage() {
    const Resource installer = installerResource();
    if (!installer.exists()) {
        return false;
    }
    std::uint32_t size = 0;
    const void* payload = installer.getPtr(size);
    return isPackage(payload, size);
}

// ---- Administrator notice ----

// The switches with which msiexec shows no user interface at all, read as it
// reads its options: after a slash or a dash, in any case. /qn+ (a dialog at
// the end), /qb, /qr, /qf and /passive all show something a user is meant to
// see, so they are no promise that nobody is watching. The switch's own
// name, or none.
const char* quietSwitchOfMsiexec(const std::string& argument) {
    if (argument.size() < 2 || (argument[0] != '/' && argument[0] != '-')) {
        return nullptr;
    }
    const std::string name = tstrings::toLower(argument.substr(1));
    return name == "q"       ? "/q (msiexec)"
           : name == "qn"    ? "/qn (msiexec)"
           : name == "quiet" ? "/quiet (msiexec)"
                             : nullptr;
}

// The unattended switches that deployments pass to the common installer
// engines, read as each engine reads them: /S exactly (NSIS), /VERYSILENT and
// /SILENT in any case (Inno Setup), and msiexec's quiet switches, the form
// many bootstrappers take too. Nothing near them: -s, /Sx or /VERYSILENTLY
// promise nothing.
const char* unattendedSwitchOfAnEngine(const std::string& argument) {
    const std::string name = tstrings::toLower(argument);
    return argument == "/S"            ? "/S (NSIS)"
           : name == "/verysilent"     ? "/VERYSILENT (Inno Setup)"
           : name == "/silent"         ? "/SILENT (Inno Setup)"
                                       : quietSwitchOfMsiexec(argument);
}

// The launcher's own, compared exactly.
const char* const silentSwitches[][2] = {{"/s", "/s (the launcher's own)"},
                                         {"INSTALL_SILENT=Enable", "INSTALL_SILENT=Enable (the launcher's own)"},
                                         {"INSTALL_SILENT=1", "INSTALL_SILENT=1 (the launcher's own)"}};

// Every element counts, the first one too: a parent may start the launcher
// with its switch as the whole command line. Beside the launcher's own, the
// engines' switches count for an executable, which may be built by any of
// them; for a package only msiexec's, the one program that reads them. The
// first switch found, by its name and whose it is; none when there is none.
const char* silentSwitchIn(const std::vector<std::string>& arguments, bool packagePayload) {
    for (const std::string& argument : arguments) {
        for (const auto& [silentSwitch, name] : silentSwitches) {
            if (argument == silentSwitch) {
                return name;
            }
        }
        if (const char* name = packagePayload ? quietSwitchOfMsiexec(argument) : unattendedSwitchOfAnEngine(argument)) {
            return name;
        }
    }
    return nullptr;
}

bool hasSilentSwitch(const std::vector<std::string>& arguments, bool packagePayload) {
    return silentSwitchIn(arguments, packagePayload) != nullptr;
}

// The launcher's command line split as CommandLineToArgvW splits it, which
// is how an installer reads what the launcher passes on. shell32 is loaded by
// full path and only on the refusal path, as user32 is for the box.
std::vector<std::string> launcherArguments() {
    const DllFunction<decltype(&::CommandLineToArgvW)> split(Dll(TextBuilder("shell32")), "CommandLineToArgvW");
    decltype(&::CommandLineToArgvW) function = split;
    int count = 0;
    LPWSTR* const arguments = function(::GetCommandLineW(), &count);
    if (arguments == nullptr) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("`anonymous-namespace'::launcherArguments"),
                      TextBuilder(split.getName()) << " failed", function, code);
    }
    std::vector<std::string> result;
    try {
        for (int i = 0; i < count; ++i) {
            // Every switch is ASCII: an argument that UTF-8 cannot hold is
            // none of them, and no reason to end the refusal.
            try {
                result.push_back(tstrings::toMultiByte(arguments[i]));
            } catch (const SysError&) {
            }
        }
    } catch (...) {
        ::LocalFree(arguments);
        throw;
    }
    ::LocalFree(arguments);
    return result;
}

bool hasSilentSwitch() { return hasSilentSwitch(launcherArguments(), carriesPackage()); }

// A box on a window station that is not the visible one (a service's, or a
// task's that runs whether or not its user is logged on) waits for a click
// that can never come. When the station cannot be asked, the box is tried,
// as it always was.
bool isWindowStationVisible() {
    const Dll user32(TextBuilder("user32"));
    const DllFunction<decltype(&::GetProcessWindowStation)> station(user32, "GetProcessWindowStation");
    const DllFunction<decltype(&::GetUserObjectInformationW)> information(user32, "GetUserObjectInformationW");
    const decltype(&::GetProcessWindowStation) getStation = station;
    const decltype(&::GetUserObjectInformationW) getInformation = information;
    const HWINSTA windowStation = getStation();
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (windowStation == nullptr || !getInformation(windowStation, UOI_FLAGS, &flags, sizeof(flags), &needed)) {
        return true;
    }
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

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

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// What follows the first argument of a command line and the blanks after it,
// unchanged. The first argument ends where the C run-time and
// CommandLineToArgvW end it: at the closing quote when it starts with one
// (quotes only group there, nothing is escaped), else at the first blank.
const wchar_t* argumentsOf(const wchar_t* commandLine) {
    const wchar_t* at = commandLine;
    if (*at == L'"') {
        ++at;
        while (*at != L'\0' && *at != L'"') {
            ++at;
        }
        if (*at == L'"') {
            ++at;
        }
    } else {
        while (*at != L'\0' && !isBlank(*at)) {
            ++at;
        }
    }
    while (isBlank(*at)) {
        ++at;
    }
    return at;
}

// A path holds no double quote, so plain quoting is enough for it.
std::wstring quotedPath(const std::string& path) { return L"\"" + tstrings::fromMultiByte(path) + L"\""; }

// `head`, then the launcher's own arguments exactly as the launcher got them,
// as UTF-16 from GetCommandLineW on: an installer that reads its command line
// itself sees the very text it would have seen if started directly (an
// unpaired surrogate included, which no UTF-8 can carry), and one that splits
// it gets the same arguments as the launcher.
std::wstring withLauncherArguments(std::wstring head, std::wstring_view arguments) {
    if (!arguments.empty()) {
        head += L' ';
        head += arguments;
    }
    return head;
}

// One argument of a command line's tail as CommandLineToArgvW reads it: where
// its text begins and ends, as typed, and its value.
struct TypedArgument {
    std::size_t begin;
    std::size_t end;
    std::wstring value;
};

// 2n backslashes before a quote are n and the quote groups, 2n+1 are n and a
// literal quote, any others are themselves; "" inside quotes is a literal
// quote that also ends the quoting.
std::vector<TypedArgument> typedArguments(std::wstring_view text) {
    std::vector<TypedArgument> arguments;
    std::size_t at = 0;
    for (;;) {
        while (at < text.size() && isBlank(text[at])) {
            ++at;
        }
        if (at == text.size()) {
            return arguments;
        }
        TypedArgument argument{at, at, {}};
        bool quoted = false;
        while (at < text.size() && (quoted || !isBlank(text[at]))) {
            if (text[at] == L'\\') {
                std::size_t backslashes = 0;
                for (; at < text.size() && text[at] == L'\\'; ++at) {
                    ++backslashes;
                }
                const bool beforeQuote = at < text.size() && text[at] == L'"';
                argument.value.append(beforeQuote ? backslashes / 2 : backslashes, L'\\');
                if (beforeQuote && backslashes % 2 == 1) {
                    argument.value += L'"';
                    ++at;
                }
            } else if (text[at] == L'"') {
                if (quoted && at + 1 < text.size() && text[at + 1] == L'"') {
                    argument.value += L'"';
                    quoted = false;
                    at += 2;
                } else {
                    quoted = !quoted;
                    ++at;
                }
            } else {
                argument.value += text[at++];
            }
        }
        argument.end = at;
        arguments.push_back(std::move(argument));
    }
}

// The launcher's own silent switch /s is no option of msiexec's, which
// answers it with its usage box and 1639 (Wine's ignores it): msiexec does
// not get it. The arguments are told apart as hasSilentSwitch tells them
// apart, so exactly the /s that the launcher took for its own goes.
// INSTALL_SILENT=... are properties to msiexec and go on, and so does
// everything else, as typed; each argument that goes takes the blanks before
// it along.
std::wstring withoutLaunchersOwnSwitch(std::wstring_view arguments) {
    const std::vector<TypedArgument> typed = typedArguments(arguments);
    std::wstring kept;
    std::size_t previousEnd = 0;
    for (const TypedArgument& argument : typed) {
        if (argument.value != L"/s") {
            const std::size_t from = kept.empty() ? argument.begin : previousEnd;
            kept.append(arguments.substr(from, argument.end - from));
        }
        previousEnd = argument.end;
    }
    if (!kept.empty()) {
        kept.append(arguments.substr(previousEnd));
    }
    return kept;
}

// The installer's quoted path, then the launcher's own arguments.
std::wstring buildCommandLine(const std::string& applicationPath, const wchar_t* launcherCommandLine) {
    return withLauncherArguments(quotedPath(applicationPath), argumentsOf(launcherCommandLine));
}

// msiexec installing the package, then the launcher's own arguments, which
// msiexec reads by its own rules (PROP="say ""hi"" now") from the raw text.
std::wstring buildPackageCommandLine(const std::string& msiexecPath, const std::string& packagePath,
                                     const wchar_t* launcherCommandLine) {
    return withLauncherArguments(quotedPath(msiexecPath) + L" /i " + quotedPath(packagePath),
                                 withoutLaunchersOwnSwitch(argumentsOf(launcherCommandLine)));
}

// The launcher's own command line; `where` names the caller that needs it.
const wchar_t* ownCommandLine(const SourceLocation& where) {
    const wchar_t* const commandLine = ::GetCommandLineW();
    if (commandLine == nullptr) {
        throw PmkError<std::runtime_error>("__targv is NULL", where);
    }
    return commandLine;
}

std::wstring getCommandLine(const std::string& applicationPath) {
    return buildCommandLine(applicationPath, ownCommandLine(PMK_HERE("`anonymous-namespace'::getCommandLine")));
}

std::wstring getPackageCommandLine(const std::string& msiexecPath, const std::string& packagePath) {
    return buildPackageCommandLine(msiexecPath, packagePath,
                                   ownCommandLine(PMK_HERE("`anonymous-namespace'::getPackageCommandLine")));
}

// The start as the log tells it: the arguments counted as the program splits
// what it gets, the unattended switch looked for by the box's rule among the
// launcher's arguments after its own path. `package` is empty for an
// executable.
InstallerStart startOf(std::string program, std::string package) {
    const std::wstring_view arguments = argumentsOf(ownCommandLine(PMK_HERE("`anonymous-namespace'::startOf")));
    std::vector<std::string> values;
    for (const TypedArgument& argument : typedArguments(arguments)) {
        // As for the box: no switch is outside UTF-8.
        try {
            values.push_back(tstrings::toMultiByte(argument.value));
        } catch (const SysError&) {
        }
    }
    const bool isPackage = !package.empty();
    const std::size_t passed =
        typedArguments(isPackage ? withoutLaunchersOwnSwitch(arguments) : std::wstring(arguments)).size();
    return {std::move(program), std::move(package), passed, silentSwitchIn(values, isPackage)};
}

// By full path from the system directory: a search would find an msiexec.exe
// planted beside the launcher, in the current directory or along the PATH.
std::string msiexecPath() { return FileUtils::joinPath(SysInfo::getSystemDirectory(), "msiexec.exe"); }

// Under load Wine's CreateProcess now and then fails with ERROR_INTERNAL_ERROR
// while its loader sets up the child, and the same start succeeds a moment
// later. A failed CreateProcess leaves no process behind, so nothing of the
// installer has run: that one error is tried again, a bounded number of times.
constexpr int kStartAttempts = 5;
constexpr DWORD kStartRetryPauseMs = 100;

// The installer is created suspended and put into a job of the launcher's
// own before its first instruction, so that nothing it starts escapes the
// job; the wait ends when the installer and its helpers in
// `workingDirectory`, the secure directory, have ended. `keepJob`, when
// given, receives the job, for the run to name what still runs when the
// directory cannot be deleted.
int execProcessWaitForFinish(const std::string& applicationPath, const std::wstring& commandLine,
                             const std::string& workingDirectory, InstallerJob* keepJob = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};

    BOOL created = FALSE;
    DWORD startError = ERROR_SUCCESS;
    {
        const std::wstring application = tstrings::fromMultiByte(applicationPath);
        const std::wstring directory = tstrings::fromMultiByte(workingDirectory);
        for (int attempt = 1;; ++attempt) {
            // CreateProcessW may write into the command line it is given:
            // every attempt gets a fresh copy.
            std::wstring buffer = commandLine;
            buffer.push_back(L'\0');
            created = ::CreateProcessW(application.c_str(), buffer.data(), nullptr, nullptr, FALSE,
                                       CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, directory.c_str(), &startup,
                                       &process);
            // Right after the call, before the log or the pause can change it.
            startError = ::GetLastError();
            if (created || startError != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
                break;
            }
            logLazily(LogLevel::Warning, PMK_HERE("`anonymous-namespace'::execProcessWaitForFinish"), [&] {
                return std::string(SysError(TextBuilder("CreateProcess failed, attempt ")
                                                << attempt << " of " << kStartAttempts << "; trying again",
                                            ::CreateProcessW, startError)
                                       .what());
            });
            ::Sleep(kStartRetryPauseMs);
        }
    }
    if (!created) {
        throwSysError(PMK_HERE("`anonymous-namespace'::execProcessWaitForFinish"),
                      TextBuilder("CreateProcess failed"), ::CreateProcessW, startError);
    }
    InstallerJob ownJob;
    InstallerJob& job = keepJob != nullptr ? *keepJob : ownJob;
    AutoHandle processHandle(process.hProcess);
    AutoHandle threadHandle(process.hThread);

    job = InstallerJob::start(processHandle.get(), threadHandle.get(), workingDirectory);
    job.waitForInstallerAndHelpers(processHandle.get());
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

// The launcher's file name with its extension replaced: msiexec takes the
// package by any name, but a user who finds it expects the usual one.
std::string packageName(const std::string& exeName) {
    const std::size_t dot = exeName.find_last_of('.');
    return (dot == std::string::npos ? exeName : exeName.substr(0, dot)) + ".msi";
}

// ---- Run sequence ----

// The moments of a run at which a test may step in (a seam: the launcher
// itself never sets it), with the secure directory's path.
enum class RunStep { Created, Written, Checked, InstallerEnded };
void (*runSeam)(RunStep step, const std::string& directory) = nullptr;

void reached(RunStep step, const SecureDirectory& secure) {
    if (runSeam != nullptr) {
        runSeam(step, secure.path());
    }
}

// The elevated run with `temp` as the temporary directory: the installer's
// exit code, or none when the directory was found tampered with. Throws on
// any failure. Either way the secure directory is gone when it returns.
std::optional<int> runInstaller(const FileUtils::HeldDirectory& temp) {
    const std::string exeName = FileUtils::leafName(SysInfo::getExecutablePath());
    checkVolumeIsLocal(temp);
    checkVolumeKeepsAccessLists(temp);
    // Before this run's own directory exists, which so is never among them.
    removeStaleDirectories(temp);
    // Declared before the directory, so that it can still say what runs
    // when the directory cannot be removed.
    InstallerJob job;
    // Removed with what it holds when this function ends, normally or not.
    SecureDirectory secure = createSecureDirectory(temp);
    // What still runs in the installer's job most likely holds what stays.
    // Nothing is scheduled for deletion at restart: that would resolve the
    // path in the user's TEMP, which the user can re-point before then.
    secure.explainLeftovers([&job] {
        const std::string running = job.runningProcesses();
        return running.empty() ? "no process of the installer's job is running"
                               : "still running in the installer's job: " + running;
    });
    reached(RunStep::Created, secure);

    const Resource installer = installerResource();
    std::uint32_t size = 0;
    const void* payload = installer.getPtr(size);
    const bool package = isPackage(payload, size);
    const std::string name = package ? packageName(exeName) : exeName;
    // Held, for reading only and shared for reading only, until the
    // installer has ended: nobody can change, replace or rename it after the
    // check. Declared after the directory, so it is let go first.
    AutoHandle heldInstaller = installer.saveToFile(secure.held(), name);
    reached(RunStep::Written, secure);

    if (!isSecureDirectoryIntact(secure.held(), name)) {
        return std::nullopt;
    }
    reached(RunStep::Checked, secure);
    // Texts the system is shown to read as the held directory and installer;
    // on Windows no folder above an open handle can be renamed, so they name
    // them for the whole run.
    const SecureDirectory::HandOver texts = secure.handOver(heldInstaller.get(), name);
    int result = -1;
    if (package) {
        const std::string msiexec = msiexecPath();
        recordStart(startOf(msiexec, texts.installer));
        result = execProcessWaitForFinish(msiexec, getPackageCommandLine(msiexec, texts.installer), texts.directory,
                                          &job);
    } else {
        recordStart(startOf(texts.installer, {}));
        result = execProcessWaitForFinish(texts.installer, getCommandLine(texts.installer), texts.directory, &job);
    }
    reached(RunStep::InstallerEnded, secure);
    return result;
}

int run() {
    try {
        if (!security::isProcessElevated()) {
            if (!hasSilentSwitch() && isWindowStationVisible()) {
                showAdminErrorMessageBox();
            }
            logLazily(LogLevel::Error, PMK_HERE("`anonymous-namespace'::run"), [] {
                return "Administrator privileges are required to run this application, exiting.";
            });
            return -1;
        }
        // TEMP is resolved once, here, through whatever links its path
        // holds; from now on the directory, the installer and the log are
        // named relative to this handle, wherever those links point later.
        const std::optional<int> result = runInstaller(FileUtils::temporaryDirectory());
        if (!result) {
            logLazily(LogLevel::Error, PMK_HERE("`anonymous-namespace'::run"),
                      [] { return "Secure directory is tempered, exiting..."; });
            return -1;
        }
        return *result;
    } catch (const std::exception& e) {
        reportException(PMK_HERE("`anonymous-namespace'::run"), e);
    } catch (...) {
        reportUnknownException(PMK_HERE("`anonymous-namespace'::run"));
    }
    return -1;
}

void restrictLibrarySearchPath() {
    // Drops the current directory from the search order of later loads.
    ::SetDllDirectoryW(L"");
    HMODULE kernel32 = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, L"kernel32", &kernel32)) {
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
