// A launcher's end as far as operations at restart go, in a process of its
// own, so that several can end at the same moment.
//
//   withdrawal_probe DIRECTORY READY GO
//
// Holds DIRECTORY as a launcher holds its own, releases the semaphore named
// READY once, waits for the event named GO and then takes the operations
// that name DIRECTORY out of the system's values as a launcher's removal
// does. Exit code 0, or 3 when it could not get that far.

#include "PendingRenames.h"

#include "windows/common/LogFile.h"
#include "windows/common/RelativeFiles.h"

#include <windows.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: withdrawal_probe DIRECTORY READY GO\n");
        return 2;
    }
    startFileLog();
    try {
        const files::HeldDirectory directory = files::openDirectory(argv[1]);
        const HANDLE ready = ::OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, argv[2]);
        const HANDLE go = ::OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
        if (ready == nullptr || go == nullptr) {
            std::fprintf(stderr, "withdrawal_probe: OpenSemaphore/OpenEvent failed: %lu\n", ::GetLastError());
            return 3;
        }
        ::ReleaseSemaphore(ready, 1, nullptr);
        // Bounded only so that a test that died cannot leave us behind for good.
        if (::WaitForSingleObject(go, 5 * 60 * 1000) != WAIT_OBJECT_0) {
            return 3;
        }
        launcher::withdrawPendingOperationsInside(directory);
        ::CloseHandle(ready);
        ::CloseHandle(go);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "withdrawal_probe: %s\n", e.what());
        return 3;
    }
    return 0;
}
