// launcher-wrap: writes a launcher around an installer from the prebuilt
// launcher, without a compiler (see Wrap.h and --help). The same source
// builds for Windows and for Linux; only the entry point, the console and
// the tool's own path differ.

#include "Text.h"
#include "Wrap.h"
#include "WrapError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include "common/windows/GrowingBuffer.h"

#include <windows.h>
#endif

namespace {

#ifdef _WIN32
// The whole of `line` through `write` (WriteConsoleW or WriteFile), however
// many calls it takes. Empty when all was written, else why not.
template <class Text, class Write>
std::string writeAll(const Text& line, Write write) {
    for (std::size_t done = 0; done < line.size();) {
        DWORD written = 0;
        if (!write(line.data() + done, static_cast<DWORD>(line.size() - done), &written) || written == 0) {
            return "error " + std::to_string(::GetLastError());
        }
        done += written;
    }
    return {};
}

// A console gets wide text; a pipe or a file (a build log) gets UTF-8.
// Empty when the whole line was written, else why not.
std::string writeLine(FILE* stream, const std::string& text) {
    const HANDLE handle = ::GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return "it is closed";
    }
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        return writeAll(wrap::utf16(text + "\n"), [&](const char16_t* data, DWORD size, DWORD* written) {
            return ::WriteConsoleW(handle, data, size, written, nullptr);
        });
    }
    return writeAll(text + "\n", [&](const char* data, DWORD size, DWORD* written) {
        return ::WriteFile(handle, data, size, written, nullptr);
    });
}

std::filesystem::path toolPath() {
    return winapi::readGrowing([](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); },
                               winapi::WhenTooSmall::FillsBuffer)
        .text;
}
#else
std::string writeLine(FILE* stream, const std::string& text) {
    const std::string line = text + "\n";
    errno = 0;
    const std::size_t written = std::fwrite(line.data(), 1, line.size(), stream);
    if (std::fflush(stream) != 0 || written != line.size() || std::ferror(stream)) {
        const int code = errno;
        std::clearerr(stream);
        return code != 0 ? std::string(std::strerror(code)) : std::string("a short write");
    }
    return {};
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

// Exit codes: 0 done, 1 refused or failed (README.md, "launcher-wrap"). A
// failure is one error: line on stderr; with --json also {"error": "..."}
// on stdout, for a pipeline that reads only that, unless writing stdout is
// what failed.
int run(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        // Nothing was asked: the usage, as for a mistyped command.
        std::string text = wrap::usage();
        text.pop_back();
        writeLine(stderr, text);
        return 1;
    }
    const bool json = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    std::string failure;
    bool stdoutFailed = false;
    try {
        wrap::Command command = wrap::parseCommand(arguments);
        command.request.sourceDateEpoch = sourceDateEpoch();
        std::vector<std::string> warnings;
        std::string text = wrap::runCommand(command, toolPath(), &warnings);
        for (const std::string& warning : warnings) {
            writeLine(stderr, messageLine("warning: ", warning));
        }
        text.pop_back();
        const std::string why = writeLine(stdout, text);
        if (why.empty()) {
            return 0;
        }
        stdoutFailed = true;
        failure = "cannot write the output to standard output (" + why + ")";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const std::string line = errorLine(failure);
    writeLine(stderr, line);
    if (json && !stdoutFailed) {
        writeLine(stdout, "{\"error\":" + wrap::jsonString(line.substr(std::strlen("error: "))) + "}");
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
