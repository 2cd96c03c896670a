#pragma once
// Writing a launcher from the prebuilt one: the payload, the icon and the
// version texts set, everything else of the prebuilt launcher kept.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wrap {

// What to write, as UTF-8. Empty texts mean "as the prebuilt launcher has it".
struct WrapRequest {
    std::string installer;
    std::string output;
    std::string icon;
    std::string templatePath; // empty: the prebuilt launcher installed with the tool
    std::string productName;
    std::string productVersion;
    std::string company;
    std::string description;
    std::string copyright;
    // "private" or "user" (the default, also when empty): --installer-temp.
    std::string installerTemp;
    // The environment's SOURCE_DATE_EPOCH: when not empty, the header's time
    // stamp (else the template's is kept, which the build leaves at 0).
    std::string sourceDateEpoch;
};

// One run of the tool: what to do, with what.
struct Command {
    enum class Action { Wrap, Inspect, Extract, Check, Version, Help };
    Action action = Action::Wrap;
    WrapRequest request;  // for Wrap and Check; Extract takes its output from here
    std::string launcher; // for Inspect and Extract
    bool json = false;    // for Inspect
};

// Reads the tool's arguments (without the program name). Throws WrapError on
// an unknown option, a missing value, an option given twice or one that does
// not go with the action.
Command parseCommand(const std::vector<std::string>& arguments);

// Runs the command and returns what it prints on success; what the gate
// warns of goes to `warnings` (one line each, without "warning: "). Throws
// WrapError (one line) on any failure.
std::string runCommand(const Command& command, const std::filesystem::path& tool,
                       std::vector<std::string>* warnings = nullptr);

class InputFile;

// The one gate for installers, which make launcher, the CMake settings and
// both tools go through: a Windows Installer package whose compound file is
// whole (checkInstallerPackage), or a program that Windows starts
// (checkWindowsProgram), of at most 4 GiB - 1 bytes. Returns what it is, as
// --inspect shows it ("executable, 32-bit (x86)"); throws WrapError naming
// the file otherwise, also for a program that the file shows to be cut short
// (checkProgramIsWhole). What it can only warn of is added to `warnings`.
std::string checkInstaller(InputFile& installer, std::vector<std::string>* warnings = nullptr);

// Where the prebuilt launcher lies relative to the tool at `tool`: the
// layout that the project's install step makes.
std::filesystem::path defaultTemplatePath(const std::filesystem::path& tool);

// Checks every input before anything is written, then writes the launcher
// to a temporary file beside `output` (created exclusively), reads its
// headers and resources back, and renames it into place. Throws WrapError;
// nothing is left at `output` (an existing file there stays as it was) and
// no temporary file remains.
void wrapLauncher(const WrapRequest& request, const std::filesystem::path& tool,
                  std::vector<std::string>* warnings = nullptr);

// The warning for an installer that is itself a launcher of this project,
// or empty.
std::string nestedLauncherWarning(InputFile& installer);

// The tool's name as its messages give it, and its version.
extern const char kToolName[];
extern const char kToolVersion[];
std::string usage();

} // namespace wrap
