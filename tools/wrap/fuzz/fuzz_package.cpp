// The installer gate: the compound-file reader and the database check of a
// package, and the program check of anything else (a cut program included).

#include "FuzzSupport.h"
#include "PeImage.h"
#include "Wrap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::MemoryFile file(data, size);
    fuzz::run([&] {
        wrap::InputFile input(file.path(), "installer");
        std::vector<std::string> warnings;
        wrap::checkInstaller(input, &warnings);
    });
    return 0;
}
