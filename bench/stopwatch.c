// Times one run of a Windows program from the Windows side, so that the
// cost of starting Wine itself is never counted: from just before
// CreateProcess to the end of the wait.
//
//   stopwatch.exe TEMP_DIR -- COMMAND LINE...
//
// The child gets TEMP and TMP set to TEMP_DIR (under Wine the Unix TEMP
// never reaches a Windows program) and everything after the first " -- "
// of our own command line as its command line, unchanged. Prints
//   exit=<unsigned> seconds=<elapsed>
// and ends with 0; with 125 and one line on stderr when it could not run it.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static void fail(const char* what) {
    fprintf(stderr, "stopwatch: %s failed: error %lu\n", what, (unsigned long)GetLastError());
    fflush(stderr);
    ExitProcess(125);
}

int wmain(int argc, wchar_t** argv) {
    const wchar_t* tail = wcsstr(GetCommandLineW(), L" -- ");
    if (argc < 4 || wcscmp(argv[2], L"--") != 0 || !tail) {
        fprintf(stderr, "usage: stopwatch.exe TEMP_DIR -- COMMAND LINE...\n");
        return 125;
    }
    if (!SetEnvironmentVariableW(L"TEMP", argv[1]) || !SetEnvironmentVariableW(L"TMP", argv[1]))
        fail("SetEnvironmentVariableW");
    size_t length = wcslen(tail + 4);
    wchar_t* commandLine = HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(wchar_t));
    if (!commandLine) fail("HeapAlloc");
    wmemcpy(commandLine, tail + 4, length + 1);

    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    QueryPerformanceCounter(&start);
    if (!CreateProcessW(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        fail("CreateProcessW");
    WaitForSingleObject(process.hProcess, INFINITE);
    QueryPerformanceCounter(&end);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.hProcess, &code)) fail("GetExitCodeProcess");
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    printf("exit=%lu seconds=%.6f\n", (unsigned long)code,
           (double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart);
    fflush(stdout);
    return 0;
}
