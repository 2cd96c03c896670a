#pragma once
// Writing a launcher from the prebuilt one: the payload, the icon and the
// version texts replaced through the Windows resource-update calls.

#include <optional>
#include <string>
#include <vector>

namespace wrap {

// What to write. Empty texts mean "as the prebuilt launcher has it".
struct WrapRequest {
    std::wstring installer;
    std::wstring output;
    std::wstring icon;
    std::wstring templatePath; // empty: the prebuilt launcher installed with the tool
    std::wstring productName;
    std::wstring productVersion;
    std::wstring company;
    std::wstring description;
    std::wstring copyright;
};

// Reads the tool's arguments (without the program name). Returns nothing
// when help was asked for. Throws WrapError on an unknown option, a missing
// value or an option given twice.
std::optional<WrapRequest> parseArguments(const std::vector<std::wstring>& arguments);

// Where the prebuilt launcher lies relative to the tool: the layout that the
// project's install step makes.
std::wstring defaultTemplatePath();

// Checks every input before anything is written, then writes the launcher
// to a temporary file beside `output` and renames it into place once it is
// complete. Throws WrapError; nothing is left at `output` (an existing file
// there stays as it was) and no temporary file remains.
void wrapLauncher(const WrapRequest& request);

extern const char kUsage[];

} // namespace wrap
