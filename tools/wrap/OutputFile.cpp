#include "OutputFile.h"

#include "Text.h"
#include "WrapError.h"

#include <algorithm>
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
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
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

OutputFile createBeside(const fs::path& output) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
        fs::path candidate = output;
        candidate += suffix;
        // Only a taken name is passed over; any other failure ends here.
        if (std::optional<OutputFile> file = OutputFile::createNew(candidate)) {
            return std::move(*file);
        }
    }
    throw WrapError("cannot find a free temporary name beside " + quoted(output));
}

} // namespace

TemporaryFile::TemporaryFile(const fs::path& output) : file(createBeside(output)) {}

TemporaryFile::~TemporaryFile() {
    if (!moved) {
        // Windows deletes no file that is still open.
        file.closeQuietly();
        std::error_code ignored;
        fs::remove(file.path(), ignored);
    }
}

void TemporaryFile::moveTo(const fs::path& output, const std::string& what) {
    file.close();
    std::error_code error;
    fs::rename(file.path(), output, error);
    if (error) {
        throw WrapError("cannot put " + what + " in place at " + quoted(output) + ": " + errorText(error));
    }
    moved = true;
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
