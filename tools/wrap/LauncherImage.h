#pragma once
// A new launcher from the prebuilt one: the template's headers and sections
// as they are, its resource section replaced by one that holds the given
// resources and the payload, the sections after it moved up, and the header
// fields that depend on the layout (sizes, directory entries, checksum) set
// anew. The payload is streamed from its file in pieces, so memory stays
// small whatever its size; file alignment stays at the template's 4096, so
// the payload is mapped from the file when the launcher runs.

#include "OutputFile.h"
#include "PeImage.h"
#include "RecordedDigest.h"
#include "ResourceTree.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace wrap {

// The largest image the launcher is made to: SizeOfImage is a 32-bit field,
// and the sections are laid out in pages.
constexpr std::uint64_t kMaxImageSize = 0xFFFFF000ull;

class LauncherImage {
public:
    // Plans the layout. Throws WrapError, before anything is written, when
    // the template cannot take a resource section of that size or the image
    // would pass kMaxImageSize ("... at most <n> bytes").
    LauncherImage(const PeHeaders& templateHeaders, const std::string& templateName,
                  const std::vector<Resource>& resources, std::uint64_t payloadSize);

    // The largest payload this template and these resources allow.
    std::uint64_t largestPayload() const { return largest; }

    // Writes the image: the template's bytes from `templateFile`, the
    // payload from `payload`, and the header's time stamp set to `timeStamp`
    // when given (else the template's is kept). The payload is hashed as it
    // is copied, in the same pass; when the resources hold the installer
    // digest's (as a placeholder of its size), the digest is written there
    // once known, and the checksum counts it. Returns the digest. Throws
    // WrapError on a failed read or write, or when a size field of the new
    // layout would not fit.
    Digest write(InputFile& templateFile, InputFile& payload, OutputFile& out,
                 std::optional<std::uint32_t> timeStamp = std::nullopt) const;

    // Where the payload's bytes lie in the written file.
    std::uint64_t payloadFileOffset() const;

private:
    PeHeaders headers;
    std::size_t resourceIndex = 0;
    std::vector<Section> oldSections;
    ResourceSection resources;
    std::uint64_t payloadSize = 0;
    std::uint64_t largest = 0;
    // Where the digest's resource data lies within the section, if it has one.
    std::optional<std::uint64_t> digestOffset;
};

} // namespace wrap
