#pragma once
// The resources of an image: read from a file's resource directory, and a
// new resource section laid out the way the loader and the resource
// functions look them up (types, names and languages in sorted tables, then
// the data entries, then the data, each piece aligned).

#include "PeImage.h"

#include "common/share/InstallerDigestFormat.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wrap {

// A type or name: a number, or a text (then `number` is unused).
struct ResourceId {
    std::uint16_t number = 0;
    std::u16string text;
    bool named = false;

    static ResourceId of(std::uint16_t number) { return {number, {}, false}; }
    bool is(std::uint16_t value) const { return !named && number == value; }
    bool operator==(const ResourceId&) const = default;
};

struct Resource {
    ResourceId type;
    ResourceId name;
    std::uint16_t language = 0;
    std::uint32_t codePage = 0;
    std::string bytes;
};

// Resource types and the numbers and language of a launcher's resources.
constexpr std::uint16_t kIconType = 3;
constexpr std::uint16_t kDataType = 10;
constexpr std::uint16_t kIconGroupType = 14;
constexpr std::uint16_t kVersionType = 16;
constexpr std::uint16_t kManifestType = 24;
constexpr std::uint16_t kLanguage = 0x0409; // English (United States)
constexpr std::uint16_t kPayloadId = 100;
constexpr std::uint16_t kIconGroupId = 101;
constexpr std::uint16_t kFirstIconId = 1;
constexpr std::uint16_t kVersionId = 1;
constexpr std::uint16_t kManifestId = 1;
// The installer's digest, which a launcher may carry (one made before it
// was written does not).
constexpr std::uint16_t kDigestId = installer_digest_format::kResourceId;
constexpr std::uint32_t kDigestBytes = installer_digest_format::kSize;

// Where one resource's data lies in the file.
struct ResourceLocation {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

// One language entry of the directory: what it is and where its data lies.
// Numbers only: a directory holding a named entry is refused unread.
struct ResourceEntry {
    std::uint16_t type = 0;
    std::uint16_t name = 0;
    std::uint16_t language = 0;
    std::uint32_t codePage = 0;
    ResourceLocation location;
};

// The image's resource directory, read as the loader maps the image and
// only in the shape launcher-wrap writes, so that what it finds cannot
// depend on how a loader searches: types, names and languages, three
// levels; in every table numbered entries only (no named ones, no name
// field with its text bit or high bits set), each number once and in
// rising order, the loader's binary-search order; every table and every
// data entry used once, none over another; the tables and every entry's
// data wholly inside the bytes that the loader maps from the file for the
// directory's own section (its VirtualSize in whole pages, where the next
// section may start, not the raw data beyond), which no other section's
// addresses overlap. So the work and the memory it takes stay within a
// small multiple of the file's size, whatever the file.
// Empty when the image has no resources. Throws WrapError "<role> '<path>'
// is malformed (its resource directory: ...)" otherwise.
std::vector<ResourceEntry> readResourceDirectory(InputFile& file, const PeHeaders& headers);

// The language entries of resource type/name, in the directory's order.
std::vector<const ResourceEntry*> entriesOf(const std::vector<ResourceEntry>& directory, std::uint16_t type,
                                            std::uint16_t name);

// The one entry of resource type/name, which must be in the installer's
// language (kLanguage), or none; throws WrapError `refused` + "is carried in
// N languages" or "... in language 0x...., not in the installer's 0x0409".
const ResourceEntry* installerLanguageEntry(const std::vector<ResourceEntry>& directory, std::uint16_t type,
                                            std::uint16_t name, const std::string& refused);

// Every resource of the directory whose type and name `wanted` accepts, with
// its bytes; the others are not read at all (a large payload costs
// nothing). Throws WrapError when their data adds up to more than the file.
std::vector<Resource> readResources(InputFile& file, const std::vector<ResourceEntry>& directory,
                                    const std::function<bool(std::uint16_t, std::uint16_t)>& wanted);
// The same, with the directory read first.
std::vector<Resource> readResources(InputFile& file, const PeHeaders& headers,
                                    const std::function<bool(std::uint16_t, std::uint16_t)>& wanted);

// A resource section for address `rva`: the directory and the small
// resources in `head`, then the payload's bytes (written by the caller,
// `payloadSize` of them at `payloadOffset` within the section), last so that
// it can be streamed.
struct ResourceSection {
    std::string head;
    // Where each of `resources`' data lies within the section, in their order.
    std::vector<std::uint64_t> dataOffsets;
    std::uint64_t payloadOffset = 0;
    std::uint64_t size = 0; // the section's content: head, payload, padding
};
ResourceSection layOutResources(const std::vector<Resource>& resources, const Resource& payload,
                                std::uint64_t payloadSize, std::uint32_t rva);

} // namespace wrap
