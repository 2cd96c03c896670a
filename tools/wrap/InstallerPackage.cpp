#include "InstallerPackage.h"

#include "PeImage.h"
#include "Text.h"
#include "WrapError.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

namespace wrap {

namespace {

constexpr std::uint64_t kHeaderSize = 512;

// Special values of the allocation table; every value from kFirstSpecial on
// ends a chain or marks a sector that no chain uses.
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFirstSpecial = 0xFFFFFFFA;

constexpr std::size_t kHeaderTableSectors = 109; // allocation-table sectors listed in the header
constexpr std::uint64_t kMiniSectorSize = 64;     // the header's mini-sector shift is checked to be 6
constexpr std::size_t kDirectoryEntrySize = 128;
// A directory entry holds a name of at most 31 units and its terminator.
constexpr std::size_t kMaxNameUnits = 31;
// Bounds far above any package's, which keep a hostile file's cost in
// memory small: the directory's entries, and each table stream read (the
// string pool, the column definitions, Media, File, the summary).
constexpr std::size_t kMaxDirectoryEntries = 1u << 18;
constexpr std::uint64_t kMaxTableStream = 32u << 20;
constexpr unsigned char kRootStorage = 5;
constexpr unsigned char kStream = 2;

// {000C1084-0000-0000-C000-000000000046} as stored, the first three fields
// little-endian: the class of an installer package (patches and transforms
// are compound files of other classes, which msiexec /i does not install).
constexpr unsigned char kPackageClass[16] = {0x84, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Every database has these; a file without them is no package, whatever its class.
const char* const kDatabaseTables[] = {"_Tables", "_Columns", "_StringPool", "_StringData"};

// The column types of a table as _Columns stores them.
constexpr int kTypeSizeMask = 0xFF;
constexpr int kTypeValid = 0x0100;
constexpr int kTypeString = 0x0800;
constexpr int kTypeNullable = 0x1000;
constexpr int kTypeTemporary = 0x4000; // held in memory only, never stored

// File attributes, and the summary's word count, that say whether a file is
// compressed into a cabinet (the attribute wins over the package's default).
constexpr std::int64_t kFileNoncompressed = 0x2000;
constexpr std::int64_t kFileCompressed = 0x4000;
constexpr std::int64_t kWordCountCompressed = 0x2;
constexpr std::uint32_t kWordCountProperty = 15;
constexpr std::uint32_t kInt32Value = 3; // VT_I4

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

std::vector<std::uint16_t> streamName(std::string_view table, bool isTable = true) {
    std::vector<std::uint16_t> name;
    if (isTable) {
        name.push_back(0x4840);
    }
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
        entries = directory();
        const std::string& root = entries.front();
        if (static_cast<unsigned char>(root[66]) != kRootStorage) {
            notPackage("its first directory entry is no root storage");
        }
        walkTree();
        if (std::memcmp(root.data() + 80, kPackageClass, sizeof(kPackageClass)) != 0) {
            const std::string packageClass(reinterpret_cast<const char*>(kPackageClass), sizeof(kPackageClass));
            notPackage("its root storage is of class " + classText(root, 80) + "; a package's is " +
                       classText(packageClass, 0));
        }
        for (const char* table : kDatabaseTables) {
            if (findStream(streamName(table)) == nullptr) {
                notPackage(std::string("it holds no database: there is no table ") + table);
            }
        }
    }

    const std::string& describe() const { return what; }

    // The directory entry of the stream of that name (in any storage), or null.
    const std::string* findStream(const std::vector<std::uint16_t>& name) const {
        const auto found = streams.find(name);
        return found == streams.end() ? nullptr : &entries[found->second];
    }

    // The bytes of the stream that directory entry `entry` describes, from
    // its sector chain (or its chain of mini sectors, for a small stream).
    // A table's stream longer than kMaxTableStream is refused unread.
    std::string readStream(const std::string& entry, const std::string& name) {
        std::uint64_t length = read32(entry, 120);
        if (sectorSize > kHeaderSize) {
            length |= std::uint64_t{read32(entry, 124)} << 32;
        }
        if (length > size) {
            damaged("its stream " + name + " is said to be longer than the file");
        }
        if (length > kMaxTableStream) {
            damaged("its stream " + name + " is " + std::to_string(length) + " bytes, more than a package's tables take (" +
                    std::to_string(kMaxTableStream) + ")");
        }
        const std::uint32_t start = read32(entry, 116);
        std::string data;
        if (length < read32(header, 56) && &entry != &entries.front()) {
            loadMiniStream();
            const std::uint64_t miniSectors = std::uint64_t{miniTable.size()} * entriesPerSector();
            std::uint32_t sector = start;
            for (std::uint64_t steps = 0; data.size() < length; ++steps) {
                const std::uint64_t at = std::uint64_t{sector} * kMiniSectorSize;
                if (sector >= miniSectors || steps > miniSectors || at / sectorSize >= miniStream.size()) {
                    damaged("the chain of its stream " + name + " is broken");
                }
                const std::uint64_t offset = (std::uint64_t{miniStream[at / sectorSize]} + 1) * sectorSize + at % sectorSize;
                const auto piece = static_cast<std::size_t>(std::min(kMiniSectorSize, length - data.size()));
                data += file.read(offset, piece, "its stream " + name);
                sector = miniNext(sector);
            }
            return data;
        }
        for (const std::uint32_t sector : chain(start, (length + sectorSize - 1) / sectorSize, "its stream " + name)) {
            const auto piece = static_cast<std::size_t>(std::min(sectorSize, length - data.size()));
            data += file.read((std::uint64_t{sector} + 1) * sectorSize, piece, "its stream " + name);
        }
        return data;
    }

    [[noreturn]] void damaged(const std::string& why) const {
        throw WrapError(what + " is a damaged compound file (" + why + ")");
    }

private:
    [[noreturn]] void notPackage(const std::string& why) const {
        throw WrapError(what + " is not a Windows Installer package (" + why + ")");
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

    // `count` sectors of the chain from `start`, each one present.
    std::vector<std::uint32_t> chain(std::uint32_t start, std::uint64_t count, const std::string& what) {
        std::vector<std::uint32_t> found;
        for (std::uint32_t sector = start; found.size() < count; sector = next(sector)) {
            if (sector >= kFirstSpecial || found.size() >= sectors) {
                damaged("the chain of " + what + " is broken");
            }
            if (!present(sector)) {
                truncated(sector);
            }
            found.push_back(sector);
        }
        return found;
    }

    // The sectors of the mini-sector table and of the mini stream (the root
    // storage's own stream), which hold the streams smaller than the cutoff.
    // The table itself is read entry by entry, as the allocation table is.
    void loadMiniStream() {
        if (miniLoaded) {
            return;
        }
        miniLoaded = true;
        miniTable = chain(read32(header, 60), read32(header, 64), "its mini-sector table");
        const std::string& root = entries.front();
        const std::uint64_t length = read32(root, 120);
        miniStream = chain(read32(root, 116), (length + sectorSize - 1) / sectorSize, "its mini stream");
    }

    std::uint32_t miniNext(std::uint32_t sector) {
        const std::uint64_t k = sector / entriesPerSector();
        const std::uint64_t offset = (std::uint64_t{miniTable[k]} + 1) * sectorSize + 4 * (sector % entriesPerSector());
        return read32(file.read(offset, 4, "the mini-sector table"), 0);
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
            if (entries.size() >= kMaxDirectoryEntries) {
                damaged("its directory has more than " + std::to_string(kMaxDirectoryEntries) + " entries");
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

    // The directory's tree, walked from the root storage as a reader of
    // the package walks it: each storage's children are a tree of siblings
    // (left, right) under its child field. Every entry in use must be
    // reached, and reached once: an entry the tree does not reach (which a
    // scan of the array would find first), a cycle or an entry shared by
    // two places would let this check read another stream than msiexec
    // does. The root storage's streams are indexed by name, for lookups in
    // the time a name takes: a Media table may name as many cabinets as the
    // directory has entries.
    void walkTree() {
        constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
        constexpr unsigned char kStorage = 1;
        std::vector<bool> reached(entries.size(), false);
        reached[0] = true;
        struct Visit {
            std::uint32_t entry;
            std::uint32_t parent;
        };
        std::vector<Visit> pending{{read32(entries.front(), 76), 0}};
        std::map<std::vector<std::uint16_t>, std::size_t> folded; // the root's names without case
        while (!pending.empty()) {
            const Visit visit = pending.back();
            pending.pop_back();
            if (visit.entry == kNoEntry) {
                continue;
            }
            if (visit.entry >= entries.size()) {
                damaged("its directory's tree refers to entry " + std::to_string(visit.entry) + ", past its " +
                        std::to_string(entries.size()) + " entries");
            }
            if (reached[visit.entry]) {
                damaged("its directory's tree reaches entry " + std::to_string(visit.entry) +
                        " twice (a cycle, or an entry in two places)");
            }
            reached[visit.entry] = true;
            const std::string& entry = entries[visit.entry];
            const auto type = static_cast<unsigned char>(entry[66]);
            if (type != kStream && type != kStorage) {
                damaged("its directory's tree reaches entry " + std::to_string(visit.entry) +
                        ", which is neither a stream nor a storage");
            }
            pending.push_back({read32(entry, 68), visit.parent});
            pending.push_back({read32(entry, 72), visit.parent});
            if (type == kStorage) {
                pending.push_back({read32(entry, 76), visit.entry});
            } else if (visit.parent == 0) {
                indexStream(visit.entry, folded);
            }
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!reached[i] && entries[i][66] != 0) {
                damaged("its directory holds entry " + std::to_string(i) + ", which its tree does not reach");
            }
        }
    }

    void indexStream(std::size_t index, std::map<std::vector<std::uint16_t>, std::size_t>& folded) {
        const std::string& entry = entries[index];
        // The stored length counts the name's terminating zero.
        const std::size_t bytes = read16(entry, 64);
        if (bytes < 2 || bytes % 2 != 0 || bytes > 2 * (kMaxNameUnits + 1)) {
            damaged("its directory entry " + std::to_string(index) + " has a name of " + std::to_string(bytes) +
                    " bytes");
        }
        std::vector<std::uint16_t> name(bytes / 2 - 1);
        for (std::size_t k = 0; k < name.size(); ++k) {
            name[k] = read16(entry, 2 * k);
        }
        // Names compare without case in a compound file: two that differ
        // only by it would be one name to another reader.
        std::vector<std::uint16_t> key = name;
        for (std::uint16_t& unit : key) {
            unit = unit >= u'a' && unit <= u'z' ? static_cast<std::uint16_t>(unit - u'a' + u'A') : unit;
        }
        if (!folded.emplace(std::move(key), index).second) {
            damaged("its root storage holds two streams of the name of entry " + std::to_string(index));
        }
        streams.emplace(std::move(name), index);
    }

    InputFile& file;
    std::uint64_t size;
    std::string what;
    std::string header;
    std::uint64_t sectorSize = kHeaderSize;
    std::uint64_t sectors = 0;
    std::vector<std::uint32_t> tableSectors;
    std::vector<std::string> entries;
    std::map<std::vector<std::uint16_t>, std::size_t> streams; // name -> index in entries
    bool miniLoaded = false;
    std::vector<std::uint32_t> miniTable;  // its sectors
    std::vector<std::uint32_t> miniStream; // its sectors
};

// A table's stream as the database stores it, column after column, read
// where a value is asked for: nothing is copied per row or per cell, so a
// table costs the memory of its stream.
class Table {
public:
    struct Column {
        std::string_view name; // in the database's string data, which outlives the table
        std::size_t start = 0; // where its values begin in the stream
        std::size_t width = 0; // bytes per value
        bool text = false;     // a string reference
    };

    Table(std::string data, std::vector<Column> columns, std::size_t rows)
        : data(std::move(data)), layout(std::move(columns)), count(rows) {}

    std::size_t rows() const { return count; }
    // The column's index, or -1 when the table has no such column.
    int column(std::string_view name) const {
        for (std::size_t i = 0; i < layout.size(); ++i) {
            if (layout[i].name == name) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    // The value as stored: a string's number, or a number with its top bit
    // still flipped; 0 for a missing value or a missing column.
    std::uint32_t raw(std::size_t row, int column) const {
        if (column < 0) {
            return 0;
        }
        const Column& c = layout[static_cast<std::size_t>(column)];
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < c.width; ++k) {
            value |= std::uint32_t{static_cast<unsigned char>(data[c.start + c.width * row + k])} << (8 * k);
        }
        return value;
    }
    // Integers are stored with their top bit flipped, so that 0 can stand
    // for a missing value.
    std::int64_t number(std::size_t row, int column) const {
        const std::uint32_t value = raw(row, column);
        if (value == 0) {
            return 0;
        }
        const std::size_t width = layout[static_cast<std::size_t>(column)].width;
        return width == 2 ? std::int64_t{value} - 0x8000 : std::int64_t{value} - 0x80000000ll;
    }

private:
    std::string data;
    std::vector<Column> layout;
    std::size_t count = 0;
};

// The database inside a package, read as its tables are stored: the string
// pool, the column definitions in _Columns, and each table's stream, column
// after column. Only what the check needs is kept: the columns of Media
// and File, the strings as places in the string data.
class Database {
public:
    explicit Database(CompoundFile& file) : file(file) {
        const std::string pool = stream("_StringPool");
        data = stream("_StringData");
        if (pool.size() < 4) {
            file.damaged("its string pool has no header");
        }
        // A flag in the header's code page says that string references
        // take three bytes, in a database of more than 65535 strings.
        referenceBytes = (read16(pool, 2) & 0x8000) != 0 ? 3 : 2;
        strings.push_back({0, 0}); // number 0: no string
        std::uint64_t offset = 0;
        for (std::size_t i = 4; i + 4 <= pool.size();) {
            std::uint64_t length = read16(pool, i);
            // A length past 65535 is given by the next entry: its first
            // word low, its second word high; the first entry's length is 0.
            if (length == 0 && read16(pool, i + 2) != 0 && i + 8 <= pool.size()) {
                length = read16(pool, i + 4) | (std::uint64_t{read16(pool, i + 6)} << 16);
                i += 8;
            } else {
                i += 4;
            }
            if (offset + length > data.size()) {
                file.damaged("its string pool runs past its string data");
            }
            strings.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
            offset += length;
        }
        // _Columns itself: Table (string), Number (i2), Name (string), Type (i2).
        const std::string columns = stream("_Columns");
        const std::size_t count = columns.size() / (2 * referenceBytes + 4);
        const Table table(columns,
                          {{"Table", 0, referenceBytes, true},
                           {"Number", count * referenceBytes, 2, false},
                           {"Name", count * (referenceBytes + 2), referenceBytes, true},
                           {"Type", count * (2 * referenceBytes + 2), 2, false}},
                          count);
        for (std::size_t row = 0; row < count; ++row) {
            const std::string_view owner = string(table.raw(row, 0));
            string(table.raw(row, 2)); // in the pool, as every reference
            if (owner != "Media" && owner != "File") {
                continue;
            }
            // Views of the string data: a column's name is never copied per
            // definition, however many rows name it.
            definitions.push_back({owner, table.number(row, 1), string(table.raw(row, 2)),
                                   static_cast<int>(table.number(row, 3))});
        }
    }

    // The table `name` (Media or File); no rows when the package has no
    // such table (an empty table may have no stream at all).
    Table table(std::string_view name) {
        std::vector<const Column*> columns;
        for (const Column& column : definitions) {
            if (column.table == name && (column.type & kTypeTemporary) == 0) {
                columns.push_back(&column);
            }
        }
        std::sort(columns.begin(), columns.end(), [](const Column* a, const Column* b) { return a->number < b->number; });
        std::size_t rowSize = 0;
        for (const Column* column : columns) {
            rowSize += width(*column);
        }
        std::string bytes = stream(std::string(name));
        const std::size_t count = rowSize == 0 ? 0 : bytes.size() / rowSize;
        if (rowSize != 0 && bytes.size() % rowSize != 0) {
            file.damaged("its table " + std::string(name) + " is not a whole number of rows");
        }
        std::vector<Table::Column> layout;
        std::size_t start = 0;
        for (const Column* column : columns) {
            const bool text = (column->type & kTypeString) != 0 && !isBinary(*column);
            layout.push_back({column->name, start, width(*column), text});
            start += width(*column) * count;
        }
        Table table(std::move(bytes), std::move(layout), count);
        // Every string a table refers to must be in the pool.
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const bool text = (columns[c]->type & kTypeString) != 0 && !isBinary(*columns[c]);
            for (std::size_t row = 0; text && row < count; ++row) {
                string(table.raw(row, static_cast<int>(c)));
            }
        }
        return table;
    }

    // The text of string `number` (checked by table()).
    std::string_view string(std::uint32_t number) const {
        if (number >= strings.size()) {
            file.damaged("a table refers to string " + std::to_string(number) + ", past the end of its string pool");
        }
        return std::string_view(data).substr(strings[number].offset, strings[number].length);
    }

    // The summary's word count: bit 1 set means that files are compressed
    // into cabinets unless their own attributes say otherwise. 0 when the
    // package has no summary or no word count.
    std::int64_t wordCount() {
        static const std::u16string name = u"\005SummaryInformation";
        const std::string* entry = file.findStream(std::vector<std::uint16_t>(name.begin(), name.end()));
        if (entry == nullptr) {
            return 0;
        }
        // A property set: a 28-byte header, the first section's format id
        // and offset, then the section: its size, its number of
        // properties, and (id, offset) pairs from the section's start.
        const std::string summary = file.readStream(*entry, "SummaryInformation");
        if (summary.size() < 48) {
            return 0;
        }
        const std::size_t section = read32(summary, 44);
        if (section + 8 > summary.size()) {
            return 0;
        }
        const std::size_t count = read32(summary, section + 4);
        for (std::size_t i = 0; i < count && section + 16 + 8 * i <= summary.size(); ++i) {
            const std::size_t at = section + read32(summary, section + 12 + 8 * i);
            if (read32(summary, section + 8 + 8 * i) == kWordCountProperty && at + 8 <= summary.size() &&
                read32(summary, at) == kInt32Value) {
                return static_cast<std::int32_t>(read32(summary, at + 4));
            }
        }
        return 0;
    }

private:
    struct Column {
        std::string_view table; // in `data`, as every text here
        std::int64_t number = 0;
        std::string_view name;
        int type = 0;
    };
    struct Place {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };

    static bool isBinary(const Column& column) { return (column.type & ~kTypeNullable) == (kTypeString | kTypeValid); }
    std::size_t width(const Column& column) const {
        if (isBinary(column)) {
            return 2; // the name of a stream, by number
        }
        if ((column.type & kTypeString) != 0) {
            return referenceBytes;
        }
        return (column.type & kTypeSizeMask) <= 2 ? 2 : 4;
    }

    std::string stream(const std::string& table) {
        const std::string* entry = file.findStream(streamName(table));
        return entry == nullptr ? std::string() : file.readStream(*entry, table);
    }

    CompoundFile& file;
    std::size_t referenceBytes = 2;
    std::string data; // _StringData
    std::vector<Place> strings;
    std::vector<Column> definitions;
};

// A launcher extracts the package alone into a directory of its own: a
// cabinet or a file that the package expects beside it is not there, and
// msiexec fails (1603) at the customer. Both are refused here.
void requireEverythingInside(CompoundFile& compound) {
    Database database(compound);
    const std::string& what = compound.describe();
    const Table media = database.table("Media");
    const int cabinet = media.column("Cabinet");
    const int lastSequence = media.column("LastSequence");
    struct Disk {
        std::int64_t last = 0;
        std::uint32_t cabinet = 0; // its string
    };
    std::vector<Disk> disks;
    // A name that starts with '#' is a stream of the package; any other
    // names a file beside it.
    for (std::size_t row = 0; row < media.rows(); ++row) {
        const std::string_view name = database.string(media.raw(row, cabinet));
        if (!name.empty() && name[0] != '#') {
            throw WrapError(what + " needs a cabinet beside it: its Media table names " + printable(std::string(name)) +
                            ", which is not inside the package (embed the cabinets in the package)");
        }
        // An embedded cabinet is a stream of its name, packed as table
        // names are but without their marker.
        if (!name.empty() && compound.findStream(streamName(name.substr(1), false)) == nullptr) {
            throw WrapError(what + " is damaged: its Media table names the cabinet " + printable(std::string(name)) +
                            ", which is not in the package");
        }
        disks.push_back({media.number(row, lastSequence), media.raw(row, cabinet)});
    }
    // The file lies in the cabinet of the disk with the lowest last sequence
    // number that reaches its own (the first such row among equals).
    std::stable_sort(disks.begin(), disks.end(), [](const Disk& a, const Disk& b) { return a.last < b.last; });
    const Table files = database.table("File");
    const int sequence = files.column("Sequence");
    const int attributes = files.column("Attributes");
    const int fileName = files.column("FileName");
    const bool compressedByDefault = files.rows() > 0 && (database.wordCount() & kWordCountCompressed) != 0;
    // The first file by sequence that is in no cabinet inside is named.
    std::size_t loose = files.rows();
    for (std::size_t row = 0; row < files.rows(); ++row) {
        const std::int64_t flags = files.number(row, attributes);
        const bool compressed = (flags & kFileCompressed) != 0 || ((flags & kFileNoncompressed) == 0 && compressedByDefault);
        const std::int64_t number = files.number(row, sequence);
        const auto disk = std::lower_bound(disks.begin(), disks.end(), number,
                                           [](const Disk& d, std::int64_t n) { return d.last < n; });
        const std::string_view inCabinet = disk == disks.end() ? std::string_view() : database.string(disk->cabinet);
        if ((!compressed || inCabinet.empty() || inCabinet[0] != '#') &&
            (loose == files.rows() || number < files.number(loose, sequence))) {
            loose = row;
        }
    }
    if (loose != files.rows()) {
        // "SHORT~1.TXT|long name.txt": the long name, as a user knows it.
        std::string name(database.string(files.raw(loose, fileName)));
        name = name.substr(name.find('|') == std::string::npos ? 0 : name.find('|') + 1);
        throw WrapError(what + " needs files beside it: its file " + printable(name) +
                        " is in no cabinet inside the package (compress the files into cabinets embedded in the package)");
    }
}

} // namespace

bool hasCompoundFileSignature(InputFile& file) {
    return file.size() >= kCompoundFileSignature.size() &&
           file.read(0, kCompoundFileSignature.size(), "the signature") == kCompoundFileSignature;
}

void checkInstallerPackage(InputFile& file) {
    CompoundFile compound(file);
    compound.check();
    requireEverythingInside(compound);
}

} // namespace wrap
