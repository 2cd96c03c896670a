#pragma once
// The version record (RT_VERSION) of a Windows file: read from an existing
// image, changed, and written back in the layout the resource compiler
// gives it.

#include <windows.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace wrap {

struct VersionRecord {
    VS_FIXEDFILEINFO fixed{};
    std::wstring tableKey; // language and code page of the strings, such as 040904B0
    std::vector<std::pair<std::wstring, std::wstring>> strings; // in the order they are stored
    std::vector<DWORD> translations;                             // the VarFileInfo\Translation words

    // Replaces the value of `key`, or appends it when the record has none.
    void setString(const std::wstring& key, const std::wstring& value);
    const std::wstring* findString(const std::wstring& key) const;
    // Both the file and the product version numbers.
    void setVersionNumbers(const std::array<WORD, 4>& numbers);
};

// Throws WrapError naming `origin` when the data is not a version record
// with one string table.
VersionRecord parseVersionRecord(const void* data, std::size_t size, const std::string& origin);
std::string buildVersionRecord(const VersionRecord& record);

// Four dotted decimal numbers, each 0 to 65535 (leading zeros allowed, read
// as decimal); false for anything else.
bool parseVersionNumbers(const std::wstring& text, std::array<WORD, 4>& numbers);

} // namespace wrap
