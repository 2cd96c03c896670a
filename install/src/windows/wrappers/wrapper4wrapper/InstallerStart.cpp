#include "InstallerStart.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"

using tstrings::TextBuilder;

void recordStart(const InstallerStart& start) {
    logLazily(LogLevel::Info, PMK_HERE("recordStart"), [&] {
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
