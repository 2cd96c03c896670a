#include "SecureDirectory.h"

#include "PendingRenames.h"

#include "common/diagnostics/Log.h"
#include "common/diagnostics/PmkError.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/Dll.h"
#include "windows/common/PathText.h"
#include "windows/common/Security.h"

#include <ntstatus.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

using tstrings::TextBuilder;

namespace launcher {

namespace {

// A random name is taken only by chance, or by someone who saw it made; a
// fresh one is tried, a bounded number of times.
constexpr int kSecureDirectoryAttempts = 10;

// FILE_FS_DEVICE_INFORMATION's characteristic of a volume that another
// machine serves (the driver kit's FILE_REMOTE_DEVICE).
constexpr ULONG kRemoteDevice = 0x10;

// The message of a hand-over that does not name what the launcher holds.
std::string misleadingTemp(const files::HeldDirectory& temp, const std::wstring& text, const char* what,
                           const std::string& why) {
    TextBuilder message;
    message << "The temporary directory " << temp.path << " cannot be used: the text " << tstrings::printable(text)
            << ", by which the launcher would hand over its " << what << ", leads elsewhere: " << why
            << ". The system reads it otherwise than the launcher made it, and a temporary directory whose path the "
               "system reads as another is made to mislead: point TEMP at an ordinary folder";
    return message.str();
}

// The longest name createSecureDirectory gives: "pmk", a 32-bit number,
// ".tmp".
constexpr std::size_t kLongestDirectoryName = 3 + 10 + 4;

// How many names below its root lead to a held directory.
std::size_t depthOf(const files::HeldDirectory& held) { return paths::levelsOf(held.finalPath).names.size(); }

// The installer's path within the length that a program's path and a
// working directory may have without \\?\, which installers and msiexec
// are not known to take: one limit, on the installer's path, which is the
// longer (a working directory takes MAX_PATH - 2). `tempText` is TEMP's
// text (empty when it has none), `name` the installer's name.
void checkInstallerPathLength(const files::HeldDirectory& temp, const std::wstring& tempText, const std::string& name,
                              const SourceLocation& where) {
    const std::size_t tempLength = tempText.size();
    const std::size_t nameLength = tstrings::fromMultiByte(name).size();
    const std::size_t separator = tempText.empty() || tempText.back() != L'\\' ? 1 : 0;
    const std::size_t installerLength = tempLength + separator + kLongestDirectoryName + 1 + nameLength;
    if (tempLength != 0 && installerLength <= kLongestInstallerPath) {
        return;
    }
    TextBuilder message("The temporary directory ");
    message << temp.path << " cannot be used: ";
    if (tempLength == 0) {
        message << "the system gives its path only as " << temp.path
                << ", a form that installers and msiexec are not known to take (they are given a path with a drive "
                   "letter or a share, without the \\\\?\\ prefix)";
    } else {
        message << "its path has " << tempLength << " characters and the installer's name, " << name << ", has "
                << nameLength << ", so the installer's path there, " << tstrings::printable(tempText)
                << (separator ? "\\" : "") << "pmk<number>.tmp\\" << name << ", would have up to " << installerLength
                << " characters, more than the " << kLongestInstallerPath
                << " that a program's path may have without the \\\\?\\ prefix";
    }
    message << (tempLength == 0 ? ". Point TEMP at a folder on a drive with a letter, with a shorter path"
                                : ". Point TEMP at a folder with a shorter path, or give the launcher a shorter name");
    throw PmkError(message, where);
}

// Created new, never an existing entry (a link included); held with list
// access for the content check and without delete access (see remove()),
// sharing read and write but not delete: nobody can rename it away.
files::RelativeOpen createdAndHeld(PSECURITY_DESCRIPTOR descriptor) {
    return {FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
            FILE_SHARE_READ | FILE_SHARE_WRITE,
            FILE_CREATE,
            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
            FILE_ATTRIBUTE_NORMAL,
            descriptor};
}

// A directory just created as `shown`, with the path its handle resolves to
// (`shown` itself, and the reason in `code`, when the system cannot tell).
files::HeldDirectory heldCreated(AutoHandle handle, const std::string& shown, DWORD& code) {
    files::HeldDirectory held;
    code = ERROR_SUCCESS;
    held.finalPath = files::finalPathOf(handle.get(), held.volumeForm, code);
    held.path = held.finalPath.empty() ? shown : files::shownPath(held.finalPath);
    held.handle = std::move(handle);
    return held;
}

} // namespace

SecureDirectory::SecureDirectory(const files::HeldDirectory& temp, std::string name, files::HeldDirectory held)
    : temp(&temp), name_(std::move(name)), directory(std::move(held)) {}

SecureDirectory::SecureDirectory(SecureDirectory&& other) noexcept
    : temp(other.temp), name_(std::move(other.name_)), directory(std::move(other.directory)),
      privateTemp_(std::move(other.privateTemp_)), removed(std::exchange(other.removed, true)),
      removedWhole(other.removedWhole), explainer(std::move(other.explainer)) {}

SecureDirectory::~SecureDirectory() { remove(); }

bool SecureDirectory::remove() noexcept {
    if (removed) {
        return removedWhole;
    }
    removed = true;
    try {
        removeNow();
    } catch (const std::exception& e) {
        // Whatever it had done stays done; the rest stays on disk.
        reportException(SourceLocation::current(), e);
        removedWhole = false;
    } catch (...) {
        reportUnknownException(SourceLocation::current());
        removedWhole = false;
    }
    return removedWhole;
}

void SecureDirectory::removeNow() {
    // First, while its path still names this directory: once it is gone,
    // the user can make another under its name.
    withdrawPendingOperationsInside(directory);
    // Held without delete sharing, like the directory: let go, so that it
    // goes with the rest.
    privateTemp_.reset();
    // Through the hold, so every entry is this directory's own; an entry
    // that stays keeps the directory, which then stays too.
    const bool contentsGone = files::deleteContents(directory);
    // Held without delete access (the installer's current directory would
    // clash with it), so the directory is removed through a handle of its
    // own, opened by its name relative to TEMP once this one is closed.
    directory.handle.reset();
    const files::Removal removal = contentsGone ? files::removeDirectoryEntry(*temp, name_) : files::Removal::Stays;
    removedWhole = removal == files::Removal::Removed;
    if (removal == files::Removal::Gone) {
        // Emptied and let go, then moved or removed by somebody else (the
        // user may rename entries of the user's own TEMP): it may live on
        // under another name, so no "Deleted" record claims it.
        logLazily(LogLevel::Warning, SourceLocation::current(), [&] {
            return "The emptied [" + directory.path +
                   "] directory was gone from the temporary directory before the launcher removed it: another "
                   "program moved or removed it";
        });
    } else if (removal == files::Removal::Stays) {
        // Each entry that stays has its own record; this one names the
        // directory that stays with them.
        logLazily(LogLevel::Warning, SourceLocation::current(), [&] {
            std::string text = "Left [" + directory.path + "] directory behind";
            if (explainer) {
                try {
                    text += "; " + explainer();
                } catch (...) {
                    // The deletion's own records still name what stays.
                }
            }
            return text;
        });
    }
}

const PrivateTemp& SecureDirectory::createPrivateTemp(const std::string& installerName) {
    const std::string name = paths::sameName(tstrings::fromMultiByte(installerName), L"temp") ? "temp.dir" : "temp";
    const std::string shown = paths::joinPath(directory.path, name);
    const security::SecurityDescriptor descriptor{TextBuilder(kSecureDirectoryCreationSddl)};
    AutoHandle handle;
    const NTSTATUS status = files::openRelative(directory.handle.get(), name, createdAndHeld(descriptor.get()), handle);
    if (!NT_SUCCESS(status)) {
        files::throwNtError(SourceLocation::current(), TextBuilder("CreateDirectory(") << shown << ") failed", status);
    }
    DWORD code = ERROR_SUCCESS;
    privateTemp_ = PrivateTemp{name, heldCreated(std::move(handle), shown, code)};
    logLazily(LogLevel::Trace, SourceLocation::current(),
              [&] { return "Created [" + privateTemp_->held.path + "] directory"; });
    if (privateTemp_->held.finalPath.empty()) {
        throwSysError(SourceLocation::current(), TextBuilder("GetFinalPathNameByHandle(") << shown << ") failed",
                      ::GetFinalPathNameByHandleW, code);
    }
    return *privateTemp_;
}

SecureDirectory::HandOver SecureDirectory::handOver(HANDLE installer, const std::string& name) const {
    const SourceLocation where = SourceLocation::current();
    // Checked before anything was made; a directory whose path came out
    // in another form than that allowed for still goes no further.
    checkInstallerPathLength(*temp, paths::plainForm(temp->finalPath), name, where);
    const std::wstring directoryText = paths::programText(directory.finalPath);
    if (directoryText.empty()) {
        checkInstallerPathLength(*temp, directoryText, name, where);
    }
    const std::wstring separator = L"\\";
    const std::wstring installerText = directoryText + separator + tstrings::fromMultiByte(name);
    const std::wstring tempText =
        privateTemp_ ? directoryText + separator + tstrings::fromMultiByte(privateTemp_->name) : std::wstring();
    const std::size_t tempDepth = depthOf(*temp);
    const std::wstring installerFinalPath = paths::childFinalPath(directory.finalPath, tstrings::fromMultiByte(name));
    struct Check {
        const std::wstring& text;
        std::wstring finalPath;
        HANDLE held;
        const char* what;
    };
    std::vector<Check> checks{{installerText, installerFinalPath, installer, "installer"},
                              {directoryText, directory.finalPath, nullptr, "directory"}};
    if (privateTemp_) {
        checks.push_back(
            {tempText, privateTemp_->held.finalPath, privateTemp_->held.handle.get(), "temporary directory"});
    }
    for (const Check& check : checks) {
        std::vector<files::HeldLevel> held{{temp->handle.get(), tempDepth}, {directory.handle.get(), tempDepth + 1}};
        if (check.held != nullptr) {
            held.push_back({check.held, tempDepth + 2});
        }
        const std::string why = files::whyTextStrays(check.text, check.finalPath, held);
        if (!why.empty()) {
            throw PmkError(misleadingTemp(*temp, check.text, check.what, why), where);
        }
    }
    // UTF-8 carries any text that reaches here (the names came from it).
    return {tstrings::toMultiByte(directoryText), tstrings::toMultiByte(installerText),
            tstrings::toMultiByte(tempText)};
}

void checkTemporaryDirectoryText(const files::HeldDirectory& temp, const std::string& installerName) {
    const SourceLocation where = SourceLocation::current();
    checkInstallerPathLength(temp, paths::plainForm(temp.finalPath), installerName, where);
    const std::wstring text = paths::programText(temp.finalPath);
    const std::string why = files::whyTextStrays(text, temp.finalPath, {{temp.handle.get(), depthOf(temp)}});
    if (!why.empty()) {
        throw PmkError(
            TextBuilder("The temporary directory ")
                << temp.path
                << " cannot be used: its path, the text by which the launcher would hand over "
                   "everything it makes there, leads elsewhere: "
                << why
                << ". The system reads it otherwise than the launcher opened it, and a temporary directory whose path "
                   "the system reads as another is made to mislead: point TEMP at an ordinary folder",
            where);
    }
}

SecureDirectory createSecureDirectory(const files::HeldDirectory& temp) {
    const security::SecurityDescriptor descriptor{TextBuilder(kSecureDirectoryCreationSddl)};
    const files::RelativeOpen how = createdAndHeld(descriptor.get());
    for (int attempt = 1;; ++attempt) {
        const std::string name = files::randomName("pmk", ".tmp");
        const std::string shown = paths::joinPath(temp.path, name);
        AutoHandle handle;
        const NTSTATUS status = files::openRelative(temp.handle.get(), name, how, handle);
        if (NT_SUCCESS(status)) {
            DWORD code = ERROR_SUCCESS;
            SecureDirectory directory(temp, name, heldCreated(std::move(handle), shown, code));
            logLazily(LogLevel::Trace, SourceLocation::current(),
                      [&] { return "Created [" + directory.path() + "] directory"; });
            if (directory.held().finalPath.empty()) {
                throwSysError(SourceLocation::current(),
                              TextBuilder("GetFinalPathNameByHandle(") << shown << ") failed",
                              ::GetFinalPathNameByHandleW, code);
            }
            return directory;
        }
        if (status != STATUS_OBJECT_NAME_COLLISION || attempt == kSecureDirectoryAttempts) {
            files::throwNtError(SourceLocation::current(), TextBuilder("CreateDirectory(") << shown << ") failed",
                                status);
        }
    }
}

namespace {

std::string describedEntry(const std::wstring& prefix, const files::DirectoryEntry& entry) {
    const std::string name = tstrings::printable(prefix + entry.name);
    const char* kind = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? "a link"
                       : (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a directory"
                                                                           : "a file";
    return "'" + name + "' (" + kind + ")";
}

} // namespace

bool isSecureDirectoryIntact(const files::HeldDirectory& directory, const std::string& expectedName,
                             const PrivateTemp* privateTemp, std::vector<std::string>* foreign) {
    const std::vector<files::DirectoryEntry> entries = files::listDirectory(directory.handle.get(), directory.path);
    const std::wstring expected = tstrings::fromMultiByte(expectedName);
    const std::wstring tempName = privateTemp != nullptr ? tstrings::fromMultiByte(privateTemp->name) : L"";
    bool installerFound = false;
    bool tempFound = false;
    bool intact = true;
    for (const files::DirectoryEntry& entry : entries) {
        const DWORD kind = entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
        if (!installerFound && kind == 0 && paths::sameName(entry.name, expected)) {
            installerFound = true;
        } else if (privateTemp != nullptr && !tempFound && kind == FILE_ATTRIBUTE_DIRECTORY &&
                   paths::sameName(entry.name, tempName)) {
            tempFound = true;
        } else {
            intact = false;
            if (foreign == nullptr) {
                return false;
            }
            foreign->push_back(describedEntry(L"", entry));
        }
    }
    // The private TEMP is listed through its own hold: empty, as made.
    if (tempFound) {
        for (const files::DirectoryEntry& entry :
             files::listDirectory(privateTemp->held.handle.get(), privateTemp->held.path)) {
            intact = false;
            if (foreign != nullptr) {
                foreign->push_back(describedEntry(tempName + L"\\", entry));
            }
        }
    }
    return intact && installerFound && (privateTemp == nullptr || tempFound);
}

void checkVolumeKeepsAccessLists(const files::HeldDirectory& temp) {
    wchar_t fileSystem[MAX_PATH + 1] = {};
    DWORD flags = 0;
    if (!::GetVolumeInformationByHandleW(temp.handle.get(), nullptr, 0, nullptr, nullptr, &flags, fileSystem,
                                         MAX_PATH + 1)) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(),
                      TextBuilder("GetVolumeInformationByHandle(") << temp.path << ") failed",
                      ::GetVolumeInformationByHandleW, code);
    }
    if ((flags & FILE_PERSISTENT_ACLS) == 0) {
        throw PmkError(
            TextBuilder("The temporary directory ")
                << temp.path << " is on a " << fileSystem
                << " volume, which keeps no access lists: no directory there can be kept for administrators "
                   "only, and any process could change the installer before it runs. Point TEMP at a folder on "
                   "an NTFS volume",
            SourceLocation::current());
    }
}

void checkVolumeIsLocal(const files::HeldDirectory& temp) {
    // Looked up for each run, not kept: one call per run costs nothing.
    const DllFunction<decltype(&::NtQueryVolumeInformationFile)> query(Dll(TextBuilder("ntdll")),
                                                                       "NtQueryVolumeInformationFile");
    const decltype(&::NtQueryVolumeInformationFile) queryVolume = query;
    FILE_FS_DEVICE_INFORMATION device{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = queryVolume(temp.handle.get(), &io, &device, sizeof(device), FileFsDeviceInformation);
    if (!NT_SUCCESS(status)) {
        files::throwNtError(SourceLocation::current(),
                            TextBuilder("NtQueryVolumeInformationFile(") << temp.path << ") failed", status);
    }
    if ((device.Characteristics & kRemoteDevice) != 0 || device.DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM) {
        throw PmkError(
            TextBuilder("The temporary directory ")
                << temp.path
                << " is on a volume that a server answers for (a network or WebDAV folder): whatever the launcher "
                   "holds, the server decides what the system reads when it starts the installer. Point TEMP at a "
                   "folder on a local NTFS volume",
            SourceLocation::current());
    }
}


std::uint64_t bytesAvailableTo(const files::HeldDirectory& temp) {
    const DllFunction<decltype(&::NtQueryVolumeInformationFile)> query(Dll(TextBuilder("ntdll")),
                                                                       "NtQueryVolumeInformationFile");
    const decltype(&::NtQueryVolumeInformationFile) queryVolume = query;
    FILE_FS_FULL_SIZE_INFORMATION size{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = queryVolume(temp.handle.get(), &io, &size, sizeof(size), FileFsFullSizeInformation);
    if (!NT_SUCCESS(status)) {
        files::throwNtError(SourceLocation::current(),
                            TextBuilder("NtQueryVolumeInformationFile(") << temp.path << ") failed", status);
    }
    // The caller's units, not the volume's: a quota or a reserve for others
    // is room this user cannot write into.
    const std::uint64_t units =
        static_cast<std::uint64_t>(std::max<LONGLONG>(size.CallerAvailableAllocationUnits.QuadPart, 0));
    return units * size.SectorsPerAllocationUnit * size.BytesPerSector;
}

std::optional<FreeSpaceShortfall> freeSpaceShortfall(std::uint64_t available, std::uint64_t installerSize) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const std::uint64_t needed = installerSize + kUnpackingRoomMiB * kMiB;
    if (available >= needed) {
        return std::nullopt;
    }
    return FreeSpaceShortfall{available / kMiB, (needed + kMiB - 1) / kMiB};
}

} // namespace launcher
