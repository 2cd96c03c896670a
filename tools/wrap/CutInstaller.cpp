#include "CutInstaller.h"

#include "ResourceTree.h"
#include "WrapError.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace wrap {

namespace {

// A signature's table is padded to a multiple of 8 bytes.
constexpr std::uint64_t kCertificatePadding = 8;

// NSIS: the first header sits at a 512-byte boundary right after the stub's
// sections; its flags, 0xDEADBEEF, "NullsoftInst", the header's length and
// the length of everything from the first header on (its checksum included).
constexpr std::uint64_t kNsisAlignment = 512;
constexpr std::uint64_t kNsisSearch = 64 * 1024;
constexpr std::size_t kNsisFirstHeaderSize = 28;
const std::string kNsisSignature("\xEF\xBE\xAD\xDE" "NullsoftInst", 16);

// Inno Setup: raw-data resource 11111 holds the loader's offset table: its
// identifier, its version and, in version 1, the whole file's size.
constexpr std::uint16_t kInnoOffsetTableId = 11111;
const std::string kInnoOffsetTableSignature("rDlPtS\xCD\xE6\xD7{\x0B*", 12);
constexpr std::size_t kInnoTableBytes = 20;

constexpr std::size_t kChunk = 1024 * 1024;

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The end of the sections' data: where the data an installer appends starts.
std::uint64_t endOfSections(const PeHeaders& headers) {
    std::uint64_t end = headers.sizeOfHeaders;
    for (const Section& section : headers.sections) {
        if (section.rawSize != 0) {
            end = std::max<std::uint64_t>(end, std::uint64_t{section.rawPointer} + section.rawSize);
        }
    }
    return end;
}

// True when the file is signed (and its table whole); throws when it is cut.
bool checkSignature(InputFile& file, const PeHeaders& headers) {
    if (headers.directories.size() <= kSecurityDirectory) {
        return false;
    }
    // Its "address" is a file offset: the table is not mapped.
    const DataDirectory table = headers.directories[kSecurityDirectory];
    if (table.size == 0) {
        return false;
    }
    const std::uint64_t end = std::uint64_t{table.rva} + table.size;
    const std::string where = "its signature (a certificate table of " + std::to_string(table.size) + " bytes at byte " +
                              std::to_string(table.rva) + ")";
    if (end > file.size()) {
        throw WrapError(file.describe() + " is cut short: " + where + " ends at byte " + std::to_string(end) +
                        ", past the file's end (" + std::to_string(file.size()) + " bytes)");
    }
    const std::uint64_t after = file.size() - end;
    const bool padding = after < kCertificatePadding &&
                         file.read(end, static_cast<std::size_t>(after), "the signature's padding") ==
                             std::string(static_cast<std::size_t>(after), '\0');
    if (after != 0 && !padding) {
        throw WrapError(file.describe() + " does not end where its signature ends: " + std::to_string(after) +
                        " bytes follow " + where + ", which a signed file ends with");
    }
    return true;
}

// True when the stored checksum is set; its mismatch is a warning.
bool checkChecksum(InputFile& file, const PeHeaders& headers, std::vector<std::string>& warnings) {
    const std::uint32_t stored = read32(headers.bytes, headers.checksumOffset());
    if (stored == 0) {
        return false;
    }
    ImageChecksum sum;
    std::string buffer(kChunk, '\0');
    const std::uint64_t field = headers.checksumOffset();
    for (std::uint64_t at = 0; at < file.size();) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file.size() - at));
        file.read(at, buffer.data(), piece, "the image");
        // The stored checksum counts as zeros.
        for (std::uint64_t k = std::max(at, field); k < std::min(at + piece, field + 4); ++k) {
            buffer[static_cast<std::size_t>(k - at)] = '\0';
        }
        sum.add(buffer.data(), piece);
        at += piece;
    }
    const std::uint32_t computed = sum.finish();
    if (computed != stored) {
        warnings.push_back(file.describe() + " has a PE checksum that does not match its bytes (stored " + hex(stored) +
                           ", computed " + hex(computed) +
                           "): it may be damaged or cut short; Windows does not check a program's checksum, so it is "
                           "taken");
    }
    return true;
}

// True when an NSIS first header was found (and its data is all there).
bool checkNsis(InputFile& file, const PeHeaders& headers) {
    const std::uint64_t start = endOfSections(headers) / kNsisAlignment * kNsisAlignment;
    if (start >= file.size()) {
        return false;
    }
    const auto count = static_cast<std::size_t>(std::min(kNsisSearch + kNsisFirstHeaderSize, file.size() - start));
    const std::string window = file.read(start, count, "the data after its sections");
    for (std::size_t at = 0; at + kNsisFirstHeaderSize <= window.size(); at += kNsisAlignment) {
        if (window.compare(at + 4, kNsisSignature.size(), kNsisSignature) != 0) {
            continue;
        }
        const std::uint64_t header = start + at;
        const auto length = static_cast<std::int32_t>(read32(window, at + 24));
        const std::uint64_t end = header + static_cast<std::uint64_t>(length < 0 ? 0 : length);
        if (length < static_cast<std::int32_t>(kNsisFirstHeaderSize) || end > file.size()) {
            throw WrapError(file.describe() + " is cut short: its NSIS header (at byte " + std::to_string(header) +
                            ") says its data ends at byte " + std::to_string(end) + ", past the file's end (" +
                            std::to_string(file.size()) + " bytes)");
        }
        return true;
    }
    return false;
}

// The file offset and size of the data of the first language of resource
// type/name, found by a walk down the three levels of an installer's own
// resource directory (which need not be shaped as a launcher's: names,
// any order), every table read once and bounded by the file; none when it
// has no such resource or the walk leaves the file.
std::optional<std::pair<std::uint64_t, std::uint32_t>> resourceData(InputFile& file, const PeHeaders& headers,
                                                                    std::uint16_t type, std::uint16_t name) {
    constexpr std::uint32_t kSubdirectory = 0x80000000u;
    constexpr std::size_t kMaxEntries = 4096;
    if (headers.directories.size() <= kResourceDirectory || headers.directories[kResourceDirectory].size == 0) {
        return std::nullopt;
    }
    const std::uint32_t root = headers.directories[kResourceDirectory].rva;
    try {
        // The entry of `id` in the table at `offset` from the directory's start.
        const auto find = [&](std::uint32_t offset, std::optional<std::uint16_t> id) -> std::optional<std::uint32_t> {
            const std::uint64_t at = headers.fileOffsetOf(root + offset, 16, file.describe(), "a resource table");
            const std::string table = file.read(at, 16, "a resource table");
            const std::size_t count = std::size_t{read16(table, 12)} + read16(table, 14);
            if (count == 0 || count > kMaxEntries) {
                return std::nullopt;
            }
            const std::string entries = file.read(at + 16, 8 * count, "a resource table");
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t key = read32(entries, 8 * i);
                if (!id || ((key & kSubdirectory) == 0 && key == *id)) {
                    return read32(entries, 8 * i + 4);
                }
            }
            return std::nullopt;
        };
        const auto names = find(0, type);
        if (!names || (*names & kSubdirectory) == 0) {
            return std::nullopt;
        }
        const auto languages = find(*names & ~kSubdirectory, name);
        if (!languages || (*languages & kSubdirectory) == 0) {
            return std::nullopt;
        }
        const auto data = find(*languages & ~kSubdirectory, std::nullopt);
        if (!data || (*data & kSubdirectory) != 0) {
            return std::nullopt;
        }
        const std::string entry =
            file.read(headers.fileOffsetOf(root + *data, 16, file.describe(), "a resource data entry"), 16,
                      "a resource data entry");
        const std::uint32_t size = read32(entry, 4);
        return std::make_pair(headers.fileOffsetOf(read32(entry, 0), size, file.describe(), "a resource's data"), size);
    } catch (const WrapError&) {
        // The loader finds no table in a directory it cannot read either.
        return std::nullopt;
    }
}

// True when an Inno Setup loader table was found (and the file is as long
// as it says).
bool checkInno(InputFile& file, const PeHeaders& headers) {
    const auto found = resourceData(file, headers, kDataType, kInnoOffsetTableId);
    if (!found || found->second < kInnoTableBytes) {
        return false;
    }
    const std::string table = file.read(found->first, kInnoTableBytes, "the Inno Setup loader table");
    if (table.compare(0, kInnoOffsetTableSignature.size(), kInnoOffsetTableSignature) != 0 || read32(table, 12) != 1) {
        return false;
    }
    const std::uint32_t total = read32(table, 16);
    if (total > file.size()) {
        throw WrapError(file.describe() + " is cut short: its Inno Setup loader table says the file is " +
                        std::to_string(total) + " bytes; it has " + std::to_string(file.size()));
    }
    return true;
}

} // namespace

std::vector<std::string> checkProgramIsWhole(InputFile& file, const PeHeaders& headers) {
    std::vector<std::string> warnings;
    const bool signature = checkSignature(file, headers);
    const bool engine = checkNsis(file, headers) || checkInno(file, headers);
    const bool checksum = checkChecksum(file, headers, warnings);
    if (!signature && !engine && !checksum) {
        warnings.push_back(file.describe() +
                           " carries no signature, no PE checksum and no installer engine's header that states its "
                           "size: a cut copy of it cannot be told from a whole one");
    }
    return warnings;
}

} // namespace wrap
