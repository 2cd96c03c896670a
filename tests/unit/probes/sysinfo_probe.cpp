// Reports what SysInfo answers in a process of its own, for settings that
// belong to a process: its environment and its own path.
//
//   sysinfo_probe tempdir   prints [<temporary directory>]
//   sysinfo_probe exepath   prints [<executable path>]

#include "windows/common/SysInfo.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "tempdir") == 0) {
        std::printf("[%s]\n", SysInfo::getTempDirectory().c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "exepath") == 0) {
        std::printf("[%s]\n", SysInfo::getExecutablePath().c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: sysinfo_probe tempdir|exepath\n");
    return 2;
}
