// planting_watcher: plants a file into every new pmk*.tmp directory of a
// temporary directory as fast as it can, the way a hostile neighbour would
// try to slip something in beside the installer.
//
//   planting_watcher.exe TEMP_DIR INSTALLER_NAME READY_EVENT STOP_EVENT
//
// Directories that exist when it starts are left alone. It sets READY_EVENT
// once it is watching and stops when STOP_EVENT is set. Then it prints one
// line per directory it saw:
//   planted <name> early   the file was in, and INSTALLER_NAME was not yet
//                          there: it got in before the launcher's check
//   planted <name> late    the file was in, but the installer may already
//                          have been checked or started
//   refused <name> <error> the file could not be created
// Ends with 125 and one line on stderr when it cannot watch.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

const wchar_t kPlantedName[] = L"planted-by-watcher.txt";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "planting_watcher: %s failed: error %lu\n", what, static_cast<unsigned long>(GetLastError()));
    std::fflush(stderr);
    ExitProcess(125);
}

std::string narrow(const std::wstring& text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(length > 0 ? length - 1 : 0, '\0');
    if (length > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), length, nullptr, nullptr);
    return out;
}

std::vector<std::wstring> secureDirectories(const std::wstring& temp) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((temp + L"\\pmk*.tmp").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        // The launcher's placeholder has the same name but is a file.
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) names.emplace_back(entry.cFileName);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: planting_watcher.exe TEMP_DIR INSTALLER_NAME READY_EVENT STOP_EVENT\n");
        return 125;
    }
    const std::wstring temp = argv[1];
    const std::wstring installer = argv[2];
    const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    if (!ready) fail("OpenEventW(ready)");
    const HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
    if (!stop) fail("OpenEventW(stop)");

    std::set<std::wstring> seen;
    for (const std::wstring& name : secureDirectories(temp)) seen.insert(name);
    std::vector<std::string> lines;
    SetEvent(ready);

    while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
        for (const std::wstring& name : secureDirectories(temp)) {
            if (!seen.insert(name).second) continue;
            const std::wstring directory = temp + L"\\" + name;
            const std::wstring planted = directory + L"\\" + kPlantedName;
            const HANDLE file =
                CreateFileW(planted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                lines.push_back("refused " + narrow(name) + " " + std::to_string(GetLastError()));
                continue;
            }
            CloseHandle(file);
            // Looked at only after the file is in: while the installer is
            // still missing, it has not been moved into place, so the
            // launcher's check, which follows the move, must see our file.
            const bool early = !exists(directory + L"\\" + installer) && exists(planted);
            lines.push_back("planted " + narrow(name) + (early ? " early" : " late"));
        }
    }
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}
