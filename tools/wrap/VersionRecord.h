#pragma once
// The version record (RT_VERSION) of a Windows file: read from an existing
// image, changed, and written back in the layout the resource compiler
// gives it.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wrap {

// The fixed part of the record, as the version API returns it.
struct FixedFileInfo {
    std::uint32_t signature = 0; // 0xFEEF04BD
    std::uint32_t structureVersion = 0;
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
    std::uint32_t flagsMask = 0;
    std::uint32_t flags = 0;
    std::uint32_t os = 0;
    std::uint32_t fileType = 0;
    std::uint32_t fileSubtype = 0;
    std::uint32_t dateMS = 0;
    std::uint32_t dateLS = 0;
};
static_assert(sizeof(FixedFileInfo) == 52);

struct VersionRecord {
    FixedFileInfo fixed{};
    std::u16string tableKey; // language and code page of the strings, such as 040904B0
    std::vector<std::pair<std::u16string, std::u16string>> strings; // in the order they are stored
    std::vector<std::uint32_t> translations;                         // the VarFileInfo\Translation words

    // Replaces the value of `key`, or appends it when the record has none.
    void setString(const std::u16string& key, const std::u16string& value);
    const std::u16string* findString(const std::u16string& key) const;
    // Both the file and the product version numbers.
    void setVersionNumbers(const std::array<std::uint16_t, 4>& numbers);
};

// Throws WrapError naming `origin` when the data is not a version record
// with one string table.
VersionRecord parseVersionRecord(const void* data, std::size_t size, const std::string& origin);
std::string buildVersionRecord(const VersionRecord& record);

// Four dotted decimal numbers, each 0 to 65535 (leading zeros allowed, read
// as decimal); false for anything else.
bool parseVersionNumbers(const std::string& text, std::array<std::uint16_t, 4>& numbers);

} // namespace wrap
