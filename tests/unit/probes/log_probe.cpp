// A second process for the tests of the log and of deleting.
//
//   log_probe write TAG COUNT SIZE
//       writes COUNT INFO records through the process's logger, with the
//       messages of log_probe::message(TAG, 0..COUNT-1, SIZE)
//   log_probe pause TAG FIRST SECOND
//       writes the INFO record "TAG first", sets the event named FIRST,
//       waits for the event named SECOND and writes "TAG second"
//   log_probe hold PATH READY RELEASE
//       holds PATH open, a file for writing, a directory for listing (others
//       may read and write too, never delete), sets the event named READY,
//       and closes it once the event named RELEASE is set

#include "log_probe.h"

#include "common/diagnostics/Log.h"
#include "windows/common/LogFile.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void writeRecords(const std::string& tag, int count, int size) {
    for (int index = 0; index < count; ++index) {
        logLazily(LogLevel::Info, SourceLocation::current(),
                  [&] { return log_probe::message(tag, index, size); });
    }
}

int hold(const char* path, const char* ready, const char* release) {
    const HANDLE readyEvent = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    const HANDLE releaseEvent = ::OpenEventA(SYNCHRONIZE, FALSE, release);
    if (readyEvent == nullptr || releaseEvent == nullptr) {
        std::fprintf(stderr, "log_probe: OpenEvent failed: %lu\n", ::GetLastError());
        return 3;
    }
    const DWORD attributes = ::GetFileAttributesA(path);
    const bool directory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const HANDLE file = ::CreateFileA(path, directory ? FILE_LIST_DIRECTORY : GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "log_probe: CreateFile(%s) failed: %lu\n", path, ::GetLastError());
        return 3;
    }
    ::SetEvent(readyEvent);
    // Bounded only so that a test that died cannot leave us behind for good.
    ::WaitForSingleObject(releaseEvent, 5 * 60 * 1000);
    ::CloseHandle(file);
    return 0;
}

int pause(const std::string& tag, const char* first, const char* second) {
    const HANDLE firstEvent = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, first);
    const HANDLE secondEvent = ::OpenEventA(SYNCHRONIZE, FALSE, second);
    if (firstEvent == nullptr || secondEvent == nullptr) {
        std::fprintf(stderr, "log_probe: OpenEvent failed: %lu\n", ::GetLastError());
        return 3;
    }
    logLazily(LogLevel::Info, SourceLocation::current(), [&] { return tag + " first"; });
    ::SetEvent(firstEvent);
    ::WaitForSingleObject(secondEvent, 5 * 60 * 1000);
    logLazily(LogLevel::Info, SourceLocation::current(), [&] { return tag + " second"; });
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    startFileLog();
    if (argc == 5 && std::strcmp(argv[1], "write") == 0) {
        writeRecords(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "pause") == 0) {
        return pause(argv[2], argv[3], argv[4]);
    }
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0) {
        return hold(argv[2], argv[3], argv[4]);
    }
    std::fprintf(stderr, "usage: log_probe write TAG COUNT SIZE | pause TAG FIRST SECOND | hold PATH READY RELEASE\n");
    return 2;
}
