#include "AdminNotice.h"

#include "CommandLine.h"
#include "Payload.h"

#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/Dll.h"

#include <windows.h>

using tstrings::TextBuilder;

namespace launcher {

namespace {

// The launcher's own, compared exactly, with their names.
const char* const silentSwitches[][2] = {{"/s", "/s (the launcher's own)"},
                                         {"INSTALL_SILENT=Enable", "INSTALL_SILENT=Enable (the launcher's own)"},
                                         {"INSTALL_SILENT=1", "INSTALL_SILENT=1 (the launcher's own)"}};

// msiexec's switches that show no user interface at all, read as it reads
// its options: after a slash or a dash, in any case. /qn+ (a dialog at the
// end), /qb, /qr, /qf and /passive all show something a user is meant to
// see, so they are no promise that nobody is watching. The switch's name,
// or none.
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

// Nothing near them: -s, /Sx or /VERYSILENTLY promise nothing.
const char* unattendedSwitchOfAnEngine(const std::string& argument) {
    const std::string name = tstrings::toLower(argument);
    return argument == "/S"        ? "/S (NSIS)"
           : name == "/verysilent" ? "/VERYSILENT (Inno Setup)"
           : name == "/silent"     ? "/SILENT (Inno Setup)"
                                   : quietSwitchOfMsiexec(argument);
}

} // namespace

// Every element counts, the first one too: a parent may start the launcher
// with its switch as the whole command line.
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

// A package's arguments are split as msiexec splits them: by the other rules
// PROP="say ""hi"" now" /qn would swallow the /qn.
bool hasSilentSwitch() {
    const bool package = carriesPackage();
    return hasSilentSwitch(launcherArguments(package ? Reading::Msiexec : Reading::Executable), package);
}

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

bool isInteractiveRun(bool packagePayload) {
    return !hasSilentSwitch(launcherArguments(), packagePayload) && isWindowStationVisible();
}

namespace {

void showBox(const std::wstring& text, const std::wstring& caption, const SourceLocation& where) {
    const DllFunction<decltype(&::MessageBoxW)> messageBox(Dll(TextBuilder("user32")), "MessageBoxW");
    decltype(&::MessageBoxW) function = messageBox;
    const int pressed = function(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
    const DWORD code = ::GetLastError();
    // Windows reports a box it could not show with 0; Wine passes on the -1
    // of the dialog it failed to create. Only a button's number means shown.
    if (pressed <= 0) {
        throwSysError(where, TextBuilder(messageBox.getName()) << " failed", function, code);
    }
}

} // namespace

void showErrorMessageBox(const std::wstring& text, const std::wstring& caption) {
    showBox(text, caption, SourceLocation::current());
}

void showAdminErrorMessageBox() {
    showBox(L"Administrator privileges are required to run this application.", L"Execution Error",
            SourceLocation::current());
}

void showDamagedLauncherMessageBox() {
    showBox(L"This setup file is damaged or was changed after it was made, so the installer it carries was not "
            L"started.\n\nPlease get a new copy of it.",
            L"Execution Error", SourceLocation::current());
}

} // namespace launcher
