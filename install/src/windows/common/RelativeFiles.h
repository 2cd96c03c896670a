#pragma once
// Files and directories named relative to a directory held open, one name
// component at a time. The user's temporary directory belongs to the user,
// who can re-point a junction or link anywhere on its path at any moment and
// pause the launcher at any file operation; a path is resolved anew at every
// call, a held handle only once. So inside TEMP every step goes through a
// handle: nothing on the way to the directory can send it elsewhere.
//
// kernel32 has no relative form of its calls: creating, opening and
// renaming go through ntdll's NtCreateFile and NtSetInformationFile, which
// take a directory handle as the root of a name (loaded by full path, as
// every library the launcher does not import).
// Threads: any thread; temporaryDirectory() is opened once, under the
// language's guarded initialisation, and only read afterwards; a
// HeldDirectory belongs to one thread at a time.

#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"
#include "common/windows/WinAutoHandle.h"

#include <windows.h>

#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace files {

// A directory held open, with the path the system resolved it to when it
// was opened, through every link.
struct HeldDirectory {
    AutoHandle handle;
    // As records show it and as programs are given it: the drive-letter (or
    // \\server\share) form wherever the path fits the classic length.
    std::string path;
    // As the system reports it (\\?\ form), to compare with what an entry
    // opened in the directory resolves to; `volumeForm` says which form.
    std::wstring finalPath;
    DWORD volumeForm = VOLUME_NAME_DOS;
};

// Opens `path` as a directory for naming entries relative to it. Links on
// the way are followed: where the path leads is the caller's choice, made
// once, here. Held without delete sharing: while the handle lives nobody can
// rename or delete the directory itself (Windows also refuses to rename a
// folder above it), so the path read here stays its path; creating and
// deleting entries in it is unaffected. The open asks for no more than
// identification by whatever answers it (a named pipe's server cannot act as
// the launcher), and anything but a directory on a disk volume is refused
// before any other call on the handle. Throws when it is missing, in use by
// someone who shares no delete access, or not such a directory.
HeldDirectory openDirectory(const std::string& path);

// The user's temporary directory, opened at the first call and held until
// the process ends: the run and the log both work relative to this one
// handle, so they stay in the folder that TEMP named when the process began,
// wherever its links point later. Throws (at every call) the reason it
// could not be opened.
const HeldDirectory& temporaryDirectory();

// The path a handle resolves to, in \\?\ form (the drive-letter form where
// the volume has one, else the device form, which `volumeForm` receives);
// from the object's name where the system gives neither (Wine, past about
// 266 characters); empty when the system cannot tell, with the reason in
// `error`.
std::wstring finalPathOf(HANDLE handle, DWORD& volumeForm, DWORD& error);
// Whether `handle` is the entry `name` of `directory` itself: it resolves to
// the directory's final path joined with the name. Where a link cannot be
// opened as itself (Wine opens what a Unix link points to, and shows no
// reparse point on the handle), the handle resolves elsewhere. Where the
// entry has no path of the directory's form (Wine gives no drive-letter
// form past about 266 characters), both are compared in the device form.
bool isEntryItself(HANDLE handle, const HeldDirectory& directory, const std::wstring& name);

// Whether `file` is a plain file with one name, the entry `name` of
// `directory` itself: checked on the open handle, so that nothing can be
// swapped in between. A hard link, a symbolic link or a directory under the
// name is not.
bool isPlainFileItself(HANDLE file, const HeldDirectory& directory, const std::wstring& name);

// A final path as records show it: its short form (paths::shortForm), as
// UTF-8.
std::string shownPath(const std::wstring& finalPath);
// The entry `name` of `parent`, open as `handle`: its path and final path
// are those of `parent` with the name below them.
HeldDirectory childOf(const HeldDirectory& parent, const std::wstring& name, AutoHandle handle);

// What tells one file or directory from every other: its volume's serial
// number and its id on that volume, whatever name it was opened by.
struct FileIdentity {
    std::uint64_t volume = 0;
    unsigned char id[16] = {};

    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        return a.volume == b.volume && std::memcmp(a.id, b.id, sizeof(a.id)) == 0;
    }
};
// Throws PmkError; `shown` names the file in the error.
FileIdentity identityOf(HANDLE handle, const std::string& shown);

// An object the launcher holds on the way of a text it hands over: its
// handle, and how many names below the path's root lead to it.
struct HeldLevel {
    HANDLE handle;
    std::size_t names;
};
// Why another program given `text` could reach anything but the objects
// the launcher holds and the folders above them; empty when it cannot.
// `finalPath` is the path the system gives for the object the text is to
// name (\\?\ form), `held` what the launcher holds along it. Accepted only
// when the system's own reading of the text is the text itself, letter for
// letter (case aside), and every level of it, from the volume's root down,
// opened as the system reads text (a link at its end opened itself), is the
// object that the same level of `finalPath` names, opened as itself; where
// the launcher holds that level, the held object itself. A level that is a
// link is refused outright: a final path goes through none, and Wine opens
// a Unix link as its target, so only its attributes tell it. Windows refuses to
// rename a folder above an open handle, so such a text names the same
// objects for as long as they are held; a check of the whole text alone
// proves it at that instant only (a link of the user's on the way, pointing
// back at the launcher's own objects, passes it and can be re-pointed
// afterwards). Never throws.
std::string whyTextStrays(const std::wstring& text, const std::wstring& finalPath, const std::vector<HeldLevel>& held);

// How an entry is opened relative to a directory: the NtCreateFile
// arguments. FILE_OPEN_REPARSE_POINT is always added: a link is opened
// itself, never followed.
struct RelativeOpen {
    ACCESS_MASK access;
    ULONG share;
    ULONG disposition; // FILE_OPEN, FILE_CREATE, ...
    ULONG options;     // FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE, ...
    ULONG attributes = FILE_ATTRIBUTE_NORMAL;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
};

// prefix + a number from the system's random source + suffix: a name that
// nobody can know before it is made, so nobody can take it ahead.
std::string randomName(const std::string& prefix, const std::string& suffix);

// Opens or creates `name`, one component, in `directory`. Returns the
// status; `opened` owns the handle on success and is untouched otherwise.
// Refused without a call: an empty name, "." or "..", a separator
// (STATUS_OBJECT_NAME_INVALID), more than 32767 UTF-16 units
// (STATUS_NAME_TOO_LONG).
NTSTATUS openRelative(HANDLE directory, const std::string& name, const RelativeOpen& how, AutoHandle& opened);
NTSTATUS openRelative(HANDLE directory, const std::wstring& name, const RelativeOpen& how, AutoHandle& opened);

// The Windows error that an NTSTATUS stands for.
DWORD windowsErrorOf(NTSTATUS status);

// Throws PmkError carrying `status` for a failed NT call: its message shows
// the status in hexadecimal (some have no Windows error of their own), then
// the Windows error it stands for with its description.
[[noreturn]] void throwNtError(const SourceLocation& where, const tstrings::TextBuilder& message, NTSTATUS status);

// Gives the open `file` (opened with DELETE access) the name `name` in
// `directory`, replacing an entry of that name when `replace` is set.
// Throws; `shownFrom` and the directory's path name the move in the error.
void renameInto(HANDLE file, const std::string& shownFrom, const HeldDirectory& directory, const std::string& name,
                bool replace);

// An entry as the directory lists it. The name stays in UTF-16: the file
// system holds names (an unpaired surrogate in one) that UTF-8 cannot.
struct DirectoryEntry {
    std::wstring name;
    DWORD attributes;
};

// Which entries a listing keeps, by name and attributes; an empty one keeps
// all: a listing of a crowded directory then holds no more than it needs.
using EntryFilter = std::function<bool(const std::wstring& name, DWORD attributes)>;

// The entries of the directory `directory` is open on, without "." and
// "..", those `wanted` keeps. Throws; `shown` names the directory in the
// error.
std::vector<DirectoryEntry> listDirectoryWhere(HANDLE directory, const std::string& shown, const EntryFilter& wanted);
inline std::vector<DirectoryEntry> listDirectory(HANDLE directory, const std::string& shown) {
    return listDirectoryWhere(directory, shown, nullptr);
}
// The same through `directory` itself, which must be open for listing and
// never listed before (Wine keeps what a handle listed once): for a
// directory held without any sharing, on which no second handle opens.
std::vector<DirectoryEntry> listUnlistedWhere(HANDLE directory, const std::string& shown, const EntryFilter& wanted);
inline std::vector<DirectoryEntry> listUnlisted(HANDLE directory, const std::string& shown) {
    return listUnlistedWhere(directory, shown, nullptr);
}

// Deletes everything `directory` holds, depth first, each entry through a
// handle opened relative to its directory: a link is removed itself, never
// followed (where the system can open only what a link points to, as Wine
// does for Unix links, the link stays). Never throws. Each entry that stays
// gets a WARNING record naming it; false when anything stays.
bool deleteContents(const HeldDirectory& directory);

// What became of an entry that was to be removed.
enum class Removal {
    Removed, // this call removed it
    Gone,    // nothing was there: someone else moved or removed it before
    Stays,   // it is still there (a WARNING record says why)
};

// Removes the entry `name` of `parent` itself, when it is an empty directory
// or a link (never what a link points to, never a plain file). Never throws.
// Only Removed writes the "Deleted" record; an entry that stays gets a
// WARNING record, and one that is gone is the caller's to report.
Removal removeDirectoryEntry(const HeldDirectory& parent, const std::string& name);

// Deletes the file that `file` is open on (with DELETE access), read-only or
// not, in one call where the system has POSIX deletion (Windows 10 1809 on,
// NTFS): its name goes when this handle closes, even while others hold it
// with delete sharing. Elsewhere (Wine among them) the read-only attribute
// is cleared through the handle first (and put back when the deletion is
// refused), and the name goes when the last handle closes. False, with the
// reason in the thread's last error, when the system refuses.
bool deleteOpenFile(HANDLE file, const std::string& shown);

} // namespace files
