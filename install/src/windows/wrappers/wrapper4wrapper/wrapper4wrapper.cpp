// The launcher: runs the installer embedded as RCDATA 100 with the
// launcher's own arguments, elevated, from a fresh directory that only
// administrators can write to, and ends with the installer's exit code. The
// installer is a Windows executable or a Windows Installer package, which
// the system's msiexec installs. The run is in Run.cpp; this is the entry
// point.

#include "Run.h"
#include "StartUp.h"

#include "windows/common/LogFile.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    launcher::restrictLibrarySearchPath();
    startFileLog();
    return launcher::run();
}
