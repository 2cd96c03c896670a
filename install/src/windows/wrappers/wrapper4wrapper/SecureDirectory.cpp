#include "SecureDirectory.h"

#include "common/diagnostics/Log.h"
#include "common/diagnostics/PmkError.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/FileUtils.h"
#include "windows/common/Security.h"

#include <ntstatus.h>

#include <stdexcept>
#include <utility>

using tstrings::TextBuilder;

namespace {

// A random name is taken only by chance, or by someone who saw it made; a
// fresh one is tried, a bounded number of times.
constexpr int kSecureDirectoryAttempts = 10;

} // namespace

SecureDirectory::SecureDirectory(const FileUtils::HeldDirectory& temp, std::string name,
                                 FileUtils::HeldDirectory held)
    : temp(&temp), name_(std::move(name)), directory(std::move(held)) {}

SecureDirectory::SecureDirectory(SecureDirectory&& other) noexcept
    : temp(other.temp), name_(std::move(other.name_)), directory(std::move(other.directory)),
      removed(std::exchange(other.removed, true)), removedWhole(other.removedWhole),
      explainer(std::move(other.explainer)) {}

SecureDirectory::~SecureDirectory() { remove(); }

bool SecureDirectory::remove() {
    if (removed) {
        return removedWhole;
    }
    removed = true;
    // Through the hold, so every entry is this directory's own; an entry
    // that stays keeps the directory, which then stays too.
    const bool contentsGone = FileUtils::deleteContents(directory);
    // Held without delete access (the installer's current directory would
    // clash with it), so the directory is removed through a handle of its
    // own, opened by its name relative to TEMP once this one is closed.
    directory.handle.reset();
    removedWhole = contentsGone && FileUtils::removeDirectoryEntry(*temp, name_);
    if (!removedWhole) {
        // Each entry that stays has its own record; this one names the
        // directory that stays with them.
        logLazily(LogLevel::Warning, PMK_HERE("SecureDirectory::remove"), [&] {
            std::string text = "Left [" + directory.path + "] directory behind";
            if (explainer) {
                try {
                    text += "; " + explainer();
                } catch (const std::exception&) {
                    // The deletion's own records still name what stays.
                }
            }
            return text;
        });
    }
    return removedWhole;
}

SecureDirectory createSecureDirectory(const FileUtils::HeldDirectory& temp) {
    const security::SecurityDescriptor descriptor{TextBuilder(kSecureDirectorySddl)};
    // List access for the content check; no delete access (see remove()).
    const FileUtils::RelativeOpen how{FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      FILE_CREATE,
                                      FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                                      FILE_ATTRIBUTE_NORMAL,
                                      descriptor.get()};
    for (int attempt = 1;; ++attempt) {
        const std::string name = FileUtils::randomName("pmk", ".tmp");
        const std::string shown = FileUtils::joinPath(temp.path, name);
        AutoHandle handle;
        // FILE_CREATE: never an existing entry, whatever it is, a link included.
        const NTSTATUS status = FileUtils::openRelative(temp.handle.get(), name, how, handle);
        if (NT_SUCCESS(status)) {
            FileUtils::HeldDirectory held;
            held.finalPath = FileUtils::finalPathOf(handle.get(), held.volumeForm);
            held.path = held.finalPath.empty() ? shown : FileUtils::shownPath(held.finalPath);
            held.handle = std::move(handle);
            SecureDirectory directory(temp, name, std::move(held));
            logLazily(LogLevel::Trace, PMK_HERE("createSecureDirectory"),
                      [&] { return "Created [" + directory.path() + "] directory"; });
            if (directory.held().finalPath.empty()) {
                const DWORD code = ::GetLastError();
                throwSysError(PMK_HERE("createSecureDirectory"),
                              TextBuilder("GetFinalPathNameByHandle(") << shown << ") failed",
                              ::GetFinalPathNameByHandleW, code);
            }
            return directory;
        }
        if (status != STATUS_OBJECT_NAME_COLLISION || attempt == kSecureDirectoryAttempts) {
            FileUtils::throwNtError(PMK_HERE("createSecureDirectory"), TextBuilder("CreateDirectory(") << shown << ") failed",
                                    status);
        }
    }
}

bool isSecureDirectoryIntact(const FileUtils::HeldDirectory& directory, const std::string& expectedName) {
    const std::vector<FileUtils::DirectoryEntry> entries =
        FileUtils::listDirectory(directory.handle.get(), directory.path);
    if (entries.size() != 1 ||
        (entries.front().attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return false;
    }
    // Compared as the file system compares names: UTF-16, every letter's
    // case folded, so a name in any script is recognised as itself.
    const std::wstring& found = entries.front().name;
    const std::wstring expected = tstrings::fromMultiByte(expectedName);
    return ::CompareStringOrdinal(found.c_str(), static_cast<int>(found.size()), expected.c_str(),
                                  static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

void checkVolumeKeepsAccessLists(const FileUtils::HeldDirectory& temp) {
    wchar_t fileSystem[MAX_PATH + 1] = {};
    DWORD flags = 0;
    if (!::GetVolumeInformationByHandleW(temp.handle.get(), nullptr, 0, nullptr, nullptr, &flags, fileSystem,
                                         MAX_PATH + 1)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("checkVolumeKeepsAccessLists"),
                      TextBuilder("GetVolumeInformationByHandle(") << temp.path << ") failed",
                      ::GetVolumeInformationByHandleW, code);
    }
    if ((flags & FILE_PERSISTENT_ACLS) == 0) {
        throw PmkError<std::runtime_error>(
            TextBuilder("The temporary directory ")
                << temp.path << " is on a " << fileSystem
                << " volume, which keeps no access lists: no directory there can be kept for administrators "
                   "only, and any process could change the installer before it runs. Point TEMP at a folder on "
                   "an NTFS volume",
            PMK_HERE("checkVolumeKeepsAccessLists"));
    }
}
