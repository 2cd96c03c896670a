#include "OutputFile.h"

#include "Text.h"
#include "WrapError.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <random>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace wrap {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// The error right after the failed call, with the system's own text.
std::string systemError(DWORD code) {
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string description = length > 0 ? std::string(text, length) : "system error";
    ::LocalFree(text);
    return errorText(description, static_cast<int>(code));
}
// Windows writes at most 4 GiB - 1 in one call; pieces well below that.
constexpr std::size_t kLargestWrite = 1u << 30;
#else
std::string systemError(int code) { return errorText(std::error_code(code, std::generic_category())); }
#endif

} // namespace

std::optional<OutputFile> OutputFile::createNew(const fs::path& path) {
    OutputFile file(path);
#ifdef _WIN32
    // CREATE_NEW fails on any existing entry of that name, a link too.
    // DELETE, for the delete disposition of a temporary file; shared for
    // deletion, so that a Ctrl-C handler can delete it by its name.
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return std::nullopt;
        }
        throw WrapError("cannot create " + quoted(path) + ": " + systemError(error));
    }
    file.handle = handle;
#else
    // O_EXCL with O_CREAT fails on any existing entry, a dangling link too.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        const int error = errno;
        if (error == EEXIST) {
            return std::nullopt;
        }
        throw WrapError("cannot create " + quoted(path) + ": " + systemError(error));
    }
    file.descriptor = descriptor;
#endif
    return file;
}

#ifdef _WIN32
bool OutputFile::deleteOnClose(bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}
#else
std::optional<OutputFile> OutputFile::createUnnamed(const fs::path& directory, const fs::path& shown) {
    const int descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        const int error = errno;
        // The file system (or an older kernel, which reads the flag as
        // O_DIRECTORY) has no unnamed files.
        if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
            return std::nullopt;
        }
        throw WrapError("cannot create a file in " + quoted(directory) + ": " + systemError(error));
    }
    OutputFile file(shown);
    file.descriptor = descriptor;
    return file;
}
#endif

OutputFile::OutputFile(OutputFile&& other) noexcept : filePath(std::move(other.filePath)) {
#ifdef _WIN32
    handle = std::exchange(other.handle, nullptr);
#else
    descriptor = std::exchange(other.descriptor, -1);
#endif
}

OutputFile::~OutputFile() { closeQuietly(); }

void OutputFile::closeQuietly() {
#ifdef _WIN32
    if (handle != nullptr) {
        ::CloseHandle(std::exchange(handle, nullptr));
    }
#else
    if (descriptor >= 0) {
        ::close(std::exchange(descriptor, -1));
    }
#endif
}

void OutputFile::fail(const std::string& error) const {
    throw WrapError("cannot write " + quoted(filePath) + ": " + error);
}

void OutputFile::write(const char* data, std::size_t size) {
#ifdef _WIN32
    while (size > 0) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min(size, kLargestWrite));
        if (!::WriteFile(handle, data, piece, &written, nullptr)) {
            fail(systemError(::GetLastError()));
        }
        if (written == 0) {
            fail(systemError(ERROR_WRITE_FAULT));
        }
        data += written;
        size -= written;
    }
#else
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(systemError(errno));
        }
        if (written == 0) {
            fail(systemError(EIO));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
#endif
}

void OutputFile::writeAt(std::uint64_t offset, const char* data, std::size_t size) {
    const std::uint64_t end = seek(offset);
    write(data, size);
    seek(end);
}

std::uint64_t OutputFile::seek(std::uint64_t to) {
#ifdef _WIN32
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(to);
    LARGE_INTEGER was{};
    if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &was, FILE_CURRENT) || !::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) {
        fail(systemError(::GetLastError()));
    }
    return static_cast<std::uint64_t>(was.QuadPart);
#else
    const off_t was = ::lseek(descriptor, 0, SEEK_CUR);
    if (was < 0 || ::lseek(descriptor, static_cast<off_t>(to), SEEK_SET) < 0) {
        fail(systemError(errno));
    }
    return static_cast<std::uint64_t>(was);
#endif
}

void OutputFile::setPermissions([[maybe_unused]] fs::perms permissions) {
#ifndef _WIN32
    if (::fchmod(descriptor, static_cast<mode_t>(permissions & fs::perms::all)) != 0) {
        fail(systemError(errno));
    }
#endif
}

void OutputFile::close() {
#ifdef _WIN32
    const HANDLE closing = std::exchange(handle, nullptr);
    if (closing != nullptr && !::CloseHandle(closing)) {
        fail(systemError(::GetLastError()));
    }
#else
    const int closing = std::exchange(descriptor, -1);
    // A full disk on a network file system may show only here.
    if (closing >= 0 && ::close(closing) != 0) {
        fail(systemError(errno));
    }
#endif
}

namespace {

// The random name beside `output` that a temporary file gets.
fs::path candidateName(const fs::path& output) {
    static std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    fs::path candidate = output;
    candidate += suffix;
    return candidate;
}

constexpr int kNameAttempts = 100;

OutputFile createBeside(const fs::path& output) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        // Only a taken name is passed over; any other failure ends here.
        if (std::optional<OutputFile> file = OutputFile::createNew(candidateName(output))) {
            return std::move(*file);
        }
    }
    throw WrapError("cannot find a free temporary name beside " + quoted(output));
}

// The temporary file's name while it has one, for the handlers that delete
// it when Ctrl-C or a signal ends the process: a fixed buffer and a flag.
// On Windows the console's control handler runs on a thread of its own,
// while the tool's thread may be changing the name: both hold a lock for it.
// A POSIX signal handler interrupts the tool's own thread and may take no
// lock: the flag is a lock-free atomic, cleared before the name changes and
// set only once the name is whole, so the handler never reads half a name.
#ifdef _WIN32
wchar_t pendingName[32768];
SRWLOCK pendingLock = SRWLOCK_INIT;
#else
char pendingName[8192];
#endif
std::atomic<int> pendingSet{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may read only a lock-free flag");

#ifdef _WIN32
BOOL WINAPI onControl(DWORD) {
    ::AcquireSRWLockExclusive(&pendingLock);
    if (pendingSet.load() != 0) {
        ::DeleteFileW(pendingName);
    }
    ::ReleaseSRWLockExclusive(&pendingLock);
    return FALSE; // on to the default handler, which ends the process
}
#else
void onSignal(int number) {
    if (pendingSet.load() != 0) {
        ::unlink(pendingName);
    }
    // The handler was reset when it was entered: the signal, raised again
    // once it returns, ends the process as it would have.
    ::raise(number);
}
#endif

void installHandlers() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
#ifdef _WIN32
    ::SetConsoleCtrlHandler(onControl, TRUE);
#else
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored from the start (nohup, a background job of a
        // shell) stays ignored.
        struct sigaction before {};
        if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onSignal;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(number, &action, nullptr);
    }
#endif
}

// Called on the tool's own thread only.
void remember(const fs::path& name) {
#ifdef _WIN32
    ::AcquireSRWLockExclusive(&pendingLock);
#endif
    pendingSet.store(0);
    const auto& text = name.native();
    if (text.size() < sizeof pendingName / sizeof pendingName[0]) {
        std::copy(text.begin(), text.end(), pendingName);
        pendingName[text.size()] = 0;
        pendingSet.store(1);
    }
#ifdef _WIN32
    ::ReleaseSRWLockExclusive(&pendingLock);
#endif
}

void forget() {
#ifdef _WIN32
    ::AcquireSRWLockExclusive(&pendingLock);
#endif
    pendingSet.store(0);
#ifdef _WIN32
    ::ReleaseSRWLockExclusive(&pendingLock);
#endif
}

// The file a TemporaryFile writes: unnamed where Linux has such files,
// else under a random name (returned in `named`).
OutputFile createTemporary(const fs::path& output, fs::path& named) {
    installHandlers();
#ifndef _WIN32
    if (std::optional<OutputFile> file = OutputFile::createUnnamed(output.parent_path(), output)) {
        return std::move(*file);
    }
#endif
    OutputFile file = createBeside(output);
    named = file.path();
#ifdef _WIN32
    // Without the disposition (a system that refuses it) the name is
    // deleted on Ctrl-C, as on Linux.
    if (file.deleteOnClose(true)) {
        return file;
    }
#endif
    remember(named);
    return file;
}

} // namespace

TemporaryFile::TemporaryFile(const fs::path& output) : file(createTemporary(output, named)) {}

TemporaryFile::~TemporaryFile() {
    if (!moved) {
        // A file with the delete disposition goes as its handle closes, an
        // unnamed one too; Windows deletes no file that is still open.
        file.closeQuietly();
        if (!named.empty()) {
            std::error_code ignored;
            fs::remove(named, ignored);
        }
        forget();
    }
}

void TemporaryFile::complete() {
#ifdef _WIN32
    // From here to the rename only the name protects against an ending
    // process: the disposition would keep it from being read back or renamed.
    file.deleteOnClose(false);
    remember(named);
    file.close();
#else
    // An unnamed file stays open: closing it would delete it.
    if (!named.empty()) {
        file.close();
    }
#endif
    completed = true;
}

fs::path TemporaryFile::readablePath() const {
#ifndef _WIN32
    if (named.empty()) {
        return fs::path("/proc/self/fd") / std::to_string(const_cast<OutputFile&>(file).fd());
    }
#endif
    return named;
}

void TemporaryFile::moveTo(const fs::path& to, const std::string& what) {
    if (!completed) {
        complete();
    }
    const auto refuse = [&](const std::string& why, SourceLocation where = SourceLocation::current()) {
        return WrapError("cannot put " + what + " in place at " + quoted(to) + ": " + why, where);
    };
#ifndef _WIN32
    if (named.empty()) {
        // A name for the unnamed file, beside the output; linkat never
        // replaces an existing entry, so a taken name is passed over.
        const std::string source = readablePath().native();
        for (int attempt = 0; attempt < kNameAttempts && named.empty(); ++attempt) {
            const fs::path candidate = candidateName(to);
            if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                named = candidate;
                remember(named);
            } else if (errno != EEXIST) {
                throw refuse(systemError(errno));
            }
        }
        if (named.empty()) {
            throw refuse("no free temporary name beside it");
        }
    }
#endif
    std::error_code error;
    fs::rename(named, to, error);
    if (error) {
        throw refuse(errorText(error));
    }
    forget();
    moved = true;
    file.closeQuietly();
}

void createOutputDirectory(const fs::path& directory) {
    std::error_code error;
    const fs::file_status status = fs::status(directory, error);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) {
            throw WrapError("output directory " + quoted(directory) + " is a file");
        }
        return;
    }
    fs::create_directories(directory, error);
    if (error) {
        throw WrapError("cannot create the output directory " + quoted(directory) + ": " + errorText(error));
    }
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return a == b || fs::equivalent(a, b, error);
}

} // namespace wrap
