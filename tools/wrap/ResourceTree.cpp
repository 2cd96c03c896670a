#include "ResourceTree.h"

#include "Text.h"
#include "WrapError.h"

#include <algorithm>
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
    ResourceId id;
    bool subdirectory = false;
    std::uint32_t offset = 0; // from the start of the directory
};

// The resource directory of a file, read table by table. What a hostile
// directory could make it do over and over (a table reached from many
// entries, tables laid over one another, one data entry or one name
// shared by many entries) is refused or counted against the file's size.
class DirectoryReader {
public:
    DirectoryReader(InputFile& file, const PeHeaders& headers)
        : file(file), headers(headers), budget(file.size()) {
        const DataDirectory& directory = headers.directories.at(kResourceDirectory);
        const int section = headers.sectionOf(directory.rva);
        if (section < 0) {
            throw malformed("it lies outside the sections");
        }
        const Section& holder = headers.sections[static_cast<std::size_t>(section)];
        base = headers.fileOffsetOf(directory.rva, kTableSize, file.describe(), "its resource directory");
        end = static_cast<std::uint64_t>(holder.rawPointer) + holder.rawSize;
    }

    std::vector<Entry> table(std::uint32_t offset) {
        const std::string header = bytes(offset, kTableSize);
        const std::size_t count = static_cast<std::size_t>(read16(header, 12)) + read16(header, 14);
        claimTable(offset, kTableSize + count * kEntrySize);
        const std::string raw = bytes(std::uint64_t{offset} + kTableSize, count * kEntrySize);
        std::vector<Entry> entries;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t name = read32(raw, kEntrySize * i);
            const std::uint32_t target = read32(raw, kEntrySize * i + 4);
            Entry entry;
            if (name & kSubdirectoryBit) {
                entry.id.named = true;
                entry.id.text = text(name & ~kSubdirectoryBit);
            } else {
                entry.id.number = static_cast<std::uint16_t>(name);
            }
            entry.subdirectory = (target & kSubdirectoryBit) != 0;
            entry.offset = target & ~kSubdirectoryBit;
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    // The data entry at `offset`: where the bytes lie in the file.
    ResourceLocation data(std::uint32_t offset, std::uint32_t& codePage) {
        if (!dataEntries.insert(offset).second) {
            throw malformed("two entries share one data entry");
        }
        const std::string entry = bytes(offset, kDataEntrySize);
        codePage = read32(entry, 8);
        ResourceLocation location;
        location.size = read32(entry, 4);
        location.offset = headers.fileOffsetOf(read32(entry, 0), location.size, file.describe(), "a resource's data");
        return location;
    }

    WrapError malformed(const std::string& why) const {
        return WrapError(file.describe() + " is malformed (its resource directory: " + why + ")");
    }

    InputFile& file;

private:
    std::string bytes(std::uint64_t offset, std::uint64_t count) {
        if (base + offset + count > end) {
            throw malformed("a table lies outside its section");
        }
        return file.read(base + offset, static_cast<std::size_t>(count), "the resource directory");
    }

    // Each table once, none over another: then the entries read add up to
    // no more than the section holds.
    void claimTable(std::uint64_t offset, std::uint64_t size) {
        const auto after = tables.lower_bound(offset);
        if ((after != tables.end() && after->first < offset + size) ||
            (after != tables.begin() && std::prev(after)->second > offset)) {
            throw malformed(after != tables.end() && after->first == offset ? "a table is reached twice"
                                                                            : "two tables overlap");
        }
        tables.emplace(offset, offset + size);
    }

    std::u16string text(std::uint32_t offset) {
        const std::size_t length = read16(bytes(offset, 2), 0);
        spend(2 * length, "its names");
        const std::string raw = bytes(std::uint64_t{offset} + 2, 2 * length);
        std::u16string name(length, u'\0');
        for (std::size_t i = 0; i < length; ++i) {
            name[i] = static_cast<char16_t>(read16(raw, 2 * i));
        }
        return name;
    }

    // Counts bytes that are about to be held against the file's size.
    void spend(std::uint64_t size, const char* what) {
        if (size > budget) {
            throw malformed(std::string(what) + " add up to more than the file");
        }
        budget -= size;
    }

    const PeHeaders& headers;
    std::uint64_t base = 0;
    std::uint64_t end = 0;
    std::uint64_t budget = 0;
    std::map<std::uint64_t, std::uint64_t> tables; // start -> end of every table read
    std::set<std::uint32_t> dataEntries;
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
    for (const Entry& type : reader.table(0)) {
        if (!type.subdirectory) {
            throw reader.malformed("a type without names");
        }
        for (const Entry& name : reader.table(type.offset)) {
            if (!name.subdirectory) {
                throw reader.malformed("a name without languages");
            }
            for (const Entry& language : reader.table(name.offset)) {
                if (language.subdirectory) {
                    throw reader.malformed("more than three levels");
                }
                ResourceEntry entry{type.id, name.id, language.id.number, 0, {}};
                entry.location = reader.data(language.offset, entry.codePage);
                found.push_back(std::move(entry));
            }
        }
    }
    return found;
}

std::vector<const ResourceEntry*> entriesOf(const std::vector<ResourceEntry>& directory, std::uint16_t type,
                                            std::uint16_t name) {
    std::vector<const ResourceEntry*> entries;
    for (const ResourceEntry& entry : directory) {
        if (entry.type.is(type) && entry.name.is(name)) {
            entries.push_back(&entry);
        }
    }
    return entries;
}

std::vector<Resource> readResources(InputFile& file, const std::vector<ResourceEntry>& directory,
                                    const std::function<bool(const ResourceId&, const ResourceId&)>& wanted) {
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
        resources.push_back({entry.type, entry.name, entry.language, entry.codePage,
                             file.read(entry.location.offset, entry.location.size, "a resource's data")});
    }
    return resources;
}

std::vector<Resource> readResources(InputFile& file, const PeHeaders& headers,
                                    const std::function<bool(const ResourceId&, const ResourceId&)>& wanted) {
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
