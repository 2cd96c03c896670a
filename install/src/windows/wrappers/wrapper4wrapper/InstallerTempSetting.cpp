#include "InstallerTempSetting.h"

#include "common/diagnostics/PmkError.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace launcher {

std::optional<InstallerTemp> readInstallerTempSetting(const void* bytes, std::size_t size) {
    if (!installer_temp_format::isPrivate(bytes, size)) {
        return std::nullopt;
    }
    return InstallerTemp::Private;
}

InstallerTemp installerTempOf(const void* bytes, std::size_t size) {
    const std::optional<InstallerTemp> setting = readInstallerTempSetting(bytes, size);
    if (!setting) {
        throw PmkError(
            tstrings::TextBuilder("The launcher's installer-temp setting (resource ")
                << kInstallerTempResource << ", " << static_cast<std::uint64_t>(size)
                << " bytes) is not one that launcher-wrap writes: the file was changed after it was made, so "
                   "nothing runs",
            SourceLocation::current());
    }
    return *setting;
}

} // namespace launcher
