// Prints what a launcher shows to Windows, for the shell-script tests:
//   version_probe.exe LAUNCHER.exe   the version record and icon group 101
//   version_probe.exe --ico FILE.ico the images of an icon file
// One `key=value` per line, UTF-8; icon lines are `icon=<w>x<h> <bits>-bit
// <size> bytes <digest>` in the same form for both, so they can be compared.
// Wide arguments, so that paths outside the ANSI code page arrive intact.

#include "Readback.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--ico") {
        for (const packaging::IconEntry& entry : packaging::readIcoFile(utf8(argv[2]))) {
            std::printf("icon=%s\n", packaging::describe(entry).c_str());
        }
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_probe.exe LAUNCHER.exe | --ico FILE.ico\n");
        return 2;
    }
    const std::string path = utf8(argv[1]);
    const packaging::VersionInfo info = packaging::readVersionInfo(path);
    if (!info.found) {
        std::printf("version=none\n");
    } else {
        std::printf("fixed.file=%s\nfixed.product=%s\ntranslation=%s\n", info.fileVersion.c_str(),
                    info.productVersion.c_str(), info.translation.c_str());
        for (const auto& [name, text] : info.texts) {
            std::printf("%s=%s\n", name.c_str(), text.c_str());
        }
    }
    for (const packaging::IconEntry& entry : packaging::readIconGroup(path, 101)) {
        std::printf("icon=%s\n", packaging::describe(entry).c_str());
    }
    return 0;
}
