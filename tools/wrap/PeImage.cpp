#include "PeImage.h"

#include "WrapError.h"

#include <cstring>

namespace wrap {

MappedFile::MappedFile(const std::wstring& path, const std::string& role) {
    file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        throw WrapError(role + " " + quoted(path) + " cannot be read: " + windowsErrorText(code));
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        const DWORD code = ::GetLastError();
        ::CloseHandle(file);
        throw WrapError(role + " " + quoted(path) + " cannot be read: " + windowsErrorText(code));
    }
    length = static_cast<std::uint64_t>(size.QuadPart);
    if (length == 0) {
        return;
    }
    mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) {
        view = static_cast<const unsigned char*>(::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    }
    if (view == nullptr) {
        const DWORD code = ::GetLastError();
        if (mapping != nullptr) {
            ::CloseHandle(mapping);
        }
        ::CloseHandle(file);
        throw WrapError(role + " " + quoted(path) + " cannot be read: " + windowsErrorText(code));
    }
}

MappedFile::~MappedFile() {
    if (view != nullptr) {
        ::UnmapViewOfFile(view);
    }
    if (mapping != nullptr) {
        ::CloseHandle(mapping);
    }
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
    }
}

namespace {

std::uint32_t read32(const unsigned char* data) {
    std::uint32_t value;
    std::memcpy(&value, data, 4);
    return value;
}

constexpr std::size_t kLfanewOffset = 0x3C;
// Within the optional header of PE32+: CheckSum, and the data directory's
// security entry (index 4, 8 bytes per entry from offset 112).
constexpr std::size_t kChecksumInOptional = 64;
constexpr std::size_t kSecurityInOptional = 112 + 8 * IMAGE_DIRECTORY_ENTRY_SECURITY;

std::size_t optionalHeaderOffset(const unsigned char* data) { return read32(data + kLfanewOffset) + 4 + 20; }

// The whole file, read and written through a mapping of our own.
class WritableMapping {
public:
    explicit WritableMapping(const std::wstring& path) : path(path) {
        file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            fail();
        }
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(file, &size)) {
            fail();
        }
        length = static_cast<std::uint64_t>(size.QuadPart);
        mapping = ::CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
        if (mapping == nullptr) {
            fail();
        }
        view = static_cast<unsigned char*>(::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        if (view == nullptr) {
            fail();
        }
    }
    ~WritableMapping() { close(); }

    // Unmaps first: a file cannot be shortened while a view of it is open.
    void truncate(std::uint64_t size) {
        unmap();
        LARGE_INTEGER position{};
        position.QuadPart = static_cast<LONGLONG>(size);
        if (!::SetFilePointerEx(file, position, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
            fail();
        }
    }
    void flush() {
        if (!::FlushViewOfFile(view, 0)) {
            fail();
        }
    }

    unsigned char* view = nullptr;
    std::uint64_t length = 0;

private:
    [[noreturn]] void fail() {
        const DWORD code = ::GetLastError();
        close();
        throw WrapError("cannot update " + quoted(path) + ": " + windowsErrorText(code));
    }
    void unmap() {
        if (view != nullptr) {
            ::UnmapViewOfFile(view);
            view = nullptr;
        }
        if (mapping != nullptr) {
            ::CloseHandle(mapping);
            mapping = nullptr;
        }
    }
    void close() {
        unmap();
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
        }
    }

    std::wstring path;
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
};

} // namespace

void checkWindowsExecutable(const unsigned char* data, std::uint64_t size, const std::string& role,
                            const std::wstring& path) {
    const std::string what = role + " " + quoted(path) + " is not a Windows executable";
    if (size < 2 || data[0] != 'M' || data[1] != 'Z') {
        throw WrapError(what + " (no MZ header)");
    }
    if (size < kLfanewOffset + 4) {
        throw WrapError(what + " (truncated header)");
    }
    const std::uint64_t signature = read32(data + kLfanewOffset);
    if (signature + 4 > size || std::memcmp(data + signature, "PE\0\0", 4) != 0) {
        throw WrapError(what + " (no PE signature)");
    }
}

std::size_t checksumOffset(const unsigned char* data) { return optionalHeaderOffset(data) + kChecksumInOptional; }

std::uint32_t imageChecksum(const unsigned char* data, std::uint64_t size) {
    const std::uint64_t skip = checksumOffset(data);
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < size; i += 2) {
        if (i == skip || i == skip + 2) {
            continue;
        }
        std::uint32_t word = data[i];
        if (i + 1 < size) {
            word |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        }
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + size);
}

void removeSignature(const std::wstring& path) {
    WritableMapping image(path);
    IMAGE_DATA_DIRECTORY* security =
        reinterpret_cast<IMAGE_DATA_DIRECTORY*>(image.view + optionalHeaderOffset(image.view) + kSecurityInOptional);
    if (security->VirtualAddress == 0 && security->Size == 0) {
        return;
    }
    // The entry holds a file offset, not an address; the table lies at the
    // end of the file behind the last section.
    const std::uint64_t start = security->VirtualAddress;
    const bool atEnd = start + security->Size == image.length;
    *security = IMAGE_DATA_DIRECTORY{};
    image.flush();
    if (atEnd) {
        image.truncate(start);
    }
}

void updateChecksum(const std::wstring& path) {
    WritableMapping image(path);
    const std::uint32_t sum = imageChecksum(image.view, image.length);
    std::memcpy(image.view + checksumOffset(image.view), &sum, 4);
    image.flush();
}

} // namespace wrap
