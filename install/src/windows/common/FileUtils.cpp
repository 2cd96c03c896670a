#include "windows/common/FileUtils.h"

#include "common/diagnostics/Log.h"
#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"
#include "common/windows/WinAutoHandle.h"
#include "common/windows/WinErrorHandling.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>

using tstrings::TextBuilder;

namespace FileUtils {

namespace {

// Paths are UTF-8 inside, UTF-16 at every Windows call.
std::wstring wide(const std::string& path) { return tstrings::fromMultiByte(path); }

DWORD attributesOf(const std::string& path) { return ::GetFileAttributesW(wide(path).c_str()); }

// For the deletions that never throw: a path that is not UTF-8 names nothing
// Windows could be asked to delete, which is a failure like any other.
bool isConvertible(const std::string& path) {
    try {
        wide(path);
        return true;
    } catch (const SysError&) {
        ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Path text
// ---------------------------------------------------------------------------

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string::size_type lastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

// The 32 control characters, then the printable characters Windows refuses
// in a file name.
const std::string& illegalFileNameChars() {
    static const std::string chars = [] {
        std::string text;
        for (int c = 0; c < 32; ++c) {
            text += static_cast<char>(c);
        }
        text += "<>:\"|?*/\\";
        return text;
    }();
    return chars;
}

} // namespace

std::string parentPath(const std::string& path) {
    const auto separator = lastSeparator(path);
    if (separator == std::string::npos) {
        return {};
    }
    auto end = separator + 1;
    while (end > 0 && isSeparator(path[end - 1])) {
        --end;
    }
    return path.substr(0, end);
}

std::string leafName(const std::string& path) {
    const auto separator = lastSeparator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string stripTrailingSeparators(const std::string& path) {
    auto end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) {
        --end;
    }
    return path.substr(0, end);
}

std::string joinPath(const std::string& base, const std::string& part) {
    if (base.empty()) {
        return part;
    }
    if (part.empty()) {
        return base;
    }
    std::string result = stripTrailingSeparators(base);
    result += '\\';
    result.append(part, isSeparator(part.front()) ? 1 : 0);
    return result;
}

std::string& appendPath(std::string& path, const std::string& part) {
    path = joinPath(path, part);
    return path;
}

// ---------------------------------------------------------------------------
// Queries and creation
// ---------------------------------------------------------------------------

bool directoryExists(const std::string& path) {
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

// False with the reason in the thread's last error.
bool createNewFile(const std::string& path) {
    // CREATE_NEW is atomic: of two creators of one name, exactly one wins.
    const HANDLE file = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(file);
    logLazily(LogLevel::Trace, PMK_HERE("FileUtils::`anonymous-namespace'::createNewFile"),
              [&] { return "Created [" + path + "] file"; });
    return true;
}

void createDir(const std::string& path) {
    if (::CreateDirectoryW(wide(path).c_str(), nullptr)) {
        logLazily(LogLevel::Trace, PMK_HERE("FileUtils::`anonymous-namespace'::createDir"),
                  [&] { return "Created [" + path + "] directory"; });
        return;
    }
    const DWORD code = ::GetLastError();
    // Whoever made it, an existing directory is what the caller wanted.
    if (directoryExists(path)) {
        return;
    }
    throwSysError(PMK_HERE("FileUtils::`anonymous-namespace'::createDir"),
                  TextBuilder("CreateDirectory(") << path << ") failed", ::CreateDirectoryW, code);
}

// Where a path's own levels begin: after the part that names a volume or a
// share, which cannot be created (C:\, \\server\share\, \\?\C:\,
// \\?\UNC\server\share\, \\?\Volume{...}\). Zero for a relative path.
std::string::size_type rootLength(const std::string& path) {
    const auto afterComponents = [&](std::string::size_type from, int count) {
        std::string::size_type at = from;
        for (int i = 0; i < count && at < path.size(); ++i) {
            const auto separator = path.find_first_of("\\/", at);
            at = separator == std::string::npos ? path.size() : separator + 1;
        }
        return at;
    };
    const bool twoSeparators = path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
    if (twoSeparators && path.size() >= 4 && (path[2] == '?' || path[2] == '.') && isSeparator(path[3])) {
        if (path.compare(4, 4, "UNC\\") == 0 || path.compare(4, 4, "UNC/") == 0) {
            return afterComponents(8, 2);
        }
        return afterComponents(4, 1);
    }
    if (twoSeparators) {
        return afterComponents(2, 2);
    }
    return 0;
}

} // namespace

std::string createTempFile(const std::string& prefix, const std::string& suffix, const std::string& directory) {
    if (prefix.find_first_of(illegalFileNameChars()) != std::string::npos) {
        throw PmkError<std::runtime_error>("Illegal characters in prefix=" + prefix,
                                           PMK_HERE("FileUtils::createTempFile"));
    }
    if (suffix.find_first_of(illegalFileNameChars()) != std::string::npos) {
        throw PmkError<std::runtime_error>("Illegal characters in suffix=" + suffix,
                                           PMK_HERE("FileUtils::createTempFile"));
    }
    const DWORD ticks = ::GetTickCount();
    DWORD code = ERROR_SUCCESS;
    for (DWORD attempt = 0; attempt < 100; ++attempt) {
        const auto number = static_cast<std::int32_t>(ticks + attempt);
        const std::string path = joinPath(directory, prefix + tstrings::toString(number) + suffix);
        if (createNewFile(path)) {
            return path;
        }
        code = ::GetLastError();
        // Only a taken name means "try the next one" (a file that is being
        // deleted answers access denied); any other reason is the same for
        // every name.
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS && code != ERROR_ACCESS_DENIED) {
            break;
        }
    }
    throwSysError(PMK_HERE("FileUtils::createTempFile"),
                  TextBuilder("createTempFile(") << prefix << ", " << suffix << ", " << directory << ") failed",
                  ::CreateFileW, code);
}

void createDirectoryTree(const std::string& path) {
    const std::string text = stripTrailingSeparators(path) + '\\';
    for (std::string::size_type i = rootLength(text); i < text.size(); ++i) {
        if (isSeparator(text[i])) {
            createDir(text.substr(0, i + 1));
        }
    }
}

// ---------------------------------------------------------------------------
// Directory iteration
// ---------------------------------------------------------------------------

namespace {

void closeFindHandle(HANDLE handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        ::FindClose(handle);
    }
}

using AutoFindHandle = UniqueHandle<HANDLE, closeFindHandle>;

// A junction or a directory symbolic link. Its target lies outside the tree
// that holds it, possibly above it, so walks and deletions never go through.
bool isLink(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

} // namespace

bool DirectoryCallback::visitFile(const std::string&) { return true; }

bool DirectoryCallback::visitDirectory(const std::string&) { return true; }

void iterateDirectory(const std::string& directory, DirectoryCallback& callback) {
    WIN32_FIND_DATAW entry;
    const AutoFindHandle find(::FindFirstFileW(wide(joinPath(directory, "*")).c_str(), &entry));
    if (find.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        // Nothing matched at all: not even "." (a drive root has none).
        if (code == ERROR_FILE_NOT_FOUND) {
            return;
        }
        throwSysError(PMK_HERE("FileUtils::iterateDirectory"), TextBuilder("FindFirstFile(") << directory << ") failed",
                      ::FindFirstFileW, code);
    }
    for (;;) {
        const std::string name = tstrings::toMultiByte(entry.cFileName);
        bool more = true;
        if (entry.dwFileAttributes != INVALID_FILE_ATTRIBUTES && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (name != "." && name != "..") {
                more = callback.visitDirectory(joinPath(directory, name));
            }
        } else {
            more = callback.visitFile(joinPath(directory, name));
        }
        if (!more) {
            return;
        }
        if (!::FindNextFileW(find.get(), &entry)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_NO_MORE_FILES) {
                return;
            }
            throwSysError(PMK_HERE("FileUtils::iterateDirectory"),
                          TextBuilder("FindNextFile(") << directory << ") failed", ::FindNextFileW, code);
        }
    }
}

DirectoryIterator::DirectoryIterator(const std::string& root) : root(root) {}

DirectoryIterator& DirectoryIterator::setRecursive(bool value) {
    recursive = value;
    return *this;
}

DirectoryIterator& DirectoryIterator::setIncludeFiles(bool value) {
    includeFiles = value;
    return *this;
}

DirectoryIterator& DirectoryIterator::setIncludeDirectories(bool value) {
    includeDirectories = value;
    return *this;
}

DirectoryIterator& DirectoryIterator::collect(std::vector<std::string>& out) {
    if (!directoryExists(root)) {
        return *this;
    }
    try {
        iterateDirectory(root, *this);
    } catch (...) {
        // Ready for another collect, and the caller's list stays as it was.
        items.clear();
        throw;
    }
    out.insert(out.end(), items.begin(), items.end());
    items.clear();
    return *this;
}

bool DirectoryIterator::visitFile(const std::string& path) {
    if (includeFiles) {
        items.push_back(path);
    }
    return true;
}

bool DirectoryIterator::visitDirectory(const std::string& path) {
    if (includeDirectories) {
        items.push_back(path);
    }
    // A link is listed but not entered: one to an ancestor would never end.
    if (recursive && !isLink(attributesOf(path))) {
        DirectoryIterator(path)
            .setRecursive(recursive)
            .setIncludeFiles(includeFiles)
            .setIncludeDirectories(includeDirectories)
            .collect(items);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Deleting and moving
// ---------------------------------------------------------------------------

namespace {

// Right after a process ends, its handles (its current directory among
// them) may live on for a moment under Wine, and scanners do the same on
// Windows: removing the directory then fails with a sharing violation.
// Under Wine that moment lasts some 30 ms, and 100 ms and more while a
// dozen processes end at once, so the retries span about a second.
constexpr int kRemoveDirectoryAttempts = 100;
constexpr DWORD kRemoveDirectoryRetryMs = 10;

bool deleteFileImpl(const std::string& path) {
    if (::DeleteFileW(wide(path).c_str())) {
        logLazily(LogLevel::Trace, PMK_HERE("FileUtils::`anonymous-namespace'::deleteFileImpl"),
                  [&] { return "Deleted [" + path + "] file"; });
        return true;
    }
    return isMissing(::GetLastError());
}

// Removes a junction or directory symbolic link itself. The handle must be
// the link's own before it is marked for deletion: Wine resolves Unix links
// even when asked not to, and its RemoveDirectory on such a link removes the
// (empty) target directory instead.
bool deleteDirectoryLink(const std::string& path) {
    AutoHandle link(::CreateFileW(wide(path).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (link.get() == INVALID_HANDLE_VALUE) {
        return isMissing(::GetLastError());
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(link.get(), FileAttributeTagInfo, &tag, sizeof(tag))) {
        return false;
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        ::SetLastError(ERROR_NOT_A_REPARSE_POINT);
        return false;
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(link.get(), FileDispositionInfo, &disposition, sizeof(disposition))) {
        return false;
    }
    // The link goes when its last handle closes.
    link.reset();
    logLazily(LogLevel::Trace, PMK_HERE("FileUtils::`anonymous-namespace'::deleteDirectoryLink"),
              [&] { return "Deleted [" + path + "] directory"; });
    return true;
}

// A deletion that must not throw still leaves a record when it gives up:
// whoever cleans up goes on, but what stays behind must not go unnoticed.
// Returns false and keeps the thread's last error.
template <class Function>
bool leftBehind(const SourceLocation& where, const char* call, const std::string& path, Function failing) {
    const DWORD code = ::GetLastError();
    logLazily(LogLevel::Warning, where, [&] {
        return std::string(SysError(TextBuilder(call) << "(" << path << ") failed", failing, code).what());
    });
    ::SetLastError(code);
    return false;
}

class DeleteFilesCallback : public DirectoryCallback {
public:
    explicit DeleteFilesCallback(bool throwOnError) : throwOnError(throwOnError) {}

    bool visitFile(const std::string& path) override {
        if (throwOnError) {
            deleteFile(path);
        } else if (!deleteFile(path, noThrow)) {
            leftBehind(PMK_HERE("FileUtils::`anonymous-namespace'::DeleteFilesCallback::visitFile"), "DeleteFile", path,
                       ::DeleteFileW);
            noteFailure();
        }
        return true;
    }

    bool hasFailed() const { return failed; }
    DWORD firstError() const { return firstErrorCode; }

protected:
    // The walk's own calls overwrite the last error; the first failure's
    // reason is the one the caller gets.
    void noteFailure() {
        if (!failed) {
            failed = true;
            firstErrorCode = ::GetLastError();
        }
    }

    const bool throwOnError;

private:
    bool failed = false;
    DWORD firstErrorCode = ERROR_SUCCESS;
};

class DeleteAllCallback : public DeleteFilesCallback {
public:
    using DeleteFilesCallback::DeleteFilesCallback;

    bool visitDirectory(const std::string& path) override {
        if (throwOnError) {
            deleteTree(path);
        } else if (!deleteTree(path, noThrow)) {
            noteFailure();
        }
        return true;
    }
};

class BatchDeleter {
public:
    BatchDeleter(const std::string& directory, bool recursive) : directory(directory), recursive(recursive) {}

    bool execute() const;
    bool deleteEntries(bool throwOnError) const;

private:
    std::string directory;
    bool recursive;
};

bool BatchDeleter::deleteEntries(bool throwOnError) const {
    DeleteFilesCallback filesOnly(throwOnError);
    DeleteAllCallback everything(throwOnError);
    DeleteFilesCallback& callback = recursive ? everything : filesOnly;
    iterateDirectory(directory, callback);
    if (callback.hasFailed()) {
        ::SetLastError(callback.firstError());
        return false;
    }
    return true;
}

bool BatchDeleter::execute() const {
    const SourceLocation where = PMK_HERE("FileUtils::`anonymous-namespace'::BatchDeleter::execute");
    try {
        const DWORD attributes = attributesOf(directory);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // Only a missing path is nothing to delete; a path that cannot
            // be examined may still hold the tree.
            return isMissing(::GetLastError()) || leftBehind(where, "GetFileAttributes", directory, ::GetFileAttributesW);
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            ::SetLastError(ERROR_DIRECTORY);
            return leftBehind(where, "RemoveDirectory", directory, ::RemoveDirectoryW);
        }
        if (recursive && isLink(attributes)) {
            return deleteDirectoryLink(directory) || leftBehind(where, "RemoveDirectory", directory, ::RemoveDirectoryW);
        }
        // Each entry that stays has its own record.
        if (!deleteEntries(false)) {
            return false;
        }
        return !recursive || deleteDirectory(directory, noThrow) ||
               leftBehind(where, "RemoveDirectory", directory, ::RemoveDirectoryW);
    } catch (const std::exception& e) {
        reportException(where, e);
    } catch (...) {
        reportUnknownException(where);
    }
    return false;
}

void moveFileImpl(const std::string& from, const std::string& to, DWORD flags) {
    const bool isDirectory = directoryExists(from);
    if (!::MoveFileExW(wide(from).c_str(), to.empty() ? nullptr : wide(to).c_str(), flags)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("FileUtils::`anonymous-namespace'::moveFileImpl"),
                      TextBuilder("MoveFileEx(") << from << ", " << to << ", " << static_cast<unsigned long>(flags)
                                                 << ") failed",
                      ::MoveFileExW, code);
    }
    logLazily(LogLevel::Trace, PMK_HERE("FileUtils::`anonymous-namespace'::moveFileImpl"), [&] {
        const bool onReboot = (flags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
        std::string text = to.empty() ? (onReboot ? "Delete" : "Deleted") : (onReboot ? "Move" : "Moved");
        text += " '" + from + "' " + (isDirectory ? "folder" : "file");
        if (!to.empty()) {
            text += " to '" + to + "'";
        }
        if (onReboot) {
            text += " on reboot";
        }
        return text;
    });
}

} // namespace

bool deleteFile(const std::string& path, NoThrow) {
    if (!isConvertible(path)) {
        return false;
    }
    if (deleteFileImpl(path)) {
        return true;
    }
    if (::GetLastError() != ERROR_ACCESS_DENIED) {
        return false;
    }
    const DWORD attributes = attributesOf(path);
    ::SetLastError(ERROR_ACCESS_DENIED);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return false;
    }
    if (!::SetFileAttributesW(wide(path).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        const DWORD code = ::GetLastError();
        logLazily(LogLevel::Warning, PMK_HERE("FileUtils::deleteFile"), [&] {
            return std::string(SysError(TextBuilder("Failed to discard R/O attribute from [")
                                            << path << "] file. File will not be deleted",
                                        ::SetFileAttributesW, code)
                                   .what());
        });
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    logLazily(LogLevel::Trace, PMK_HERE("FileUtils::deleteFile"),
              [&] { return "Discarded R/O attribute from [" + path + "] file"; });
    return deleteFileImpl(path);
}

void deleteFile(const std::string& path) {
    if (!deleteFile(path, noThrow)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("FileUtils::deleteFile"), TextBuilder("DeleteFile(") << path << ") failed",
                      ::DeleteFileW, code);
    }
}

bool deleteDirectory(const std::string& path, NoThrow) {
    if (!isConvertible(path)) {
        return false;
    }
    for (int attempt = 1;; ++attempt) {
        if (::RemoveDirectoryW(wide(path).c_str())) {
            logLazily(LogLevel::Trace, PMK_HERE("FileUtils::deleteDirectory"),
                      [&] { return "Deleted [" + path + "] directory"; });
            return true;
        }
        const DWORD code = ::GetLastError();
        if (isMissing(code)) {
            return true;
        }
        if (code != ERROR_SHARING_VIOLATION || attempt == kRemoveDirectoryAttempts) {
            return false;
        }
        ::Sleep(kRemoveDirectoryRetryMs);
    }
}

void deleteDirectory(const std::string& path) {
    if (!deleteDirectory(path, noThrow)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("FileUtils::deleteDirectory"), TextBuilder("RemoveDirectory(") << path << ") failed",
                      ::RemoveDirectoryW, code);
    }
}

bool deleteFilesIn(const std::string& directory) { return BatchDeleter(directory, false).execute(); }

bool deleteTree(const std::string& directory, NoThrow) { return BatchDeleter(directory, true).execute(); }

void deleteTree(const std::string& directory) {
    const DWORD attributes = attributesOf(directory);
    // Any other failure is left to the listing, which reports it.
    if (attributes == INVALID_FILE_ATTRIBUTES && isMissing(::GetLastError())) {
        return;
    }
    if (isLink(attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!deleteDirectoryLink(directory)) {
            const DWORD code = ::GetLastError();
            throwSysError(PMK_HERE("FileUtils::deleteTree"), TextBuilder("RemoveDirectory(") << directory << ") failed",
                          ::RemoveDirectoryW, code);
        }
        return;
    }
    BatchDeleter(directory, true).deleteEntries(true);
    deleteDirectory(directory);
}

void moveFileReplacing(const std::string& from, const std::string& to) {
    // Only a missing directory is made: walking every level of one that is
    // there fails where a level cannot be examined (a share's root).
    const std::string directory = parentPath(to);
    if (!directoryExists(directory)) {
        createDirectoryTree(directory);
    }
    moveFileImpl(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
}

void deleteOnReboot(const std::string& path) {
    try {
        moveFileImpl(path, std::string(), MOVEFILE_DELAY_UNTIL_REBOOT);
    } catch (const std::exception& e) {
        reportException(PMK_HERE("FileUtils::`anonymous-namespace'::deleteOnReboot"), e);
    } catch (...) {
        reportUnknownException(PMK_HERE("FileUtils::`anonymous-namespace'::deleteOnReboot"));
    }
}

// ---------------------------------------------------------------------------
// Scoped deleter
// ---------------------------------------------------------------------------

namespace {

// Registers for deletion at restart whatever the immediate deletion left,
// contents before the directories that hold them. Never throws: a listing
// that fails is reported and this entry is given up.
void applyRebootFallback(const std::string& path, DeletionKind kind) {
    try {
        const DWORD attributes = attributesOf(path);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return;
        }
        if (kind == DeletionKind::FileWithFallback) {
            deleteOnReboot(path);
            return;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return;
        }
        std::vector<std::string> left;
        switch (kind) {
        case DeletionKind::FilesInWithFallback:
            DirectoryIterator(path).setRecursive(false).setIncludeFiles(true).setIncludeDirectories(false).collect(left);
            break;
        case DeletionKind::TreeWithFallback:
            left.push_back(path);
            if (!isLink(attributes)) {
                DirectoryIterator(path).setRecursive(true).setIncludeFiles(true).setIncludeDirectories(true).collect(
                    left);
            }
            break;
        case DeletionKind::EmptyDirectoryWithFallback:
            deleteOnReboot(path);
            break;
        default:
            break;
        }
        for (auto it = left.rbegin(); it != left.rend(); ++it) {
            deleteOnReboot(*it);
        }
    } catch (const std::exception& e) {
        reportException(PMK_HERE("FileUtils::`anonymous-namespace'::applyRebootFallback"), e);
    } catch (...) {
        reportUnknownException(PMK_HERE("FileUtils::`anonymous-namespace'::applyRebootFallback"));
    }
}

} // namespace

ScopedDeleter::~ScopedDeleter() {
    std::vector<DeletionEntry> work = std::move(entries);
    std::stable_sort(work.begin(), work.end(), [](const DeletionEntry& a, const DeletionEntry& b) {
        return static_cast<int>(a.kind) < static_cast<int>(b.kind);
    });
    for (const DeletionEntry& entry : work) {
        const SourceLocation where = PMK_HERE("FileUtils::ScopedDeleter::~ScopedDeleter");
        switch (entry.kind) {
        case DeletionKind::File:
        case DeletionKind::FileWithFallback:
            if (!deleteFile(entry.path, noThrow)) {
                leftBehind(where, "DeleteFile", entry.path, ::DeleteFileW);
            }
            break;
        case DeletionKind::FilesIn:
        case DeletionKind::FilesInWithFallback:
            deleteFilesIn(entry.path);
            break;
        case DeletionKind::Tree:
        case DeletionKind::TreeWithFallback:
            deleteTree(entry.path, noThrow);
            break;
        case DeletionKind::EmptyDirectory:
        case DeletionKind::EmptyDirectoryWithFallback:
            if (!deleteDirectory(entry.path, noThrow)) {
                leftBehind(where, "RemoveDirectory", entry.path, ::RemoveDirectoryW);
            }
            break;
        default:
            continue;
        }
        if ((static_cast<int>(entry.kind) & 1) != 0) {
            applyRebootFallback(entry.path, entry.kind);
        }
    }
}

ScopedDeleter& ScopedDeleter::setRebootFallback(bool value) {
    rebootFallback = value;
    return *this;
}

ScopedDeleter& ScopedDeleter::add(const std::string& path, int action) {
    entries.push_back({path, static_cast<DeletionKind>(action * 2 + (rebootFallback ? 1 : 0))});
    return *this;
}

ScopedDeleter& ScopedDeleter::addFile(const std::string& path) { return add(path, 0); }

ScopedDeleter& ScopedDeleter::addFilesIn(const std::string& directory) { return add(directory, 1); }

ScopedDeleter& ScopedDeleter::addTree(const std::string& directory) { return add(directory, 2); }

ScopedDeleter& ScopedDeleter::addEmptyDirectory(const std::string& directory) { return add(directory, 3); }

void ScopedDeleter::dismiss() { entries.clear(); }

} // namespace FileUtils
