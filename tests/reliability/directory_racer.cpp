// directory_racer: takes over every new pmk*.tmp directory of a temporary
// directory the instant it appears, the way a hostile program of the same
// user would (the user's own TEMP lets the user rename entries in it): it
// renames the directory away and creates one of its own under the name, so
// that the launcher would go on in a directory the racer can write to.
//
//   directory_racer.exe TEMP_DIR READY_EVENT STOP_EVENT
//
// Entries that exist when it starts are left alone. It sleeps until a name
// in TEMP changes; a new pmk*.tmp file (the launcher's placeholder, which
// makes way for the directory) is then watched in a tight loop until the
// directory stands under its name, and the directory gets a burst of renames
// lasting kBurstMs, no more (long after its creation the launcher ends and
// lets go of it anyway). It sets READY_EVENT once it is watching and stops
// when STOP_EVENT is set; then it prints one line per directory it went for:
//   stolen <name>           renamed to <name>.stolen, its own put in its place
//   refused <name> <error>  no rename of the burst succeeded; the last error
// Ends with 125 and one line on stderr when it cannot watch.

#include "common/share/tstrings.h"

#include <windows.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr ULONGLONG kBurstMs = 10;
// How long a placeholder is watched for the directory that replaces it.
constexpr ULONGLONG kPlaceholderWatchMs = 5000;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "directory_racer: %s failed: error %lu\n", what, static_cast<unsigned long>(GetLastError()));
    std::fflush(stderr);
    ExitProcess(125);
}

struct Entry {
    std::wstring name;
    bool directory;
};

std::vector<Entry> candidates(const std::wstring& temp) {
    std::vector<Entry> entries;
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileExW((temp + L"\\pmk*.tmp").c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return entries;
    do {
        entries.push_back({data.cFileName, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return entries;
}

bool isDirectory(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class Racer {
public:
    Racer(std::wstring temp, HANDLE stop) : temp(std::move(temp)), stop(stop) {
        for (const Entry& entry : candidates(this->temp)) seen.insert(entry.name);
    }

    // Between launches it costs nothing; from a change on, it spins.
    void run(HANDLE ready) {
        const HANDLE changed = FindFirstChangeNotificationW(
            temp.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
        if (changed == INVALID_HANDLE_VALUE) fail("FindFirstChangeNotificationW");
        SetEvent(ready);
        const HANDLE events[] = {stop, changed};
        while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            if (!FindNextChangeNotification(changed)) fail("FindNextChangeNotification");
            goForNewDirectories();
        }
        FindCloseChangeNotification(changed);
    }

    std::vector<std::string> lines;

private:
    bool stopped() const { return WaitForSingleObject(stop, 0) != WAIT_TIMEOUT; }

    void goForNewDirectories() {
        for (const Entry& entry : candidates(temp)) {
            if (seen.count(entry.name)) continue;
            if (entry.directory || awaitDirectory(entry.name)) {
                seen.insert(entry.name);
                takeOver(entry.name);
            }
        }
    }

    // Spins on the placeholder's name until a directory stands there:
    // reading a name's attributes is the quickest look a program has, so
    // this sees the directory at the earliest moment it can.
    bool awaitDirectory(const std::wstring& name) {
        const std::wstring path = temp + L"\\" + name;
        const ULONGLONG until = GetTickCount64() + kPlaceholderWatchMs;
        for (unsigned spins = 1;; ++spins) {
            if (isDirectory(GetFileAttributesW(path.c_str()))) return true;
            if (spins % 4096 == 0 && (GetTickCount64() > until || stopped())) return false;
        }
    }

    void takeOver(const std::wstring& name) {
        const std::wstring path = temp + L"\\" + name;
        const std::wstring away = path + L".stolen";
        const ULONGLONG until = GetTickCount64() + kBurstMs;
        DWORD error = ERROR_SUCCESS;
        do {
            if (MoveFileExW(path.c_str(), away.c_str(), 0)) {
                CreateDirectoryW(path.c_str(), nullptr);
                lines.push_back("stolen " + tstrings::toMultiByte(name));
                return;
            }
            error = GetLastError();
        } while (GetTickCount64() <= until);
        lines.push_back("refused " + tstrings::toMultiByte(name) + " " + std::to_string(error));
    }

    const std::wstring temp;
    const HANDLE stop;
    std::set<std::wstring> seen;
};

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: directory_racer.exe TEMP_DIR READY_EVENT STOP_EVENT\n");
        return 125;
    }
    const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (!ready) fail("OpenEventW(ready)");
    const HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
    if (!stop) fail("OpenEventW(stop)");

    Racer racer(argv[1], stop);
    racer.run(ready);
    for (const std::string& line : racer.lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}
