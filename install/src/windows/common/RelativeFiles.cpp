#include "windows/common/RelativeFiles.h"

#include "common/diagnostics/Log.h"
#include "common/windows/GrowingBuffer.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/Dll.h"
#include "windows/common/PathText.h"
#include "windows/common/SysInfo.h"

#include <ntsecapi.h>
#include <ntstatus.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

using tstrings::TextBuilder;

namespace files {

namespace {

// What the relative calls need from ntdll, loaded once and kept: the log
// uses it for every record, up to the process's end.
struct NtFileCalls {
    NtFileCalls()
        : ntdll(TextBuilder("ntdll")), createFile(ntdll, "NtCreateFile"), setInformation(ntdll, "NtSetInformationFile"),
          toWindowsError(ntdll, "RtlNtStatusToDosError"), queryObject(ntdll, "NtQueryObject") {}

    Dll ntdll;
    DllFunction<decltype(&::NtCreateFile)> createFile;
    DllFunction<decltype(&::NtSetInformationFile)> setInformation;
    DllFunction<decltype(&::RtlNtStatusToDosError)> toWindowsError;
    DllFunction<decltype(&::NtQueryObject)> queryObject;
};

const NtFileCalls& nt() {
    // Never destroyed: a record written while the process ends still needs it.
    static const NtFileCalls* const calls = new NtFileCalls();
    return *calls;
}

std::wstring wide(const std::string& text) { return tstrings::fromMultiByte(text); }

// One component: a separator or a dot name would reach past the directory.
bool isOneComponent(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring::npos;
}

constexpr std::size_t kLongestCountedName = 0xFFFE / sizeof(wchar_t);

// Right after a process ends, its handles may live on for a moment under
// Wine, and scanners do the same on Windows: its current directory, opened
// without delete sharing, then refuses an open for deletion. A directory's
// sharing violation is tried again for about a second; a file's is the
// answer at once (a process that holds a file without delete sharing is
// still using it).
constexpr int kSharingAttempts = 100;
constexpr DWORD kSharingRetryMs = 10;

NTSTATUS openForDeletion(const HeldDirectory& directory, const std::wstring& name, ULONG options, bool isDirectory,
                         AutoHandle& opened) {
    const RelativeOpen how{DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                           options | FILE_SYNCHRONOUS_IO_NONALERT};
    const int attempts = isDirectory ? kSharingAttempts : 1;
    for (int attempt = 1;; ++attempt) {
        const NTSTATUS status = openRelative(directory.handle.get(), name, how, opened);
        if (status != STATUS_SHARING_VIOLATION || attempt == attempts) {
            return status;
        }
        ::Sleep(kSharingRetryMs);
    }
}

// FILE_ID_INFO and its information class, which the headers declare for
// Windows 8 on only: older systems refuse the class, and identityOf falls
// back to what they have.
struct FileIdInformation {
    ULONGLONG volumeSerialNumber;
    unsigned char fileId[16];
};
constexpr FILE_INFO_BY_HANDLE_CLASS kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

bool isGone(NTSTATUS status) {
    return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND;
}

// A deletion that must not throw still leaves a record when it gives up.
bool leftBehind(const SourceLocation& where, const char* call, const std::string& path, DWORD code) {
    logLazily(LogLevel::Warning, where, [&] {
        return std::string(withSystemError(TextBuilder(call) << "(" << path << ") failed", nullptr, code));
    });
    ::SetLastError(code);
    return false;
}

bool leftAsLink(const SourceLocation& where, const std::string& path) {
    logLazily(LogLevel::Warning, where, [&] {
        return "Left [" + path +
               "] as it is: it leads elsewhere, and it cannot be removed without removing what it "
               "leads to";
    });
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return false;
}

// FileDispositionInfoEx and its flags (Windows 10 1809 on): the headers
// declare them only for builds that require that version.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;

// The answers of a system or a file system without that call: older
// Windows and Wine 8 (87), file systems without POSIX deletion (50, 1).
bool lacksPosixDeletion(DWORD code) {
    return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

// The older way: a read-only entry cannot be marked, so the attribute goes
// first, on the same handle, and comes back when the mark is refused (an
// entry that stays keeps what it had).
bool markForDeletionClearingReadOnly(HANDLE handle, const std::string& shown) {
    FILE_BASIC_INFO basic{};
    const bool readOnly = ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic)) &&
                          (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // 0: the times are left as they are.
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    const DWORD attributes = basic.FileAttributes;
    if (readOnly) {
        basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (basic.FileAttributes == 0) {
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic))) {
            return false;
        }
        logLazily(LogLevel::Trace, SourceLocation::current(), [&] {
            return "Discarded R/O attribute from [" + shown + "] " +
                   ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "directory" : "file");
        });
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition))) {
        return true;
    }
    const DWORD code = ::GetLastError();
    if (readOnly) {
        basic.FileAttributes = attributes;
        ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic));
    }
    ::SetLastError(code);
    return false;
}

// Marks the entry `handle` is open on (with DELETE access) for deletion, read-
// only or not. POSIX semantics take the name away at once, even while others
// hold the entry open with delete sharing, so that a directory emptied this
// way can be removed at once too; ignoring read-only leaves the attribute
// alone. Where the system lacks the call, the older one.
bool markForDeletion(HANDLE handle, const std::string& shown) {
    DWORD flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
    if (::SetFileInformationByHandle(handle, kFileDispositionInfoEx, &flags, sizeof(flags))) {
        return true;
    }
    if (!lacksPosixDeletion(::GetLastError())) {
        return false;
    }
    return markForDeletionClearingReadOnly(handle, shown);
}

bool deleteEntry(const HeldDirectory& directory, const DirectoryEntry& entry);

} // namespace

std::string randomName(const std::string& prefix, const std::string& suffix) {
    std::uint32_t number = 0;
    if (!::RtlGenRandom(&number, sizeof(number))) {
        throw PmkError("RtlGenRandom failed", SourceLocation::current());
    }
    return prefix + tstrings::toString(static_cast<std::uint64_t>(number)) + suffix;
}

NTSTATUS openRelative(HANDLE directory, const std::string& name, const RelativeOpen& how, AutoHandle& opened) {
    return openRelative(directory, wide(name), how, opened);
}

NTSTATUS openRelative(HANDLE directory, const std::wstring& component, const RelativeOpen& how, AutoHandle& opened) {
    if (!isOneComponent(component)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // The counted string holds at most 65534 bytes: a longer name cut to fit
    // would name another entry (32768 characters, none: the directory itself).
    if (component.size() > kLongestCountedName) {
        return STATUS_NAME_TOO_LONG;
    }
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(component.c_str());
    text.Length = static_cast<USHORT>(component.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, directory, how.descriptor);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const decltype(&::NtCreateFile) createFile = nt().createFile;
    const NTSTATUS status = createFile(&handle, how.access, &attributes, &io, nullptr, how.attributes, how.share,
                                       how.disposition, how.options | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (NT_SUCCESS(status)) {
        opened = AutoHandle(handle);
    }
    return status;
}

DWORD windowsErrorOf(NTSTATUS status) {
    const decltype(&::RtlNtStatusToDosError) toWindowsError = nt().toWindowsError;
    return toWindowsError(status);
}

void throwNtError(const SourceLocation& where, const TextBuilder& message, NTSTATUS status) {
    // Described by the Windows error it maps to, from the system's table;
    // the status stays beside it, for the statuses that map to no error of
    // their own.
    throw PmkError(message.str(), where, ntStatus(static_cast<std::uint32_t>(status)), nullptr, windowsErrorOf(status));
}

namespace {

// The name the object manager gives the object `handle` is open on; empty
// when it gives none.
std::wstring objectNameOf(HANDLE handle) {
    const decltype(&::NtQueryObject) query = nt().queryObject;
    std::vector<unsigned char> buffer(sizeof(UNICODE_STRING) + 2 * 32768 + 16);
    ULONG needed = 0;
    const NTSTATUS status = query(handle, static_cast<OBJECT_INFORMATION_CLASS>(1), buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
    if (!NT_SUCCESS(status)) {
        return {};
    }
    UNICODE_STRING name;
    std::memcpy(&name, buffer.data(), sizeof(name));
    return name.Buffer != nullptr ? std::wstring(name.Buffer, name.Length / sizeof(wchar_t)) : std::wstring();
}

} // namespace

std::wstring finalPathOf(HANDLE handle, DWORD& volumeForm, DWORD& error) {
    // Drive-letter form first: under Wine it costs a fifth of the device
    // form. A volume without a drive letter has only the device form.
    for (const DWORD form : {static_cast<DWORD>(VOLUME_NAME_DOS), static_cast<DWORD>(VOLUME_NAME_NT)}) {
        winapi::GrownText path = winapi::readGrowing(
            [&](wchar_t* buffer, DWORD size) {
                return ::GetFinalPathNameByHandleW(handle, buffer, size, FILE_NAME_NORMALIZED | form);
            },
            winapi::WhenTooSmall::ReportsSize);
        if (path.outcome == winapi::GrownText::Outcome::Whole) {
            volumeForm = form;
            return std::move(path.text);
        }
        // The device form's reason, when that fails too: it is the last word.
        error = path.outcome == winapi::GrownText::Outcome::Failed ? path.error
                                                                   : static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE);
    }
    // Wine gives neither form past about 266 characters, but its object
    // name, \??\ and the drive letter then (the drive-letter form of the
    // same path), or a device's name.
    std::wstring name = objectNameOf(handle);
    std::wstring verbatim = paths::verbatimFormOfObjectName(name);
    if (!verbatim.empty()) {
        volumeForm = VOLUME_NAME_DOS;
        return verbatim;
    }
    if (paths::isDeviceForm(name)) {
        volumeForm = VOLUME_NAME_NT;
        return name;
    }
    return {};
}

bool isEntryItself(HANDLE handle, const HeldDirectory& directory, const std::wstring& name) {
    DWORD form = directory.volumeForm;
    DWORD error = ERROR_SUCCESS;
    const std::wstring actual = finalPathOf(handle, form, error);
    if (actual.empty()) {
        return false;
    }
    if (form == directory.volumeForm) {
        return paths::sameName(actual, paths::childFinalPath(directory.finalPath, name));
    }
    // The entry's path is longer than the directory's form goes: the
    // directory's own path in the entry's form, asked through its handle.
    const winapi::GrownText path = winapi::readGrowing(
        [&](wchar_t* buffer, DWORD size) {
            return ::GetFinalPathNameByHandleW(directory.handle.get(), buffer, size, FILE_NAME_NORMALIZED | form);
        },
        winapi::WhenTooSmall::ReportsSize);
    if (path.outcome != winapi::GrownText::Outcome::Whole) {
        return false;
    }
    return paths::sameName(actual, paths::childFinalPath(path.text, name));
}

// Under Wine a Unix symbolic link to a file opens as its target and shows
// neither a reparse point nor a second link: only the path that the handle
// resolves to gives it away.
bool isPlainFileItself(HANDLE file, const HeldDirectory& directory, const std::wstring& name) {
    FILE_ATTRIBUTE_TAG_INFO attributes;
    FILE_STANDARD_INFO standard;
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &attributes, sizeof(attributes)) ||
        !::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard))) {
        return false;
    }
    if ((attributes.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        standard.Directory || standard.NumberOfLinks != 1) {
        return false;
    }
    return isEntryItself(file, directory, name);
}

std::string shownPath(const std::wstring& finalPath) { return tstrings::toMultiByte(paths::shortForm(finalPath)); }

HeldDirectory childOf(const HeldDirectory& parent, const std::wstring& name, AutoHandle handle) {
    HeldDirectory child;
    child.path = paths::joinPath(parent.path, tstrings::printable(name));
    child.finalPath = paths::childFinalPath(parent.finalPath, name);
    child.volumeForm = parent.volumeForm;
    child.handle = std::move(handle);
    return child;
}

namespace {

// The identity of what `handle` is open on; ERROR_SUCCESS or the error of
// the query, read on the line after it.
DWORD queryIdentity(HANDLE handle, FileIdentity& identity) {
    // The 128-bit id where the system has it (Windows 8 on; ReFS ids need
    // all of it), else the 64-bit index of every earlier system.
    FileIdInformation id{};
    if (::GetFileInformationByHandleEx(handle, kFileIdInfo, &id, sizeof(id))) {
        identity.volume = id.volumeSerialNumber;
        std::memcpy(identity.id, id.fileId, sizeof(identity.id));
        return ERROR_SUCCESS;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        return ::GetLastError();
    }
    identity.volume = info.dwVolumeSerialNumber;
    const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    std::memcpy(identity.id, &index, sizeof(index));
    return ERROR_SUCCESS;
}

} // namespace

FileIdentity identityOf(HANDLE handle, const std::string& shown) {
    FileIdentity identity;
    const DWORD code = queryIdentity(handle, identity);
    if (code != ERROR_SUCCESS) {
        throwSysError(SourceLocation::current(), TextBuilder("GetFileInformationByHandle(") << shown << ") failed",
                      ::GetFileInformationByHandle, code);
    }
    return identity;
}

namespace {

// Opened by its text, since what the text names is what is being checked;
// for attributes only: no sharing is checked for that, so the open works
// beside the launcher's own holds; identification at most, for whatever
// server a path might lead to. A link at the end is opened itself.
AutoHandle openForIdentity(const std::wstring& path) {
    return AutoHandle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT |
                                        SECURITY_IDENTIFICATION,
                                    nullptr));
}

std::string shownText(const std::wstring& text) { return tstrings::printable(text); }

bool showsReparsePoint(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether the level `path`, open as `opened`, is a link: a reparse point to
// the system's reading of the path, unless the handle itself shows a reparse
// point that stands for no other name (a cloud file's folder, say). Wine
// opens a Unix link as its target whatever the open asks, so its handle shows
// no reparse point, only the path's attributes do; Windows opens the link
// itself. So the path's attributes are read by its text, once before the
// open (`before`) and once after it: a link swapped for a folder around the
// open shows in one of the two. A final path goes through no link, so no
// level of a text that names what it names is one.
bool isLink(const std::wstring& path, DWORD before, HANDLE opened) {
    if (!showsReparsePoint(before) && !showsReparsePoint(::GetFileAttributesW(path.c_str()))) {
        return false;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return !(::GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &tag, sizeof(tag)) &&
             (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !IsReparseTagNameSurrogate(tag.ReparseTag));
}

} // namespace

std::string whyTextStrays(const std::wstring& text, const std::wstring& finalPath, const std::vector<HeldLevel>& held) {
    try {
        // What the system makes of the text before it opens anything: a
        // trailing dot or space of a name dropped, "." and ".." applied, a
        // text without a drive read on the current one.
        const winapi::GrownText full = winapi::readGrowing(
            [&](wchar_t* buffer, DWORD size) { return ::GetFullPathNameW(text.c_str(), size, buffer, nullptr); },
            winapi::WhenTooSmall::ReportsSize);
        if (full.outcome != winapi::GrownText::Outcome::Whole) {
            return "the system cannot read it (" +
                   systemErrorText(full.outcome == winapi::GrownText::Outcome::Failed
                                       ? full.error
                                       : static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE)) +
                   ")";
        }
        if (!paths::sameName(full.text, text)) {
            return "the system reads it as " + shownText(full.text);
        }
        const paths::PathLevels textLevels = paths::levelsOf(text);
        const paths::PathLevels finalLevels = paths::levelsOf(finalPath);
        if (textLevels.root.empty() || finalLevels.root.empty() ||
            textLevels.names.size() != finalLevels.names.size()) {
            return "its folders are not those of " + shownText(finalPath) +
                   ", the path the system gives for what the launcher holds";
        }
        for (std::size_t names = 0; names <= textLevels.names.size(); ++names) {
            const std::wstring level = paths::levelPath(textLevels, names);
            const DWORD before = ::GetFileAttributesW(level.c_str());
            const AutoHandle opened = openForIdentity(level);
            if (opened.get() == INVALID_HANDLE_VALUE) {
                const DWORD code = ::GetLastError();
                return shownText(level) + " names nothing (" + systemErrorText(code) + ")";
            }
            // A drive's root is what the drive letter names (under Wine a link
            // to a Unix folder, whoever asks); the levels below are the user's.
            if (names > 0 && isLink(level, before, opened.get())) {
                return shownText(level) + " is a link, which no path the system gives for what it holds goes through";
            }
            const FileIdentity reached = identityOf(opened.get(), shownText(level));
            const HeldLevel* const holding = [&]() -> const HeldLevel* {
                for (const HeldLevel& one : held) {
                    if (one.names == names) {
                        return &one;
                    }
                }
                return nullptr;
            }();
            if (holding != nullptr) {
                if (!(reached == identityOf(holding->handle, shownText(level)))) {
                    return shownText(level) + " names another file or folder than the one the launcher holds there";
                }
                continue;
            }
            const std::wstring meant = paths::levelPath(finalLevels, names);
            const AutoHandle itself = openForIdentity(meant);
            if (itself.get() == INVALID_HANDLE_VALUE) {
                const DWORD code = ::GetLastError();
                return shownText(meant) + ", a folder above what the launcher holds, cannot be opened (" +
                       systemErrorText(code) + ")";
            }
            if (!(reached == identityOf(itself.get(), shownText(meant)))) {
                return shownText(level) + " names another file or folder than " + shownText(meant);
            }
        }
        return {};
    } catch (const std::exception& e) {
        return std::string("it cannot be checked: ") + e.what();
    }
}

HeldDirectory openDirectory(const std::string& path) {
    // The one open by path. Its sharing lets the user go on creating, using
    // and deleting entries, but not rename or delete the folder itself.
    // SECURITY_SQOS_PRESENT: a path may name a pipe, whose server would
    // otherwise be allowed to act as the launcher's elevated user.
    AutoHandle handle(
        ::CreateFileW(wide(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), TextBuilder("CreateFile(") << path << ") failed", ::CreateFileW, code);
    }
    // Before any other call on it: a pipe, a console or a device answers
    // every later query the way its owner likes.
    const DWORD type = ::GetFileType(handle.get());
    if (type != FILE_TYPE_DISK) {
        throwSysError(SourceLocation::current(),
                      TextBuilder(path) << " is not a directory on a disk volume (file type " << type << ")", nullptr,
                      ERROR_DIRECTORY);
    }
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(handle.get(), FileStandardInfo, &standard, sizeof(standard))) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), TextBuilder("GetFileInformationByHandleEx(") << path << ") failed",
                      ::GetFileInformationByHandleEx, code);
    }
    if (!standard.Directory) {
        throwSysError(SourceLocation::current(), TextBuilder(path) << " is not a directory", nullptr, ERROR_DIRECTORY);
    }
    HeldDirectory directory;
    DWORD code = ERROR_SUCCESS;
    directory.finalPath = finalPathOf(handle.get(), directory.volumeForm, code);
    if (directory.finalPath.empty()) {
        throwSysError(SourceLocation::current(), TextBuilder("GetFinalPathNameByHandle(") << path << ") failed",
                      ::GetFinalPathNameByHandleW, code);
    }
    directory.path = shownPath(directory.finalPath);
    directory.handle = std::move(handle);
    return directory;
}

const HeldDirectory& temporaryDirectory() {
    struct Opened {
        const HeldDirectory* directory = nullptr;
        std::exception_ptr failure;
    };
    // Never closed: a record written while the process ends still needs it.
    static const Opened opened = [] {
        Opened result;
        try {
            result.directory = new HeldDirectory(openDirectory(SysInfo::getTempDirectory()));
        } catch (...) {
            result.failure = std::current_exception();
        }
        return result;
    }();
    if (opened.directory == nullptr) {
        std::rethrow_exception(opened.failure);
    }
    return *opened.directory;
}

void renameInto(HANDLE file, const std::string& shownFrom, const HeldDirectory& directory, const std::string& name,
                bool replace) {
    const std::string shownTo = paths::joinPath(directory.path, name);
    const std::wstring component = wide(name);
    if (!isOneComponent(component)) {
        throwNtError(SourceLocation::current(),
                     TextBuilder("Renaming '") << shownFrom << "' to '" << shownTo << "' failed",
                     STATUS_OBJECT_NAME_INVALID);
    }
    const std::size_t bytes = component.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    // Relative to the held directory: kernel32's form of this call reads the
    // name as a path of its own.
    rename->RootDirectory = directory.handle.get();
    rename->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(rename->FileName, component.data(), bytes);
    IO_STATUS_BLOCK io{};
    const decltype(&::NtSetInformationFile) setInformation = nt().setInformation;
    const NTSTATUS status = setInformation(file, &io, rename, static_cast<ULONG>(buffer.size()), FileRenameInformation);
    if (!NT_SUCCESS(status)) {
        throwNtError(SourceLocation::current(),
                     TextBuilder("Renaming '") << shownFrom << "' to '" << shownTo << "' failed", status);
    }
    logLazily(LogLevel::Trace, SourceLocation::current(),
              [&] { return "Moved '" + shownFrom + "' file to '" + shownTo + "'"; });
}

std::vector<DirectoryEntry> listDirectoryWhere(HANDLE directory, const std::string& shown, const EntryFilter& wanted) {
    // A handle of its own for each listing, opened on the same directory (not
    // by a name): Wine keeps what a handle listed once, and a restarted
    // listing on it would miss what came since.
    const AutoHandle fresh(::ReOpenFile(directory, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        FILE_FLAG_BACKUP_SEMANTICS));
    if (fresh.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), TextBuilder("ReOpenFile(") << shown << ") failed", ::ReOpenFile, code);
    }
    return listUnlistedWhere(fresh.get(), shown, wanted);
}

std::vector<DirectoryEntry> listUnlistedWhere(HANDLE directory, const std::string& shown, const EntryFilter& wanted) {
    std::vector<DirectoryEntry> entries;
    alignas(LONGLONG) unsigned char buffer[64 * 1024];
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;; kind = FileFullDirectoryInfo) {
        if (!::GetFileInformationByHandleEx(directory, kind, buffer, sizeof(buffer))) {
            const DWORD code = ::GetLastError();
            // A drive's root has no "." and so may hold nothing at all.
            if (code == ERROR_NO_MORE_FILES || code == ERROR_FILE_NOT_FOUND) {
                return entries;
            }
            throwSysError(SourceLocation::current(),
                          TextBuilder("GetFileInformationByHandleEx(") << shown << ") failed",
                          ::GetFileInformationByHandleEx, code);
        }
        for (std::size_t offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer + offset);
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L".." && (!wanted || wanted(name, entry->FileAttributes))) {
                entries.push_back({name, entry->FileAttributes});
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            offset += entry->NextEntryOffset;
        }
    }
}

bool deleteOpenFile(HANDLE file, const std::string& shown) { return markForDeletion(file, shown); }

namespace {

bool deleteEntry(const HeldDirectory& directory, const DirectoryEntry& entry) {
    const SourceLocation where = SourceLocation::current();
    const std::string shown = paths::joinPath(directory.path, tstrings::printable(entry.name));
    const bool isDirectory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const char* const call = isDirectory ? "RemoveDirectory" : "DeleteFile";
    AutoHandle opened;
    const NTSTATUS status = openForDeletion(directory, entry.name, 0, isDirectory, opened);
    if (isGone(status)) {
        return true;
    }
    if (!NT_SUCCESS(status)) {
        return leftBehind(where, call, shown, windowsErrorOf(status));
    }
    if (!isEntryItself(opened.get(), directory, entry.name)) {
        return leftAsLink(where, shown);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(opened.get(), FileAttributeTagInfo, &tag, sizeof(tag))) {
        const DWORD code = ::GetLastError();
        return leftBehind(where, call, shown, code);
    }
    const bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool directoryItself = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link;
    if (directoryItself) {
        HeldDirectory inner = childOf(directory, entry.name, std::move(opened));
        // Each entry that stays has its own record; the directory then stays too.
        if (!deleteContents(inner)) {
            return false;
        }
        opened = std::move(inner.handle);
    }
    if (!markForDeletion(opened.get(), shown)) {
        const DWORD code = ::GetLastError();
        return leftBehind(where, directoryItself || link ? "RemoveDirectory" : "DeleteFile", shown, code);
    }
    // The entry goes now, or, without POSIX deletion, once nobody holds it.
    opened.reset();
    logLazily(LogLevel::Trace, where, [&] {
        return "Deleted [" + shown + "] " + (directoryItself || (link && isDirectory) ? "directory" : "file");
    });
    return true;
}

} // namespace

bool deleteContents(const HeldDirectory& directory) {
    const SourceLocation where = SourceLocation::current();
    try {
        bool everythingGone = true;
        for (const DirectoryEntry& entry : listDirectory(directory.handle.get(), directory.path)) {
            everythingGone = deleteEntry(directory, entry) && everythingGone;
        }
        return everythingGone;
    } catch (const std::exception& e) {
        reportException(where, e);
    } catch (...) {
        reportUnknownException(where);
    }
    return false;
}

Removal removeDirectoryEntry(const HeldDirectory& parent, const std::string& name) {
    const SourceLocation where = SourceLocation::current();
    const std::string shown = paths::joinPath(parent.path, name);
    try {
        AutoHandle opened;
        const std::wstring component = wide(name);
        const NTSTATUS status = openForDeletion(parent, component, FILE_DIRECTORY_FILE, true, opened);
        if (isGone(status)) {
            return Removal::Gone;
        }
        if (!NT_SUCCESS(status)) {
            leftBehind(where, "RemoveDirectory", shown, windowsErrorOf(status));
            return Removal::Stays;
        }
        if (!isEntryItself(opened.get(), parent, component)) {
            leftAsLink(where, shown);
            return Removal::Stays;
        }
        if (!markForDeletion(opened.get(), shown)) {
            const DWORD code = ::GetLastError();
            leftBehind(where, "RemoveDirectory", shown, code);
            return Removal::Stays;
        }
        opened.reset();
        logLazily(LogLevel::Trace, where, [&] { return "Deleted [" + shown + "] directory"; });
        return Removal::Removed;
    } catch (const std::exception& e) {
        reportException(where, e);
    } catch (...) {
        reportUnknownException(where);
    }
    return Removal::Stays;
}

} // namespace files
