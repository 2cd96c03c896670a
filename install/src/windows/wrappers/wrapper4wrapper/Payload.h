#pragma once
// The installer the launcher carries: raw-data resource 100 of its own
// image, in one language, either a Windows executable or a Windows
// Installer package, which the system's msiexec installs.

#include "InstallerTempSetting.h"

#include "common/share/InstallerDigestFormat.h"

#include "windows/common/Resources.h"

#include <cstdint>
#include <optional>
#include <string>

namespace launcher {

// The installer resource of this module, in the one language launcher-wrap
// and the resource script write it in.
Resource installerResource();

// The installer's TEMP as the launcher was wrapped with it: no setting is
// `user`, as in every launcher made before the setting. Throws
// PmkError<std::runtime_error> for a setting the launcher refuses (other
// bytes, another language), as Resource::getPtr does.
InstallerTemp installerTempSetting();

// The installer's digest as launcher-wrap recorded it, or none in a
// launcher made before digests were recorded. Throws
// PmkError<std::runtime_error> for a resource of another size, or in
// another language, as Resource::getPtr does.
std::optional<installer_digest_format::Digest> recordedInstallerDigest();

// Whether `payload` is a Windows Installer package (every package is a
// compound file) rather than an executable.
bool isPackage(const void* payload, std::uint32_t size);

// Whether this module carries a package; false when it carries no
// installer at all. Throws as Resource::getPtr does.
bool carriesPackage();

// The installer's file name for a launcher named `exeName`: that name, with
// its extension replaced by .msi for a package.
std::string installerName(const std::string& exeName, bool package);

} // namespace launcher
