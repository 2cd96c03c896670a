#pragma once
// The installer's digest as the launcher checks it: launcher-wrap records
// it (common/share/InstallerDigestFormat.h says how, and what it is for),
// the launcher computes it as it writes the installer out and compares the
// two before the installer may start.

#include "common/share/InstallerDigestFormat.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace launcher {

using installer_digest_format::Digest;

// The digest recorded in this module, in the installer's one language; none
// for a launcher made before digests were recorded. Throws PmkError for one
// the launcher refuses (another size, another language besides), as
// Resource::getPtr does.
std::optional<Digest> recordedInstallerDigest();

// The installer written is not the one the launcher was made with.
class DamagedInstaller : public std::runtime_error {
public:
    DamagedInstaller(const Digest& recorded, const Digest& written);
};

// Compares the digest of what was written with the recorded one: throws
// DamagedInstaller when they differ; without a recorded digest writes a
// WARNING record that the installer runs unchecked.
void checkInstallerDigest(const std::optional<Digest>& recorded, const Digest& written);

} // namespace launcher
