#pragma once
// Whether this process runs with administrator rights, and the textual
// security notations of Windows turned into the structures its calls take.

#include "common/share/tstrings.h"
#include "windows/common/SysInfo.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace security {

// Token elevation; on the oldest versions (no elevation), membership of the
// Administrators group instead.
bool isProcessElevated();
// The same decision for a given version: the seam tests use.
bool isProcessElevated(WinVersion version);
// Whether the token's group list holds the built-in Administrators SID,
// whatever the entry's attributes (deny-only counts).
bool isUserAdmin();

// One SID, held inside the object.
class Sid {
public:
    // A numeric SID string (S-1-5-32-544) or an SDDL alias ("BA").
    explicit Sid(const tstrings::TextBuilder& text);
    PSID get() const { return const_cast<std::uint8_t*>(buffer); }

private:
    std::uint8_t buffer[SECURITY_MAX_SID_SIZE] = {};
};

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
