#pragma once
// What a built launcher shows to Windows and the shell, read back from the
// file the way they read it: the version record through the version API,
// the icon through its group resource. Paths are UTF-8.

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace packaging {

struct VersionInfo {
    bool found = false;
    std::string fileVersion;    // from the fixed part, as a.b.c.d
    std::string productVersion; // likewise
    std::string translation;    // the first language and code page, such as 040904b0
    std::map<std::string, std::string> texts; // StringFileInfo values as UTF-8, by name
};

// Through GetFileVersionInfoW and VerQueryValueW.
VersionInfo readVersionInfo(const std::string& path);

// One image of an icon: its directory entry and a digest of its bytes.
struct IconEntry {
    int width = 0; // 256 for a stored 0
    int height = 0;
    int bitCount = 0;
    std::uint32_t size = 0;
    std::uint64_t digest = 0;
    bool operator==(const IconEntry&) const = default;
};

// The images that icon group `group` of an image file refers to, in order;
// an image missing from the file, or of another size than the group says,
// has digest 0.
std::vector<IconEntry> readIconGroup(const std::string& path, WORD group);
// The images of an .ico file.
std::vector<IconEntry> readIcoFile(const std::string& path);

// Every resource of an image file: "type/name/language" -> bytes.
std::map<std::string, std::string> readAllResources(const std::string& path);

std::uint64_t digest(const void* data, std::size_t size);
std::string describe(const IconEntry& entry);

} // namespace packaging
