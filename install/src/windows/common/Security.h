#pragma once
// Whether this process runs with administrator rights, and the textual
// notation of a security descriptor turned into the structure calls take.
// Threads: no shared state; any thread may call them.

#include "common/share/tstrings.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace security {

// Whether this process's token is elevated. The launcher needs Vista or
// later (it imports calls XP lacks), where every token says so itself.
bool isProcessElevated();

// A self-relative security descriptor converted from SDDL.
class SecurityDescriptor {
public:
    explicit SecurityDescriptor(const tstrings::TextBuilder& sddl);
    PSECURITY_DESCRIPTOR get() const { return const_cast<std::uint8_t*>(buffer.data()); }
    std::size_t size() const { return buffer.size(); }

private:
    std::vector<std::uint8_t> buffer;
};

} // namespace security
