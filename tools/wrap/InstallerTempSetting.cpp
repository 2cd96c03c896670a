/*
 * Converts the installer-temp setting to and from its name, and judges a resource's bytes: the
 * result holds either the setting or the reason for refusing it.
 */
#include "InstallerTempSetting.h"

#include "Text.h"

#include <cstring>

namespace wrap {

const char* installerTempName(InstallerTemp setting) { return setting == InstallerTemp::Private ? "private" : "user"; }

std::optional<InstallerTemp> installerTempFromName(const std::string& name) {
    if (name == "private") {
        return InstallerTemp::Private;
    }
    if (name == "user") {
        return InstallerTemp::User;
    }
    return std::nullopt;
}

InstallerTempReading readInstallerTempSetting(const unsigned char* data, std::size_t size) {
    // Must stay ahead of any look at `data`: readInstallerTemp passes an oversized resource's true
    // size with an empty buffer.
    if (size > kInstallerTempMaxBytes) {
        return {std::nullopt, "holds " + std::to_string(size) + " bytes, more than a setting's " +
                                  std::to_string(kInstallerTempMaxBytes)};
    }
    if (installer_temp_format::isPrivate(data, size)) {
        return {InstallerTemp::Private, {}};
    }
    // A null `data` is shown as empty text, whatever `size` says.
    return {std::nullopt, "holds " + printable(std::string(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size)) +
                              ", not '" + kPrivateInstallerTempText + "'"};
}

} // namespace wrap
