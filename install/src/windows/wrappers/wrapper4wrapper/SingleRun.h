#pragma once
// One run of an installer at a time, on the whole machine: a launcher holds
// a named object in the global namespace, named by its installer's
// recorded digest, for as long as its run lasts. A second launcher of the
// same installer (the same file or a copy, started by any user) finds the
// object held and ends without making anything, as msiexec ends when an
// installation already runs.

#include "common/share/InstallerDigestFormat.h"
#include "common/windows/WinAutoHandle.h"

#include <optional>
#include <string>

namespace launcher {

// The exit code of a run refused because another run of the same installer
// is in progress (msiexec's ERROR_INSTALL_ALREADY_RUNNING).
inline constexpr int kAnotherRunInProgress = 1618;

// The object's name for an installer: "Global\pmk-launcher-" + the
// digest's label.
std::wstring singleRunObjectName(const installer_digest_format::Digest& digest);

// The name of the window property by which a launcher's own window says
// which installer it prepares, for a second launcher to find it.
std::wstring singleRunWindowMark(const installer_digest_format::Digest& digest);

class SingleRunLock {
public:
    enum class Outcome {
        Held,      // this run holds the object until the lock ends
        Refused,   // another run of the installer holds it
        Untrusted, // the name is taken by an object nobody can trust: no lock
    };

    // Creates the object `name` (administrators and SYSTEM only, owned by
    // the Administrators group) and takes it, or opens the one that exists.
    // One whose owner is neither Administrators nor SYSTEM, or that cannot
    // be opened or asked, may have been put there by anyone: Untrusted,
    // with a WARNING record. Throws PmkError when the object cannot be
    // created for another reason.
    explicit SingleRunLock(const std::wstring& name);
    // Lets go of the object when this run held it.
    ~SingleRunLock();
    SingleRunLock(const SingleRunLock&) = delete;
    SingleRunLock& operator=(const SingleRunLock&) = delete;

    Outcome outcome() const { return outcome_; }

private:
    AutoHandle object;
    Outcome outcome_ = Outcome::Untrusted;
};

// Brings the top-level window of this desktop that carries the mark
// `mark` to the front; false when none does. Never throws.
bool bringMarkedWindowForward(const std::wstring& mark);

} // namespace launcher
