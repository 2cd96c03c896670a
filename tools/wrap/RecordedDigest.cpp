#include "RecordedDigest.h"

#include "WrapError.h"

#include <cstdio>

namespace wrap {

std::optional<Digest> readRecordedDigest(InputFile& file, const std::vector<ResourceEntry>& directory) {
    const std::string refused = file.describe() + " carries an installer digest (resource " + std::to_string(kDigestId) +
                                ") that the launcher refuses: it ";
    const ResourceEntry* found = installerLanguageEntry(directory, kDataType, kDigestId, refused);
    if (found == nullptr) {
        return std::nullopt;
    }
    const ResourceEntry& entry = *found;
    if (entry.location.size != installer_digest_format::kSize) {
        throw WrapError(refused + "holds " + std::to_string(entry.location.size) + " bytes, not " +
                        std::to_string(installer_digest_format::kSize));
    }
    const std::string bytes = file.read(entry.location.offset, entry.location.size, "the installer digest");
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(bytes[i]);
    }
    return digest;
}

std::string digestBytes(const Digest& digest) {
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

} // namespace wrap
