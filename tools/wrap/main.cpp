// launcher-wrap: writes a launcher around an installer from the prebuilt
// launcher, without a compiler (see Wrap.h and --help).

#include "Wrap.h"
#include "WrapError.h"

#include <windows.h>

#include <string>
#include <vector>

namespace {

// A console gets wide text; a pipe or a file (a build log) gets UTF-8.
void writeLine(DWORD which, const std::string& text) {
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetConsoleMode(handle, &mode)) {
        const std::wstring line = wrap::wide(text + "\n");
        ::WriteConsoleW(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    } else {
        const std::string line = text + "\n";
        ::WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    try {
        const auto request = wrap::parseArguments(std::vector<std::wstring>(argv + 1, argv + argc));
        if (!request) {
            std::string usage = wrap::kUsage;
            usage.pop_back();
            writeLine(STD_OUTPUT_HANDLE, usage);
            return 0;
        }
        wrap::wrapLauncher(*request);
        writeLine(STD_OUTPUT_HANDLE, "Wrote " + wrap::utf8(request->output) + " around " + wrap::utf8(request->installer));
        return 0;
    } catch (const wrap::WrapError& e) {
        writeLine(STD_ERROR_HANDLE, std::string("error: ") + e.what());
    } catch (const std::exception& e) {
        writeLine(STD_ERROR_HANDLE, std::string("error: ") + e.what());
    }
    return 1;
}
