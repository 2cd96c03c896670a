#include "LauncherImage.h"

#include "Text.h"
#include "WrapError.h"

#include "common/share/InstallerDigest.h"

#include <algorithm>
#include <vector>

namespace wrap {

namespace {

// Page-aligned sections are mapped straight from the file by the loader
// (Wine reads them into private memory otherwise).
constexpr std::uint32_t kFileAlignment = 4096;
// Small enough to stay in the processor's caches between the read, the sum
// and the write (measured: 128 KiB copies 1 GiB in two thirds of the time
// that 1 MiB pieces take).
constexpr std::size_t kChunk = 128 * 1024;

std::uint64_t align(std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; }

std::uint64_t span(const Section& section) { return std::max(section.virtualSize, section.rawSize); }

// `checksum` of an image of `length` bytes, recomputed with `bytes` counted
// where zeros were: the sum's 16-bit words are added in any order, so the
// bytes (at an even offset) are simply added to the folded sum.
std::uint32_t withWords(std::uint32_t checksum, std::uint64_t length, const Digest& bytes) {
    std::uint64_t folded = static_cast<std::uint32_t>(checksum - static_cast<std::uint32_t>(length));
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        folded += std::uint32_t{bytes[i]} | (std::uint32_t{bytes[i + 1]} << 8);
    }
    while (folded >> 16) {
        folded = (folded & 0xFFFF) + (folded >> 16);
    }
    return static_cast<std::uint32_t>(folded + length);
}

} // namespace

LauncherImage::LauncherImage(const PeHeaders& templateHeaders, const std::string& templateName,
                             const std::vector<Resource>& small, std::uint64_t payloadSize)
    : headers(templateHeaders), oldSections(templateHeaders.sections), payloadSize(payloadSize) {
    const auto refuse = [&](const std::string& why, SourceLocation where = SourceLocation::current()) {
        return WrapError(templateName + " cannot be wrapped (" + why + ")", where);
    };
    if (headers.fileAlignment != kFileAlignment) {
        throw refuse("its file alignment is " + std::to_string(headers.fileAlignment) + "; a launcher's is 4096");
    }
    const std::uint32_t resourceRva = headers.directories.at(kResourceDirectory).rva;
    const int index = headers.sectionOf(resourceRva);
    if (index < 0 || oldSections[static_cast<std::size_t>(index)].virtualAddress != resourceRva) {
        throw refuse("its resources do not start a section of their own");
    }
    resourceIndex = static_cast<std::size_t>(index);
    const Section& old = oldSections[resourceIndex];
    // The sections after the resources move up to make room. Only the base
    // relocations may: nothing refers to their addresses but their
    // directory entry, while code and data are referred to by address.
    const DataDirectory relocations = headers.directories.size() > kBaseRelocationDirectory
                                          ? headers.directories[kBaseRelocationDirectory]
                                          : DataDirectory{};
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < oldSections.size(); ++i) {
        const Section& section = oldSections[i];
        if (i > resourceIndex) {
            if (section.name != ".reloc" || !section.holds(relocations.rva)) {
                throw refuse("section " + printable(section.name) + " follows its resources");
            }
            if (section.rawSize != 0 && section.rawPointer < old.rawPointer + old.rawSize) {
                throw refuse("section " + printable(section.name) + " lies before its resources in the file");
            }
            tail += align(span(section), headers.sectionAlignment);
        } else if (i < resourceIndex && section.rawSize != 0 && section.rawPointer + section.rawSize > old.rawPointer) {
            throw refuse("section " + printable(section.name) + " lies after its resources in the file");
        }
    }

    const Resource payload{ResourceId::of(kDataType), ResourceId::of(kPayloadId), kLanguage, 0, {}};
    // What the section holds besides the payload's bytes.
    const std::uint64_t head = layOutResources(small, payload, 0, resourceRva).size;
    // SizeOfImage, the section's sizes and the resource's own size are
    // 32-bit fields.
    const std::uint64_t byImage = kMaxImageSize - std::min(kMaxImageSize, tail + resourceRva + head);
    const std::uint64_t byFile = 0xFFFFFFFFull - std::min<std::uint64_t>(0xFFFFFFFFull, old.rawPointer + head + tail);
    largest = std::min({byImage, byFile, std::uint64_t{0xFFFFFFFF}});
    if (payloadSize <= largest) {
        resources = layOutResources(small, payload, payloadSize, resourceRva);
        for (std::size_t i = 0; i < small.size(); ++i) {
            if (small[i].type.is(kDataType) && small[i].name.is(kDigestId) &&
                small[i].bytes.size() == installer_digest_format::kSize) {
                digestOffset = resources.dataOffsets[i];
            }
        }
    }
}

std::uint64_t LauncherImage::payloadFileOffset() const {
    return oldSections[resourceIndex].rawPointer + resources.payloadOffset;
}

Digest LauncherImage::write(InputFile& templateFile, InputFile& payload, OutputFile& out,
                            std::optional<std::uint32_t> timeStamp) const {
    if (payloadSize > largest) {
        throw WrapError(payload.describe() + " is too large for this template");
    }
    // Every size and address of the new layout is summed in 64 bits and
    // must fit its 32-bit field: a field cut to 32 bits would give an image
    // that Windows misreads or refuses to start. The plan keeps within the
    // limits; these checks hold it to that.
    const auto field = [&](std::uint64_t value, const std::string& what, std::uint64_t limit = 0xFFFFFFFFull) {
        if (value > limit) {
            throw WrapError(templateFile.describe() + " cannot be wrapped around this installer (" + what + " would be " +
                            std::to_string(value) + ", more than " + std::to_string(limit) + ")");
        }
        return static_cast<std::uint32_t>(value);
    };
    std::vector<Section> sections = oldSections;
    Section& rsrc = sections[resourceIndex];
    rsrc.virtualSize = field(resources.size, "the resource section's size");
    rsrc.rawSize = field(align(resources.size, kFileAlignment), "the resource section's size in the file");
    for (std::size_t i = resourceIndex + 1; i < sections.size(); ++i) {
        const Section& before = sections[i - 1];
        sections[i].virtualAddress =
            field(align(std::uint64_t{before.virtualAddress} + span(before), headers.sectionAlignment),
                  "the address of section " + printable(sections[i].name));
        if (sections[i].rawSize != 0) {
            sections[i].rawPointer = field(std::uint64_t{before.rawPointer} + before.rawSize,
                                           "the file offset of section " + printable(sections[i].name));
        }
    }
    const Section& last = sections.back();
    const std::uint32_t sizeOfImage =
        field(align(std::uint64_t{last.virtualAddress} + span(last), headers.sectionAlignment), "SizeOfImage", kMaxImageSize);
    // Only the resource section's share of the initialized data changes.
    const std::uint32_t sizeOfInitializedData =
        field(std::uint64_t{read32(headers.bytes, headers.sizeOfInitializedDataOffset())} + rsrc.rawSize -
                  oldSections[resourceIndex].rawSize,
              "SizeOfInitializedData");

    std::string image = headers.bytes;
    for (std::size_t i = resourceIndex; i < sections.size(); ++i) {
        const std::size_t at = headers.sectionOffset(i);
        write32(image, at + 8, sections[i].virtualSize);
        write32(image, at + 12, sections[i].virtualAddress);
        write32(image, at + 16, sections[i].rawSize);
        write32(image, at + 20, sections[i].rawPointer);
    }
    for (std::size_t d = 0; d < headers.directories.size(); ++d) {
        DataDirectory entry = headers.directories[d];
        if (d == kResourceDirectory) {
            entry = {rsrc.virtualAddress, rsrc.virtualSize};
        } else if (d == kSecurityDirectory) {
            // A signature of the template would not match the new bytes.
            entry = {};
        } else {
            for (std::size_t i = resourceIndex + 1; i < sections.size(); ++i) {
                if (entry.rva != 0 && oldSections[i].holds(entry.rva)) {
                    entry.rva = entry.rva - oldSections[i].virtualAddress + sections[i].virtualAddress;
                }
            }
        }
        write32(image, headers.directoryOffset(d), entry.rva);
        write32(image, headers.directoryOffset(d) + 4, entry.size);
    }
    write32(image, headers.sizeOfImageOffset(), sizeOfImage);
    write32(image, headers.sizeOfInitializedDataOffset(), sizeOfInitializedData);
    if (timeStamp) {
        write32(image, headers.timeStampOffset(), *timeStamp);
    }
    // A symbol table would have pointed past the template's sections.
    write32(image, headers.symbolTableOffset(), 0);
    write32(image, headers.symbolTableOffset() + 4, 0);
    write32(image, headers.checksumOffset(), 0);

    ImageChecksum checksum;
    std::uint64_t length = 0;
    const auto put = [&](const char* data, std::size_t size) {
        checksum.add(data, size);
        out.write(data, size);
        length += size;
    };
    std::vector<char> buffer(kChunk);
    installer_digest_format::Hasher hasher;
    const auto copy = [&](InputFile& from, std::uint64_t offset, std::uint64_t size, const std::string& what,
                          bool hash = false) {
        while (size > 0) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
            from.read(offset, buffer.data(), piece, what);
            if (hash) {
                hasher.add(buffer.data(), piece);
            }
            put(buffer.data(), piece);
            offset += piece;
            size -= piece;
        }
    };
    const auto zeros = [&](std::uint64_t size) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        while (size > 0) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
            put(buffer.data(), piece);
            size -= piece;
        }
    };

    put(image.data(), image.size());
    copy(templateFile, image.size(), oldSections[resourceIndex].rawPointer - image.size(), "the template's sections");
    put(resources.head.data(), resources.head.size());
    copy(payload, 0, payloadSize, "the installer", true);
    zeros(rsrc.rawSize - resources.head.size() - payloadSize);
    for (std::size_t i = resourceIndex + 1; i < sections.size(); ++i) {
        copy(templateFile, oldSections[i].rawPointer, oldSections[i].rawSize,
             "section " + printable(oldSections[i].name));
    }

    const Digest digest = hasher.finish();
    std::uint32_t sum = checksum.finish();
    if (digestOffset) {
        // Its placeholder was summed as zeros.
        out.writeAt(rsrc.rawPointer + *digestOffset, reinterpret_cast<const char*>(digest.data()), digest.size());
        sum = withWords(sum, length, digest);
    }
    out.writeAt(headers.checksumOffset(), reinterpret_cast<const char*>(&sum), 4);
    return digest;
}

} // namespace wrap
