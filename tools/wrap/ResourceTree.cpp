#include "ResourceTree.h"

#include "Text.h"
#include "WrapError.h"

#include <algorithm>
#include <map>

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

// The resource directory of a file, read table by table.
class DirectoryReader {
public:
    DirectoryReader(InputFile& file, const PeHeaders& headers) : file(file), headers(headers) {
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
        const std::string raw = bytes(offset + kTableSize, count * kEntrySize);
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
    std::string bytes(std::uint64_t offset, std::size_t count) {
        if (base + offset + count > end) {
            throw malformed("a table lies outside its section");
        }
        return file.read(base + offset, count, "the resource directory");
    }

    std::u16string text(std::uint32_t offset) {
        const std::size_t length = read16(bytes(offset, 2), 0);
        const std::string raw = bytes(offset + 2, 2 * length);
        std::u16string name(length, u'\0');
        for (std::size_t i = 0; i < length; ++i) {
            name[i] = static_cast<char16_t>(read16(raw, 2 * i));
        }
        return name;
    }

    const PeHeaders& headers;
    std::uint64_t base = 0;
    std::uint64_t end = 0;
};

// Calls `found` with type, name, language entry for every resource.
template <class Found>
void walk(DirectoryReader& reader, Found found) {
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
                found(type.id, name.id, language);
            }
        }
    }
}

bool hasResources(const PeHeaders& headers) {
    return headers.directories.size() > kResourceDirectory && headers.directories[kResourceDirectory].rva != 0;
}

} // namespace

std::vector<Resource> readResources(InputFile& file, const PeHeaders& headers,
                                    const std::function<bool(const ResourceId&, const ResourceId&)>& wanted) {
    std::vector<Resource> resources;
    if (!hasResources(headers)) {
        return resources;
    }
    DirectoryReader reader(file, headers);
    walk(reader, [&](const ResourceId& type, const ResourceId& name, const Entry& language) {
        if (!wanted(type, name)) {
            return;
        }
        Resource resource{type, name, language.id.number, 0, {}};
        const ResourceLocation location = reader.data(language.offset, resource.codePage);
        resource.bytes = file.read(location.offset, location.size, "a resource's data");
        resources.push_back(std::move(resource));
    });
    return resources;
}

bool locateResource(InputFile& file, const PeHeaders& headers, std::uint16_t type, std::uint16_t name,
                    ResourceLocation& location) {
    if (!hasResources(headers)) {
        return false;
    }
    DirectoryReader reader(file, headers);
    bool found = false;
    walk(reader, [&](const ResourceId& t, const ResourceId& n, const Entry& language) {
        if (!found && t.is(type) && n.is(name)) {
            std::uint32_t codePage = 0;
            location = reader.data(language.offset, codePage);
            found = true;
        }
    });
    return found;
}

std::vector<LocatedEntry> locateEntries(InputFile& file, const PeHeaders& headers, std::uint16_t type,
                                        std::uint16_t name) {
    std::vector<LocatedEntry> entries;
    if (!hasResources(headers)) {
        return entries;
    }
    DirectoryReader reader(file, headers);
    walk(reader, [&](const ResourceId& t, const ResourceId& n, const Entry& language) {
        if (t.is(type) && n.is(name)) {
            std::uint32_t codePage = 0;
            entries.push_back({language.id.number, reader.data(language.offset, codePage)});
        }
    });
    return entries;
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
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == &payload) {
            payloadIndex = i;
            continue;
        }
        putDataEntry(i, all[i]->bytes.size());
        head += all[i]->bytes;
    }
    putDataEntry(payloadIndex, payloadSize);
    ResourceSection section;
    section.payloadOffset = head.size();
    // objdump stops walking the directory at data that ends the section, so
    // a few zero bytes follow the payload.
    section.size = head.size() + payloadSize + 8;
    section.head = std::move(head);
    return section;
}

} // namespace wrap
