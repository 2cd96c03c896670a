// The launcher's check of its own resource directory before it makes
// anything: only the shape launcher-wrap writes passes, so that the
// system's lookup (which compares a number's low word and searches in its
// own order) cannot land on another entry than a reader of the file is
// shown.

#include "Payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using launcher::resourceShapeProblem;

namespace {

constexpr std::uint32_t kTable = 0x80000000u;
// Where the directory is mapped: its section starts there too.
constexpr std::uint32_t kRva = 0x1000;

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
    // A data entry of `size` bytes at `rva` (by default its own 16 bytes).
    std::uint32_t dataEntry(std::uint32_t size = 16, std::uint32_t rva = 0) {
        const auto at = static_cast<std::uint32_t>(bytes.size());
        bytes.resize(bytes.size() + 16);
        rva = rva == 0 ? kRva + at : rva;
        std::memcpy(&bytes[at], &rva, 4);
        std::memcpy(&bytes[at + 4], &size, 4);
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
    return resourceShapeProblem(reinterpret_cast<const unsigned char*>(directory.bytes.data()),
                                static_cast<std::uint32_t>(directory.bytes.size()), kRva, kRva);
}

} // namespace

TEST(ResourceEntries, OnlyTheShapeLauncherWrapWritesPasses) {
    struct Row {
        const char* name;
        Directory (*make)();
        const char* problem; // empty: accepted
    };
    const Row rows[] = {
        {"as launcher-wrap writes it",
         [] {
             Directory d(3);
             const std::uint32_t lang100 = d.table(0, {{0x409, d.dataEntry()}});
             const std::uint32_t lang200 = d.table(0, {{0x409, d.dataEntry()}});
             const std::uint32_t lang201 = d.table(0, {{0x409, d.dataEntry()}});
             const std::uint32_t names =
                 d.table(0, {{100, kTable | lang100}, {200, kTable | lang200}, {201, kTable | lang201}});
             d.root(0, {{3, d.resource(1)}, {10, kTable | names}, {16, d.resource(1)}});
             return d;
         },
         ""},
        {"no raw data (the lookup refuses the missing installer)",
         [] {
             Directory d(1);
             d.root(0, {{16, d.resource(1)}});
             return d;
         },
         ""},
        {"the installer in another language only (the lookup refuses it)",
         [] {
             Directory d(1);
             d.root(0, {{10, d.resource(100, 0x407)}});
             return d;
         },
         ""},
        {"the version record in another language",
         [] {
             Directory d(1);
             d.root(0, {{16, d.resource(1, 0x407)}});
             return d;
         },
         "resource 1 of type 16 is in language 1031, not in the launcher's"},
        {"the raw-data type twice",
         [] {
             Directory d(2);
             d.root(0, {{10, d.resource(100)}, {10, d.resource(200)}});
             return d;
         },
         "two entries of types 10"},
        {"types out of order",
         [] {
             Directory d(2);
             d.root(0, {{16, d.resource(1)}, {10, d.resource(100)}});
             return d;
         },
         "types 10 follows 16, out of order"},
        {"the raw-data type with high bits set",
         [] {
             Directory d(1);
             d.root(0, {{0x0001000A, d.resource(100)}});
             return d;
         },
         "an entry among the types has the name field 0x0001000A, not a number"},
        {"an unknown type",
         [] {
             Directory d(1);
             d.root(0, {{23, d.resource(1)}});
             return d;
         },
         "it carries resources of type 23, which launcher-wrap does not write"},
        {"the installer twice",
         [] {
             Directory d(1);
             const std::uint32_t a = d.table(0, {{0x409, d.dataEntry()}});
             const std::uint32_t b = d.table(0, {{0x409, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(0, {{100, kTable | a}, {100, kTable | b}})}});
             return d;
         },
         "two entries of names 100"},
        {"a named entry whose low word is the installer's number",
         [] {
             Directory d(1);
             const std::uint32_t a = d.table(0, {{0x409, d.dataEntry()}});
             const std::uint32_t b = d.table(0, {{0x409, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(1, {{0x80000064, kTable | a}, {100, kTable | b}})}});
             return d;
         },
         "a table of names holds named entries"},
        {"a text bit among the numbered entries",
         [] {
             Directory d(1);
             const std::uint32_t a = d.table(0, {{0x409, d.dataEntry()}});
             const std::uint32_t b = d.table(0, {{0x409, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(0, {{100, kTable | a}, {0x80000064, kTable | b}})}});
             return d;
         },
         "an entry among the names has the name field 0x80000064, not a number"},
        {"unknown raw data",
         [] {
             Directory d(1);
             d.root(0, {{10, d.resource(150)}});
             return d;
         },
         "it carries raw-data resource 150, which launcher-wrap does not write"},
        {"the setting twice in its language",
         [] {
             Directory d(1);
             const std::uint32_t languages = d.table(0, {{0x409, d.dataEntry()}, {0x409, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(0, {{200, kTable | languages}})}});
             return d;
         },
         "two entries of languages 1033"},
        {"a language entry with its text bit set",
         [] {
             Directory d(1);
             const std::uint32_t languages = d.table(0, {{0x80000409, d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(0, {{100, kTable | languages}})}});
             return d;
         },
         "an entry among the languages has the name field 0x80000409, not a number"},
        {"a table where the installer's data belongs",
         [] {
             Directory d(1);
             const std::uint32_t languages = d.table(0, {{0x409, kTable | d.dataEntry()}});
             d.root(0, {{10, kTable | d.table(0, {{100, kTable | languages}})}});
             return d;
         },
         "a language entry leads to a table"},
        {"a table reached twice",
         [] {
             Directory d(2);
             const std::uint32_t names = d.resource(100);
             d.root(0, {{3, names}, {10, names}});
             return d;
         },
         "a table or data entry is reached twice"},
        {"a table outside the directory",
         [] {
             Directory d(1);
             d.root(0, {{10, kTable | 0x7FFFFFF0u}});
             return d;
         },
         "a table of names lies outside the directory"},
        {"an empty installer",
         [] {
             Directory d(1);
             d.root(0, {{10, kTable | d.table(0, {{100, kTable | d.table(0, {{0x409, d.dataEntry(0)}})}})}});
             return d;
         },
         "its installer is empty"},
        {"a digest of 15 bytes",
         [] {
             Directory d(1);
             d.root(0, {{10, kTable | d.table(0, {{201, kTable | d.table(0, {{0x409, d.dataEntry(15)}})}})}});
             return d;
         },
         "its installer digest is 15 bytes, not 16"},
        {"the installer's data past the mapped bytes",
         [] {
             Directory d(1);
             d.root(0, {{10, kTable | d.table(0, {{100, kTable | d.table(0, {{0x409, d.dataEntry(16, 0x9000)}})}})}});
             return d;
         },
         "resource 100 of type 10: its data lies outside the bytes its section maps from the file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check(row.make()), row.problem);
    }
}
