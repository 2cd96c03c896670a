#pragma once
// How a launcher carries the digest of its installer, which launcher-wrap
// records at wrapping and the launcher checks as it writes the installer out:
// a raw-data resource of the launcher's one language holding exactly kSize
// bytes, the XXH3-128 digest in its canonical (big-endian) byte order. Its
// job is to catch damage (a cut download, a flipped bit); a change made on
// purpose is what the file's signature is for. Header only and portable:
// both builds of launcher-wrap include it as the launcher does.
// Threads: constants and pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace installer_digest_format {

inline constexpr int kResourceId = 201;
inline constexpr std::size_t kSize = 16;
// How the log, --inspect and the single-run lock name the digest.
inline constexpr char kLabel[] = "xxh3-128:";

using Digest = std::array<std::uint8_t, kSize>;

// "xxh3-128:" and 32 lowercase hexadecimal digits.
inline std::string labelled(const Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(kLabel);
    for (std::uint8_t byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

} // namespace installer_digest_format
