#include "StaleDirectories.h"

#include "SecureDirectory.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"
#include "windows/common/PathText.h"
#include "windows/common/Security.h"

#include <aclapi.h>
#include <ntsecapi.h>
#include <ntstatus.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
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

// A run proves at most this many directories: each costs opens of it and of
// everything inside, and a crowded TEMP may hold thousands of folders named
// like a launcher's.
constexpr std::size_t kMostProven = 64;
// The record names at most this many of the directories it keeps: it must
// not crowd out of the log (emptied at 10 MiB) what a run has to say.
constexpr std::size_t kMostNamed = 10;

// Why a directory named like a launcher's stays; a directory may have more
// than one reason.
enum Reason : unsigned {
    kOtherOwner = 1,
    kOtherAccessList = 2,
    kInUse = 4,
    kLink = 8,
    kLeftForLater = 16,
};
constexpr unsigned kReasons[] = {kOtherOwner, kOtherAccessList, kInUse, kLink, kLeftForLater};

const char* describe(unsigned reason) {
    switch (reason) {
    case kOtherOwner:
        return "another owner";
    case kOtherAccessList:
        return "another access list";
    case kInUse:
        return "in use";
    case kLink:
        return "a link";
    default:
        return "left for a later run";
    }
}

struct Kept {
    std::wstring name;
    unsigned reasons;
};

// Opens `entry` of `parent` as the proof asks, itself (never what a link
// leads to); empty when it cannot be, with the open's status in `status`
// (STATUS_REPARSE_POINT_NOT_RESOLVED where it opened something else).
AutoHandle openUnshared(const files::HeldDirectory& parent, const files::DirectoryEntry& entry, NTSTATUS& status) {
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
    status = files::openRelative(parent.handle.get(), entry.name, how, opened);
    if (!NT_SUCCESS(status)) {
        return {};
    }
    if (!files::isEntryItself(opened.get(), parent, entry.name)) {
        status = STATUS_REPARSE_POINT_NOT_RESOLVED;
        return {};
    }
    return opened;
}

AutoHandle openUnshared(const files::HeldDirectory& parent, const files::DirectoryEntry& entry) {
    NTSTATUS status = 0;
    return openUnshared(parent, entry, status);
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
            files::HeldDirectory inner = files::childOf(directory, entry.name, std::move(opened));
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
// the entries of kSecureDirectorySddl. What differs, as Reason bits; both
// are looked at, so that the record can say which.
unsigned securityDifferences(HANDLE directory) {
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(directory, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &access, nullptr, &descriptor) != ERROR_SUCCESS) {
        return kOtherOwner | kOtherAccessList;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // Made once: a sweep may look into dozens.
    static const security::SecurityDescriptor launchers{TextBuilder(kSecureDirectorySddl)};
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL expected = nullptr;
    unsigned differences = 0;
    if (owner == nullptr ||
        (!::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) && !::IsWellKnownSid(owner, WinLocalSystemSid))) {
        differences |= kOtherOwner;
    }
    if (!::GetSecurityDescriptorControl(descriptor, &control, &revision) || (control & SE_DACL_PROTECTED) == 0 ||
        !::GetSecurityDescriptorDacl(launchers.get(), &present, &expected, &defaulted) ||
        !sameEntries(access, expected)) {
        differences |= kOtherAccessList;
    }
    ::LocalFree(descriptor);
    return differences;
}

// Why an open of the directory as the proof asks failed.
unsigned reasonOf(NTSTATUS status) {
    if (status == STATUS_REPARSE_POINT_NOT_RESOLVED) {
        return kLink;
    }
    // An access list that does not let administrators in as the proof asks.
    if (status == STATUS_ACCESS_DENIED) {
        return kOtherAccessList;
    }
    // Gone meanwhile: nothing stays.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
        return 0;
    }
    return kInUse;
}

// Removes `entry` of `temp` when the proof holds; else why it stays (Reason
// bits; 0 when it went, or was gone). Throws when a step of the proof fails
// (the entry then is not proven stale, and stays).
unsigned removeWhenStale(const files::HeldDirectory& temp, const files::DirectoryEntry& entry) {
    Holds holds;
    files::FileIdentity proven;
    std::string shown;
    {
        NTSTATUS status = 0;
        AutoHandle top = openUnshared(temp, entry, status);
        if (!top.owns()) {
            return reasonOf(status);
        }
        if (const unsigned differences = securityDifferences(top.get())) {
            return differences;
        }
        files::HeldDirectory directory = files::childOf(temp, entry.name, std::move(top));
        if (!everythingInsideIsUnused(directory, holds)) {
            return kInUse;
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
        return kInUse; // replaced or taken meanwhile
    }
    logLazily(LogLevel::Info, SourceLocation::current(),
              [&] { return "Removing [" + shown + "] directory: an earlier run left it behind, and nobody uses it"; });
    files::HeldDirectory directory = files::childOf(temp, entry.name, std::move(again));
    // What stays is named in the deletion's own WARNING records.
    if (files::deleteContents(directory)) {
        directory.handle.reset();
        files::removeDirectoryEntry(temp, tstrings::toMultiByte(entry.name));
    }
    return 0;
}

// Where in the listing this run begins: anywhere, so that over runs every
// directory is reached, however many come before it that always stay.
std::size_t randomStart(std::size_t count) {
    std::uint64_t number = 0;
    if (!::RtlGenRandom(&number, sizeof(number))) {
        number = ::GetTickCount64() ^ ::GetCurrentProcessId();
    }
    return static_cast<std::size_t>(number % count);
}

// One INFO record for what this run keeps: the count for each reason, and
// the first few by name.
void recordKept(const files::HeldDirectory& temp, std::vector<Kept> kept) {
    if (kept.empty()) {
        return;
    }
    // Those proven to stay first: they say the most.
    std::stable_partition(kept.begin(), kept.end(), [](const Kept& one) { return one.reasons != kLeftForLater; });
    logLazily(LogLevel::Info, SourceLocation::current(), [&] {
        std::string text = "Kept " + std::to_string(kept.size()) + " director" + (kept.size() == 1 ? "y" : "ies") +
                           " named like a launcher's in [" + temp.path + "]:";
        const char* separator = " ";
        for (const unsigned reason : kReasons) {
            const auto count = std::count_if(kept.begin(), kept.end(),
                                             [reason](const Kept& one) { return (one.reasons & reason) != 0; });
            text += separator + std::to_string(count) + " ";
            if (reason == kLink) {
                text += count == 1 ? "link" : "links";
            } else {
                text +=
                    std::string(reason == kOtherOwner || reason == kOtherAccessList ? "with " : "") + describe(reason);
            }
            separator = ", ";
        }
        if (kept.back().reasons == kLeftForLater) {
            text += " (a run looks into " + std::to_string(kMostProven) + " at most)";
        }
        text += ";";
        separator = " ";
        for (std::size_t index = 0; index < kept.size() && index < kMostNamed; ++index) {
            text += separator + tstrings::printable(kept[index].name) + " (";
            const char* between = "";
            for (const unsigned reason : kReasons) {
                if ((kept[index].reasons & reason) != 0) {
                    text += between;
                    text += describe(reason);
                    between = ", ";
                }
            }
            text += ")";
            separator = ", ";
        }
        if (kept.size() > kMostNamed) {
            text += " and " + std::to_string(kept.size() - kMostNamed) + " more";
        }
        return text;
    });
}

} // namespace

bool isSecureDirectoryName(const std::wstring& name) {
    constexpr std::size_t kPrefix = 3;
    constexpr std::size_t kSuffix = 4;
    if (name.size() < kPrefix + 1 + kSuffix || name.size() > kPrefix + 10 + kSuffix ||
        !paths::sameName(std::wstring_view(name).substr(0, kPrefix), L"pmk") ||
        !paths::sameName(std::wstring_view(name).substr(name.size() - kSuffix), L".tmp")) {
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
        // Only what bears a launcher's name: a TEMP of many entries costs
        // its listing, and no more memory than those need.
        const std::vector<files::DirectoryEntry> named =
            files::listDirectoryWhere(temp.handle.get(), temp.path, [](const std::wstring& name, DWORD attributes) {
                return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 &&
                       isSecureDirectoryName(name);
            });
        std::vector<Kept> kept;
        std::vector<const files::DirectoryEntry*> candidates;
        for (const files::DirectoryEntry& entry : named) {
            if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                kept.push_back({entry.name, kLink});
            } else {
                candidates.push_back(&entry);
            }
        }
        const std::size_t start = candidates.empty() ? 0 : randomStart(candidates.size());
        for (std::size_t step = 0; step < candidates.size(); ++step) {
            const files::DirectoryEntry& entry = *candidates[(start + step) % candidates.size()];
            if (step >= kMostProven) {
                kept.push_back({entry.name, kLeftForLater});
                continue;
            }
            unsigned reasons = kInUse;
            try {
                reasons = removeWhenStale(temp, entry);
            } catch (const std::exception&) {
                // Not proven stale: it stays, as anything else does.
            }
            if (reasons != 0) {
                kept.push_back({entry.name, reasons});
            }
        }
        recordKept(temp, std::move(kept));
    } catch (const std::exception& e) {
        // The run goes on without the sweep: it only tidies up.
        logLazily(LogLevel::Warning, SourceLocation::current(),
                  [&] { return "The directories earlier runs left in " + temp.path + " stay: " + e.what(); });
    }
}

} // namespace launcher
