// A library named like no system library, for the tests that show system
// libraries are never looked up in the application's or the current
// directory. Loading it leaves a marker file in the temporary directory that
// names the copy that was loaded.

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        char self[MAX_PATH] = {};
        const DWORD length = ::GetModuleFileNameA(instance, self, MAX_PATH);
        char marker[MAX_PATH + 32] = {};
        const DWORD directory = ::GetTempPathA(MAX_PATH, marker);
        if (directory > 0 && directory < MAX_PATH) {
            ::lstrcatA(marker, "pmkplanted.marker");
            const HANDLE file = ::CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                              nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                DWORD written = 0;
                ::WriteFile(file, self, length, &written, nullptr);
                ::CloseHandle(file);
            }
        }
    }
    return TRUE;
}

// Something to look up, so the library is a real one.
extern "C" __declspec(dllexport) int pmkPlantedValue() { return 42; }
