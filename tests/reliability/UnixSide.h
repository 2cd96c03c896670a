#pragma once
// What the programs that race the launcher from the Unix side share: paths
// as a Windows program under Wine sees them, small file helpers, a tree's
// snapshot, and starting the real launcher through the suite's test runner.
// Header only: each racer is one source file built with the build
// machine's compiler.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace unix_side {

// The racer's name, for its messages; set by main.
inline const char* programName = "racer";

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", programName, what.c_str(), std::strerror(errno));
    std::exit(2);
}

// Drive Z: is / under Wine.
inline std::string windowsPath(const std::string& unixPath) {
    std::string path = "Z:" + unixPath;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

inline bool isDirectory(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

inline std::vector<std::string> names(const std::string& directory) {
    std::vector<std::string> result;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                result.push_back(name);
            }
        }
        closedir(dir);
    }
    return result;
}

inline void removeTree(const std::string& path) {
    if (isDirectory(path)) {
        chmod(path.c_str(), 0755);
        for (const std::string& name : names(path)) {
            removeTree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

inline void makeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        die("mkdir " + path);
    }
}

inline std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        die("write " + path);
    }
}

// A tree as it is: every path below `root` with what a file holds ("/" for
// a directory, "->" and the target for a link).
inline std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        const std::string directory = pending.back();
        pending.pop_back();
        for (const std::string& name : names(directory)) {
            const std::string path = directory + "/" + name;
            struct stat status;
            if (lstat(path.c_str(), &status) != 0) {
                continue;
            }
            if (S_ISLNK(status.st_mode)) {
                char target[4096] = {};
                const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
                tree[path] = "->" + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
            } else if (S_ISDIR(status.st_mode)) {
                tree[path] = "/";
                pending.push_back(path);
            } else {
                tree[path] = read(path);
            }
        }
    }
    return tree;
}

// What changed in a tree since `before`, one line a path.
inline std::vector<std::string> changesSince(const std::map<std::string, std::string>& before,
                                             const std::map<std::string, std::string>& now) {
    std::vector<std::string> changes;
    for (const auto& [path, content] : before) {
        const auto found = now.find(path);
        if (found == now.end()) {
            changes.push_back("deleted: " + path);
        } else if (found->second != content) {
            changes.push_back("changed: " + path);
        }
    }
    for (const auto& [path, content] : now) {
        if (before.count(path) == 0) {
            changes.push_back("written: " + path);
        }
    }
    return changes;
}

// The link points at `target` from one rename on: there is no moment
// without a link.
inline void repoint(const std::string& link, const std::string& target) {
    const std::string fresh = link + ".new";
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
        die("re-pointing " + link);
    }
}

inline bool isFile(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A run that refused TEMP as the racers expect: the runner's line says -1,
// and the log in `tempFolder` has an ERROR record saying TEMP cannot be
// used. Else a fault, added to `faults`; and each entry but the log left in
// `tempFolder` is one too.
inline bool refusedTempLeavingNothing(const std::string& runnerOutput, const std::string& tempFolder,
                                      std::vector<std::string>& faults) {
    const std::string log = read(tempFolder + "/vostrel.log");
    const bool refused = runnerOutput.rfind("exit=4294967295 ", 0) == 0 && log.find("ERROR: ") != std::string::npos &&
                         log.find("cannot be used") != std::string::npos;
    if (!refused) {
        faults.push_back("did not end with -1 and the record: " + runnerOutput.substr(0, runnerOutput.find('\n')));
    }
    for (const std::string& name : names(tempFolder)) {
        if (name != "vostrel.log") {
            faults.push_back("left in TEMP: " + name);
        }
    }
    return refused;
}

// How the racers start the real launcher: through Wine and the suite's test
// runner, which prints the launcher's whole exit code on its first line.
struct Tools {
    std::string wineRun;
    std::string prefix;
    std::string runner;
    std::string launcher; // Unix path; its file name is the launcher's name
};

// Every racer's command line:
//   <racer> SCRATCH WINE_RUN PREFIX RUNNER LAUNCHER OTHER_PROGRAM RUNS
// SCRATCH is made anew, empty. Ends the process with 2 and the usage when
// the line is not that.
struct RacerArguments {
    std::string scratch;
    Tools tools;
    std::string otherProgram; // the program the racer hopes the launcher starts
    int runs = 0;
};

inline RacerArguments racerArguments(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s SCRATCH WINE_RUN PREFIX RUNNER LAUNCHER OTHER_PROGRAM RUNS\n", programName);
        std::exit(2);
    }
    RacerArguments arguments{argv[1], {argv[2], argv[3], argv[4], argv[5]}, argv[6], std::atoi(argv[7])};
    removeTree(arguments.scratch);
    makeDirectory(arguments.scratch);
    return arguments;
}

// A launcher started with TEMP (Windows form), the environment settings
// and the arguments given; its runner's output is read from `output`.
struct StartedLauncher {
    pid_t pid = -1;
    int output = -1;
};

inline StartedLauncher startLauncher(const Tools& tools, const std::string& temp,
                                     const std::vector<std::string>& settings,
                                     const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        die("pipe");
    }
    const pid_t child = fork();
    if (child < 0) {
        die("fork");
    }
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        std::vector<std::string> words{tools.wineRun, tools.prefix, tools.runner, "--temp", temp};
        for (const std::string& setting : settings) {
            words.push_back("--env");
            words.push_back(setting);
        }
        words.push_back("--");
        words.push_back(windowsPath(tools.launcher));
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        execv(tools.wineRun.c_str(), argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    return {child, pipeEnds[0]};
}

// Reads what is there of the runner's output; false once it has ended.
inline bool readOutput(int output, std::string& text) {
    char chunk[512];
    const ssize_t got = ::read(output, chunk, sizeof(chunk));
    if (got > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    return false;
}

// Until the launcher's runner has ended, hands every inotify event of
// `watcher` (opened non-blocking) to `onEvent(event, name)` the moment it
// comes, and gathers the runner's output into `output`.
template <class OnEvent>
void watchWhileRunning(int watcher, const StartedLauncher& launcher, std::string& output, OnEvent onEvent) {
    for (bool running = true; running;) {
        pollfd waits[] = {{watcher, POLLIN, 0}, {launcher.output, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 && errno != EINTR) {
            die("poll");
        }
        if (waits[0].revents & POLLIN) {
            alignas(inotify_event) char buffer[16384];
            const ssize_t length = ::read(watcher, buffer, sizeof(buffer));
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                onEvent(*event, std::string(event->len > 0 ? event->name : ""));
            }
        }
        if ((waits[1].revents & (POLLIN | POLLHUP)) && !readOutput(launcher.output, output)) {
            running = false;
        }
    }
}

// Its end: the runner's wait status.
inline int reap(StartedLauncher& started) {
    close(started.output);
    int status = 0;
    waitpid(started.pid, &status, 0);
    return status;
}

// Under load Wine now and then loses a program that it starts from Unix
// before any of the program's own code has run: it ends with 1 and writes
// nothing (see cmake/wine-test.sh). The runner always writes its line once
// it has run, so a run that ended so never reached the launcher; a racer
// makes it again, up to kStartAttempts times.
constexpr int kStartAttempts = 3;

inline bool isLostStart(int status, const std::string& runnerOutput) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 && runnerOutput.empty();
}

} // namespace unix_side
