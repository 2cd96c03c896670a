#pragma once
// The installer's TEMP, a setting made when the launcher is wrapped (how it
// is carried: common/share/InstallerTempFormat.h): `user` hands the
// installer the launcher's own environment unchanged; `private` gives it a
// TEMP inside the administrators-only directory, out of the reach of the
// user's programs.
//
// The reader is a pure function of the resource's bytes, bounded and
// portable, so that it can be fuzzed apart from the launcher.
// Threads: no shared state; any thread may call it (the launcher has one).

#include "common/share/InstallerTempFormat.h"

#include <cstddef>
#include <optional>

namespace launcher {

enum class InstallerTemp { User, Private };

// The raw-data resource that holds the setting, in the installer's one
// language; the only bytes it may hold, and a bound on what is read of it.
inline constexpr int kInstallerTempResource = installer_temp_format::kResourceId;
inline constexpr const char* kPrivateInstallerTempText = installer_temp_format::kPrivateText;
inline constexpr std::size_t kInstallerTempMaxBytes = installer_temp_format::kMaxBytes;

// What the resource's `size` bytes at `bytes` say: exactly the text
// kPrivateInstallerTempText (no terminator) is `private`. Anything else
// (other bytes, another value, more than kInstallerTempMaxBytes) is refused:
// no value. Reads no byte beyond the bound.
std::optional<InstallerTemp> readInstallerTempSetting(const void* bytes, std::size_t size);

// The same, for a run: throws PmkError naming the resource when the bytes
// are refused.
InstallerTemp installerTempOf(const void* bytes, std::size_t size);

} // namespace launcher
