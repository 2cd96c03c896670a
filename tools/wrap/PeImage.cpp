#include "PeImage.h"

#include "Text.h"
#include "WrapError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wrap {

namespace fs = std::filesystem;

std::uint16_t read16(const std::string& bytes, std::size_t offset) {
    std::uint16_t value;
    std::memcpy(&value, bytes.data() + offset, 2);
    return value;
}

std::uint32_t read32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

void write16(std::string& bytes, std::size_t offset, std::uint16_t value) { std::memcpy(bytes.data() + offset, &value, 2); }
void write32(std::string& bytes, std::size_t offset, std::uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }

InputFile::InputFile(const fs::path& path, std::string role) : filePath(path), role(std::move(role)) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) {
        if (!fs::exists(status) && (!error || error == std::errc::no_such_file_or_directory)) {
            throw WrapError(describe() + " does not exist");
        }
        throw WrapError(describe() + " cannot be read: " + errorText(error));
    }
    if (!fs::is_regular_file(status)) {
        throw WrapError(describe() + " is not a regular file");
    }
    if (status.permissions() != fs::perms::unknown) {
        perms = status.permissions();
    }
    length = fs::file_size(path, error);
    if (error) {
        throw WrapError(describe() + " cannot be read: " + errorText(error));
    }
    errno = 0;
    stream.open(path, std::ios::binary);
    if (!stream) {
        throw WrapError(describe() + " cannot be read: " + lastErrorText());
    }
}

std::string InputFile::describe() const { return role + " " + quoted(filePath); }

std::string InputFile::read(std::uint64_t offset, std::size_t count, const std::string& what) {
    // Checked before the buffer is made: a count taken from a hostile file
    // must not cost memory the file does not have.
    requireInside(offset, count, what);
    std::string bytes(count, '\0');
    read(offset, bytes.data(), count, what);
    return bytes;
}

void InputFile::requireInside(std::uint64_t offset, std::uint64_t count, const std::string& what) const {
    if (offset > length || count > length - offset) {
        throw WrapError(describe() + " is truncated (" + what + " lies outside the file)");
    }
}

void InputFile::narrowTo(std::uint64_t offset, std::uint64_t count, const std::string& what) {
    requireInside(offset, count, what);
    base += offset;
    length = count;
}

void InputFile::read(std::uint64_t offset, char* into, std::size_t count, const std::string& what) {
    requireInside(offset, count, what);
    stream.clear();
    errno = 0;
    if (!stream.seekg(static_cast<std::streamoff>(base + offset))) {
        throw WrapError(describe() + " cannot be read: " + lastErrorText());
    }
    if (!stream.read(into, static_cast<std::streamsize>(count))) {
        const std::uint64_t end = offset + static_cast<std::uint64_t>(stream.gcount());
        // A stream that reached the end leaves errno as it was (0): the file
        // was cut after its size was taken, and where is what helps.
        if (stream.eof()) {
            throw WrapError(describe() + " ended early, at byte " + std::to_string(end) + ", while " + what +
                            " was read (it had " + std::to_string(length) + " bytes when it was opened)");
        }
        throw WrapError(describe() + " cannot be read at byte " + std::to_string(end) + ": " + lastErrorText());
    }
}

namespace {

constexpr std::size_t kLfanewOffset = 0x3C;
constexpr std::size_t kFileHeaderSize = 20;
// The loader's own limit on the section table.
constexpr std::size_t kMaxSections = 96;
constexpr std::size_t kMaxDirectories = 16;
constexpr std::uint16_t kFileExecutableImage = 0x0002;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint16_t kSubsystemGui = 2;
constexpr std::uint16_t kSubsystemConsole = 3;

bool powerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::string hex16(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

} // namespace

std::string machineName(std::uint16_t machine) {
    switch (machine) {
    case kMachineX64:
        return "x86-64";
    case kMachineX86:
        return "x86";
    case kMachineArm64:
        return "ARM64";
    case 0x01C4:
        return "ARM";
    default:
        return "machine " + hex16(machine);
    }
}

int PeHeaders::sectionOf(std::uint32_t rva) const {
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].holds(rva)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::uint64_t PeHeaders::fileOffsetOf(std::uint32_t rva, std::uint64_t size, const std::string& owner,
                                      const std::string& what) const {
    const int index = sectionOf(rva);
    if (index < 0 || rva - sections[index].virtualAddress + size > sections[index].rawSize) {
        throw WrapError(owner + " is malformed (" + what + " lies outside its sections)");
    }
    return static_cast<std::uint64_t>(sections[index].rawPointer) + (rva - sections[index].virtualAddress);
}

PeHeaders readImage(InputFile& file) {
    const std::string notExecutable = file.describe() + " is not a Windows executable";
    if (file.size() < 2 || file.read(0, 2, "the MZ header") != "MZ") {
        throw WrapError(notExecutable + " (no MZ header)");
    }
    if (file.size() < kLfanewOffset + 4) {
        throw WrapError(notExecutable + " (truncated header)");
    }
    PeHeaders headers;
    headers.peOffset = read32(file.read(kLfanewOffset, 4, "the MZ header"), 0);
    if (headers.peOffset + 4 > file.size() || file.read(headers.peOffset, 4, "the PE signature") != std::string("PE\0\0", 4)) {
        throw WrapError(notExecutable + " (no PE signature)");
    }
    const auto truncated = [&](const std::string& what, SourceLocation where = SourceLocation::current()) {
        return WrapError(file.describe() + " is truncated (" + what + " outside the file)", where);
    };
    const auto malformed = [&](const std::string& why, SourceLocation where = SourceLocation::current()) {
        return WrapError(file.describe() + " is malformed (" + why + ")", where);
    };
    if (headers.peOffset + 4 + kFileHeaderSize > file.size()) {
        throw truncated("its file header lies");
    }
    headers.optionalOffset = headers.peOffset + 4 + kFileHeaderSize;
    const std::string fileHeader = file.read(headers.peOffset + 4, kFileHeaderSize, "the file header");
    headers.machine = read16(fileHeader, 0);
    const std::size_t sectionCount = read16(fileHeader, 2);
    const std::size_t optionalSize = read16(fileHeader, 16);
    headers.characteristics = read16(fileHeader, 18);
    if (sectionCount > kMaxSections) {
        throw malformed(std::to_string(sectionCount) + " sections; the loader takes at most " + std::to_string(kMaxSections));
    }
    if (headers.optionalOffset + optionalSize > file.size()) {
        throw truncated("its optional header lies");
    }
    const std::string optional = file.read(headers.optionalOffset, optionalSize, "the optional header");
    headers.magic = optionalSize >= 2 ? read16(optional, 0) : 0;
    if (headers.magic != kPe32Magic && headers.magic != kPe32PlusMagic) {
        throw WrapError(notExecutable + " (its optional header is neither PE32 nor PE32+)");
    }
    headers.directoryStart = headers.magic == kPe32PlusMagic ? 112 : 96;
    if (optionalSize < headers.directoryStart) {
        throw malformed("its optional header is cut short");
    }
    headers.sectionAlignment = read32(optional, 32);
    headers.fileAlignment = read32(optional, 36);
    headers.sizeOfHeaders = read32(optional, 60);
    headers.subsystem = read16(optional, 68);
    const std::size_t directoryCount = std::min({std::size_t{read32(optional, headers.directoryStart - 4)},
                                                 (optionalSize - headers.directoryStart) / 8, kMaxDirectories});
    for (std::size_t i = 0; i < directoryCount; ++i) {
        const std::size_t at = headers.directoryStart + 8 * i;
        headers.directories.push_back({read32(optional, at), read32(optional, at + 4)});
    }
    // The loader refuses other alignments; every layout computed from them
    // divides by them.
    if (!powerOfTwo(headers.sectionAlignment) || !powerOfTwo(headers.fileAlignment) ||
        headers.fileAlignment > headers.sectionAlignment) {
        throw malformed("its section alignment " + std::to_string(headers.sectionAlignment) + " and file alignment " +
                        std::to_string(headers.fileAlignment) + " are not powers of two, the first at least the second");
    }
    headers.sectionTableOffset = headers.optionalOffset + optionalSize;
    const std::size_t tableEnd = headers.sectionTableOffset + kSectionHeaderSize * sectionCount;
    if (headers.sizeOfHeaders < tableEnd) {
        throw malformed("its section table lies outside its headers");
    }
    if (headers.sizeOfHeaders > file.size()) {
        throw truncated("its headers lie");
    }
    headers.bytes = file.read(0, headers.sizeOfHeaders, "the headers");
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::size_t at = headers.sectionOffset(i);
        Section section;
        section.name = headers.bytes.substr(at, 8);
        section.name.resize(std::strlen(section.name.c_str()));
        section.virtualSize = read32(headers.bytes, at + 8);
        section.virtualAddress = read32(headers.bytes, at + 12);
        section.rawSize = read32(headers.bytes, at + 16);
        section.rawPointer = read32(headers.bytes, at + 20);
        section.characteristics = read32(headers.bytes, at + 36);
        if (section.rawSize != 0 && static_cast<std::uint64_t>(section.rawPointer) + section.rawSize > file.size()) {
            throw truncated("section " + printable(section.name) + " lies");
        }
        headers.sections.push_back(section);
    }
    return headers;
}

PeHeaders readHeaders(InputFile& file) {
    PeHeaders headers = readImage(file);
    if (headers.magic != kPe32PlusMagic) {
        throw WrapError(file.describe() + " is not a 64-bit Windows executable (no PE32+ optional header)");
    }
    return headers;
}

PeHeaders checkWindowsProgram(InputFile& file) {
    PeHeaders headers = readImage(file);
    const auto refuse = [&](const std::string& why, SourceLocation where = SourceLocation::current()) {
        return WrapError(file.describe() + " is not a program that Windows starts (" + why + ")", where);
    };
    if ((headers.characteristics & kFileDll) != 0) {
        throw refuse("it is a DLL");
    }
    if ((headers.characteristics & kFileExecutableImage) == 0) {
        throw refuse("its header does not mark it as an executable image");
    }
    if (headers.machine != kMachineX86 && headers.machine != kMachineX64 && headers.machine != kMachineArm64) {
        throw refuse("it is made for " + machineName(headers.machine) + "; the launcher's systems run x86, x86-64 and ARM64");
    }
    const std::uint16_t expected = headers.machine == kMachineX86 ? kPe32Magic : kPe32PlusMagic;
    if (headers.magic != expected) {
        throw refuse("an " + machineName(headers.machine) + " program has a " +
                     (headers.magic == kPe32PlusMagic ? "PE32+" : "PE32") + " optional header");
    }
    if (headers.subsystem != kSubsystemGui && headers.subsystem != kSubsystemConsole) {
        throw refuse("its subsystem is " + std::to_string(headers.subsystem) + ", not a GUI or a console one");
    }
    return headers;
}

void ImageChecksum::add(const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    length += size;
    if (size > 0 && pendingByte >= 0) {
        sum += static_cast<std::uint32_t>(pendingByte) | (static_cast<std::uint32_t>(bytes[0]) << 8);
        pendingByte = -1;
        ++bytes;
        --size;
    }
    // Summing 32-bit words is the same modulo 0xFFFF as summing their two
    // halves (2^16 is 1 there), and lets the compiler use wide additions.
    const std::size_t words = size / 4;
    std::uint64_t wide = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word;
        std::memcpy(&word, bytes + 4 * i, 4);
        wide += word;
    }
    sum += (wide & 0xFFFFFFFF) + (wide >> 32);
    for (std::size_t i = 4 * words; i < size; i += 2) {
        if (i + 1 < size) {
            sum += static_cast<std::uint32_t>(bytes[i]) | (static_cast<std::uint32_t>(bytes[i + 1]) << 8);
        } else {
            pendingByte = bytes[i];
        }
    }
}

std::uint32_t ImageChecksum::finish() const {
    std::uint64_t folded = sum + (pendingByte >= 0 ? static_cast<std::uint64_t>(pendingByte) : 0);
    while (folded >> 16) {
        folded = (folded & 0xFFFF) + (folded >> 16);
    }
    return static_cast<std::uint32_t>(folded + length);
}

std::size_t checksumOffset(const unsigned char* data) {
    std::uint32_t peOffset;
    std::memcpy(&peOffset, data + kLfanewOffset, 4);
    return peOffset + 4 + kFileHeaderSize + 64;
}

std::uint32_t imageChecksum(const unsigned char* data, std::uint64_t size) {
    const std::size_t skip = checksumOffset(data);
    ImageChecksum sum;
    const char* bytes = reinterpret_cast<const char*>(data);
    const char zeros[4] = {};
    sum.add(bytes, skip);
    sum.add(zeros, 4);
    sum.add(bytes + skip + 4, static_cast<std::size_t>(size - skip - 4));
    return sum.finish();
}

} // namespace wrap
