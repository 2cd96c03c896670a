#pragma once
// Reading and patching the headers of a Windows image file on disk.

#include <windows.h>

#include <cstdint>
#include <string>

namespace wrap {

// A whole file mapped read-only (an empty file maps to nothing): the bytes
// stay in the file's pages and are never copied into private memory.
class MappedFile {
public:
    // `role` and the path name the file in errors ("installer 'x' ...").
    MappedFile(const std::wstring& path, const std::string& role);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const unsigned char* data() const { return view; }
    std::uint64_t size() const { return length; }

private:
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    const unsigned char* view = nullptr;
    std::uint64_t length = 0;
};

// Throws WrapError "<role> '<path>' is not a Windows executable (...)" unless
// the bytes start with an MZ header that points at a PE signature.
void checkWindowsExecutable(const unsigned char* data, std::uint64_t size, const std::string& role,
                            const std::wstring& path);

// The image checksum as the loader and the linker compute it: the 16-bit
// sum of the file with the checksum field counted as zero, plus the length.
std::uint32_t imageChecksum(const unsigned char* data, std::uint64_t size);
// File offset of the optional header's CheckSum field.
std::size_t checksumOffset(const unsigned char* data);

// Removes an Authenticode signature from the file at `path` (the table at
// the end of the file and its directory entry): a resource update would
// leave it pointing at bytes that no longer match.
void removeSignature(const std::wstring& path);
// Recomputes and stores the checksum of the file at `path`.
void updateChecksum(const std::wstring& path);

} // namespace wrap
