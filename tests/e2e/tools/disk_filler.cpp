// disk_filler: fills a disk the moment the launcher has made its directory
// there, the way another program's download would take the room between the
// launcher's look at the free space and its write.
//
//   disk_filler WATCH_DIR FILL_FILE PROGRAM
//
// Watches WATCH_DIR (inotify: it sees the directory the instant it is made)
// and prints "ready" once it does. At the first new directory pmk*, it stops
// the Unix process whose command line begins with PROGRAM (the launcher's
// Windows path), fills the disk through FILL_FILE, lets the
// process go on and prints "filled <bytes>". One MiB stays free, for the log
// that tells what became of the run. Ends with 1 and a message when it
// cannot, and after two minutes without a directory.
// Built with the build machine's compiler.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "disk_filler: %s: %s\n", what, std::strerror(errno));
    return 1;
}

pid_t processOf(const std::string& program) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    pid_t found = 0;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == getpid()) {
            continue;
        }
        std::ifstream cmdline("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
        std::string first;
        std::getline(cmdline, first, '\0');
        if (first.compare(0, program.size(), program) == 0) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: disk_filler WATCH_DIR FILL_FILE PROGRAM\n");
        return 2;
    }
    const int watcher = inotify_init1(IN_CLOEXEC);
    if (watcher < 0 || inotify_add_watch(watcher, argv[1], IN_CREATE) < 0) {
        return fail("inotify");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd wait{watcher, POLLIN, 0};
        if (poll(&wait, 1, 120000) <= 0) {
            std::fprintf(stderr, "disk_filler: no directory was made within two minutes\n");
            return 1;
        }
        const ssize_t length = read(watcher, buffer, sizeof(buffer));
        if (length <= 0) {
            return fail("read");
        }
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_ISDIR) == 0 || event->len == 0 || std::strncmp(event->name, "pmk", 3) != 0) {
                continue;
            }
            const pid_t launcher = processOf(argv[3]);
            if (launcher == 0 || kill(launcher, SIGSTOP) != 0) {
                return fail("no launcher process to stop");
            }
            struct statvfs volume {};
            const int fill = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            off_t filled = 0;
            if (fill >= 0 && statvfs(argv[2], &volume) == 0) {
                constexpr off_t kLeft = 1024 * 1024;
                filled = static_cast<off_t>(volume.f_bavail) * static_cast<off_t>(volume.f_frsize) - kLeft;
                // What the volume counted a moment ago may have shrunk by
                // the launcher's first bytes: a MiB less each time.
                int error = EINVAL;
                for (int attempt = 0; attempt < 16 && filled > 0; ++attempt, filled -= kLeft) {
                    error = posix_fallocate(fill, 0, filled);
                    if (error == 0) {
                        break;
                    }
                }
                if (error != 0) {
                    errno = error;
                    filled = 0;
                }
            }
            kill(launcher, SIGCONT);
            if (fill < 0 || filled == 0) {
                return fail("filling the disk");
            }
            close(fill);
            std::printf("filled %lld\n", static_cast<long long>(filled));
            return 0;
        }
    }
}
