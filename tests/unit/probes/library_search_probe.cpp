// Takes the launcher's start-up step (or not) in a process of its own, since
// nothing undoes it, and then loads a library by its bare name, as a careless
// load deep inside a system library would.
//
//   library_search_probe unrestricted|restricted NAME
//
// Prints "loaded <path>" (exit code 0) or "not loaded <error>" (exit code 1).

#include "StartUp.h"

#include "common/share/tstrings.h"

#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc == 3 ? argv[1] : L"";
    if (mode == L"restricted") {
        launcher::restrictLibrarySearchPath();
    } else if (mode != L"unrestricted") {
        std::fprintf(stderr, "usage: library_search_probe unrestricted|restricted NAME\n");
        return 2;
    }
    const HMODULE module = ::LoadLibraryW(argv[2]);
    if (module == nullptr) {
        std::printf("not loaded %lu\n", static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(module, path, MAX_PATH);
    std::printf("loaded %s\n", tstrings::toMultiByte(path).c_str());
    return 0;
}
