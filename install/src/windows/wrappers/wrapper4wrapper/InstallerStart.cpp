#include "InstallerStart.h"

#include "AdminNotice.h"
#include "CommandLine.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"

#include <string_view>
#include <vector>

using tstrings::TextBuilder;

namespace launcher {

InstallerStart installerStartOf(const std::string& program, const std::string& package) {
    const std::wstring_view arguments = argumentsOf(ownCommandLine(PMK_HERE("launcher::installerStartOf")));
    std::vector<std::string> values;
    for (const Argument& argument : splitArguments(arguments)) {
        // As for the box: no switch is outside UTF-8.
        try {
            values.push_back(tstrings::toMultiByte(argument.value));
        } catch (const std::exception&) {
        }
    }
    const bool isPackage = !package.empty();
    const std::size_t passed =
        isPackage ? splitArguments(withoutArgument(arguments, L"/s")).size() : splitArguments(arguments).size();
    return {program, package, passed, silentSwitchIn(values, isPackage)};
}

void recordStart(const InstallerStart& start) {
    logLazily(LogLevel::Info, PMK_HERE("launcher::recordStart"), [&] {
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
        return text.str();
    });
}

} // namespace launcher
