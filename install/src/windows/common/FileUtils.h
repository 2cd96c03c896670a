#pragma once
// The system's layer over the Windows file system by path. Paths are UTF-8
// strings, handed to the wide ("W") functions as UTF-16, so every name the
// file system can hold comes through as it is. On input both '\\' and '/'
// are separators; only '\\' is ever inserted.
//
// A path is resolved anew at every call, through whatever links it holds at
// that moment: these are for paths that nobody else can re-point. Inside the
// user's temporary directory the launcher works through RelativeFiles.h, by
// handles it holds.

#include <string>
#include <vector>

namespace FileUtils {

// ---- Path text: pure, never fails, never touches the disk. ----

// "C:\\dir\\file" -> "C:\\dir"; separators before the last one go too.
std::string parentPath(const std::string& path);
// Text after the last separator (empty when the path ends with one).
std::string leafName(const std::string& path);
std::string stripTrailingSeparators(const std::string& path);
// `base` + '\\' + `part`, without doubling the separator at the seam.
std::string joinPath(const std::string& base, const std::string& part);
std::string& appendPath(std::string& path, const std::string& part);

// ---- Queries and creation. ----

bool directoryExists(const std::string& path);

// Creates a new, empty, closed file named prefix + number + suffix in
// `directory` and returns its path; the caller owns the file. The number
// comes from the tick count; up to 100 consecutive numbers are tried while
// the names are taken. Any other failure ends at once, with its error.
std::string createTempFile(const std::string& prefix, const std::string& suffix, const std::string& directory);

// Creates every missing level of `path`; existing directories are accepted.
// The root of a \\?\, \\?\UNC\ or \\server\share path is not a level.
void createDirectoryTree(const std::string& path);

// ---- Deleting and moving. ----

// Selects the overloads that report failure by returning false, leaving the
// reason in the thread's last error, instead of throwing.
struct NoThrow {};
inline constexpr NoThrow noThrow{};

// A path that does not exist counts as deleted.
void deleteFile(const std::string& path);
bool deleteFile(const std::string& path, NoThrow);
// Only an empty directory. A sharing violation (a process that just ended
// may still hold it) is retried for about a second.
void deleteDirectory(const std::string& path);
bool deleteDirectory(const std::string& path, NoThrow);
// A junction or directory link met in the tree (or given as the tree) is
// removed itself and never followed; where the file system cannot remove it
// without following it (Wine, for Unix links), it stays and the deletion
// fails. The non-throwing form leaves the first failure's reason and a
// WARNING record for each path it leaves behind.
void deleteTree(const std::string& directory);
bool deleteTree(const std::string& directory, NoThrow);
// Plain files directly inside `directory`; never throws. Records what stays
// as the non-throwing deleteTree does.
bool deleteFilesIn(const std::string& directory);

// Creates the parent directories of `to` when they are missing, then moves
// `from` onto `to`, replacing it and copying across volumes when needed.
void moveFileReplacing(const std::string& from, const std::string& to);

// Registers `path` for deletion at the next restart; never throws.
void deleteOnReboot(const std::string& path);

// ---- Directory iteration. ----

class DirectoryCallback {
public:
    virtual ~DirectoryCallback() = default;
    // A false result ends the walk.
    virtual bool visitFile(const std::string& path);
    virtual bool visitDirectory(const std::string& path);
};

// Walks the entries of one directory (not recursive by itself).
void iterateDirectory(const std::string& directory, DirectoryCallback& callback);

// Collects the paths below `root`, depth first, each directory before its
// contents. A junction or directory link is collected but never entered.
class DirectoryIterator : public DirectoryCallback {
public:
    explicit DirectoryIterator(const std::string& root);

    DirectoryIterator& setRecursive(bool value);
    DirectoryIterator& setIncludeFiles(bool value);
    DirectoryIterator& setIncludeDirectories(bool value);

    // Appends to `out`; a missing root adds nothing. On failure `out` is
    // left unchanged.
    DirectoryIterator& collect(std::vector<std::string>& out);

    bool visitFile(const std::string& path) override;
    bool visitDirectory(const std::string& path) override;

private:
    bool recursive = false;
    bool includeFiles = false;
    bool includeDirectories = false;
    std::string root;
    std::vector<std::string> items;
};

// ---- Scoped deleter. ----

// Teardown order: twice the action number, plus one with the reboot fallback.
enum class DeletionKind : int {
    File = 0,
    FileWithFallback = 1,
    FilesIn = 2,
    FilesInWithFallback = 3,
    Tree = 4,
    TreeWithFallback = 5,
    EmptyDirectory = 6,
    EmptyDirectoryWithFallback = 7,
};

// Deletes the registered paths when it ends, also during unwinding; never
// throws. What cannot be deleted stays, unless the reboot fallback was on
// when the path was added, and is named in a WARNING record with its error.
class ScopedDeleter {
public:
    ScopedDeleter() = default;
    ScopedDeleter(const ScopedDeleter&) = delete;
    ScopedDeleter& operator=(const ScopedDeleter&) = delete;
    ~ScopedDeleter();

    ScopedDeleter& setRebootFallback(bool value);
    ScopedDeleter& addFile(const std::string& path);
    ScopedDeleter& addFilesIn(const std::string& directory);
    ScopedDeleter& addTree(const std::string& directory);
    ScopedDeleter& addEmptyDirectory(const std::string& directory);
    // Forgets every entry added so far.
    void dismiss();

private:
    struct DeletionEntry {
        std::string path;
        DeletionKind kind;
    };
    ScopedDeleter& add(const std::string& path, int action);

    bool rebootFallback = false;
    std::vector<DeletionEntry> entries;
};

} // namespace FileUtils
