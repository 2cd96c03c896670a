#pragma once
// Where the running process and the system keep their files.
// Threads: no shared state; any thread may call them.

#include <windows.h>

#include <string>

namespace SysInfo {

// Paths are UTF-8, read through the wide calls at any length.
std::string getExecutablePath();
std::string getThisModulePath();
// The module holding this code, without taking a reference.
HMODULE getCurrentModuleHandle();
// Without trailing separators. A failure to report one throws with the
// Windows error: an empty text would name the current directory.
std::string getTempDirectory();
std::string getSystemDirectory();

} // namespace SysInfo
