// The launcher: runs the installer it carries (Payload.h) with the
// launcher's own arguments, elevated, from a fresh directory that only
// administrators can write to, and ends with the installer's exit code. The
// run is in Run.cpp; this is the entry point.

#include "Run.h"
#include "StartUp.h"

#include "windows/common/LogFile.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    launcher::restrictLibrarySearchPath();
    startFileLog();
    return launcher::run();
}
