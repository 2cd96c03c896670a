#pragma once
// The resources of an image: read from a file's resource directory, and a
// new resource section laid out the way the loader and the resource
// functions look them up (types, names and languages in sorted tables, then
// the data entries, then the data, each piece aligned).

#include "PeImage.h"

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

// Every resource of the image whose type and name `wanted` accepts, with its
// bytes; the others are not read at all (a large payload costs nothing).
// Throws WrapError naming the file when the directory is malformed.
std::vector<Resource> readResources(InputFile& file, const PeHeaders& headers,
                                    const std::function<bool(const ResourceId&, const ResourceId&)>& wanted);

// Where one resource's data lies in the file.
struct ResourceLocation {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};
// The file location of resource type/name (any language), if the image has it.
bool locateResource(InputFile& file, const PeHeaders& headers, std::uint16_t type, std::uint16_t name,
                    ResourceLocation& location);

// Every language entry of resource type/name: its language and where its
// bytes lie, none of them read.
struct LocatedEntry {
    std::uint16_t language = 0;
    ResourceLocation location;
};
std::vector<LocatedEntry> locateEntries(InputFile& file, const PeHeaders& headers, std::uint16_t type,
                                        std::uint16_t name);

// A resource section for address `rva`: the directory and the small
// resources in `head`, then the payload's bytes (written by the caller,
// `payloadSize` of them at `payloadOffset` within the section), last so that
// it can be streamed.
struct ResourceSection {
    std::string head;
    std::uint64_t payloadOffset = 0;
    std::uint64_t size = 0; // the section's content: head, payload, padding
};
ResourceSection layOutResources(const std::vector<Resource>& resources, const Resource& payload,
                                std::uint64_t payloadSize, std::uint32_t rva);

} // namespace wrap
