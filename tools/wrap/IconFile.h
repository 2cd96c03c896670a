#pragma once
// An .ico file taken apart into what a Windows image carries instead: one
// RT_ICON resource per image and an RT_GROUP_ICON directory that refers to
// them by number.

#include <cstdint>
#include <string>
#include <vector>

namespace wrap {

struct IconImage {
    std::uint8_t width = 0; // 0 stands for 256
    std::uint8_t height = 0;
    std::uint8_t colorCount = 0;
    std::uint16_t planes = 0;
    std::uint16_t bitCount = 0;
    std::string bytes; // the image as stored in the file (a bitmap or a PNG)
};

// The largest .ico file taken: far more than the 256-pixel images of any
// icon, and the file is read whole.
constexpr std::uint64_t kMaxIconFile = 16u << 20;

// Checks and splits the bytes of an .ico file; `name` is the value shown in
// errors. Throws WrapError when the header is not an icon's (reserved 0,
// type 1), when it holds no image, or when the directory or an image does
// not fit in the file, or the images add up to more than the file.
std::vector<IconImage> parseIconFile(const std::string& bytes, const std::string& name);

// The RT_GROUP_ICON data for `images`, stored as RT_ICON `firstId`,
// `firstId` + 1, and so on.
std::string iconGroupResource(const std::vector<IconImage>& images, std::uint16_t firstId);

} // namespace wrap
