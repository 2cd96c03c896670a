#pragma once
// Reading a Windows image file in pieces, the way the wrapping tool needs
// it: headers, section table, data directories and resources, with every
// offset checked against the file. Portable: no Windows calls.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace wrap {

static_assert(std::endian::native == std::endian::little, "image fields are read and written in host order");

// A file read by offset; only what is asked for is ever held in memory.
class InputFile {
public:
    // `role` names the file in errors: "installer 'C:\x.exe' ...".
    InputFile(const std::filesystem::path& path, std::string role);

    std::uint64_t size() const { return length; }
    const std::filesystem::path& path() const { return filePath; }
    // As read when the file was opened (never perms::unknown).
    std::filesystem::perms permissions() const { return perms; }
    // "<role> '<path>'", the start of every message about this file.
    std::string describe() const;

    // Exactly `count` bytes from `offset`; throws WrapError "<role> '<path>'
    // is truncated (<what> lies outside the file)" when they are not all
    // there, and "... ended early, at byte <n>, ..." when the file has
    // shrunk since it was opened.
    std::string read(std::uint64_t offset, std::size_t count, const std::string& what);
    void read(std::uint64_t offset, char* into, std::size_t count, const std::string& what);
    // Throws the "is truncated" error of read() unless the range lies inside.
    void requireInside(std::uint64_t offset, std::uint64_t count, const std::string& what) const;
    // From now on the file is the `count` bytes at `offset` (a file that a
    // launcher carries, read in place); throws as requireInside does.
    void narrowTo(std::uint64_t offset, std::uint64_t count, const std::string& what);

private:
    std::filesystem::path filePath;
    std::string role;
    std::ifstream stream;
    std::uint64_t length = 0;
    std::uint64_t base = 0; // where offset 0 lies in the file
    std::filesystem::perms perms = std::filesystem::perms::none;
};

constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::uint32_t kPe32Magic = 0x10B;
constexpr std::uint32_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kScnInitializedData = 0x40;

// The machines whose programs the launcher's systems start: x86 and x64
// natively, ARM64 on Windows on ARM (where the x64 launcher runs emulated).
constexpr std::uint16_t kMachineX86 = 0x014C;
constexpr std::uint16_t kMachineX64 = 0x8664;
constexpr std::uint16_t kMachineArm64 = 0xAA64;

enum DirectoryIndex : std::size_t {
    kResourceDirectory = 2,
    kSecurityDirectory = 4,
    kBaseRelocationDirectory = 5,
};

struct Section {
    std::string name;
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawPointer = 0;
    std::uint32_t characteristics = 0;

    bool holds(std::uint32_t rva) const {
        return rva >= virtualAddress && rva - virtualAddress < std::max(virtualSize, rawSize);
    }
};

struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// The headers of a PE image, checked as the loader checks them before it maps
// anything: the section table inside the headers, the headers and every
// section's data inside the file, alignments powers of two.
struct PeHeaders {
    std::string bytes; // the file's first sizeOfHeaders bytes
    std::size_t peOffset = 0;
    std::size_t optionalOffset = 0;
    std::size_t sectionTableOffset = 0;
    std::uint16_t machine = 0;
    std::uint16_t characteristics = 0; // the file header's
    std::uint16_t magic = 0;           // kPe32Magic or kPe32PlusMagic
    std::uint16_t subsystem = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::size_t directoryStart = 0; // within the optional header: 96 (PE32) or 112 (PE32+)
    std::vector<Section> sections;
    std::vector<DataDirectory> directories;

    // File offsets of the fields that a new layout changes.
    std::size_t checksumOffset() const { return optionalOffset + 64; }
    std::size_t timeStampOffset() const { return peOffset + 4 + 4; }
    std::size_t sizeOfImageOffset() const { return optionalOffset + 56; }
    std::size_t sizeOfInitializedDataOffset() const { return optionalOffset + 8; }
    std::size_t directoryOffset(std::size_t index) const { return optionalOffset + directoryStart + 8 * index; }
    std::size_t symbolTableOffset() const { return peOffset + 4 + 8; }
    std::size_t sectionOffset(std::size_t index) const { return sectionTableOffset + kSectionHeaderSize * index; }

    // The section whose addresses hold `rva`, or -1.
    int sectionOf(std::uint32_t rva) const;
    // The file offset of `size` bytes at `rva`; throws WrapError naming
    // `what` when they do not lie in one section's data.
    std::uint64_t fileOffsetOf(std::uint32_t rva, std::uint64_t size, const std::string& owner,
                               const std::string& what) const;
};

// The headers of a PE32 or PE32+ image. Throws WrapError "<role> '<path>' is
// not a Windows executable (...)" without an MZ header that points at a PE
// signature, and "... is truncated (...)" or "... is malformed (...)" when
// the headers or a section lie outside the file or break the loader's rules.
PeHeaders readImage(InputFile& file);

// readImage, for a PE32+ image only (what an x86-64 launcher is).
PeHeaders readHeaders(InputFile& file);

// The installer gate for programs: accepts only what CreateProcess starts
// on the launcher's systems, an EXE (not a DLL) of x86, x64 or ARM64 with
// the optional header of its kind and a Windows subsystem, its headers and
// sections inside the file. Throws WrapError naming the file otherwise.
PeHeaders checkWindowsProgram(InputFile& file);

// "x86-64", "x86", "ARM64", "ARM", or "machine 0x1234".
std::string machineName(std::uint16_t machine);

// The image checksum as the loader and the linker compute it, summed over
// the file in pieces, in order: the 16-bit one's-complement sum of the file
// with the checksum field counted as zero, plus the length.
class ImageChecksum {
public:
    void add(const char* data, std::size_t size);
    std::uint32_t finish() const;

private:
    std::uint64_t sum = 0;
    std::uint64_t length = 0;
    int pendingByte = -1; // the first half of a word split between pieces
};
// The checksum of a whole image in memory, skipping its stored checksum.
std::uint32_t imageChecksum(const unsigned char* data, std::uint64_t size);
// File offset of the optional header's CheckSum field of an image in memory.
std::size_t checksumOffset(const unsigned char* data);

std::uint16_t read16(const std::string& bytes, std::size_t offset);
std::uint32_t read32(const std::string& bytes, std::size_t offset);
void write16(std::string& bytes, std::size_t offset, std::uint16_t value);
void write32(std::string& bytes, std::size_t offset, std::uint32_t value);

} // namespace wrap
