// launcher-wrap: writes a launcher around an installer from the prebuilt
// launcher, without a compiler (see Wrap.h and --help). The same source
// builds for Windows and for Linux; only the entry point, the console and
// the tool's own path differ.

#include "Text.h"
#include "Wrap.h"
#include "WrapError.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include "common/windows/GrowingBuffer.h"

#include <windows.h>
#endif

namespace {

#ifdef _WIN32
// A console gets wide text; a pipe or a file (a build log) gets UTF-8.
void writeLine(FILE* stream, const std::string& text) {
    const HANDLE handle = ::GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetConsoleMode(handle, &mode)) {
        const std::u16string line = wrap::utf16(text + "\n");
        ::WriteConsoleW(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    } else {
        const std::string line = text + "\n";
        ::WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

std::filesystem::path toolPath() {
    return winapi::readGrowing([](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); },
                               winapi::WhenTooSmall::FillsBuffer)
        .text;
}
#else
void writeLine(FILE* stream, const std::string& text) {
    std::fputs((text + "\n").c_str(), stream);
    std::fflush(stream);
}

std::filesystem::path toolPath() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}
#endif

// The environment's SOURCE_DATE_EPOCH, empty when it is not set.
std::string sourceDateEpoch() {
#ifdef _WIN32
    const wchar_t* value = ::_wgetenv(L"SOURCE_DATE_EPOCH");
    return value == nullptr ? std::string() : wrap::utf8(std::u16string(reinterpret_cast<const char16_t*>(value)));
#else
    const char* value = std::getenv("SOURCE_DATE_EPOCH");
    return value == nullptr ? std::string() : std::string(value);
#endif
}

// The error line as a build log gets it: one line, whatever the message
// holds (a system's text, a name read from a hostile file), and of bounded
// length.
constexpr std::size_t kMaxErrorLine = 4096; // a warning's too

std::string messageLine(const char* kind, const std::string& message) {
    std::string line = kind + wrap::escaped(message);
    if (line.size() > kMaxErrorLine) {
        std::size_t cut = kMaxErrorLine - 3;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        line = line.substr(0, cut) + "...";
    }
    return line;
}

std::string errorLine(const std::string& message) { return messageLine("error: ", message); }

// Exit codes: 0 done, 1 refused or failed (README.md, "launcher-wrap").
int run(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        // Nothing was asked: the usage, as for a mistyped command.
        std::string text = wrap::usage();
        text.pop_back();
        writeLine(stderr, text);
        return 1;
    }
    try {
        wrap::Command command = wrap::parseCommand(arguments);
        command.request.sourceDateEpoch = sourceDateEpoch();
        std::string text = wrap::runCommand(command, toolPath(), [](const std::string& warning) {
            writeLine(stderr, messageLine("warning: ", warning));
        });
        text.pop_back();
        writeLine(stdout, text);
        return 0;
    } catch (const std::exception& e) {
        writeLine(stderr, errorLine(e.what()));
    }
    return 1;
}

} // namespace

#ifdef _WIN32
// A wide entry point, so that paths and version texts outside the ANSI code
// page arrive intact.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(wrap::utf8(std::u16string(reinterpret_cast<const char16_t*>(argv[i]))));
    }
    return run(arguments);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
