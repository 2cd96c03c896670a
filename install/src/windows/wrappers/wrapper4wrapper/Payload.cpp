#include "Payload.h"

#include "common/diagnostics/PmkError.h"
#include "common/share/InstallerDigestFormat.h"
#include "common/share/tstrings.h"
#include "windows/common/SysInfo.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace launcher {

namespace {

constexpr int kInstallerResource = 100;
// The one language the installer is carried in, as launcher-wrap and the
// resource script write it.
constexpr LANGID kInstallerLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// Every compound file starts with these bytes; no Windows executable does
// (those start with MZ).
constexpr unsigned char kCompoundFileSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

constexpr std::uint32_t kTextBit = 0x80000000u;
constexpr std::uint32_t kTableSize = 16;
constexpr std::uint32_t kEntrySize = 8;

struct Found {
    std::string problem;   // not empty: what is wrong
    std::uint32_t target = 0; // the matching entry's target field, when one was found
    bool present = false;
};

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

// The entry for number `id` in the table at `offset`: every entry whose
// name field's low word is `id` counts, whatever its kind, as the system's
// lookup may land on any of them.
Found entryFor(const unsigned char* directory, std::uint32_t size, std::uint32_t offset, std::uint16_t id,
               const std::string& what) {
    Found found;
    if (offset > size || size - offset < kTableSize) {
        found.problem = "the table of " + what + " lies outside the directory";
        return found;
    }
    const std::uint32_t named = read16(directory + offset + 12);
    const std::uint32_t count = named + read16(directory + offset + 14);
    if ((size - offset - kTableSize) / kEntrySize < count) {
        found.problem = "the table of " + what + " lies outside the directory";
        return found;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* entry = directory + offset + kTableSize + kEntrySize * i;
        const std::uint32_t name = read32(entry);
        if ((name & 0xFFFF) != id) {
            continue;
        }
        if (found.present) {
            found.problem = what + " is given twice";
            return found;
        }
        found.present = true;
        found.target = read32(entry + 4);
        if (i < named || name != id) {
            char field[16];
            std::snprintf(field, sizeof(field), "0x%08X", static_cast<unsigned>(name));
            found.problem = what + " has an entry whose name field " + field + " is not the number " +
                            std::to_string(id);
            return found;
        }
    }
    return found;
}

} // namespace

std::string ambiguousResourceEntry(const unsigned char* directory, std::uint32_t size) {
    const auto rcdata = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(RT_RCDATA));
    const Found type = entryFor(directory, size, 0, rcdata, "the raw-data type");
    if (!type.problem.empty() || !type.present) {
        return type.problem;
    }
    if ((type.target & kTextBit) == 0) {
        return "the raw-data type has no table of names";
    }
    for (const std::uint16_t id : {static_cast<std::uint16_t>(kInstallerResource),
                                   static_cast<std::uint16_t>(kInstallerTempResource),
                                   static_cast<std::uint16_t>(installer_digest_format::kResourceId)}) {
        const std::string what = "raw-data resource " + std::to_string(id);
        const Found name = entryFor(directory, size, type.target & ~kTextBit, id, what);
        if (!name.problem.empty()) {
            return name.problem;
        }
        if (!name.present) {
            continue;
        }
        if ((name.target & kTextBit) == 0) {
            return what + " has no table of languages";
        }
        // Which language the lookup takes is Resource::getPtr's to judge;
        // here each entry must be a plain language number, given once.
        const std::uint32_t languages = name.target & ~kTextBit;
        const Found table = entryFor(directory, size, languages, kInstallerLanguage, what + " in its language");
        if (!table.problem.empty()) {
            return table.problem;
        }
        const std::uint32_t named = read16(directory + languages + 12);
        const std::uint32_t count = named + read16(directory + languages + 14);
        std::vector<std::uint32_t> seen;
        for (std::uint32_t i = 0; i < count; ++i) {
            const unsigned char* entry = directory + languages + kTableSize + kEntrySize * i;
            const std::uint32_t language = read32(entry);
            if (i < named || language > 0xFFFF) {
                char field[16];
                std::snprintf(field, sizeof(field), "0x%08X", static_cast<unsigned>(language));
                return what + " has a language entry whose name field " + field + " is not a language";
            }
            if ((read32(entry + 4) & kTextBit) != 0) {
                return what + " has a table where its data belongs";
            }
            seen.push_back(language);
        }
        std::sort(seen.begin(), seen.end());
        if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
            return what + " is given twice in one language";
        }
    }
    return {};
}

void requireUnambiguousResources() {
    const auto* image = reinterpret_cast<const unsigned char*>(SysInfo::getCurrentModuleHandle());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& resources = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
    if (resources.VirtualAddress == 0 || resources.Size == 0) {
        return;
    }
    const std::string problem = ambiguousResourceEntry(image + resources.VirtualAddress, resources.Size);
    if (!problem.empty()) {
        throw PmkError<std::runtime_error>(
            tstrings::TextBuilder("The launcher's resource directory is not one that launcher-wrap writes (")
                << problem << "): the file was changed after it was made, and what runs could differ from what it "
                              "shows, so nothing runs",
            PMK_HERE("launcher::requireUnambiguousResources"));
    }
}

Resource installerResource() {
    return Resource(kInstallerResource, reinterpret_cast<std::uintptr_t>(RT_RCDATA), SysInfo::getCurrentModuleHandle(),
                    kInstallerLanguage);
}

InstallerTemp installerTempSetting() {
    const Resource setting(kInstallerTempResource, reinterpret_cast<std::uintptr_t>(RT_RCDATA),
                           SysInfo::getCurrentModuleHandle(), kInstallerLanguage);
    if (!setting.carriedInAnyLanguage()) {
        return InstallerTemp::User;
    }
    std::uint32_t size = 0;
    const void* bytes = setting.getPtr(size);
    return installerTempOf(bytes, size);
}

bool isPackage(const void* payload, std::uint32_t size) {
    return size >= sizeof(kCompoundFileSignature) &&
           std::memcmp(payload, kCompoundFileSignature, sizeof(kCompoundFileSignature)) == 0;
}

// The refusal path never needed the payload: a launcher without one carries
// no package, and is refused exactly as before.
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
    const std::size_t dot = exeName.find_last_of('.');
    return (dot == std::string::npos ? exeName : exeName.substr(0, dot)) + ".msi";
}

} // namespace launcher
