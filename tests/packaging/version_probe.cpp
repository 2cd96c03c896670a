// Prints what a launcher shows to Windows, for the shell-script tests:
//   version_probe.exe LAUNCHER.exe   the version record and icon group 101
//   version_probe.exe --ico FILE.ico the images of an icon file
// One `key=value` per line, UTF-8; icon lines are `icon=<w>x<h> <bits>-bit
// <size> bytes <digest>` in the same form for both, so they can be compared.

#include "Readback.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--ico") == 0) {
        for (const packaging::IconEntry& entry : packaging::readIcoFile(argv[2])) {
            std::printf("icon=%s\n", packaging::describe(entry).c_str());
        }
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_probe.exe LAUNCHER.exe | --ico FILE.ico\n");
        return 2;
    }
    const packaging::VersionInfo info = packaging::readVersionInfo(argv[1]);
    if (!info.found) {
        std::printf("version=none\n");
    } else {
        std::printf("fixed.file=%s\nfixed.product=%s\ntranslation=%s\n", info.fileVersion.c_str(),
                    info.productVersion.c_str(), info.translation.c_str());
        for (const auto& [name, text] : info.texts) {
            std::printf("%s=%s\n", name.c_str(), text.c_str());
        }
    }
    for (const packaging::IconEntry& entry : packaging::readIconGroup(argv[1], 101)) {
        std::printf("icon=%s\n", packaging::describe(entry).c_str());
    }
    return 0;
}
