// dot_folder_racer: a program of the user's that uses how the system reads
// a path given as text. A folder's name may end in a dot ("t."); read as
// text, C:\x\t.\y names C:\x\t\y, a sibling folder the user owns. With TEMP
// leading to "t.", a launcher that made, filled and checked its directory
// there through handles, and then gave CreateProcess that directory's path
// as text, would start whatever the user put under the same names in "t".
//
// It runs the real launcher again and again (through Wine and the suite's
// test runner) with TEMP reached through a link to "t." (Wine reads the text
// "t." itself as "t" too, as Windows does). The instant a pmk*.tmp directory
// appears in "t." (inotify), it makes the same directory in "t" and puts its
// own program there under the launcher's name (a launcher that refuses TEMP
// before it makes anything leaves nothing to race). After every run it checks
// that its program never ran, that the launcher ended with -1 and an ERROR
// record saying that TEMP cannot be used, that nothing of the run is left in
// "t.", and that what it planted in "t" is as it was (the launcher touches
// nothing of the user's). It prints a line for every run that went wrong and
// the counts.
//
//   dot_folder_racer SCRATCH WINE_RUN PREFIX RUNNER LAUNCHER OTHER_PROGRAM RUNS
//
// Exits 0 when every run was sound, 1 when any was not, 2 when it could not
// race at all.

#include "UnixSide.h"

#include <string>
#include <vector>

namespace {

using namespace unix_side;

constexpr int kOtherProgramsCode = 66; // hostile_installer's

struct Counts {
    int runs = 0;
    int planted = 0;
    int otherProgramRan = 0;
    int refusedWithTheRecord = 0;
    int unsound = 0;
};

class Racer {
public:
    Racer(const Tools& tools, const std::string& otherProgramPath, const std::string& scratch)
        : tools(tools), dotted(scratch + "/t."), sibling(scratch + "/t"), link(scratch + "/temp") {
        launcherName = tools.launcher.substr(tools.launcher.find_last_of('/') + 1);
        otherProgram = read(otherProgramPath);
        if (otherProgram.empty()) {
            die("reading " + otherProgramPath);
        }
        makeDirectory(dotted);
        makeDirectory(sibling);
        if (symlink(dotted.c_str(), link.c_str()) != 0) {
            die("symlink " + link);
        }
        watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watcher < 0 || inotify_add_watch(watcher, dotted.c_str(), IN_CREATE) < 0) {
            die("inotify");
        }
    }

    void race(int run, Counts& counts) {
        Attempt made;
        for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
            made = raceOnce(counts);
            if (!(isLostStart(made.status, made.output) && made.secureName.empty())) {
                break;
            }
        }
        const std::string& output = made.output;
        const std::string& secureName = made.secureName;
        const std::map<std::string, std::string>& planted = made.planted;

        std::vector<std::string> faults;
        const bool ran = !secureName.empty() && isFile(sibling + "/" + secureName + "/hostile-ran.txt");
        if (ran || output.rfind("exit=" + std::to_string(kOtherProgramsCode) + " ", 0) == 0) {
            ++counts.otherProgramRan;
            faults.push_back("the other program ran elevated");
        }
        if (refusedTempLeavingNothing(output, dotted, faults)) {
            ++counts.refusedWithTheRecord;
        }
        // The other program's own run, if it ran, is its own change; the
        // launcher's would be anything else.
        std::map<std::string, std::string> now = snapshot(sibling);
        now.erase(sibling + "/" + secureName + "/hostile-ran.txt");
        for (const std::string& change : changesSince(planted, now)) {
            faults.push_back("in the other folder, " + change);
        }
        ++counts.runs;
        if (!faults.empty()) {
            ++counts.unsound;
            for (const std::string& fault : faults) {
                std::printf("  run %d: %s\n", run, fault.c_str());
            }
        }
        // The next run starts from an empty sibling, as from an empty TEMP.
        for (const std::string& name : names(sibling)) {
            removeTree(sibling + "/" + name);
        }
        for (const std::string& name : names(dotted)) {
            if (name != "vostrel.log") {
                removeTree(dotted + "/" + name);
            }
        }
    }

private:
    struct Attempt {
        std::string output;
        int status = 0;
        std::string secureName;
        std::map<std::string, std::string> planted;
    };

    Attempt raceOnce(Counts& counts) {
        Attempt made;
        unlink((dotted + "/vostrel.log").c_str());
        StartedLauncher launcher = startLauncher(tools, windowsPath(link), {}, {"/exit=7"});
        made.planted = snapshot(sibling);
        watchWhileRunning(watcher, launcher, made.output, [&](const inotify_event& event, const std::string& name) {
            if ((event.mask & IN_ISDIR) && name.rfind("pmk", 0) == 0 && made.secureName.empty()) {
                made.secureName = name;
                makeDirectory(sibling + "/" + name);
                write(sibling + "/" + name + "/" + launcherName, otherProgram);
                made.planted = snapshot(sibling);
                ++counts.planted;
            }
        });
        made.status = reap(launcher);
        return made;
    }

    const Tools& tools;
    const std::string dotted;
    const std::string sibling;
    const std::string link;
    std::string launcherName;
    std::string otherProgram;
    int watcher = -1;
};

} // namespace

int main(int argc, char** argv) {
    programName = "dot_folder_racer";
    const RacerArguments arguments = racerArguments(argc, argv);
    Counts counts;
    {
        Racer racer(arguments.tools, arguments.otherProgram, arguments.scratch);
        for (int run = 0; run < arguments.runs; ++run) {
            racer.race(run, counts);
        }
    }
    std::printf("%d runs: planted in the sibling in %d, the other program ran in %d, ended with -1 and the record "
                "in %d, unsound %d\n",
                counts.runs, counts.planted, counts.otherProgramRan, counts.refusedWithTheRecord, counts.unsound);
    removeTree(arguments.scratch);
    // A TEMP refused before anything is made leaves nothing to plant beside:
    // every run sound is what counts.
    return counts.unsound == 0 && counts.runs > 0 ? 0 : 1;
}
