#include "ResourceTree.h"

#include "Text.h"
#include "WrapError.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>

namespace wrap {

namespace {

constexpr std::uint32_t kSubdirectoryBit = 0x80000000u;
constexpr std::size_t kTableSize = 16;
constexpr std::size_t kEntrySize = 8;
constexpr std::size_t kDataEntrySize = 16;

struct Entry {
    std::uint16_t id = 0;
    std::uint32_t offset = 0; // from the start of the directory
};

// The bytes of a section that the loader maps from the file: its
// VirtualSize (SizeOfRawData when that is 0) rounded up to whole pages of
// the section alignment, where the next section may start, of which only
// those inside the raw data come from the file; the rest is zeros.
std::uint64_t mappedFromFile(const Section& section, std::uint64_t alignment) {
    const std::uint64_t mapped = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    return std::min<std::uint64_t>((mapped + alignment - 1) / alignment * alignment, section.rawSize);
}
std::uint64_t mappedSpan(const Section& section) {
    return section.virtualSize != 0 ? section.virtualSize : section.rawSize;
}

// The resource directory of a file, read table by table, in the one shape
// launcher-wrap writes. What a hostile directory could make it do over and
// over (a table reached from many entries, tables laid over one another,
// one data entry shared by many entries) is refused.
class DirectoryReader {
public:
    DirectoryReader(InputFile& file, const PeHeaders& headers) : file(file) {
        const DataDirectory& directory = headers.directories.at(kResourceDirectory);
        int index = -1;
        for (std::size_t i = 0; i < headers.sections.size(); ++i) {
            const Section& section = headers.sections[i];
            if (directory.rva >= section.virtualAddress && directory.rva - section.virtualAddress < mappedSpan(section)) {
                index = static_cast<int>(i);
            }
        }
        if (index < 0) {
            throw malformed("it lies outside the sections");
        }
        const Section& holder = headers.sections[static_cast<std::size_t>(index)];
        // Another section mapped over this one's addresses would put its
        // bytes where this tool reads the directory's.
        for (std::size_t i = 0; i < headers.sections.size(); ++i) {
            const Section& other = headers.sections[i];
            if (static_cast<int>(i) != index && other.virtualAddress < holder.virtualAddress + mappedSpan(holder) &&
                holder.virtualAddress < other.virtualAddress + mappedSpan(other)) {
                throw malformed("its section's addresses overlap section " + printable(other.name) + "'s");
            }
        }
        sectionStart = holder.virtualAddress;
        sectionEnd = holder.virtualAddress + mappedFromFile(holder, headers.sectionAlignment);
        sectionFileOffset = holder.rawPointer;
        base = directory.rva;
        if (base >= sectionEnd) {
            throw malformed("it lies past the bytes its section maps from the file");
        }
    }

    // The entries of the table at `offset`, checked as described in
    // ResourceTree.h; `leaves` for the language level, whose entries are
    // data entries, not tables.
    std::vector<Entry> table(std::uint32_t offset, bool leaves, const char* level) {
        const std::string header = bytes(offset, kTableSize);
        const std::size_t named = read16(header, 12);
        const std::size_t numbered = read16(header, 14);
        if (named != 0) {
            throw malformed(std::string("a table of ") + level + " holds " + std::to_string(named) +
                            " named entries; launcher-wrap writes numbers only");
        }
        claimTable(offset, kTableSize + numbered * kEntrySize);
        const std::string raw = bytes(std::uint64_t{offset} + kTableSize, numbered * kEntrySize);
        std::vector<Entry> entries;
        entries.reserve(numbered);
        for (std::size_t i = 0; i < numbered; ++i) {
            const std::uint32_t name = read32(raw, kEntrySize * i);
            const std::uint32_t target = read32(raw, kEntrySize * i + 4);
            if (name > 0xFFFF) {
                // The loader compares only the low 16 bits of a numbered
                // entry: a text bit or high bits would be read otherwise by
                // another reader.
                char field[16];
                std::snprintf(field, sizeof field, "0x%08X", static_cast<unsigned>(name));
                throw malformed(std::string("an entry among the numbered ") + level + " has the name field " + field +
                                ", not a number");
            }
            const auto id = static_cast<std::uint16_t>(name);
            if (!entries.empty() && id <= entries.back().id) {
                throw malformed(id == entries.back().id
                                    ? std::string("two entries of ") + level + " " + std::to_string(id)
                                    : std::string(level) + " " + std::to_string(id) + " follows " +
                                          std::to_string(entries.back().id) + ", out of the order the loader searches");
            }
            if (((target & kSubdirectoryBit) != 0) == leaves) {
                throw malformed(leaves ? "more than three levels" : std::string("an entry of ") + level + " without a table");
            }
            entries.push_back({id, target & ~kSubdirectoryBit});
        }
        return entries;
    }

    // The data entry at `offset`: where the bytes lie in the file.
    ResourceLocation data(std::uint32_t offset, std::uint32_t& codePage) {
        claimTable(offset, kDataEntrySize);
        const std::string entry = bytes(offset, kDataEntrySize);
        codePage = read32(entry, 8);
        const std::uint64_t rva = read32(entry, 0);
        ResourceLocation location;
        location.size = read32(entry, 4);
        if (rva < sectionStart || rva + location.size > sectionEnd) {
            throw malformed("a resource's data lies outside the bytes its section maps from the file");
        }
        location.offset = sectionFileOffset + (rva - sectionStart);
        return location;
    }

    WrapError malformed(const std::string& why, SourceLocation where = SourceLocation::current()) const {
        return WrapError(file.describe() + " is malformed (its resource directory: " + why + ")", where);
    }

    InputFile& file;

private:
    std::string bytes(std::uint64_t offset, std::uint64_t count) {
        if (base + offset + count > sectionEnd) {
            throw malformed("a table lies outside the bytes its section maps from the file");
        }
        return file.read(sectionFileOffset + (base - sectionStart) + offset, static_cast<std::size_t>(count),
                         "the resource directory");
    }

    // Each table and data entry once, none over another: then the entries
    // read add up to no more than the section holds.
    void claimTable(std::uint64_t offset, std::uint64_t size) {
        const auto after = tables.lower_bound(offset);
        if ((after != tables.end() && after->first < offset + size) ||
            (after != tables.begin() && std::prev(after)->second > offset)) {
            throw malformed(after != tables.end() && after->first == offset ? "a table is reached twice"
                                                                            : "two tables overlap");
        }
        tables.emplace(offset, offset + size);
    }

    std::uint64_t base = 0;         // the directory's address
    std::uint64_t sectionStart = 0; // the section's address
    std::uint64_t sectionEnd = 0;   // the end of what it maps from the file
    std::uint64_t sectionFileOffset = 0;
    std::map<std::uint64_t, std::uint64_t> tables; // start -> end of every table and data entry read
};

bool hasResources(const PeHeaders& headers) {
    return headers.directories.size() > kResourceDirectory && headers.directories[kResourceDirectory].rva != 0;
}

} // namespace

std::vector<ResourceEntry> readResourceDirectory(InputFile& file, const PeHeaders& headers) {
    std::vector<ResourceEntry> found;
    if (!hasResources(headers)) {
        return found;
    }
    DirectoryReader reader(file, headers);
    for (const Entry& type : reader.table(0, false, "types")) {
        for (const Entry& name : reader.table(type.offset, false, "names")) {
            for (const Entry& language : reader.table(name.offset, true, "languages")) {
                ResourceEntry entry{type.id, name.id, language.id, 0, {}};
                entry.location = reader.data(language.offset, entry.codePage);
                found.push_back(entry);
            }
        }
    }
    return found;
}

std::vector<const ResourceEntry*> entriesOf(const std::vector<ResourceEntry>& directory, std::uint16_t type,
                                            std::uint16_t name) {
    std::vector<const ResourceEntry*> entries;
    for (const ResourceEntry& entry : directory) {
        if (entry.type == type && entry.name == name) {
            entries.push_back(&entry);
        }
    }
    return entries;
}

const ResourceEntry* installerLanguageEntry(const std::vector<ResourceEntry>& directory, std::uint16_t type,
                                            std::uint16_t name, const std::string& refused) {
    const std::vector<const ResourceEntry*> entries = entriesOf(directory, type, name);
    if (entries.empty()) {
        return nullptr;
    }
    if (entries.size() > 1) {
        throw WrapError(refused + "is carried in " + std::to_string(entries.size()) + " languages");
    }
    if (entries.front()->language != kLanguage) {
        char language[8];
        std::snprintf(language, sizeof language, "0x%04X", entries.front()->language);
        throw WrapError(refused + "is carried in language " + language + ", not in the installer's 0x0409");
    }
    return entries.front();
}

std::vector<Resource> readResources(InputFile& file, const std::vector<ResourceEntry>& directory,
                                    const std::function<bool(std::uint16_t, std::uint16_t)>& wanted) {
    std::vector<Resource> resources;
    std::uint64_t budget = file.size();
    for (const ResourceEntry& entry : directory) {
        if (!wanted(entry.type, entry.name)) {
            continue;
        }
        // Data entries may point at the same bytes; held once each, they
        // must not add up to more than the file.
        if (entry.location.size > budget) {
            throw WrapError(file.describe() + " is malformed (its resource directory: its resources' data add up to "
                                              "more than the file)");
        }
        budget -= entry.location.size;
        resources.push_back({ResourceId::of(entry.type), ResourceId::of(entry.name), entry.language, entry.codePage,
                             file.read(entry.location.offset, entry.location.size, "a resource's data")});
    }
    return resources;
}

std::vector<Resource> readResources(InputFile& file, const PeHeaders& headers,
                                    const std::function<bool(std::uint16_t, std::uint16_t)>& wanted) {
    return readResources(file, readResourceDirectory(file, headers), wanted);
}

namespace {

// Named entries first, by their text, then numbers in rising order: the
// loader finds entries by binary search in that order.
bool before(const ResourceId& a, const ResourceId& b) {
    if (a.named != b.named) {
        return a.named;
    }
    return a.named ? a.text < b.text : a.number < b.number;
}

std::uint64_t align(std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; }

void put16(std::string& out, std::size_t at, std::uint32_t value) { write16(out, at, static_cast<std::uint16_t>(value)); }

} // namespace

ResourceSection layOutResources(const std::vector<Resource>& resources, const Resource& payload,
                                std::uint64_t payloadSize, std::uint32_t rva) {
    // Sorted, so that each type's names and each name's languages follow
    // one another.
    std::vector<const Resource*> all;
    for (const Resource& resource : resources) {
        all.push_back(&resource);
    }
    all.push_back(&payload);
    std::stable_sort(all.begin(), all.end(), [](const Resource* a, const Resource* b) {
        if (!(a->type == b->type)) {
            return before(a->type, b->type);
        }
        if (!(a->name == b->name)) {
            return before(a->name, b->name);
        }
        return a->language < b->language;
    });

    // Sizes of the tables, level by level, and of the name texts.
    const auto sameType = [&](std::size_t a, std::size_t b) { return all[a]->type == all[b]->type; };
    const auto sameName = [&](std::size_t a, std::size_t b) { return sameType(a, b) && all[a]->name == all[b]->name; };

    std::vector<std::size_t> typeStarts, nameStarts;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i == 0 || !sameType(i, i - 1)) {
            typeStarts.push_back(i);
        }
        if (i == 0 || !sameName(i, i - 1)) {
            nameStarts.push_back(i);
        }
    }
    const auto tableSize = [](std::size_t entries) { return kTableSize + kEntrySize * entries; };
    const auto countWhile = [&](std::size_t from, auto same) {
        std::size_t n = 0;
        for (std::size_t i = from; i < all.size() && same(from, i); ++i) {
            n += 1;
        }
        return n;
    };
    // Root, then one table per type (its names), then one per name (its languages).
    std::size_t offset = tableSize(typeStarts.size());
    std::map<std::size_t, std::size_t> typeTable, nameTable;
    for (const std::size_t start : typeStarts) {
        typeTable[start] = offset;
        std::size_t names = 0;
        for (const std::size_t n : nameStarts) {
            names += (n >= start && sameType(start, n)) ? 1 : 0;
        }
        offset += tableSize(names);
    }
    for (const std::size_t start : nameStarts) {
        nameTable[start] = offset;
        offset += tableSize(countWhile(start, sameName));
    }
    // Name texts: a length, then the UTF-16 units.
    std::map<std::u16string, std::size_t> texts;
    for (const Resource* resource : all) {
        for (const ResourceId* id : {&resource->type, &resource->name}) {
            if (id->named && !texts.count(id->text)) {
                texts[id->text] = offset;
                offset += 2 + 2 * id->text.size();
            }
        }
    }
    offset = align(offset, 4);
    const std::size_t dataEntries = offset;
    offset += kDataEntrySize * all.size();

    std::string head(offset, '\0');
    const auto putTable = [&](std::size_t at, const std::vector<std::pair<const ResourceId*, std::uint32_t>>& entries) {
        std::size_t named = 0;
        for (const auto& entry : entries) {
            named += entry.first->named ? 1 : 0;
        }
        put16(head, at + 12, static_cast<std::uint32_t>(named));
        put16(head, at + 14, static_cast<std::uint32_t>(entries.size() - named));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ResourceId& id = *entries[i].first;
            const std::size_t entry = at + kTableSize + kEntrySize * i;
            write32(head, entry, id.named ? kSubdirectoryBit | static_cast<std::uint32_t>(texts.at(id.text)) : id.number);
            write32(head, entry + 4, entries[i].second);
        }
    };
    std::vector<std::pair<const ResourceId*, std::uint32_t>> root;
    for (const std::size_t start : typeStarts) {
        root.emplace_back(&all[start]->type, kSubdirectoryBit | static_cast<std::uint32_t>(typeTable[start]));
        std::vector<std::pair<const ResourceId*, std::uint32_t>> names;
        for (const std::size_t n : nameStarts) {
            if (n >= start && sameType(start, n)) {
                names.emplace_back(&all[n]->name, kSubdirectoryBit | static_cast<std::uint32_t>(nameTable[n]));
            }
        }
        putTable(typeTable[start], names);
    }
    putTable(0, root);
    std::vector<ResourceId> languageIds(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        languageIds[i] = ResourceId::of(all[i]->language);
    }
    for (const std::size_t start : nameStarts) {
        std::vector<std::pair<const ResourceId*, std::uint32_t>> languages;
        for (std::size_t i = start; i < all.size() && sameName(start, i); ++i) {
            languages.emplace_back(&languageIds[i], static_cast<std::uint32_t>(dataEntries + kDataEntrySize * i));
        }
        putTable(nameTable[start], languages);
    }
    for (const auto& [text, at] : texts) {
        put16(head, at, static_cast<std::uint32_t>(text.size()));
        for (std::size_t i = 0; i < text.size(); ++i) {
            put16(head, at + 2 + 2 * i, text[i]);
        }
    }

    // The data, each aligned to 8 as the resource compiler does; the
    // payload last.
    // Resource `i`'s data, of `size` bytes, starts where the head ends now.
    const auto putDataEntry = [&](std::size_t i, std::uint64_t size) {
        head.resize(align(head.size(), 8), '\0');
        const std::size_t entry = dataEntries + kDataEntrySize * i;
        write32(head, entry, rva + static_cast<std::uint32_t>(head.size()));
        write32(head, entry + 4, static_cast<std::uint32_t>(size));
        write32(head, entry + 8, all[i]->codePage);
    };
    std::size_t payloadIndex = 0;
    ResourceSection section;
    section.dataOffsets.resize(resources.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == &payload) {
            payloadIndex = i;
            continue;
        }
        putDataEntry(i, all[i]->bytes.size());
        section.dataOffsets[static_cast<std::size_t>(all[i] - resources.data())] = head.size();
        head += all[i]->bytes;
    }
    putDataEntry(payloadIndex, payloadSize);
    section.payloadOffset = head.size();
    // objdump stops walking the directory at data that ends the section, so
    // a few zero bytes follow the payload.
    section.size = head.size() + payloadSize + 8;
    section.head = std::move(head);
    return section;
}

} // namespace wrap
