// The floor of the benchmark: the least any wrapper can do. It maps the
// payload, writes it in one call to a new file in the temporary directory,
// starts that file, waits, deletes it and ends with its exit code. Deleting
// is part of the job every wrapper does, so it is part of the floor too.
//
//   floor.exe PAYLOAD
//
// Ends with 125 and one line on stderr when a step fails.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static void fail(const char* what) {
    fprintf(stderr, "floor: %s failed: error %lu\n", what, (unsigned long)GetLastError());
    fflush(stderr);
    ExitProcess(125);
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: floor.exe PAYLOAD\n");
        return 125;
    }
    HANDLE source = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (source == INVALID_HANDLE_VALUE) fail("CreateFileW(payload)");
    LARGE_INTEGER size;
    if (!GetFileSizeEx(source, &size) || size.QuadPart > 0xFFFFFFFFu) fail("GetFileSizeEx(payload)");
    HANDLE mapping = CreateFileMappingW(source, NULL, PAGE_READONLY, 0, 0, NULL);
    if (!mapping) fail("CreateFileMappingW");
    const void* bytes = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (!bytes) fail("MapViewOfFile");

    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH - 32) fail("GetTempPathW");
    wchar_t target[MAX_PATH + 1];
    swprintf(target, MAX_PATH + 1, L"%lsfloor%lu.exe", temp, (unsigned long)GetCurrentProcessId());

    HANDLE out = CreateFileW(target, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (out == INVALID_HANDLE_VALUE) fail("CreateFileW(copy)");
    DWORD written = 0;
    if (!WriteFile(out, bytes, (DWORD)size.QuadPart, &written, NULL) || written != (DWORD)size.QuadPart)
        fail("WriteFile");
    if (!CloseHandle(out)) fail("CloseHandle(copy)");
    UnmapViewOfFile(bytes);
    CloseHandle(mapping);
    CloseHandle(source);

    wchar_t commandLine[MAX_PATH + 3];
    swprintf(commandLine, MAX_PATH + 3, L"\"%ls\"", target);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(target, commandLine, NULL, NULL, FALSE, 0, NULL, temp, &startup, &process))
        fail("CreateProcessW");
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.hProcess, &code)) fail("GetExitCodeProcess");
    CloseHandle(process.hProcess);

    // Under Wine the ended child's handles may outlive the wait briefly.
    for (int attempt = 0; !DeleteFileW(target); ++attempt) {
        if (attempt == 50) fail("DeleteFileW");
        Sleep(10);
    }
    return (int)code;
}
