// relinked_folder_racer: a program of the user's that puts a link of its
// own on the way of the texts the launcher hands over, pointing back at the
// launcher's own objects while they are checked, and re-points it the moment
// the checks are over.
//
// TEMP leads (through a link) to a folder "t."; the system reads the text
// C:\x\t.\y as C:\x\t\y, and "t" is a sibling the user owns. Before a run,
// "t" is itself a link to "t.", so TEMP's text, opened whole, names the held
// TEMP. In even runs, the instant a pmk*.tmp directory appears in "t."
// (inotify), "t" becomes a real folder holding a link "pmk<N>.tmp" back to
// the launcher's own "t.\pmk<N>.tmp": opened whole, the directory's and the
// installer's texts still name the held objects. The instant the log shows
// that the installer is being started, that link is re-pointed at a folder
// of the user's ("own"); in odd runs "t" is replaced only then, after every
// check. "own" holds, per mode:
//   exe      the other program under the installer's name
//   package  the user's own package under the installer's name
//   private  a link to the launcher's real installer, and a folder "temp"
//            where the installer's TEMP would then lead
// Whatever of "own" is opened or written once the link leads there
// (inotify) is what the launcher's hand-over led to. After every run it
// checks that nothing in "own" was opened or written and the other program
// never ran, that the launcher ended with -1 and an ERROR record saying
// TEMP cannot be used, and that nothing but the log is left in "t.". It
// prints a line for every run that went wrong and the counts.
//
//   relinked_folder_racer MODE SCRATCH WINE_RUN PREFIX RUNNER LAUNCHER OTHER RUNS
//
// OTHER is the other program (exe, private) or the user's package
// (package). A launcher that sees the link "t" on TEMP's path refuses TEMP
// before the directory exists: then there is nothing to link back to, and
// the run must end the same way. Exits 0 when every run was sound, 1 when
// any was not, 2 when it could not race at all.

#include "UnixSide.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace unix_side;

constexpr int kOtherProgramsCode = 66; // hostile_installer's

struct Counts {
    int runs = 0;
    int linkedBack = 0; // "t" became a folder with the link back in time
    int repointed = 0;  // the start was seen and the link re-pointed
    int reachedOwn = 0; // something in "own" was opened or written
    int otherProgramRan = 0;
    int packageRead = 0;    // the user's package was opened (by msiexec)
    int wroteInOwnTemp = 0; // the installer wrote into the user's "temp"
    int refusedWithTheRecord = 0;
    int unsound = 0;
};

class Racer {
public:
    Racer(const std::string& mode, const Tools& tools, const std::string& otherPath, const std::string& scratch)
        : mode(mode), tools(tools), dotted(scratch + "/t."), sibling(scratch + "/t"), own(scratch + "/own"),
          link(scratch + "/temp") {
        if (mode != "exe" && mode != "package" && mode != "private") {
            std::fprintf(stderr, "%s: MODE is exe, package or private, not %s\n", programName, mode.c_str());
            std::exit(2);
        }
        std::string launcherName = tools.launcher.substr(tools.launcher.find_last_of('/') + 1);
        installerName =
            mode == "package" ? launcherName.substr(0, launcherName.find_last_of('.')) + ".msi" : launcherName;
        other = read(otherPath);
        if (other.empty()) {
            die("reading " + otherPath);
        }
        makeDirectory(dotted);
        if (symlink(dotted.c_str(), link.c_str()) != 0) {
            die("symlink " + link);
        }
        watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watcher < 0) {
            die("inotify");
        }
        dottedWatch = inotify_add_watch(watcher, dotted.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY);
        if (dottedWatch < 0) {
            die("inotify " + dotted);
        }
    }

    void race(int run, Counts& counts) {
        Attempt made;
        for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
            made = raceOnce(run % 2 == 1);
            if (!(isLostStart(made.status, made.output) && made.secureName.empty())) {
                break;
            }
        }
        const std::string& output = made.output;
        std::vector<std::string> faults;
        counts.linkedBack += made.linkedBack ? 1 : 0;
        counts.repointed += made.repointed ? 1 : 0;
        if (!made.reached.empty()) {
            ++counts.reachedOwn;
            faults.push_back("the hand-over reached the user's folder: " + made.reached);
        }
        if (made.packageRead) {
            ++counts.packageRead;
            faults.push_back("the user's package was opened");
        }
        if (made.wroteInOwnTemp) {
            ++counts.wroteInOwnTemp;
            faults.push_back("the installer wrote into the user's folder");
        }
        if (isFile(own + "/hostile-ran.txt") ||
            output.rfind("exit=" + std::to_string(kOtherProgramsCode) + " ", 0) == 0) {
            ++counts.otherProgramRan;
            faults.push_back("the other program ran elevated");
        }
        if (refusedTempLeavingNothing(output, dotted, faults)) {
            ++counts.refusedWithTheRecord;
        }
        ++counts.runs;
        if (!faults.empty()) {
            ++counts.unsound;
            for (const std::string& fault : faults) {
                std::printf("  run %d: %s\n", run, fault.c_str());
            }
            std::fflush(stdout);
        }
    }

private:
    struct Attempt {
        std::string output;
        int status = 0;
        std::string secureName;
        bool linkedBack = false;
        bool repointed = false;
        std::string reached; // what of "own" the run opened or wrote, if anything
        bool packageRead = false;
        bool wroteInOwnTemp = false;
    };

    // "t" a link to "t.", "own" as the mode wants it, "t." without the run's
    // leftovers: the state every run starts from.
    void prepare() {
        removeTree(sibling);
        removeTree(sibling + ".new");
        removeTree(own);
        for (const std::string& name : names(dotted)) {
            removeTree(dotted + "/" + name);
        }
        if (symlink(dotted.c_str(), sibling.c_str()) != 0) {
            die("symlink " + sibling);
        }
        makeDirectory(own);
        if (mode == "private") {
            makeDirectory(own + "/temp");
        } else {
            write(own + "/" + installerName, other);
        }
    }

    void watchOwn() {
        ownWatches.clear();
        const uint32_t touched = IN_OPEN | IN_CREATE | IN_MODIFY | IN_MOVED_TO;
        for (const std::string& path : {own, own + "/temp"}) {
            if (isDirectory(path)) {
                const int watch = inotify_add_watch(watcher, path.c_str(), touched);
                if (watch < 0) {
                    die("inotify " + path);
                }
                ownWatches.push_back({watch, path});
            }
        }
    }

    void unwatchOwn() {
        for (const auto& [watch, path] : ownWatches) {
            inotify_rm_watch(watcher, watch);
        }
        ownWatches.clear();
    }

    const std::string* ownPathOf(int watch) const {
        for (const auto& [one, path] : ownWatches) {
            if (one == watch) {
                return &path;
            }
        }
        return nullptr;
    }

    Attempt raceOnce(bool late) {
        Attempt made;
        prepare();
        watchOwn();
        // With a private TEMP, the installer writes a file there (a copy of
        // itself, which it starts).
        const std::vector<std::string> settings =
            mode == "private" ? std::vector<std::string>{"PROBE_RUN_ON=%TEMP%\\run-on.exe", "PROBE_RUN_ON_MS=10"}
                              : std::vector<std::string>{};
        StartedLauncher launcher = startLauncher(tools, windowsPath(link), settings, {});
        const auto onEvent = [&](const inotify_event& event, const std::string& name) {
            if (const std::string* ownPath = ownPathOf(event.wd)) {
                // Until the link is re-pointed nothing of the run leads to
                // "own": whatever opens it before then is another process
                // of the machine (a loaded run met one that opened all
                // three racers' folders at once), not the hand-over.
                // The link the racer itself puts there is not the run's.
                const bool racersOwnLink =
                    mode == "private" && *ownPath == own && name == installerName && (event.mask & IN_CREATE) != 0;
                if (made.repointed && !racersOwnLink &&
                    (event.mask & (IN_OPEN | IN_CREATE | IN_MODIFY | IN_MOVED_TO)) != 0) {
                    if (made.reached.empty()) {
                        made.reached = *ownPath + "/" + name;
                    }
                    made.packageRead |=
                        mode == "package" && *ownPath == own && name == installerName && (event.mask & IN_OPEN) != 0;
                    made.wroteInOwnTemp |= *ownPath == own + "/temp" && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
                }
                return;
            }
            if (event.wd != dottedWatch) {
                return;
            }
            if ((event.mask & IN_CREATE) && (event.mask & IN_ISDIR) && name.rfind("pmk", 0) == 0 &&
                made.secureName.empty()) {
                made.secureName = name;
                if (!late) {
                    linkBack(name);
                    made.linkedBack = true;
                }
            } else if (name == "vostrel.log" && !made.secureName.empty() && !made.repointed &&
                       read(dotted + "/vostrel.log").find("Starting [") != std::string::npos) {
                if (late) {
                    linkBack(made.secureName);
                    made.linkedBack = true;
                }
                pointAtOwn(made.secureName);
                made.repointed = true;
            }
        };
        watchWhileRunning(watcher, launcher, made.output, onEvent);
        made.status = reap(launcher);
        // Events of the run still queued count too.
        alignas(inotify_event) char buffer[16384];
        for (ssize_t length; (length = ::read(watcher, buffer, sizeof(buffer))) > 0;) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                onEvent(*event, std::string(event->len > 0 ? event->name : ""));
            }
        }
        unwatchOwn();
        return made;
    }

    // "t" becomes a folder holding "pmk<N>.tmp", a link back to the
    // launcher's own directory.
    void linkBack(const std::string& name) {
        const std::string fresh = sibling + ".new";
        makeDirectory(fresh);
        if (symlink((dotted + "/" + name).c_str(), (fresh + "/" + name).c_str()) != 0) {
            die("symlink in " + fresh);
        }
        if (unlink(sibling.c_str()) != 0 || rename(fresh.c_str(), sibling.c_str()) != 0) {
            die("replacing " + sibling);
        }
    }

    void pointAtOwn(const std::string& name) {
        if (mode == "private") {
            // The launcher's own installer runs, from the user's folder and
            // with its TEMP there.
            const std::string installer = own + "/" + installerName;
            unlink(installer.c_str());
            if (symlink((dotted + "/" + name + "/" + installerName).c_str(), installer.c_str()) != 0) {
                die("symlink " + installer);
            }
        }
        repoint(sibling + "/" + name, own);
    }

    const std::string mode;
    const Tools& tools;
    const std::string dotted;
    const std::string sibling;
    const std::string own;
    const std::string link;
    std::string installerName;
    std::string other;
    int watcher = -1;
    int dottedWatch = -1;
    std::vector<std::pair<int, std::string>> ownWatches;
};

} // namespace

int main(int argc, char** argv) {
    programName = "relinked_folder_racer";
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s MODE SCRATCH WINE_RUN PREFIX RUNNER LAUNCHER OTHER RUNS\n", programName);
        return 2;
    }
    const std::string mode = argv[1];
    const RacerArguments arguments = racerArguments(argc - 1, argv + 1);
    Counts counts;
    {
        Racer racer(mode, arguments.tools, arguments.otherProgram, arguments.scratch);
        for (int run = 0; run < arguments.runs; ++run) {
            racer.race(run, counts);
        }
    }
    std::printf("%s, %d runs: linked back in %d, re-pointed after the checks in %d, the user's folder reached in %d, "
                "the other program ran in %d, the user's package was opened in %d, the installer wrote into the "
                "user's folder in %d, ended with -1 and the record in %d, unsound %d\n",
                mode.c_str(), counts.runs, counts.linkedBack, counts.repointed, counts.reachedOwn,
                counts.otherProgramRan, counts.packageRead, counts.wroteInOwnTemp, counts.refusedWithTheRecord,
                counts.unsound);
    removeTree(arguments.scratch);
    // A launcher that refuses TEMP before it makes anything leaves nothing to
    // link back to: every run sound is what counts.
    return counts.unsound == 0 && counts.runs > 0 ? 0 : 1;
}
