#pragma once
// The installer's digest computed as its bytes go by, in pieces of any size:
// what launcher-wrap records (InstallerDigestFormat.h) and what the launcher
// computes while it writes the installer out. XXH3-128, inline: nothing to
// link, the same code in both builds of the tool and in the launcher.

#include "common/share/InstallerDigestFormat.h"

#include <cstddef>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace installer_digest_format {

class Hasher {
public:
    Hasher() { XXH3_128bits_reset(&state); }

    void add(const void* bytes, std::size_t size) { XXH3_128bits_update(&state, bytes, size); }

    // The digest of everything added so far, in the recorded byte order.
    Digest finish() const {
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state));
        Digest digest{};
        for (std::size_t i = 0; i < kSize; ++i) {
            digest[i] = canonical.digest[i];
        }
        return digest;
    }

private:
    XXH3_state_t state;
};

} // namespace installer_digest_format
