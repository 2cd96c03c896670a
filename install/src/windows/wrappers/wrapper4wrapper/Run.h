#pragma once
// The launcher's run, top to bottom: the elevation check and the notice,
// then, elevated, the secure directory in TEMP, the installer written and
// checked there, started, waited for, and everything removed again.

#include "SecureDirectory.h"

#include "windows/common/RelativeFiles.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// The moments of an elevated run at which a test steps in.
enum class RunStep { Created, Written, Checked, InstallerEnded };

// Hears of each moment, with the secure directory. The entry point passes
// none.
using RunObserver = std::function<void(RunStep step, const SecureDirectory& directory)>;

// The elevated run with `temp` as the temporary directory: the installer's
// exit code, or none when the directory was found tampered with (with
// `foreign`, when given, naming what was found there, see
// isSecureDirectoryIntact). Throws on any failure. Either way the secure
// directory is gone when it returns.
std::optional<int> runInstaller(const files::HeldDirectory& temp, const RunObserver& observer = {},
                                std::vector<std::string>* foreign = nullptr);

// The whole run, whose result is the process's exit code: the installer's,
// or -1 when the process is not elevated, the directory was tampered with
// or anything failed (each with its record). Never throws.
int run(const RunObserver& observer = {});

} // namespace launcher
