// A whole run of the tool on a file: --inspect (text and JSON, which must be
// UTF-8 whatever the file holds), --extract, and a wrapping with the file as
// the template and as the installer.

#include "FuzzSupport.h"
#include "LauncherContents.h"
#include "Text.h"
#include "Wrap.h"

#include <cstdlib>

namespace {

std::filesystem::path scratch() {
    static const std::filesystem::path directory = [] {
        static char name[] = "/tmp/fuzz-launcher-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            std::abort();
        }
        // Gone when the run ends (libFuzzer ends with exit()).
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(name, ignored);
        });
        return std::filesystem::path(name);
    }();
    return directory;
}

// Nothing may be left in the scratch directory, whatever happened.
void expectEmpty() {
    if (!std::filesystem::is_empty(scratch())) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::MemoryFile file(data, size);
    const std::string input = file.path().string();
    const std::filesystem::path output = scratch() / "out.exe";
    fuzz::run([&] {
        const wrap::LauncherContents contents = wrap::inspectLauncher(file.path());
        if (!wrap::isValidText(wrap::inspectionJson(contents))) {
            std::abort();
        }
        wrap::inspectionText(contents);
    });
    fuzz::run([&] { wrap::extractInstaller(file.path(), output); });
    std::filesystem::remove(output);
    expectEmpty();
    fuzz::run([&] {
        wrap::Command command;
        command.request.installer = input;
        command.request.templatePath = input;
        command.request.output = output.string();
        wrap::runCommand(command, "/nonexistent/bin/launcher-wrap");
    });
    std::filesystem::remove(output);
    expectEmpty();
    return 0;
}
