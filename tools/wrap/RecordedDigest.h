#pragma once
// The installer's digest that a launcher carries (InstallerDigestFormat.h):
// recorded by the wrapping, read back by --inspect and --extract, which
// compare it with the installer they read.

#include "PeImage.h"
#include "ResourceTree.h"

#include "common/share/InstallerDigestFormat.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wrap {

using Digest = installer_digest_format::Digest;

// The digest the launcher records, or none in a launcher made before
// digests were recorded. One of another size, in another language than the
// installer's or in more than one is refused as the launcher refuses it
// (throws WrapError naming the file).
std::optional<Digest> readRecordedDigest(InputFile& file, const std::vector<ResourceEntry>& directory);

// The digest as the bytes of its resource.
std::string digestBytes(const Digest& digest);

} // namespace wrap
