// The launcher's check of its own resource directory before it makes
// anything: the installer, its installer-temp setting and its digest must
// each be one plain numbered entry, so that the system's lookup (which
// compares a number's low word and searches in its own order) cannot land
// on another entry than a reader of the file is shown.

#include "Payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using launcher::ambiguousResourceEntry;

namespace {

constexpr std::uint32_t kTable = 0x80000000u;

using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>; // name field, target

// A resource directory built table by table; the root, which must come
// first, is reserved at offset 0 for `rootEntries` entries.
class Directory {
public:
    explicit Directory(std::size_t rootEntries) : bytes(16 + 8 * rootEntries, '\0') {}

    std::uint32_t table(std::uint16_t named, const Entries& entries) {
        const auto at = static_cast<std::uint32_t>(bytes.size());
        bytes.resize(bytes.size() + 16 + 8 * entries.size());
        put(at, named, entries);
        return at;
    }
    std::uint32_t dataEntry() {
        const auto at = static_cast<std::uint32_t>(bytes.size());
        bytes.resize(bytes.size() + 16);
        return at;
    }
    void root(std::uint16_t named, const Entries& entries) { put(0, named, entries); }

    // The usual languages and names table of one raw-data resource.
    std::uint32_t resource(std::uint16_t name, std::uint16_t language = 0x409) {
        return kTable | table(0, {{name, kTable | table(0, {{language, dataEntry()}})}});
    }

    std::string bytes;

private:
    void put(std::uint32_t at, std::uint16_t named, const Entries& entries) {
        const auto numbered = static_cast<std::uint16_t>(entries.size() - named);
        std::memcpy(&bytes[at + 12], &named, 2);
        std::memcpy(&bytes[at + 14], &numbered, 2);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::memcpy(&bytes[at + 16 + 8 * i], &entries[i].first, 4);
            std::memcpy(&bytes[at + 20 + 8 * i], &entries[i].second, 4);
        }
    }
};

std::string check(const Directory& directory) {
    return ambiguousResourceEntry(reinterpret_cast<const unsigned char*>(directory.bytes.data()),
                                  static_cast<std::uint32_t>(directory.bytes.size()));
}

} // namespace

TEST(ResourceEntries, OnlyOnePlainEntryForEachResourceTheLauncherReadsPasses) {
    struct Row {
        const char* name;
        Directory (*make)();
        const char* problem; // empty: accepted
    };
    const Row rows[] = {
        {"as launcher-wrap writes it",
         [] {
             Directory d(2);
             const std::uint32_t lang100 = d.table(0, {{0x409, d.dataEntry()}});
             const std::uint32_t lang200 = d.table(0, {{0x409, d.dataEntry()}});
             const std::uint32_t names = d.table(0, {{100, kTable | lang100}, {200, kTable | lang200}});
             d.root(0, {{3, d.resource(1)}, {10, kTable | names}});
             return d;
         },
         ""},
        {"no raw data at all",
         [] {
             Directory d(1);
             d.root(0, {{16, d.resource(1)}});
             return d;
         },
         ""},
        {"another language only (the lookup's to refuse)",
         [] {
             Directory d(1);
             d.root(0, {{10, d.resource(100, 0x407)}});
             return d;
         },
         ""},
        {"the raw-data type twice",
         [] {
             Directory d(2);
             d.root(0, {{10, d.resource(100)}, {10, d.resource(100)}});
             return d;
         },
         "the raw-data type is given twice"},
        {"the raw-data type with high bits set",
         [] {
             Directory d(1);
             d.root(0, {{0x0001000A, d.resource(100)}});
             return d;
         },
         "the raw-data type has an entry whose name field 0x0001000A is not the number 10"},
        {"the installer twice",
         [] {
             Directory d(1);
             const std::uint32_t a = d.table(0, {{0x409, d.dataEntry()}});
             const std::uint32_t b = d.table(0, {{0x409, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(0, {{100, kTable | a}, {100, kTable | b}})}});
             return d;
         },
         "raw-data resource 100 is given twice"},
        {"a named entry whose low word is the installer's number, before it",
         [] {
             Directory d(1);
             const std::uint32_t a = d.table(0, {{0x409, d.dataEntry()}});
             const std::uint32_t b = d.table(0, {{0x409, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(1, {{0x80000064, kTable | a}, {100, kTable | b}})}});
             return d;
         },
         "raw-data resource 100 has an entry whose name field 0x80000064 is not the number 100"},
        {"the installer's only entry has its text bit set",
         [] {
             Directory d(1);
             const std::uint32_t a = d.table(0, {{0x409, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(0, {{0x80000064, kTable | a}})}});
             return d;
         },
         "raw-data resource 100 has an entry whose name field 0x80000064 is not the number 100"},
        {"the setting as a named entry",
         [] {
             Directory d(1);
             const std::uint32_t a = d.table(0, {{0x409, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(1, {{200, kTable | a}})}});
             return d;
         },
         "raw-data resource 200 has an entry whose name field 0x000000C8 is not the number 200"},
        {"the setting twice in its language",
         [] {
             Directory d(1);
             const std::uint32_t languages = d.table(0, {{0x409, d.dataEntry()}, {0x409, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(0, {{200, kTable | languages}})}});
             return d;
         },
         "raw-data resource 200 in its language is given twice"},
        {"a neutral language twice beside the installer's",
         [] {
             Directory d(1);
             const std::uint32_t languages = d.table(0, {{0, d.dataEntry()}, {0, d.dataEntry()}, {0x409, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(0, {{100, kTable | languages}})}});
             return d;
         },
         "raw-data resource 100 is given twice in one language"},
        {"a language entry with its text bit set",
         [] {
             Directory d(1);
             const std::uint32_t languages = d.table(0, {{0x409, d.dataEntry()}, {0x80000407, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(0, {{100, kTable | languages}})}});
             return d;
         },
         "raw-data resource 100 has a language entry whose name field 0x80000407 is not a language"},
        {"a table where the installer's data belongs",
         [] {
             Directory d(1);
             const std::uint32_t languages = d.table(0, {{0x409, kTable | d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(0, {{100, kTable | languages}})}});
             return d;
         },
         "raw-data resource 100 has a table where its data belongs"},
        {"a table outside the directory",
         [] {
             Directory d(1);
             d.root(0, {{10, kTable | 0x7FFFFFF0u}});
             return d;
         },
         "the table of raw-data resource 100 lies outside the directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check(row.make()), row.problem);
    }
}
