#include "StaleDirectories.h"

#include "SecureDirectory.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"
#include "windows/common/PathText.h"
#include "windows/common/Security.h"

#include <aclapi.h>

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

using tstrings::TextBuilder;

namespace launcher {

namespace {

// Without any sharing, and with the rights that sharing counts, so that the
// open fails while anybody else has the entry open for anything but its
// attributes or its access list. For a file also the right to write it,
// which the system refuses while a program runs from it. READ_CONTROL for
// the directory's owner and access list.
constexpr ULONG kDirectoryProof =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kFileProof = FILE_READ_DATA | FILE_WRITE_DATA | DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kLinkProof = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Every handle the proof took, held until it is complete: nobody can open
// what it has proven unused meanwhile.
using Holds = std::vector<AutoHandle>;

files::HeldDirectory childOf(const files::HeldDirectory& parent, const std::wstring& name, AutoHandle handle) {
    files::HeldDirectory child;
    child.path = paths::joinPath(parent.path, tstrings::printable(name));
    child.finalPath = parent.finalPath;
    if (child.finalPath.empty() || child.finalPath.back() != L'\\') {
        child.finalPath += L'\\';
    }
    child.finalPath += name;
    child.volumeForm = parent.volumeForm;
    child.handle = std::move(handle);
    return child;
}

// Opens `entry` of `parent` as the proof asks, itself (never what a link
// leads to); empty when it cannot be.
AutoHandle openUnshared(const files::HeldDirectory& parent, const files::DirectoryEntry& entry) {
    const bool link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool directory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const files::RelativeOpen how{link        ? kLinkProof
                                  : directory ? kDirectoryProof
                                              : kFileProof,
                                  0, FILE_OPEN,
                                  (link        ? 0u
                                   : directory ? static_cast<ULONG>(FILE_DIRECTORY_FILE)
                                               : static_cast<ULONG>(FILE_NON_DIRECTORY_FILE)) |
                                      FILE_SYNCHRONOUS_IO_NONALERT};
    AutoHandle opened;
    if (!NT_SUCCESS(files::openRelative(parent.handle.get(), entry.name, how, opened)) ||
        !files::isEntryItself(opened.get(), parent, entry.name)) {
        return {};
    }
    return opened;
}

// Whether everything inside `directory` (held without sharing, never listed
// before) opens without sharing; each handle goes to `holds`. Links are held
// as themselves and not followed.
bool everythingInsideIsUnused(const files::HeldDirectory& directory, Holds& holds) {
    for (const files::DirectoryEntry& entry : files::listUnlisted(directory.handle.get(), directory.path)) {
        AutoHandle opened = openUnshared(directory, entry);
        if (!opened.owns()) {
            return false;
        }
        const DWORD kind = entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
        if (kind == FILE_ATTRIBUTE_DIRECTORY) {
            files::HeldDirectory inner = childOf(directory, entry.name, std::move(opened));
            const bool unused = everythingInsideIsUnused(inner, holds);
            holds.push_back(std::move(inner.handle));
            if (!unused) {
                return false;
            }
        } else {
            holds.push_back(std::move(opened));
        }
    }
    return true;
}

bool sameEntries(const ACL* found, const ACL* expected) {
    if (found == nullptr || expected == nullptr || found->AceCount != expected->AceCount) {
        return false;
    }
    for (WORD index = 0; index < found->AceCount; ++index) {
        void* a = nullptr;
        void* b = nullptr;
        if (!::GetAce(const_cast<ACL*>(found), index, &a) || !::GetAce(const_cast<ACL*>(expected), index, &b)) {
            return false;
        }
        const auto* headerA = static_cast<const ACE_HEADER*>(a);
        const auto* headerB = static_cast<const ACE_HEADER*>(b);
        if (headerA->AceSize != headerB->AceSize || std::memcmp(a, b, headerA->AceSize) != 0) {
            return false;
        }
    }
    return true;
}

// The owner and access list of the launcher's own directories: owned by the
// Administrators group (an elevated administrator's objects) or by SYSTEM
// (a deployment service's), the access list protected and holding exactly
// the entries of kSecureDirectorySddl.
bool hasLaunchersSecurity(HANDLE directory) {
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(directory, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &access, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const security::SecurityDescriptor launchers{TextBuilder(kSecureDirectorySddl)};
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL expected = nullptr;
    const bool matches =
        ::GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0 &&
        owner != nullptr &&
        (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(owner, WinLocalSystemSid)) &&
        ::GetSecurityDescriptorDacl(launchers.get(), &present, &expected, &defaulted) && sameEntries(access, expected);
    ::LocalFree(descriptor);
    return matches;
}

// Removes `entry` of `temp` when the proof holds. Throws when a step of the
// proof fails (the entry then is not proven stale, and stays).
void removeWhenStale(const files::HeldDirectory& temp, const files::DirectoryEntry& entry) {
    Holds holds;
    files::FileIdentity proven;
    std::string shown;
    {
        AutoHandle top = openUnshared(temp, entry);
        if (!top.owns() || !hasLaunchersSecurity(top.get())) {
            return;
        }
        files::HeldDirectory directory = childOf(temp, entry.name, std::move(top));
        if (!everythingInsideIsUnused(directory, holds)) {
            return;
        }
        proven = files::identityOf(directory.handle.get(), directory.path);
        shown = directory.path;
        holds.push_back(std::move(directory.handle));
    }
    // Proven: from here on the directory is deleted as the launcher deletes
    // its own, through a hold that lets the deletion open what it holds.
    holds.clear();
    const files::RelativeOpen how{FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                  FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT};
    AutoHandle again;
    if (!NT_SUCCESS(files::openRelative(temp.handle.get(), entry.name, how, again)) ||
        !files::isEntryItself(again.get(), temp, entry.name) || !(files::identityOf(again.get(), shown) == proven)) {
        return; // replaced or taken meanwhile
    }
    logLazily(LogLevel::Info, PMK_HERE("launcher::removeStaleDirectories"),
              [&] { return "Removing [" + shown + "] directory: an earlier run left it behind, and nobody uses it"; });
    files::HeldDirectory directory = childOf(temp, entry.name, std::move(again));
    // What stays is named in the deletion's own WARNING records.
    if (files::deleteContents(directory)) {
        directory.handle.reset();
        files::removeDirectoryEntry(temp, tstrings::toMultiByte(entry.name));
    }
}

} // namespace

bool isSecureDirectoryName(const std::wstring& name) {
    constexpr std::size_t kPrefix = 3;
    constexpr std::size_t kSuffix = 4;
    if (name.size() < kPrefix + 1 + kSuffix || name.size() > kPrefix + 10 + kSuffix ||
        ::CompareStringOrdinal(name.c_str(), kPrefix, L"pmk", kPrefix, TRUE) != CSTR_EQUAL ||
        ::CompareStringOrdinal(name.c_str() + name.size() - kSuffix, kSuffix, L".tmp", kSuffix, TRUE) != CSTR_EQUAL) {
        return false;
    }
    for (std::size_t at = kPrefix; at < name.size() - kSuffix; ++at) {
        if (name[at] < L'0' || name[at] > L'9') {
            return false;
        }
    }
    return true;
}

void removeStaleDirectories(const files::HeldDirectory& temp) {
    try {
        for (const files::DirectoryEntry& entry : files::listDirectory(temp.handle.get(), temp.path)) {
            if ((entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
                    FILE_ATTRIBUTE_DIRECTORY ||
                !isSecureDirectoryName(entry.name)) {
                continue;
            }
            try {
                removeWhenStale(temp, entry);
            } catch (const std::exception&) {
                // Not proven stale: it stays, as anything else does.
            }
        }
    } catch (const std::exception& e) {
        // The run goes on without the sweep: it only tidies up.
        logLazily(LogLevel::Warning, PMK_HERE("launcher::removeStaleDirectories"),
                  [&] { return "The directories earlier runs left in " + temp.path + " stay: " + e.what(); });
    }
}

} // namespace launcher
