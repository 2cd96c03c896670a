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
    constexpr std::size_t length = sizeof(kPrivateInstallerTempText) - 1;
    if (size > kInstallerTempMaxBytes) {
        return {std::nullopt, "holds " + std::to_string(size) + " bytes, more than a setting's " +
                                  std::to_string(kInstallerTempMaxBytes)};
    }
    if (size == length && data != nullptr && std::memcmp(data, kPrivateInstallerTempText, length) == 0) {
        return {InstallerTemp::Private, {}};
    }
    return {std::nullopt, "holds " + printable(std::string(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size)) +
                              ", not '" + kPrivateInstallerTempText + "'"};
}

} // namespace wrap
