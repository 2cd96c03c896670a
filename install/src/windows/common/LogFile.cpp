#include "windows/common/LogFile.h"

#include "common/windows/WinAutoHandle.h"
#include "windows/common/PathText.h"
#include "windows/common/RelativeFiles.h"
#include "windows/common/Security.h"
#include "windows/common/SysInfo.h"

#include <aclapi.h>
#include <ntstatus.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>

namespace {

constexpr const char* kLogFileName = "vostrel.log";
constexpr std::uint64_t kMaxLogSize = 10485760;
// Another writer holds the file for one record at a time, a few
// milliseconds, but many launchers started at once queue up behind each
// other for longer: 48 at once under Wine kept a record waiting up to 0.4 s
// on 15 idle cores, 1.1 s on 2, 3.7 s on 2 busy ones. So the open is tried
// again for as long as the log keeps changing (other records are getting
// in, the queue moves), and given up after a second in which it did not (it
// is held) or after ten seconds in all. The pause grows from 1 ms to 20 ms:
// a short wait costs little, a long one few attempts.
constexpr ULONGLONG kStillBoundMs = 1000;
constexpr ULONGLONG kLongestWaitMs = 10000;
constexpr DWORD kLongestPauseMs = 20;

// Set when a record gave up waiting, cleared when one got in: while the log
// stays held, each record tries once, so a log held for good costs a run no
// more than one wait. Records of several threads read and set it.
std::atomic<bool> logHeldForGood{false};

alignas(FileLogAppender) unsigned char appenderStorage[sizeof(FileLogAppender)];

// Opens the log for appending, relative to the held temporary directory and
// by its one name, so that no link on TEMP's path can make a record land
// anywhere else; a link planted under the name itself is opened as itself
// where the system can (and refused below). Shared for reading only (deny
// write): another writer's open fails and is retried until this record is
// in. A dangling Unix symbolic link, which Wine follows on an open that may
// create (creating its target), fails the exclusive create instead.
NTSTATUS openLogFile(const files::HeldDirectory& directory, const std::string& name, AutoHandle& file,
                     bool& created, PSECURITY_DESCRIPTOR descriptor) {
    // FILE_READ_ATTRIBUTES for the checks and the size query on the handle,
    // READ_CONTROL for the owner's.
    files::RelativeOpen how{GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE, FILE_SHARE_READ,
                            FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT};
    created = false;
    NTSTATUS status = files::openRelative(directory.handle.get(), name, how, file);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        if (beforeLogCreateForTests != nullptr) {
            beforeLogCreateForTests();
        }
        how.disposition = FILE_CREATE;
        how.descriptor = descriptor;
        status = files::openRelative(directory.handle.get(), name, how, file);
        created = NT_SUCCESS(status);
        // Another writer created it first: it is there to be opened now.
        if (status == STATUS_OBJECT_NAME_COLLISION) {
            how.disposition = FILE_OPEN;
            status = files::openRelative(directory.handle.get(), name, how, file);
        }
    }
    return status;
}

// The log's size as an open for its attributes alone sees it, which no
// writer's sharing refuses; none when it cannot be read. What tells a queue
// of writers (the size changes) from a hold (it does not).
std::optional<std::int64_t> sizeOfLog(const files::HeldDirectory& directory, const std::string& name) {
    const files::RelativeOpen how{FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                  FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT};
    AutoHandle file;
    FILE_STANDARD_INFO standard{};
    if (!NT_SUCCESS(files::openRelative(directory.handle.get(), name, how, file)) ||
        !::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof(standard))) {
        return std::nullopt;
    }
    return standard.EndOfFile.QuadPart;
}

// The text as the log holds it: every line ends with CR LF.
std::string withCarriageReturns(const std::string& text) {
    std::string result;
    result.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\n') {
            result += '\r';
        }
        result += c;
    }
    return result;
}

bool setSize(HANDLE file, std::int64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return ::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof(end)) != FALSE;
}

// Appends the whole record or nothing of it: a write cut short (a full disk)
// is taken back, so the log never holds half a record. The size is the
// 64-bit one, so a log past 4 GiB is emptied like any other.
void writeRecord(HANDLE file, const std::string& text, std::uint64_t maxSize) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        return;
    }
    if (static_cast<std::uint64_t>(size.QuadPart) >= maxSize) {
        if (!setSize(file, 0)) {
            return;
        }
        size.QuadPart = 0;
    }
    const std::string bytes = withCarriageReturns(text);
    // Shared for reading only: nobody else writes while this is open, so
    // the end found above is where the record goes.
    OVERLAPPED at{};
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const std::uint64_t offset = static_cast<std::uint64_t>(size.QuadPart) + done;
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        if (!::WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, &at) ||
            written == 0) {
            setSize(file, size.QuadPart);
            return;
        }
        done += written;
    }
}

// Where the log lies (the system's temporary directory when `system`);
// `reason` says why TEMP was not used. No directory: no log.
struct LogPlace {
    const files::HeldDirectory* directory = nullptr;
    bool system = false;
    std::string reason;
};

// The system's temporary directory, where users may create files too: a
// log there is taken only when this process created it (with the
// Administrators group as its owner) or it is owned by the Administrators
// group or SYSTEM, and then only that very file for the rest of the process.
constexpr const char* kSystemLogSddl = "O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)";

// Made at the first record there, never before: a process whose log is in
// TEMP converts no descriptor for it.
PSECURITY_DESCRIPTOR systemLogDescriptor() {
    static const security::SecurityDescriptor descriptor{tstrings::TextBuilder(kSystemLogSddl)};
    return descriptor.get();
}

bool isOwnedByAdministratorsOrSystem(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const bool trusted = owner != nullptr && (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                              ::IsWellKnownSid(owner, WinLocalSystemSid));
    ::LocalFree(descriptor);
    return trusted;
}

std::string systemTempPath() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    const UINT length = ::GetSystemWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0 || length >= buffer.size()) {
        throw std::runtime_error("GetSystemWindowsDirectory failed");
    }
    buffer.resize(length);
    return paths::joinPath(tstrings::toMultiByte(buffer), "Temp");
}

// Decided once, at the first record; a record written meanwhile (by a call
// that the decision makes) finds no place and is lost.
bool decidingPlace = false;

LogPlace decidePlace() {
    LogPlace place;
    std::string reason;
    try {
        const files::HeldDirectory& temp = files::temporaryDirectory();
        // A share's server decides what its files hold. A path past the
        // classic length is shown with \\?\ and is no share for that.
        const std::wstring plain = paths::plainForm(temp.finalPath);
        if (plain.size() < 2 || plain[0] != L'\\' || plain[1] != L'\\') {
            place.directory = &temp;
            return place;
        }
        reason = "the temporary directory " + temp.path + " is on a network share";
    } catch (const std::exception& e) {
        reason = e.what();
    }
    try {
        if (!security::isProcessElevated()) {
            return place;
        }
        place.directory = new files::HeldDirectory(files::openDirectory(systemTempPath()));
        place.system = true;
        place.reason = reason;
    } catch (const std::exception&) {
        place.directory = nullptr;
    }
    return place;
}

const LogPlace& logPlace() {
    static const LogPlace place = [] {
        decidingPlace = true;
        LogPlace decided = decidePlace();
        decidingPlace = false;
        return decided;
    }();
    return place;
}

// Empty when the temporary directory cannot be told: the records are then
// lost, rather than written to whatever the current directory is.
std::string logFilePath() {
    try {
        return paths::joinPath(SysInfo::getTempDirectory(), kLogFileName);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

void (*beforeLogCreateForTests)() = nullptr;

FileLogAppender::FileLogAppender() : path(logFilePath()), maxSize(kMaxLogSize) {}

std::string FileLogAppender::format(const LogRecord& r) {
    return tstrings::unsafe_format(
        "[%04u/%02u/%02u %02u:%02u:%02u.%03u, %s (PID: %u, TID: %u), %s:%u (%s)]\n\t%s: %s\n", r.time.wYear,
        r.time.wMonth, r.time.wDay, r.time.wHour, r.time.wMinute, r.time.wSecond, r.time.wMilliseconds,
        r.processName.c_str(), r.processId, r.threadId, r.fileName.c_str(), static_cast<unsigned>(r.line),
        r.functionName.c_str(), r.levelName.c_str(), r.message.c_str());
}

void FileLogAppender::append(const LogRecord& record) {
    if (path.empty() || decidingPlace) {
        return;
    }
    const LogPlace& place = logPlace();
    if (place.directory == nullptr) {
        return;
    }
    const files::HeldDirectory* directory = place.directory;
    std::string text = format(record);
    const std::string name = paths::leafName(path);
    // The first record in the system's temporary directory says why it is
    // there, in the same write as the record itself.
    static bool reasonWritten = false;
    if (place.system && !reasonWritten) {
        LogRecord why = record;
        why.levelName = logLevelName(LogLevel::Warning);
        why.fileName = paths::leafName(__FILE__);
        why.line = __LINE__;
        why.functionName = "FileLogAppender::append";
        why.message =
            tstrings::printable("The temporary directory cannot hold the log (" + place.reason +
                                "); this process writes it to [" + paths::joinPath(directory->path, name) + "]");
        text = format(why) + text;
    }
    // Lost when it cannot be opened, refused when the name is a link: the
    // log must never stop the launcher, nor be turned against another file.
    try {
        AutoHandle file;
        bool created = false;
        const ULONGLONG begin = ::GetTickCount64();
        ULONGLONG lastChange = begin;
        std::optional<std::int64_t> lastSize;
        for (DWORD pause = 1;; pause = std::min(2 * pause, kLongestPauseMs)) {
            const NTSTATUS status =
                openLogFile(*directory, name, file, created, place.system ? systemLogDescriptor() : nullptr);
            if (NT_SUCCESS(status)) {
                logHeldForGood = false;
                break;
            }
            // Only another writer's hold passes; nothing else is waited out.
            if (status != STATUS_SHARING_VIOLATION || logHeldForGood) {
                break;
            }
            const ULONGLONG now = ::GetTickCount64();
            const std::optional<std::int64_t> size = sizeOfLog(*directory, name);
            if (size != lastSize) {
                lastSize = size;
                lastChange = now;
            }
            if (now - lastChange >= kStillBoundMs || now - begin >= kLongestWaitMs) {
                logHeldForGood = true;
                break;
            }
            ::Sleep(pause);
        }
        if (!file.owns() || !files::isPlainFileItself(file.get(), *directory, tstrings::fromMultiByte(name))) {
            return;
        }
        if (place.system) {
            // The one file this process made or found owned by the
            // Administrators group or SYSTEM, and no other after it.
            static std::optional<files::FileIdentity> trusted;
            const files::FileIdentity identity = files::identityOf(file.get(), path);
            if (!trusted && (created || isOwnedByAdministratorsOrSystem(file.get()))) {
                trusted = identity;
            }
            if (!trusted || !(*trusted == identity)) {
                return;
            }
        }
        writeRecord(file.get(), text, maxSize);
        reasonWritten = true;
    } catch (const std::exception&) {
        // A name that does not convert names no file.
    }
}

void startFileLog() {
    Logger& logger = Logger::instance();
    if (logger.appender != nullptr) {
        return;
    }
    // Never destroyed: every record is on disk when append returns. Set
    // before the name lookup, so that a record the lookup writes finds the
    // log ready (with the initial name).
    logger.appender = new (appenderStorage) FileLogAppender();
    std::string name;
    try {
        name = paths::leafName(SysInfo::getThisModulePath());
    } catch (const std::exception&) {
        name = "Unknown";
    }
    Logger::setProcessName(name);
}
