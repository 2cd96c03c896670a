// An .ico file split into images and a group resource.

#include "FuzzSupport.h"
#include "IconFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::run([&] {
        const std::vector<wrap::IconImage> images =
            wrap::parseIconFile(std::string(reinterpret_cast<const char*>(data), size), "input.ico");
        if (wrap::iconGroupResource(images, 1).size() != 6 + 14 * images.size()) {
            std::abort();
        }
    });
    return 0;
}
