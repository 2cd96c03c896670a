#pragma once
// Writing a launcher from the prebuilt one: the payload, the icon and the
// version texts set, everything else of the prebuilt launcher kept.

#include <filesystem>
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
};

// Reads the tool's arguments (without the program name). Returns nothing
// when help was asked for. Throws WrapError on an unknown option, a missing
// value or an option given twice.
std::optional<WrapRequest> parseArguments(const std::vector<std::string>& arguments);

// Where the prebuilt launcher lies relative to the tool at `tool`: the
// layout that the project's install step makes.
std::filesystem::path defaultTemplatePath(const std::filesystem::path& tool);

// Checks every input before anything is written, then writes the launcher
// to a temporary file beside `output`, reads its headers and resources back,
// and renames it into place. Throws WrapError; nothing is left at `output`
// (an existing file there stays as it was) and no temporary file remains.
void wrapLauncher(const WrapRequest& request, const std::filesystem::path& tool);

// The tool's name as its messages give it.
extern const char kToolName[];
std::string usage();

} // namespace wrap
