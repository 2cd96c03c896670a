// The PE reader and the resource tree: headers, the installer gate for
// programs (with what tells a cut program: its certificate table, an NSIS
// first header, an Inno Setup loader table, its checksum), the resource
// directory and every resource's bytes (what a template gives the wrapping).

#include "CutInstaller.h"
#include "FuzzSupport.h"
#include "PeImage.h"
#include "ResourceTree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::MemoryFile file(data, size);
    fuzz::run([&] {
        wrap::InputFile input(file.path(), "image");
        fuzz::run([&] { wrap::checkProgramIsWhole(input, wrap::checkWindowsProgram(input)); });
        const wrap::PeHeaders headers = wrap::readImage(input);
        const std::vector<wrap::ResourceEntry> directory = wrap::readResourceDirectory(input, headers);
        wrap::readResources(input, directory, [](std::uint16_t, std::uint16_t) { return true; });
    });
    return 0;
}
