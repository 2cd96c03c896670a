#include "InstallerDigest.h"

#include "common/diagnostics/Log.h"
#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"
#include "windows/common/Resources.h"
#include "windows/common/SysInfo.h"

#include <windows.h>

using tstrings::TextBuilder;

namespace launcher {

namespace {

// The installer's own language, as launcher-wrap writes all it records.
constexpr LANGID kDigestLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

std::string damagedText(const Digest& recorded, const Digest& written) {
    return "The installer this launcher carries is not the one it was made with: its digest is " +
           installer_digest_format::labelled(written) + ", the launcher recorded " +
           installer_digest_format::labelled(recorded) +
           ". The launcher file is damaged or was changed after it was made; the installer was not started. "
           "Get a new copy of the launcher.";
}

} // namespace

std::optional<Digest> recordedInstallerDigest() {
    const Resource resource(installer_digest_format::kResourceId, reinterpret_cast<std::uintptr_t>(RT_RCDATA),
                            SysInfo::getCurrentModuleHandle(), kDigestLanguage);
    if (!resource.carriedInAnyLanguage()) {
        return std::nullopt;
    }
    std::uint32_t size = 0;
    const auto* bytes = static_cast<const unsigned char*>(resource.getPtr(size));
    if (size != installer_digest_format::kSize) {
        throw PmkError(TextBuilder("the installer digest (resource ")
                           << installer_digest_format::kResourceId << ") holds " << size << " bytes, not "
                           << installer_digest_format::kSize,
                       SourceLocation::current());
    }
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = bytes[i];
    }
    return digest;
}

DamagedInstaller::DamagedInstaller(const Digest& recorded, const Digest& written)
    : std::runtime_error(damagedText(recorded, written)) {}

void checkInstallerDigest(const std::optional<Digest>& recorded, const Digest& written) {
    if (!recorded) {
        logLazily(LogLevel::Warning, SourceLocation::current(), [] {
            return std::string("This launcher carries no digest of its installer (it was made by an older "
                               "launcher-wrap): the installer written is run unchecked");
        });
        return;
    }
    if (*recorded != written) {
        throw DamagedInstaller(*recorded, written);
    }
}

} // namespace launcher
