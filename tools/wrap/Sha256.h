#pragma once
// SHA-256 (FIPS 180-4), summed over data given in pieces of any size, so
// that an installer of any size is hashed as it is read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wrap {

class Sha256 {
public:
    void add(const void* data, std::size_t size);
    // The digest as 64 lowercase hexadecimal digits, as sha256sum prints it.
    // Ends the sum: call it once.
    std::string finishHex();

private:
    void block(const unsigned char* bytes);

    std::array<std::uint32_t, 8> state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<unsigned char, 64> pending{};
    std::size_t pendingSize = 0;
    std::uint64_t length = 0; // in bytes
};

} // namespace wrap
