#pragma once
// The environment a program is started with, as CreateProcessW takes it with
// CREATE_UNICODE_ENVIRONMENT: "name=value" entries, each ending in a null,
// and one more null after the last.
// Threads: the launcher's one thread: the process's environment is read as it
// is at the call.

#include <string>
#include <vector>

namespace launcher {

struct EnvironmentSetting {
    std::wstring name;
    std::wstring value;
};

// `block` (as GetEnvironmentStringsW gives it: entries up to an empty one;
// null or empty for none) with `settings` set and every other entry kept as
// it is, in its place. Names are compared as Windows compares them: ordinal,
// case-insensitive (tEmP is TEMP), the name running to the first '=' after
// the first character (so the current directories' "=C:=C:\..." entries are
// named "=C:" and never match). Each setting takes the place of the first
// entry of its name, and the others of that name go; a setting whose name is
// not there goes before the first entry whose name sorts after it, as
// Windows keeps an environment sorted.
std::wstring environmentWith(const wchar_t* block, const std::vector<EnvironmentSetting>& settings);

// The launcher's own environment with `settings`. Throws PmkError when the
// system does not give it.
std::wstring ownEnvironmentWith(const std::vector<EnvironmentSetting>& settings);

} // namespace launcher
