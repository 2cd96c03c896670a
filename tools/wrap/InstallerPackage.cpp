#include "InstallerPackage.h"

#include "PeImage.h"
#include "WrapError.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace wrap {

namespace {

constexpr unsigned char kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::uint64_t kHeaderSize = 512;

// Special values of the allocation table; every value from kFirstSpecial on
// ends a chain or marks a sector that no chain uses.
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFirstSpecial = 0xFFFFFFFA;

constexpr std::size_t kHeaderTableSectors = 109; // allocation-table sectors listed in the header
constexpr std::size_t kDirectoryEntrySize = 128;
constexpr unsigned char kRootStorage = 5;
constexpr unsigned char kStream = 2;

// {000C1084-0000-0000-C000-000000000046} as stored, the first three fields
// little-endian: the class of an installer package (patches and transforms
// are compound files of other classes, which msiexec /i does not install).
constexpr unsigned char kPackageClass[16] = {0x84, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Every database has these; a file without them is no package, whatever its class.
const char* const kDatabaseTables[] = {"_Tables", "_Columns", "_StringPool", "_StringData"};

std::string classText(const std::string& bytes, std::size_t at) {
    const auto* id = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(read32(bytes, at)), read16(bytes, at + 4), read16(bytes, at + 6), id[8],
                  id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    return text;
}

// Stream names of tables are stored packed: letters, digits, '.' and '_'
// each count as six bits, two of them to a UTF-16 unit, behind a marker.
int sixBits(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 36;
    }
    return c == '.' ? 62 : c == '_' ? 63 : -1;
}

std::vector<std::uint16_t> tableStreamName(const std::string& table) {
    std::vector<std::uint16_t> name{0x4840};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const int first = sixBits(table[i]);
        const int second = i + 1 < table.size() ? sixBits(table[i + 1]) : -1;
        if (first >= 0 && second >= 0) {
            name.push_back(static_cast<std::uint16_t>(0x3800 + first + (second << 6)));
            ++i;
        } else if (first >= 0) {
            name.push_back(static_cast<std::uint16_t>(0x4800 + first));
        } else {
            name.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(table[i])));
        }
    }
    return name;
}

// Read sector by sector as needed, so that a package of any size is checked
// in little memory.
class CompoundFile {
public:
    explicit CompoundFile(InputFile& file) : file(file), size(file.size()), what(file.describe()) {}

    void check() {
        if (size < kHeaderSize) {
            notPackage("it ends within the " + std::to_string(kHeaderSize) + "-byte header of a compound file");
        }
        header = file.read(0, kHeaderSize, "the compound-file header");
        readHeader();
        collectTableSectors();
        requireUsedSectors();
        const std::vector<std::string> entries = directory();
        const std::string& root = entries.front();
        if (static_cast<unsigned char>(root[66]) != kRootStorage) {
            notPackage("its first directory entry is no root storage");
        }
        if (std::memcmp(root.data() + 80, kPackageClass, sizeof(kPackageClass)) != 0) {
            const std::string packageClass(reinterpret_cast<const char*>(kPackageClass), sizeof(kPackageClass));
            notPackage("its root storage is of class " + classText(root, 80) + "; a package's is " +
                       classText(packageClass, 0));
        }
        for (const char* table : kDatabaseTables) {
            if (!hasStream(entries, tableStreamName(table))) {
                notPackage(std::string("it holds no database: there is no table ") + table);
            }
        }
    }

private:
    [[noreturn]] void notPackage(const std::string& why) const {
        throw WrapError(what + " is not a Windows Installer package (" + why + ")");
    }
    [[noreturn]] void damaged(const std::string& why) const {
        throw WrapError(what + " is a damaged compound file (" + why + ")");
    }
    [[noreturn]] void truncated(std::uint64_t sector) const {
        throw WrapError(what + " is a truncated compound file (" + std::to_string(size) + " bytes; sector " +
                        std::to_string(sector) + ", which it uses, ends at byte " +
                        std::to_string((sector + 2) * sectorSize) + ")");
    }

    void readHeader() {
        const std::uint16_t major = read16(header, 26);
        const std::uint16_t shift = read16(header, 30);
        const bool version3 = major == 3 && shift == 9;
        const bool version4 = major == 4 && shift == 12;
        if (read16(header, 28) != 0xFFFE || !(version3 || version4) || read16(header, 32) != 6) {
            notPackage("its compound-file header is not valid");
        }
        sectorSize = std::uint64_t{1} << shift;
        // The header takes the first sector's room; a partial last sector
        // holds nothing that can be read.
        sectors = size > sectorSize ? (size - sectorSize) / sectorSize : 0;
    }

    bool present(std::uint64_t sector) const { return sector < sectors; }
    // Only for a sector that is present.
    std::string sectorData(std::uint64_t sector) {
        return file.read((sector + 1) * sectorSize, sectorSize, "sector " + std::to_string(sector));
    }
    std::uint64_t entriesPerSector() const { return sectorSize / 4; }

    // The sectors of the allocation table: the first ones listed in the
    // header, the rest in a chain of list sectors.
    void collectTableSectors() {
        const std::uint32_t count = read32(header, 44);
        // Each table sector is a sector of its own in the file.
        if (count > sectors) {
            throw WrapError(what + " is a truncated compound file (" + std::to_string(size) + " bytes hold " +
                            std::to_string(sectors) + " sectors; its allocation table alone takes " +
                            std::to_string(count) + ")");
        }
        for (std::size_t i = 0; i < kHeaderTableSectors && tableSectors.size() < count; ++i) {
            tableSectors.push_back(read32(header, 76 + 4 * i));
        }
        std::uint32_t list = read32(header, 68);
        for (std::uint64_t steps = 0; tableSectors.size() < count; ++steps) {
            if (list >= kFirstSpecial || steps > sectors) {
                damaged("its allocation table lists fewer sectors than its header says");
            }
            if (!present(list)) {
                truncated(list);
            }
            const std::string at = sectorData(list);
            for (std::uint64_t i = 0; i + 1 < entriesPerSector() && tableSectors.size() < count; ++i) {
                tableSectors.push_back(read32(at, 4 * i));
            }
            list = read32(at, 4 * (entriesPerSector() - 1));
        }
        for (const std::uint32_t sector : tableSectors) {
            if (!present(sector)) {
                truncated(sector);
            }
        }
    }

    // A file cut short loses sectors that the table still marks as in use.
    void requireUsedSectors() {
        for (std::size_t k = 0; k < tableSectors.size(); ++k) {
            const std::string at = sectorData(tableSectors[k]);
            for (std::uint64_t i = 0; i < entriesPerSector(); ++i) {
                const std::uint64_t sector = k * entriesPerSector() + i;
                if (read32(at, 4 * i) != kFreeSector && !present(sector)) {
                    truncated(sector);
                }
            }
        }
    }

    std::uint32_t next(std::uint32_t sector) {
        const std::uint64_t k = sector / entriesPerSector();
        if (k >= tableSectors.size()) {
            return kFreeSector;
        }
        const std::uint64_t offset = (tableSectors[k] + 1) * sectorSize + 4 * (sector % entriesPerSector());
        return read32(file.read(offset, 4, "the allocation table"), 0);
    }

    std::vector<std::string> directory() {
        std::vector<std::string> entries;
        std::uint32_t sector = read32(header, 48);
        for (std::uint64_t steps = 0; sector != kEndOfChain; ++steps) {
            if (sector >= kFirstSpecial || steps >= sectors) {
                damaged("its directory chain is broken");
            }
            if (!present(sector)) {
                truncated(sector);
            }
            const std::string bytes = sectorData(sector);
            for (std::uint64_t offset = 0; offset < sectorSize; offset += kDirectoryEntrySize) {
                entries.push_back(bytes.substr(offset, kDirectoryEntrySize));
            }
            sector = next(sector);
        }
        if (entries.empty()) {
            damaged("it has no directory");
        }
        return entries;
    }

    static bool hasStream(const std::vector<std::string>& entries, const std::vector<std::uint16_t>& name) {
        for (const std::string& entry : entries) {
            // The stored length counts the name's terminating zero.
            if (static_cast<unsigned char>(entry[66]) != kStream || read16(entry, 64) != (name.size() + 1) * 2) {
                continue;
            }
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i) {
                same = read16(entry, 2 * i) == name[i];
            }
            if (same) {
                return true;
            }
        }
        return false;
    }

    InputFile& file;
    std::uint64_t size;
    std::string what;
    std::string header;
    std::uint64_t sectorSize = kHeaderSize;
    std::uint64_t sectors = 0;
    std::vector<std::uint32_t> tableSectors;
};

} // namespace

bool hasCompoundFileSignature(InputFile& file) {
    return file.size() >= sizeof(kSignature) &&
           std::memcmp(file.read(0, sizeof(kSignature), "the signature").data(), kSignature, sizeof(kSignature)) == 0;
}

void checkInstallerPackage(InputFile& file) { CompoundFile(file).check(); }

} // namespace wrap
