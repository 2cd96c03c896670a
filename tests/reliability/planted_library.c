// A library to plant under the names of system libraries. Whatever process
// loads it leaves a marker file, named after the process id and the name the
// library was loaded under, in %PMK_PLANTED_MARKERS% (or beside the library
// when that is not set); the marker holds the process's and the library's
// full paths.
#include <windows.h>

#include <wchar.h>

static const wchar_t* leaf(const wchar_t* path) {
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p; ++p) {
        if (*p == L'\\' || *p == L'/') name = p + 1;
    }
    return name;
}

static void leaveMarker(HINSTANCE self) {
    wchar_t library[MAX_PATH];
    wchar_t process[MAX_PATH];
    if (!GetModuleFileNameW(self, library, MAX_PATH) || !GetModuleFileNameW(NULL, process, MAX_PATH)) return;
    wchar_t marker[3 * MAX_PATH];
    wchar_t directory[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"PMK_PLANTED_MARKERS", directory, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        swprintf(marker, sizeof marker / sizeof *marker, L"%ls\\%lu-%ls.loaded", directory,
                 (unsigned long)GetCurrentProcessId(), leaf(library));
    } else {
        swprintf(marker, sizeof marker / sizeof *marker, L"%ls.loaded", library);
    }
    HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    char text[3 * MAX_PATH * 3];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, process, -1, text, (int)sizeof text, NULL, NULL);
    if (bytes > 0) {
        text[bytes - 1] = '\n';
        int more = WideCharToMultiByte(CP_UTF8, 0, library, -1, text + bytes, (int)sizeof text - bytes, NULL, NULL);
        if (more > 0) bytes += more - 1;
        DWORD written = 0;
        WriteFile(file, text, (DWORD)bytes, &written, NULL);
    }
    CloseHandle(file);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) leaveMarker(self);
    return TRUE;
}

// Something to look up, so that it is a library like any other.
__declspec(dllexport) int plantedLibraryValue(void) { return 42; }
