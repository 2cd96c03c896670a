// The plain copy that launcher-wrap.exe is measured against: CopyFileW, as a
// Windows build agent copies a file.
//
//   copy.exe FROM TO
//
// Ends with 0, or with 125 and one line on stderr.
#include <windows.h>

#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: copy.exe FROM TO\n");
        return 125;
    }
    if (!CopyFileW(argv[1], argv[2], FALSE)) {
        fprintf(stderr, "copy: CopyFileW failed: error %lu\n", (unsigned long)GetLastError());
        return 125;
    }
    return 0;
}
