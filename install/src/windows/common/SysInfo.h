#pragma once
// Facts about the machine and the running process.

#include <windows.h>

#include <string>

// Ordered by age: callers compare against WinXP.
enum WinVersion : int {
    WinOlder = 0,
    WinXP = 1,
    WinVista = 2,
    Win7 = 3,
    Win8 = 4,
    Win8_1 = 5,
    Win10 = 6,
    WinNewer = 7,
};

namespace SysInfo {

// Fixed by a static initialiser before the entry point runs.
WinVersion getWinVersion();
// The mapping from a reported major.minor to the enumeration.
WinVersion winVersionFromNumbers(DWORD major, DWORD minor);

// Paths are UTF-8, read through the wide calls at any length.
std::string getExecutablePath();
std::string getThisModulePath();
// The module holding this code, without taking a reference.
HMODULE getCurrentModuleHandle();
// Without trailing separators. A failure to report one throws with the
// Windows error: an empty text would name the current directory.
std::string getTempDirectory();
std::string getSystemDirectory();
bool isNative64Bit();

} // namespace SysInfo
