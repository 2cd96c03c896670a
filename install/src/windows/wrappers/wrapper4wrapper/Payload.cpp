/*
 * Checks the resource directory of the running image, then finds the installer and its setting
 * there and tells a package from an executable by its first bytes. requireResourceShape locates
 * the directory in the mapped image and hands it to resourceShapeProblem, which walks it with a
 * ShapeCheck of its own; a non-empty text comes back as a PmkError. The lookups further down go
 * through Resource and do not repeat the walk, so the check has to come before them. Nothing is
 * kept between calls.
 */
#include "Payload.h"

#include "common/diagnostics/PmkError.h"
#include "common/share/InstallerDigestFormat.h"
#include "common/share/tstrings.h"
#include "windows/common/SysInfo.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using tstrings::TextBuilder;

namespace launcher {

namespace {

// The walk and the lookup share this number, so the entry that was checked is the entry that is
// fetched.
constexpr int kInstallerResource = 100;
constexpr LANGID kInstallerLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// Every compound file starts with these bytes; no Windows executable does
// (those start with MZ).
constexpr unsigned char kCompoundFileSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// The top bit of an entry's target tells a table from a data entry; the other 31 bits are an
// offset from the directory's start.
constexpr std::uint32_t kTextBit = 0x80000000u;
constexpr std::uint32_t kTableSize = 16;
constexpr std::uint32_t kEntrySize = 8;
constexpr std::uint32_t kDataEntrySize = 16;

// Copied rather than read through a cast pointer, since an offset taken from the file need not be
// aligned. The caller has checked the bounds.
std::uint32_t read32(const unsigned char* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}

std::uint16_t read16(const unsigned char* at) {
    std::uint16_t value = 0;
    std::memcpy(&value, at, 2);
    return value;
}

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
    return text;
}

// The walk of the directory: each table and data entry once, so that the
// work stays within the directory's size whatever it holds.
class ShapeCheck {
public:
    // Keeps the pointer without copying, so the directory must outlive the walk. An object serves
    // one run(): a second would find its tables already claimed.
    ShapeCheck(const unsigned char* directory, std::uint32_t size, std::uint32_t directoryRva, std::uint32_t dataStart)
        : directory(directory), size(size), directoryRva(directoryRva), dataStart(dataStart) {}

    // Goes down the three levels (type, name, language) and returns the first problem it meets. A
    // directory without an installer passes; carriesPackage handles that case.
    std::string run() {
        std::vector<Entry> types;
        if (!table(0, "types", false, types)) {
            return problem;
        }
        for (const Entry& type : types) {
            if (!known(type.id)) {
                return "it carries resources of type " + std::to_string(type.id) + ", which launcher-wrap does not write";
            }
            std::vector<Entry> names;
            if (!table(type.target, "names", false, names)) {
                return problem;
            }
            for (const Entry& name : names) {
                const bool raw = type.id == kRawData;
                if (raw && name.id != kInstallerResource && name.id != kInstallerTempResource && name.id != kDigestResource) {
                    return "it carries raw-data resource " + std::to_string(name.id) + ", which launcher-wrap does not write";
                }
                std::vector<Entry> languages;
                if (!table(name.target, "languages", true, languages)) {
                    return problem;
                }
                const std::string what = "resource " + std::to_string(name.id) + " of type " + std::to_string(type.id);
                for (const Entry& language : languages) {
                    // Which language the installer and the setting are
                    // looked up in is Resource::getPtr's to judge.
                    const bool judgedByLookup =
                        raw && (name.id == kInstallerResource || name.id == kInstallerTempResource);
                    if (!judgedByLookup && language.id != kInstallerLanguage) {
                        return what + " is in language " + std::to_string(language.id) + ", not in the launcher's";
                    }
                    std::uint32_t dataSize = 0;
                    // data() does not know which resource it is looking at, so the resource is
                    // named here in front of its text.
                    if (!data(language.target, dataSize)) {
                        return what + ": " + problem;
                    }
                    if (raw && name.id == kInstallerResource && dataSize == 0) {
                        return "its installer is empty";
                    }
                    if (raw && name.id == kDigestResource && dataSize != installer_digest_format::kSize) {
                        return "its installer digest is " + std::to_string(dataSize) + " bytes, not " +
                               std::to_string(installer_digest_format::kSize);
                    }
                }
            }
        }
        return {};
    }

private:
    // The target is kept as read, top bit included: table() masks the bit off, and for a language
    // entry table() has already made sure it is clear, so data() takes the target as a plain
    // offset.
    struct Entry {
        std::uint16_t id;
        std::uint32_t target;
    };

    static bool known(std::uint16_t type) {
        return type == 3 || type == kRawData || type == 14 || type == 16 || type == 24;
    }

    // Tables and data entries share one set of starting offsets, so a table that leads back to an
    // earlier one, or two entries with one target, end the walk here.
    bool claim(std::uint32_t offset) {
        if (!claimed.insert(offset).second) {
            problem = "a table or data entry is reached twice";
            return false;
        }
        return true;
    }

    // The numbered entries of the table at `offset`, each a plain number,
    // given once and in rising order; `leaves` for the language level.
    bool table(std::uint32_t offset, const char* level, bool leaves, std::vector<Entry>& entries) {
        offset &= ~kTextBit;
        // Comparing by subtraction cannot wrap: offset > size is ruled out first, whereas offset +
        // kTableSize could overflow.
        if (offset > size || size - offset < kTableSize) {
            problem = std::string("a table of ") + level + " lies outside the directory";
            return false;
        }
        if (!claim(offset)) {
            return false;
        }
        const std::uint32_t named = read16(directory + offset + 12);
        const std::uint32_t count = named + read16(directory + offset + 14);
        // Dividing the room left avoids a product. With a size of 100 and an offset of 40, 44
        // bytes remain after the header, which hold 5 entries; a count of 6 is refused.
        if ((size - offset - kTableSize) / kEntrySize < count) {
            problem = std::string("a table of ") + level + " lies outside the directory";
            return false;
        }
        if (named != 0) {
            problem = std::string("a table of ") + level + " holds named entries";
            return false;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const unsigned char* entry = directory + offset + kTableSize + kEntrySize * i;
            const std::uint32_t name = read32(entry);
            const std::uint32_t target = read32(entry + 4);
            // Also what makes the cast to 16 bits below lossless.
            if (name > 0xFFFF) {
                problem = std::string("an entry among the ") + level + " has the name field " + hex32(name) +
                          ", not a number";
                return false;
            }
            // Relies on `entries` being empty when the caller passes it in. Types 3, 10, 10 are
            // reported as two entries of 10; 3, 16, 14 as 14 following 16.
            if (!entries.empty() && name <= entries.back().id) {
                problem = name == entries.back().id ? std::string("two entries of ") + level + " " + std::to_string(name)
                                                    : std::string(level) + " " + std::to_string(name) + " follows " +
                                                          std::to_string(entries.back().id) + ", out of order";
                return false;
            }
            // This fixes the depth at three levels: above the languages the bit must be set, at
            // the languages clear. A target of 0x80000030 leads to the table at 0x30 among the
            // names and is refused among the languages.
            if (((target & kTextBit) != 0) == leaves) {
                problem = leaves ? "a language entry leads to a table" : std::string("an entry of ") + level + " has no table";
                return false;
            }
            entries.push_back({static_cast<std::uint16_t>(name), target});
        }
        return true;
    }

    bool data(std::uint32_t offset, std::uint32_t& dataSize) {
        if (offset > size || size - offset < kDataEntrySize) {
            problem = "its data entry lies outside the directory";
            return false;
        }
        if (!claim(offset)) {
            return false;
        }
        // Unlike the targets, this address counts from the image's start, so it is compared with
        // directoryRva + size. The sums are made in 64 bits: 0xFFFFFFF0 + 0x20 stays above the end
        // instead of wrapping to 0x10. With the directory at 0x5000 and a size of 0x1000, 0x100
        // bytes at 0x5F00 just fit.
        const std::uint64_t rva = read32(directory + offset);
        dataSize = read32(directory + offset + 4);
        if (rva < dataStart || rva + dataSize > std::uint64_t{directoryRva} + size) {
            problem = "its data lies outside the bytes its section maps from the file";
            return false;
        }
        return true;
    }

    static constexpr std::uint16_t kRawData = 10;
    static constexpr std::uint16_t kDigestResource = installer_digest_format::kResourceId;
    const unsigned char* directory;
    std::uint32_t size;
    std::uint32_t directoryRva;
    std::uint32_t dataStart;
    std::set<std::uint32_t> claimed;
    // Set by whichever of claim(), table() and data() fails; it has a meaning only after one of
    // them returned false.
    std::string problem;
};

} // namespace

std::string resourceShapeProblem(const unsigned char* directory, std::uint32_t size, std::uint32_t directoryRva,
                                 std::uint32_t dataStart) {
    return ShapeCheck(directory, size, directoryRva, dataStart).run();
}

void requireResourceShape() {
    const auto* image = reinterpret_cast<const unsigned char*>(SysInfo::getCurrentModuleHandle());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& resources = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
    std::string problem;
    // The directory's own Size field is not consulted: the bound handed on is the end of the
    // section's file bytes.
    if (resources.VirtualAddress == 0) {
        problem = "it has no resources";
    } else {
        // The bytes of the directory's section that the loader mapped from
        // the file (its VirtualSize in whole pages, as far as its raw data
        // goes); past them are zeros or another section.
        problem = "its resource directory lies outside its sections";
        // At least 1, since the rounding below divides by it.
        const std::uint64_t alignment = std::max<std::uint64_t>(1, nt->OptionalHeader.SectionAlignment);
        const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
            const std::uint64_t mapped =
                section->Misc.VirtualSize != 0 ? section->Misc.VirtualSize : section->SizeOfRawData;
            // A VirtualSize of 0x1234 with pages of 0x1000 rounds up to 0x2000; raw data of 0x1400
            // bytes then gives 0x1400, raw data of 0x3000 gives 0x2000. The minimum never exceeds
            // SizeOfRawData, so the cast loses nothing.
            const auto fromFile = static_cast<DWORD>(
                std::min<std::uint64_t>((mapped + alignment - 1) / alignment * alignment, section->SizeOfRawData));
            if (resources.VirtualAddress >= section->VirtualAddress &&
                resources.VirtualAddress - section->VirtualAddress < fromFile) {
                const DWORD size = fromFile - (resources.VirtualAddress - section->VirtualAddress);
                // Replaces the text set before the loop, with an empty one when the shape is
                // right. If no section holds the directory, that earlier text stands and is
                // thrown.
                problem = resourceShapeProblem(image + resources.VirtualAddress, size, resources.VirtualAddress,
                                               section->VirtualAddress);
                break;
            }
        }
    }
    if (!problem.empty()) {
        throw PmkError(tstrings::TextBuilder("The launcher's resources are not as launcher-wrap writes them (")
                           << problem
                           << "): the file was changed after it was made, and what runs could differ from what it "
                              "shows, so nothing runs",
                       SourceLocation::current());
    }
}

Resource installerResource() {
    return Resource(kInstallerResource, reinterpret_cast<std::uintptr_t>(RT_RCDATA), SysInfo::getCurrentModuleHandle(),
                    kInstallerLanguage);
}

InstallerTemp installerTempSetting() {
    const Resource setting(kInstallerTempResource, reinterpret_cast<std::uintptr_t>(RT_RCDATA),
                           SysInfo::getCurrentModuleHandle(), kInstallerLanguage);
    // Asked for any language, so that a setting in another language is not taken for no setting
    // but goes on to getPtr, which refuses it.
    if (!setting.carriedInAnyLanguage()) {
        return InstallerTemp::User;
    }
    std::uint32_t size = 0;
    const void* bytes = setting.getPtr(size);
    return installerTempOf(bytes, size);
}

bool isPackage(const void* payload, std::uint32_t size) {
    // The size is compared first, so a payload shorter than the signature is never read and counts
    // as an executable.
    return size >= sizeof(kCompoundFileSignature) &&
           std::memcmp(payload, kCompoundFileSignature, sizeof(kCompoundFileSignature)) == 0;
}

bool carriesPackage() {
    const Resource installer = installerResource();
    if (!installer.exists()) {
        return false;
    }
    std::uint32_t size = 0;
    const void* payload = installer.getPtr(size);
    return isPackage(payload, size);
}

// msiexec takes a package by any name, but a user who finds it expects the
// usual one.
std::string installerName(const std::string& exeName, bool package) {
    if (!package) {
        return exeName;
    }
    // Only the last extension goes: setup.1.2.exe gives setup.1.2.msi, and a name without a dot
    // just gains .msi. Expects a bare file name, as a dot in a folder's name would be cut at too.
    const std::size_t dot = exeName.find_last_of('.');
    return (dot == std::string::npos ? exeName : exeName.substr(0, dot)) + ".msi";
}

} // namespace launcher
