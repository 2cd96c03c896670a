// The benchmark's installer: does nothing and ends at once, so that a run
// costs only the wrapper's own work. The fixed exit code shows the harness
// that it really ran and that the code was passed on.
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
    (void)instance;
    (void)previous;
    (void)commandLine;
    (void)show;
    return 42;
}
