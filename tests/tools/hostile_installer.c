/* hostile_installer: the program that a hostile neighbour puts where it
 * hopes the launcher will start it with administrator rights. It leaves
 * "hostile-ran.txt" beside itself, so that a test sees it ran even where its
 * exit code is lost, and ends with 66. */
#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show) {
    (void)instance;
    (void)previous;
    (void)commandLine;
    (void)show;
    wchar_t path[32768];
    DWORD length = GetModuleFileNameW(NULL, path, 32768);
    while (length > 0 && path[length - 1] != L'\\') {
        --length;
    }
    lstrcpyW(path + length, L"hostile-ran.txt");
    HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (marker != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(marker, "ran\n", 4, &written, NULL);
        CloseHandle(marker);
    }
    return 66;
}
