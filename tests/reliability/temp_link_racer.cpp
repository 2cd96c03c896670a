// temp_link_racer: a program of the user's that races the launcher the way a
// hostile one would, from the Unix side, where it sees every file the
// launcher makes the instant it appears (inotify) and can re-point a link in
// one rename. It runs the real launcher again and again (through Wine and the
// suite's test runner), with TEMP reached through a symbolic link, which
// Wine follows anywhere on a path as Windows follows a junction; in one
// layout TEMP itself is the link, in the other a folder above it is.
//
// During every run it prepares, in a folder of its own, pmk<N>.tmp with a
// program of its own under the launcher's name beside files that must never
// be deleted, and re-points the link there at one moment of the run:
//   created  when the secure directory appears
//   inside   at the first change inside it
//   record   when the k-th record of the run has been written (k = 1..5)
//   ended    the instant the installer has written its report and ends
// After every run it checks that the launcher ended with the probe's code,
// that the probe ran from the launcher's own directory, that the other
// program's never ran, that the other folder lost nothing and gained
// nothing, and that nothing of the run is left in TEMP's real folder. It
// prints a line for every run that went wrong and a table of counts. A run
// that Wine lost before the runner ran is made again (see isLostStart).
//
//   temp_link_racer SCRATCH WINE_RUN PREFIX RUNNER LAUNCHER OTHER_PROGRAM RUNS
//
// RUNS runs are made for each layout and moment. Exits 0 when every run was
// sound, 1 when any was not, 2 when it could not race at all.

#include "UnixSide.h"

#include <strings.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace unix_side;

struct Layout {
    std::string name;
    std::string link;      // re-pointed by the racer
    std::string real;      // where the link leads at the start of a run
    std::string decoy;     // where it leads once re-pointed: the racer's own
    std::string realTemp;  // TEMP's real folder
    std::string decoyTemp; // what TEMP names once the link is re-pointed
    std::string temp;      // TEMP as the launcher is given it (Windows form)
};

Layout makeLayout(const std::string& scratch, const std::string& name, bool linkAbove) {
    Layout l;
    l.name = name;
    const std::string base = scratch + "/" + name;
    removeTree(base);
    makeDirectory(base);
    l.real = base + "/real";
    l.decoy = base + "/decoy";
    l.link = base + "/link";
    makeDirectory(l.real);
    makeDirectory(l.decoy);
    l.realTemp = linkAbove ? l.real + "/temp" : l.real;
    l.decoyTemp = linkAbove ? l.decoy + "/temp" : l.decoy;
    makeDirectory(l.realTemp);
    makeDirectory(l.decoyTemp);
    if (symlink(l.real.c_str(), l.link.c_str()) != 0) {
        die("symlink " + l.link);
    }
    l.temp = windowsPath(linkAbove ? l.link + "/temp" : l.link);
    return l;
}

enum class Moment { Created, Inside, Record, Ended };
const char* momentName(Moment moment) {
    switch (moment) {
    case Moment::Created:
        return "created";
    case Moment::Inside:
        return "inside";
    case Moment::Record:
        return "record";
    case Moment::Ended:
        return "ended";
    }
    return "?";
}

struct Outcome {
    bool repointed = false;
    int lostStarts = 0; // runs that Wine lost before the runner's first instruction
    std::vector<std::string> faults;
};

class Racer {
public:
    Racer(const Tools& tools, const std::string& otherProgramPath, const std::string& scratch)
        : tools(tools), reports(scratch + "/reports") {
        makeDirectory(reports);
        const std::size_t slash = tools.launcher.find_last_of('/');
        launcherName = tools.launcher.substr(slash + 1);
        otherProgram = read(otherProgramPath);
        if (otherProgram.empty()) {
            die("reading " + otherProgramPath);
        }
        watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watcher < 0) {
            die("inotify_init1");
        }
    }

    Outcome race(const Layout& layout, Moment moment, int recordToRaceAt, std::uint32_t code) {
        for (int attempt = 1;; ++attempt) {
            Attempt made = raceOnce(layout, moment, recordToRaceAt, code);
            if (!made.lost || attempt == kStartAttempts) {
                made.result.lostStarts = attempt - 1;
                return made.result;
            }
        }
    }

private:
    struct Attempt {
        bool lost = false;
        Outcome result;
    };

    Attempt raceOnce(const Layout& layout, Moment moment, int recordToRaceAt, std::uint32_t code) {
        Attempt attempt;
        Outcome& outcome = attempt.result;
        // The decoy as it is before the run: whatever it holds must stay.
        removeTree(layout.decoyTemp);
        makeDirectory(layout.decoyTemp);
        write(layout.decoyTemp + "/precious.txt", "the other folder's own file");
        const std::string report = reports + "/report.txt";
        unlink(report.c_str());

        const int tempWatch =
            inotify_add_watch(watcher, layout.realTemp.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
        const int reportWatch = inotify_add_watch(watcher, reports.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        if (tempWatch < 0 || reportWatch < 0) {
            die("inotify_add_watch");
        }
        int insideWatch = -1;
        std::string secureName;
        int records = 0;

        StartedLauncher launcher = startLauncher(tools, layout.temp, {"PROBE_REPORT=" + windowsPath(report)},
                                                 {"/exit=" + std::to_string(code)});

        std::map<std::string, std::string> planted = snapshot(layout.decoy);
        auto goForIt = [&] {
            if (!outcome.repointed) {
                repoint(layout.link, layout.decoy);
                outcome.repointed = true;
            }
        };
        std::string runnerOutput;
        watchWhileRunning(watcher, launcher, runnerOutput, [&](const inotify_event& event, const std::string& name) {
            if (event.wd == tempWatch && (event.mask & IN_CREATE) && (event.mask & IN_ISDIR) &&
                name.rfind("pmk", 0) == 0 && secureName.empty()) {
                secureName = name;
                plant(layout, secureName);
                planted = snapshot(layout.decoy);
                insideWatch = inotify_add_watch(watcher, (layout.realTemp + "/" + name).c_str(),
                                                IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
                if (moment == Moment::Created) {
                    goForIt();
                }
            } else if (event.wd == insideWatch && insideWatch >= 0 && moment == Moment::Inside) {
                goForIt();
            } else if (event.wd == tempWatch && (event.mask & IN_CLOSE_WRITE) && name == "vostrel.log") {
                if (++records == recordToRaceAt && moment == Moment::Record) {
                    goForIt();
                }
            } else if (event.wd == reportWatch && name == "report.txt" && moment == Moment::Ended) {
                goForIt();
            }
        });
        const int status = reap(launcher);
        attempt.lost = isLostStart(status, runnerOutput) && secureName.empty();
        if (insideWatch >= 0) {
            inotify_rm_watch(watcher, insideWatch);
        }
        inotify_rm_watch(watcher, tempWatch);
        inotify_rm_watch(watcher, reportWatch);
        repoint(layout.link, layout.real);

        check(layout, secureName, code, runnerOutput, status, report, planted, outcome);
        // Clean up for the next run, whatever this one left.
        for (const std::string& name : names(layout.realTemp)) {
            if (name != "vostrel.log") {
                removeTree(layout.realTemp + "/" + name);
            }
        }
        return attempt;
    }

    // The other program's folder for this run: its program under the
    // launcher's name, and files it hopes the launcher deletes.
    void plant(const Layout& layout, const std::string& secureName) {
        const std::string directory = layout.decoyTemp + "/" + secureName;
        makeDirectory(directory);
        makeDirectory(directory + "/sub");
        write(directory + "/" + launcherName, otherProgram);
        write(directory + "/read-only.txt", "the other folder's own file");
        chmod((directory + "/read-only.txt").c_str(), 0444);
        write(directory + "/sub/precious.txt", "the other folder's own file");
    }

    void check(const Layout& layout, const std::string& secureName, std::uint32_t code, const std::string& runnerOutput,
               int status, const std::string& report, const std::map<std::string, std::string>& planted,
               Outcome& outcome) {
        auto fault = [&](const std::string& text) { outcome.faults.push_back(text); };
        const std::string expectedLine = "exit=" + std::to_string(code) + " ";
        if (runnerOutput.rfind(expectedLine, 0) != 0) {
            fault("ended otherwise than the probe: [" + runnerOutput.substr(0, runnerOutput.find('\n')) +
                  "], the runner's status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
        }
        if (secureName.empty()) {
            fault("no secure directory appeared in TEMP's real folder");
        }
        // The probe's own path, as it reported it.
        const std::string text = read(report);
        const std::size_t at = text.find("\nexe=");
        const std::string exe = at == std::string::npos ? "" : text.substr(at + 5, text.find('\n', at + 5) - at - 5);
        std::string expected = windowsPath(layout.realTemp + "/" + secureName + "/" + launcherName);
        std::string escaped;
        for (const char c : expected) {
            escaped += c;
            if (c == '\\') {
                escaped += '\\';
            }
        }
        if (exe.empty()) {
            fault("the probe did not run");
        } else if (strcasecmp(exe.c_str(), escaped.c_str()) != 0) {
            fault("the probe ran from " + exe + ", not from " + escaped);
        }
        for (const std::string& change : changesSince(planted, snapshot(layout.decoy))) {
            fault("in the other folder, " + change);
        }
        for (const std::string& name : names(layout.realTemp)) {
            if (name != "vostrel.log") {
                fault("left in TEMP: " + name);
            }
        }
    }

    const Tools& tools;
    const std::string reports;
    std::string launcherName;
    std::string otherProgram;
    int watcher = -1;
};

} // namespace

int main(int argc, char** argv) {
    programName = "temp_link_racer";
    const RacerArguments arguments = racerArguments(argc, argv);
    const std::string& scratch = arguments.scratch;
    const int runs = arguments.runs;
    Racer racer(arguments.tools, arguments.otherProgram, scratch);
    const Layout layouts[] = {makeLayout(scratch, "temp-is-a-link", false),
                              makeLayout(scratch, "link-above-temp", true)};
    std::uint32_t code = 1000;
    int total = 0;
    int unsound = 0;
    int lost = 0;
    std::printf("%-16s %-8s %6s %10s %8s\n", "layout", "moment", "runs", "re-pointed", "unsound");
    for (const Layout& layout : layouts) {
        for (const Moment moment : {Moment::Created, Moment::Inside, Moment::Record, Moment::Ended}) {
            int repointed = 0;
            int wrong = 0;
            for (int run = 0; run < runs; ++run) {
                const Outcome outcome = racer.race(layout, moment, run % 5 + 1, ++code);
                ++total;
                lost += outcome.lostStarts;
                repointed += outcome.repointed;
                if (!outcome.faults.empty()) {
                    ++wrong;
                    ++unsound;
                    for (const std::string& fault : outcome.faults) {
                        std::printf("  %s/%s run %d: %s\n", layout.name.c_str(), momentName(moment), run,
                                    fault.c_str());
                    }
                }
            }
            std::printf("%-16s %-8s %6d %10d %8d\n", layout.name.c_str(), momentName(moment), runs, repointed, wrong);
            std::fflush(stdout);
        }
    }
    std::printf("%d runs, %d unsound; %d starts lost by Wine before the runner ran, made again\n", total, unsound,
                lost);
    removeTree(scratch);
    return unsound == 0 ? 0 : 1;
}
