// What the sweep of earlier runs' directories costs a run, against listing
// TEMP once: both timed on a TEMP of many entries, in turns.
//
//   sweep_cost.exe DIR ENTRIES FOLDERS ROUNDS
//
// Fills DIR (made when missing) up to ENTRIES entries: FOLDERS of them
// folders named as a launcher names its directory (pmk<N>.tmp) but made by
// the user, as a crowded TEMP may hold, the rest small files. None is a
// launcher's, so each round sweeps the same TEMP; a run looks into 64 of
// them at most. Prints one line per
// measure: "listing|sweep median_ms=<ms> fastest_ms=<ms>".

#include "StaleDirectories.h"

#include "windows/common/RelativeFiles.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double now() {
    LARGE_INTEGER frequency, counter;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Filled once: a later run finds every entry there and makes none.
void fill(const std::wstring& directory, int entries, int folders) {
    ::CreateDirectoryW(directory.c_str(), nullptr);
    int found = 0;
    WIN32_FIND_DATAW data;
    const HANDLE search = ::FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &data,
                                             FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            ++found;
        } while (::FindNextFileW(search, &data));
        ::FindClose(search);
    }
    // "." and ".." besides.
    if (found >= entries + 2) {
        return;
    }
    for (int i = 0; i < entries; ++i) {
        const std::wstring name = i < folders ? L"pmk" + std::to_wstring(100000 + i) + L".tmp"
                                              : L"entry" + std::to_wstring(i) + L".txt";
        const std::wstring path = directory + L"\\" + name;
        if (i < folders) {
            ::CreateDirectoryW(path.c_str(), nullptr);
            continue;
        }
        const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
        }
    }
}

void report(const char* what, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::printf("%s median_ms=%.2f fastest_ms=%.2f\n", what, times[times.size() / 2], times.front());
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: sweep_cost.exe DIR ENTRIES FOLDERS ROUNDS\n");
        return 2;
    }
    const std::wstring directory = argv[1];
    fill(directory, _wtoi(argv[2]), _wtoi(argv[3]));
    const int rounds = std::max(1, _wtoi(argv[4]));
    try {
        std::string narrow(directory.size() * 3 + 1, '\0');
        narrow.resize(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, directory.c_str(), -1, narrow.data(),
                                                                     static_cast<int>(narrow.size()), nullptr,
                                                                     nullptr) -
                                               1));
        const files::HeldDirectory temp = files::openDirectory(narrow);
        std::vector<double> listing;
        std::vector<double> sweep;
        std::size_t listed = 0;
        for (int round = 0; round < rounds; ++round) {
            // Each goes first every other round.
            for (int turn = 0; turn < 2; ++turn) {
                const double begin = now();
                if ((round + turn) % 2 == 0) {
                    listed = files::listDirectory(temp.handle.get(), temp.path).size();
                    listing.push_back(now() - begin);
                } else {
                    launcher::removeStaleDirectories(temp);
                    sweep.push_back(now() - begin);
                }
            }
        }
        std::printf("entries=%zu\n", listed);
        report("listing", listing);
        report("sweep", sweep);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sweep_cost: %s\n", e.what());
        return 1;
    }
    return 0;
}
