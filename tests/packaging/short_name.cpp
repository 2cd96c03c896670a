// Prints the short (8.3) name that Windows gives a file, for the script
// tests: Wine shows a Unix name with characters that Windows names cannot
// hold (a quote, a backslash) under its long name, which no path can
// spell, and under a short name, which a path can.
//   short_name.exe DIRECTORY\PATTERN   prints the short name of the first
//                                      entry that PATTERN matches

#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = argc == 2 ? ::FindFirstFileW(argv[1], &found) : INVALID_HANDLE_VALUE;
    if (search == INVALID_HANDLE_VALUE || found.cAlternateFileName[0] == L'\0') {
        std::fprintf(stderr, "usage: short_name.exe DIRECTORY\\PATTERN (matching an entry that has a short name)\n");
        return 2;
    }
    ::FindClose(search);
    char name[64] = "";
    ::WideCharToMultiByte(CP_UTF8, 0, found.cAlternateFileName, -1, name, sizeof name, nullptr, nullptr);
    std::printf("%s\n", name);
    return 0;
}
