#pragma once
// SHA-256, summed over data given in pieces of any size, so that an
// installer of any size is hashed as it is read. The system's own
// implementation does the work: OpenSSL's libcrypto on Linux, CNG on
// Windows; both use the processor's SHA instructions where it has them.

#include <cstddef>
#include <string>

namespace wrap {

class Sha256 {
public:
    // Throws WrapError when the system's implementation cannot be had.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const void* data, std::size_t size);
    // The digest as 64 lowercase hexadecimal digits, as sha256sum prints it.
    // Ends the sum: call it once.
    std::string finishHex();

private:
    struct State;
    State* state;
};

} // namespace wrap
