// Reports what SysInfo answers in a process of its own, for settings that
// belong to a process: Wine's per-application Windows version (keyed by the
// executable's file name, so the tests run copies of this program under
// names of their own) and the environment.
//
//   sysinfo_probe winver    prints the WinVersion value
//   sysinfo_probe tempdir   prints [<temporary directory>]
//   sysinfo_probe exepath   prints [<executable path>]

#include "windows/common/SysInfo.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "winver") == 0) {
        std::printf("%d\n", static_cast<int>(SysInfo::getWinVersion()));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "tempdir") == 0) {
        std::printf("[%s]\n", SysInfo::getTempDirectory().c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "exepath") == 0) {
        std::printf("[%s]\n", SysInfo::getExecutablePath().c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: sysinfo_probe winver|tempdir|exepath\n");
    return 2;
}
