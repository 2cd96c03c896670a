#pragma once
// The package's own verbose log by default: the first thing anyone asks for
// when a package fails. When the launcher's arguments hold no logging
// switch of msiexec's, the launcher asks msiexec for /l*v into the secure
// directory, and once msiexec has ended copies the log into TEMP beside
// vostrel.log under a name of its own for each run, keeping the newest few
// of the launcher's name.

#include "windows/common/RelativeFiles.h"

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace launcher {

// How many copies of a launcher's name TEMP keeps: the newest.
inline constexpr std::size_t kKeptPackageLogs = 10;

// Whether `arguments` (as msiexec splits them) hold a logging switch of
// msiexec's: /l with any of its modes (/l*v, /lv, /L*vx, -l...) or /log, in
// any case, after a slash or a dash.
bool hasLoggingSwitch(const std::vector<std::string>& arguments);

// The log's name in the secure directory for the package `packageName`:
// its name with the extension .log (setup.msi gives setup.log).
std::string packageLogName(const std::string& packageName);

// The copy's name in TEMP for a launcher named `exeName` and a run started
// at `time`: the launcher's name without its extension, the date and the
// time, as "setup_2027-01-05_01-30-12.log", and "_2" to "_9" before the
// extension for the further `attempt`s (1 is none) of a run whose name was
// taken.
std::string keptLogName(const std::string& exeName, const SYSTEMTIME& time, int attempt);

// Whether `name` is such a copy's name for `exeName` (the launcher's name
// compared as the file system compares names); `stamp` receives what
// follows the launcher's name, which orders the copies by age.
bool isKeptLogName(const std::wstring& name, const std::string& exeName, std::wstring& stamp);

// Copies the log `logName` of `directory` (the secure one) into `temp`,
// through an exclusive create relative to the held TEMP (never through a
// link planted under the name: a name taken is passed over for the next),
// then removes the oldest copies of `exeName`'s beyond kKeptPackageLogs,
// each only when it is a plain file with one name. One INFO record names
// the copy; a failure gives a WARNING and nothing else: the run's result
// stays msiexec's. Never throws.
void keepPackageLog(const files::HeldDirectory& directory, const std::string& logName,
                    const files::HeldDirectory& temp, const std::string& exeName, const SYSTEMTIME& runTime);

} // namespace launcher
