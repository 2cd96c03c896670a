#pragma once
// The secure working directory: a fresh directory in the user's temporary
// directory that only administrators can write to, held open by the
// launcher from the call that creates it until nothing of the run is left in
// it. Everything in it is named relative to that handle, and the directory
// itself relative to the handle of TEMP, so that no link the user puts on
// TEMP's path (the user owns every folder of it) can send any step elsewhere.
// Threads: a directory belongs to the thread of the run that made it.

#include "windows/common/RelativeFiles.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// The access list: protected, so nothing is inherited from the user's
// temporary directory (which grants the user full control); inheritable, so
// the extracted installer and whatever it writes get the same
// administrators-only entry.
inline constexpr const char* kSecureDirectorySddl = "D:P(A;OICI;FA;;;BA)";
// What the directory and its private TEMP are created with: that list, and
// the Administrators group named as owner. A descriptor without an owner
// takes the token's default owner, which the policy "Default owner for
// objects created by members of the Administrators group" can make the
// user's own account; an owner may always read and rewrite the access list,
// so the same user, unelevated, could then open the directory to itself.
// The elevated token holds the group with the right to be an owner.
inline constexpr const char* kSecureDirectoryCreationSddl = "O:BAD:P(A;OICI;FA;;;BA)";

// The installer's own temporary directory inside the secure directory: its
// name there, and its hold.
struct PrivateTemp {
    std::string name;
    files::HeldDirectory held;
};

class SecureDirectory {
public:
    // Takes over a directory just created as `name` in `temp`, which must
    // outlive this object.
    SecureDirectory(const files::HeldDirectory& temp, std::string name, files::HeldDirectory held);
    SecureDirectory(SecureDirectory&& other) noexcept;
    SecureDirectory(const SecureDirectory&) = delete;
    SecureDirectory& operator=(const SecureDirectory&) = delete;
    SecureDirectory& operator=(SecureDirectory&&) = delete;
    // Removes it, as remove() does, unless that was done. Never throws.
    ~SecureDirectory();

    // The held directory: its handle, and the path it resolved to when it
    // was made, which stays its path for the whole run (Windows refuses to
    // rename or delete a folder above an open handle).
    const files::HeldDirectory& held() const { return directory; }
    const std::string& path() const { return directory.path; }
    const std::string& name() const { return name_; }

    // Creates the installer's own temporary directory in this one, relative
    // to the hold and with the same administrators-only descriptor, and holds
    // it the same way until remove(): nobody can rename it away. It is named
    // "temp" ("temp.dir" when the installer, `installerName`, is called so).
    // Throws PmkError; a directory made stays for remove().
    const PrivateTemp& createPrivateTemp(const std::string& installerName);
    // The one createPrivateTemp made, if any.
    const PrivateTemp* privateTemp() const { return privateTemp_ ? &*privateTemp_ : nullptr; }

    // Takes out of the system's operations at restart every one that names
    // this directory or anything in it (see PendingRenames.h), then deletes
    // what the directory holds through handles opened relative to it, then
    // lets go of it and removes it by its one name in TEMP: at that moment
    // the name can at worst hold an empty directory or a link that someone
    // else put there. Never throws (a failure of its own is an ERROR
    // record); what stays is named in WARNING records, and the result is
    // false. Once only: later calls return the first one's result.
    bool remove() noexcept;

    // The texts by which another program is given this directory and the
    // installer `name` in it, held as `installer`: CreateProcess's program
    // and working directory, and msiexec's package; with a private TEMP, the
    // text of that directory too (else empty), the installer's TEMP and TMP.
    // Another program reads a path given as text by the system's rules,
    // which may lead elsewhere (a trailing dot dropped from a folder's name,
    // a device form read on the current drive, a link of the user's on the
    // way): each is handed over only when every level of it is what the
    // launcher holds or a folder above that (see files::whyTextStrays),
    // which on Windows nobody can rename while it is held, so the texts name
    // the held objects for the whole run. Throws PmkError, naming `temp`'s
    // path and why, when one is not, or when the installer's path is longer
    // than checkTemporaryDirectoryText allowed for.
    struct HandOver {
        std::string directory;
        std::string installer;
        std::string temp;
    };
    HandOver handOver(HANDLE installer, const std::string& name) const;

    // What remove() adds, in one WARNING record naming the directory, when
    // the directory stays: `explain` says what most likely holds it.
    void explainLeftovers(std::function<std::string()> explain) { explainer = std::move(explain); }

private:
    void removeNow();

    const files::HeldDirectory* temp;
    std::string name_;
    files::HeldDirectory directory;
    std::optional<PrivateTemp> privateTemp_;
    bool removed = false;
    bool removedWhole = false;
    std::function<std::string()> explainer;
};

// Creates "pmk<number>.tmp" in `temp` with the administrators-only
// descriptor and holds it, in one call, sharing read and write but not
// delete: nobody can rename it away and put another under its name. The
// number comes from the system's random source; a name found taken is never
// reused, a fresh one is tried, a bounded number of times.
SecureDirectory createSecureDirectory(const files::HeldDirectory& temp);

// Whether the held directory holds exactly one entry, a plain file named
// `expectedName` (compared as the file system compares names), listed
// through the handle; with `privateTemp`, exactly that file and that
// directory, which must be empty. With `foreign`, when it is not, every
// entry that is not one of those is added to it, named with its kind, as
// "'msi.dll' (a file)", "'sub' (a directory)", "'x' (a link)"; what the
// private TEMP holds as "'temp\x' (a file)".
bool isSecureDirectoryIntact(const files::HeldDirectory& directory, const std::string& expectedName,
                             const PrivateTemp* privateTemp = nullptr, std::vector<std::string>* foreign = nullptr);

// The longest path of the installer that the launcher hands over: what a
// program's path may have without the \\?\ prefix (MAX_PATH less the
// terminator). The directory's path, shorter, then fits as a working
// directory too.
inline constexpr std::size_t kLongestInstallerPath = MAX_PATH - 1;

// Throws, naming TEMP and why, when the text by which the launcher would
// hand over what it makes in `temp` (its path as records show it) strays
// from the held folder at any level (see files::whyTextStrays), or when an
// installer named `installerName` in a directory made there would have a
// path longer than kLongestInstallerPath, with TEMP's length, the name's
// and the limit. Made before anything is made in TEMP.
void checkTemporaryDirectoryText(const files::HeldDirectory& temp, const std::string& installerName);

// Throws when the volume of `temp` keeps no access lists (FAT32, exFAT, some
// RAM disks): there, an administrators-only directory does not exist, and
// any process could write into the installer's directory.
void checkVolumeKeepsAccessLists(const files::HeldDirectory& temp);

// Throws when `temp` lies on a volume that a server answers for (a network
// share, a WebDAV folder mapped to a drive letter): whatever the launcher
// holds, the server decides what every later read returns, so the bytes
// the system starts need not be the bytes written and checked.
void checkVolumeIsLocal(const files::HeldDirectory& temp);

// The room an installer needs in TEMP beyond its own bytes: most unpack
// what they carry into their TEMP, which is the launcher's.
inline constexpr std::uint64_t kUnpackingRoomMiB = 64;

// The bytes this user may still write on the volume of `temp`, as the
// volume answers through the held handle (quotas count). Throws PmkError
// when the volume cannot be asked.
std::uint64_t bytesAvailableTo(const files::HeldDirectory& temp);

// What the volume of TEMP lacks for an installer of `installerSize` bytes:
// none when it has the installer's size and kUnpackingRoomMiB more.
struct FreeSpaceShortfall {
    std::uint64_t availableMiB; // rounded down
    std::uint64_t neededMiB;    // rounded up
};
std::optional<FreeSpaceShortfall> freeSpaceShortfall(std::uint64_t available, std::uint64_t installerSize);

} // namespace launcher
