#include "IconFile.h"

#include "WrapError.h"

namespace wrap {

namespace {

std::uint32_t readLittleEndian(const std::string& bytes, std::size_t offset, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

void appendLittleEndian(std::string& out, std::uint32_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kFileEntrySize = 16;

} // namespace

std::vector<IconImage> parseIconFile(const std::string& bytes, const std::string& name) {
    if (bytes.size() < kHeaderSize) {
        throw WrapError("icon '" + name + "' is not an icon file (" + std::to_string(bytes.size()) +
                        " bytes, shorter than an icon header)");
    }
    const std::uint32_t reserved = readLittleEndian(bytes, 0, 2);
    const std::uint32_t type = readLittleEndian(bytes, 2, 2);
    const std::uint32_t count = readLittleEndian(bytes, 4, 2);
    if (reserved != 0 || type != 1) {
        throw WrapError("icon '" + name + "' is not an icon file (header reserved " + std::to_string(reserved) +
                        ", type " + std::to_string(type) + "; an icon has 0 and 1)");
    }
    if (count == 0) {
        throw WrapError("icon '" + name + "' holds no images");
    }
    if (bytes.size() < kHeaderSize + count * kFileEntrySize) {
        throw WrapError("icon '" + name + "' is truncated (its directory of " + std::to_string(count) +
                        " images does not fit in the file)");
    }
    std::vector<IconImage> images;
    std::uint64_t held = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = kHeaderSize + i * kFileEntrySize;
        IconImage image;
        image.width = static_cast<std::uint8_t>(bytes[entry]);
        image.height = static_cast<std::uint8_t>(bytes[entry + 1]);
        image.colorCount = static_cast<std::uint8_t>(bytes[entry + 2]);
        image.planes = static_cast<std::uint16_t>(readLittleEndian(bytes, entry + 4, 2));
        image.bitCount = static_cast<std::uint16_t>(readLittleEndian(bytes, entry + 6, 2));
        const std::uint64_t size = readLittleEndian(bytes, entry + 8, 4);
        const std::uint64_t offset = readLittleEndian(bytes, entry + 12, 4);
        if (size == 0 || offset + size > bytes.size()) {
            throw WrapError("icon '" + name + "' is truncated (image " + std::to_string(i + 1) +
                            " lies outside the file)");
        }
        // Images may not share bytes: each is copied, and a directory of
        // 65535 entries over one image would cost that many copies.
        held += size;
        if (held > bytes.size()) {
            throw WrapError("icon '" + name + "' is malformed (its images add up to more than the file)");
        }
        image.bytes = bytes.substr(offset, size);
        images.push_back(std::move(image));
    }
    return images;
}

std::string iconGroupResource(const std::vector<IconImage>& images, std::uint16_t firstId) {
    std::string group;
    appendLittleEndian(group, 0, 2);
    appendLittleEndian(group, 1, 2);
    appendLittleEndian(group, static_cast<std::uint32_t>(images.size()), 2);
    std::uint16_t id = firstId;
    for (const IconImage& image : images) {
        group.push_back(static_cast<char>(image.width));
        group.push_back(static_cast<char>(image.height));
        group.push_back(static_cast<char>(image.colorCount));
        group.push_back('\0');
        appendLittleEndian(group, image.planes, 2);
        appendLittleEndian(group, image.bitCount, 2);
        appendLittleEndian(group, static_cast<std::uint32_t>(image.bytes.size()), 4);
        appendLittleEndian(group, id++, 2);
    }
    return group;
}

} // namespace wrap
