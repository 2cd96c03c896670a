#pragma once
// The installer-temp setting of a launcher, where the installer's TEMP is,
// as launcher-wrap names, writes and reads it (how it is carried:
// common/share/InstallerTempFormat.h).
//
// The reader is a pure function of the resource's bytes, bounded, so that a
// fuzz target can call it as it is.

#include "common/share/InstallerTempFormat.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace wrap {

enum class InstallerTemp { User, Private };

constexpr std::uint16_t kInstallerTempId = installer_temp_format::kResourceId;
// More than this is refused unread.
constexpr std::size_t kInstallerTempMaxBytes = installer_temp_format::kMaxBytes;
inline constexpr const char* kPrivateInstallerTempText = installer_temp_format::kPrivateText;

// "user" or "private", as the option and --inspect name them.
const char* installerTempName(InstallerTemp setting);
// The option's value: "private" or "user"; none for anything else.
std::optional<InstallerTemp> installerTempFromName(const std::string& name);

// What `size` bytes of the resource at `data` say: exactly
// kPrivateInstallerTempText is `private`; anything else (other bytes,
// another value, more than kInstallerTempMaxBytes, none) is refused, and
// `refusal` says why. Looks at no byte past the bound.
struct InstallerTempReading {
    std::optional<InstallerTemp> setting;
    std::string refusal;
};
InstallerTempReading readInstallerTempSetting(const unsigned char* data, std::size_t size);

} // namespace wrap
