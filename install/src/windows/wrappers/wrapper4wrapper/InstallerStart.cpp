#include "InstallerStart.h"

#include "AdminNotice.h"
#include "CommandLine.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"

#include <string_view>
#include <vector>

using tstrings::TextBuilder;

namespace launcher {

InstallerStart installerStartOf(const std::string& program, const std::string& package,
                                const std::string& addedLog) {
    const wchar_t* const commandLine = ownCommandLine();
    const std::wstring_view arguments = argumentsOf(commandLine);
    const bool isPackage = !package.empty();
    // msiexec reads a package's arguments by its own rules, and so are they
    // counted and looked through here.
    const Reading reading = isPackage ? Reading::Msiexec : Reading::Executable;
    std::vector<std::string> values;
    for (const Argument& argument : splitArguments(arguments, reading)) {
        values.push_back(tstrings::toMultiByte(argument.value));
    }
    const std::size_t passed = isPackage ? packageArguments(commandLine).size() : splitArguments(arguments).size();
    return {program, package, passed, silentSwitchIn(values, isPackage), addedLog};
}

void recordStart(const InstallerStart& start) {
    logLazily(LogLevel::Info, SourceLocation::current(), [&] {
        TextBuilder text("Starting [");
        text << start.program << "]";
        if (start.package.empty()) {
            text << ", an executable,";
        } else {
            text << " on the package [" << start.package << "],";
        }
        text << " with " << start.arguments << (start.arguments == 1 ? " argument" : " arguments");
        if (!start.package.empty()) {
            text << " after /i";
        }
        if (start.unattended != nullptr) {
            text << "; unattended switch " << start.unattended;
        } else {
            text << "; no unattended switch";
        }
        if (!start.addedLog.empty()) {
            text << "; added /l*v [" << start.addedLog << "]";
        }
        return text.str();
    });
}

} // namespace launcher
