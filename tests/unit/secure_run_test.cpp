// Whole elevated runs in this process, the test program standing in for the
// launcher: it carries the installer as resource 100 (the probe, or in the
// package build the test package). TEMP is reached through a Unix symbolic
// link, which Wine follows anywhere on a path as Windows follows a junction;
// at each step of the run a seam re-points the link, in one rename, to a
// folder of another program's that holds pmk<N>.tmp\<installer name> of its
// own. The run must go on in the launcher's own directory: the installer
// started is the launcher's, the other folder loses nothing and gains
// nothing, and nothing is left behind.

#include "PackageLog.h"
#include "Payload.h"
#include "Run.h"
#include "StaleDirectories.h"

#include "FileSystemHelpers.h"
#include "TestSupport.h"

#include "common/share/tstrings.h"
#include "windows/common/PathText.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <winioctl.h>

#ifdef PACKAGE_PAYLOAD
#include <msi.h>
#endif

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace launcher;
using testing_support::contains;
using testing_support::ImportHook;
using testing_support::isDirectory;
using testing_support::listNames;
using testing_support::LogMark;
using testing_support::pathExists;
using testing_support::processTempDirectory;
using testing_support::readFile;
using testing_support::thisExecutable;
using testing_support::writeFile;

namespace {

const char* stepName(RunStep step) {
    switch (step) {
    case RunStep::Created:
        return "on the directory's creation";
    case RunStep::Written:
        return "after the installer was written";
    case RunStep::Checked:
        return "after the check";
    case RunStep::Started:
        return "the instant the installer started";
    case RunStep::InstallerEnded:
        return "the instant the installer ended";
    }
    return "?";
}

// Where the link is and where it leads, for one row.
struct Layout {
    std::string link;       // the link the seam re-points
    std::string real;       // what it leads to at the start
    std::string decoy;      // what it leads to afterwards: the other program's
    std::string temp;       // TEMP as given, through the link
    std::string realTemp;   // the folder TEMP really is at the start
    std::string decoyTemp;  // the folder TEMP names once the link is re-pointed
};

// The other program's files: what it hopes the launcher starts, and what it
// hopes the launcher deletes.
struct Decoy {
    std::string directory; // <decoy TEMP>\pmk<N>.tmp
    std::map<std::string, std::string> files;
};

// What the seam does, and saw.
struct SeamState {
    RunStep step = RunStep::Created;
    const Layout* layout = nullptr;
    std::string installerName;
    std::string decoyProgram;
    bool reached = false;
    bool repointed = false;
    std::string secureDirectory;
    Decoy decoy;
} seam;

const std::string kPrecious = "the other folder's own file";

void plantDecoy(const std::string& secureDirectory) {
    const std::string name = paths::leafName(secureDirectory);
    Decoy& decoy = seam.decoy;
    decoy.directory = seam.layout->decoyTemp + "\\" + name;
    ASSERT_TRUE(testing_support::makeDirectory(decoy.directory));
    ASSERT_TRUE(testing_support::makeDirectory(decoy.directory + "\\sub"));
    const std::string program = readFile(seam.decoyProgram);
    ASSERT_FALSE(program.empty());
    decoy.files = {
        {decoy.directory + "\\" + seam.installerName, program},
        {decoy.directory + "\\read-only.txt", kPrecious},
        {decoy.directory + "\\sub\\precious.txt", kPrecious},
        {seam.layout->decoyTemp + "\\precious.txt", kPrecious},
    };
    for (const auto& [path, content] : decoy.files) {
        writeFile(path, content);
    }
    ASSERT_TRUE(::SetFileAttributesA((decoy.directory + "\\read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
}

void repointAtStep(RunStep step, const SecureDirectory& directory) {
    if (step != seam.step) {
        return;
    }
    seam.reached = true;
    seam.secureDirectory = directory.path();
    plantDecoy(seam.secureDirectory);
    seam.repointed = testing_support::repointUnixSymlink(seam.layout->link, seam.layout->decoy);
}

// The names in a folder and below it, with what each file holds.
void collect(const std::string& directory, std::map<std::string, std::string>& out) {
    for (const std::string& name : listNames(directory)) {
        const std::string path = directory + "\\" + name;
        if (isDirectory(path)) {
            out[path + "\\"] = "";
            collect(path, out);
        } else {
            out[path] = readFile(path);
        }
    }
}

class SecureRunTest : public testing_support::LinkTest {
protected:
    // TEMP as a link to a folder, or below a link to the folder above it.
    Layout layout(bool linkAbove) {
        Layout l;
        const std::string base = path(linkAbove ? "above" : "temp");
        if (linkAbove) {
            l.real = base + "-real";
            l.decoy = base + "-decoy";
            l.link = base + "-link";
            EXPECT_TRUE(testing_support::makeDirectory(l.real));
            EXPECT_TRUE(testing_support::makeDirectory(l.decoy));
            l.realTemp = l.real + "\\temp";
            l.decoyTemp = l.decoy + "\\temp";
            l.temp = l.link + "\\temp";
        } else {
            l.real = base + "-real";
            l.decoy = base + "-decoy";
            l.link = base + "-link";
            l.realTemp = l.real;
            l.decoyTemp = l.decoy;
            l.temp = l.link;
        }
        EXPECT_TRUE(testing_support::makeDirectory(l.realTemp));
        EXPECT_TRUE(testing_support::makeDirectory(l.decoyTemp));
        EXPECT_TRUE(makeLink(l.real, l.link));
        return l;
    }
};

struct Row {
    RunStep step;
    bool linkAbove;
};

std::vector<Row> allRows() {
    std::vector<Row> rows;
    for (const bool linkAbove : {false, true}) {
        for (const RunStep step : {RunStep::Created, RunStep::Written, RunStep::Checked, RunStep::InstallerEnded}) {
            rows.push_back({step, linkAbove});
        }
    }
    return rows;
}

#ifdef PACKAGE_PAYLOAD

bool isInstalled(const char* productCode) {
    return ::MsiQueryProductStateW(tstrings::fromMultiByte(productCode).c_str()) == INSTALLSTATE_DEFAULT;
}

void uninstall(const char* productCode) {
    if (isInstalled(productCode)) {
        ::MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
        EXPECT_EQ(::MsiConfigureProductExW(tstrings::fromMultiByte(productCode).c_str(), INSTALLLEVEL_DEFAULT,
                                           INSTALLSTATE_ABSENT, L"REBOOT=ReallySuppress"),
                  static_cast<UINT>(ERROR_SUCCESS));
    }
}

// msiexec reads what follows the launcher's own first argument.
wchar_t quietPackageCommandLine[] = L"\"setup.exe\" /qn";
LPWSTR WINAPI quietCommandLine() { return quietPackageCommandLine; }

#endif

} // namespace

TEST_F(SecureRunTest, ALinkOnTempsPathRePointedAtAnyStepChangesNothingOfTheRun) {
#ifdef PACKAGE_PAYLOAD
    // The other program's package: one that refuses to install (1603).
    seam.decoyProgram = REFUSING_PACKAGE;
    seam.installerName = installerName(paths::leafName(thisExecutable()), true);
    const ImportHook<decltype(&::GetCommandLineW)> commandLine("kernel32.dll", "GetCommandLineW", &quietCommandLine);
    const int expectedResult = 0;
#else
    seam.decoyProgram = HOSTILE_INSTALLER;
    seam.installerName = paths::leafName(thisExecutable());
    const std::string report = path("report.txt");
    const testing_support::ScopedEnvironmentVariable reportTo("PROBE_REPORT", report.c_str());
    const testing_support::ScopedEnvironmentVariable exitWith("PROBE_EXIT", "23");
    const int expectedResult = 23;
#endif
    int number = 0;
    for (const Row& row : allRows()) {
        SCOPED_TRACE(std::string(stepName(row.step)) + (row.linkAbove ? ", a link above TEMP" : ", TEMP a link"));
        ++number;
        const Layout l = [&] {
            const std::string saved = root;
            root = path("row" + std::to_string(number));
            EXPECT_TRUE(testing_support::makeDirectory(root));
            Layout made = layout(row.linkAbove);
            root = saved;
            return made;
        }();
        const SeamState kept = seam;
        seam = SeamState{};
        seam.step = row.step;
        seam.layout = &l;
        seam.installerName = kept.installerName;
        seam.decoyProgram = kept.decoyProgram;
#ifdef PACKAGE_PAYLOAD
        uninstall(APP_PRODUCT_CODE);
        uninstall(REFUSING_PRODUCT_CODE);
#else
        testing_support::removeTree(report);
#endif
        int result = -2;
        try {
            const files::HeldDirectory temp = files::openDirectory(l.temp);
            result = runInstaller(temp, &repointAtStep).value_or(-1);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }

        ASSERT_TRUE(seam.reached) << "the seam was never reached";
        EXPECT_TRUE(seam.repointed) << "the link was not re-pointed";
        EXPECT_EQ(result, expectedResult);
        EXPECT_EQ(testing_support::parentOf(seam.secureDirectory), l.realTemp);
#ifdef PACKAGE_PAYLOAD
        EXPECT_TRUE(isInstalled(APP_PRODUCT_CODE)) << "the launcher's own package was not installed";
        EXPECT_FALSE(isInstalled(REFUSING_PRODUCT_CODE));
#else
        const testing_support::ProbeReport probe = testing_support::readProbeReport(report);
        ASSERT_TRUE(probe.found) << "the launcher's installer did not run";
        EXPECT_EQ(probe.exe, seam.secureDirectory + "\\" + seam.installerName);
        EXPECT_EQ(probe.cwd, seam.secureDirectory);
        EXPECT_EQ(probe.entries, std::vector<std::string>{seam.installerName});
#endif
        // The other folder: everything in it as it was put there, nothing more.
        std::map<std::string, std::string> decoyNow;
        collect(l.decoy, decoyNow);
        std::map<std::string, std::string> planted = seam.decoy.files;
        if (l.decoyTemp != l.decoy) {
            planted[l.decoyTemp + "\\"] = "";
        }
        planted[seam.decoy.directory + "\\"] = "";
        planted[seam.decoy.directory + "\\sub\\"] = "";
        EXPECT_EQ(decoyNow, planted);
        // Nothing of the run left where it ran, but for a package the
        // copy of msiexec's log, beside where the log is: in the TEMP held.
        std::vector<std::string> left = listNames(l.realTemp);
#ifdef PACKAGE_PAYLOAD
        const std::size_t logs = std::erase_if(left, [](const std::string& name) {
            std::wstring stamp;
            return isKeptLogName(tstrings::fromMultiByte(name), paths::leafName(thisExecutable()), stamp);
        });
        EXPECT_EQ(logs, 1u);
        for (const std::string& name : listNames(l.realTemp)) {
            testing_support::removeTree(l.realTemp + "\\" + name);
        }
#endif
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        ::SetFileAttributesA((seam.decoy.directory + "\\read-only.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
#ifdef PACKAGE_PAYLOAD
    uninstall(APP_PRODUCT_CODE);
#endif
}

#ifndef PACKAGE_PAYLOAD

namespace {

// What another process can do to the extracted installer at a step.
struct HoldProbe {
    std::map<RunStep, std::vector<DWORD>> errors; // write open, rename, delete open
} holdProbe;

DWORD openError(const std::wstring& path, DWORD access) {
    const HANDLE file = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return ::GetLastError();
    }
    ::CloseHandle(file);
    return 0;
}

void tryTheInstaller(RunStep step, const SecureDirectory& directory) {
    if (step == RunStep::Created) {
        return;
    }
    const std::wstring installer =
        tstrings::fromMultiByte(directory.path() + "\\" + paths::leafName(thisExecutable()));
    DWORD renameError = 0;
    if (::MoveFileExW(installer.c_str(), (installer + L".moved").c_str(), 0)) {
        ::MoveFileExW((installer + L".moved").c_str(), installer.c_str(), 0);
    } else {
        renameError = ::GetLastError();
    }
    holdProbe.errors[step] = {openError(installer, GENERIC_WRITE), renameError, openError(installer, DELETE)};
}

} // namespace

// From the moment the installer is complete until it has ended nobody can
// write, rename or delete it, while it still starts and reads its own file.
TEST_F(SecureRunTest, TheInstallerIsHeldFromItsWritingUntilItHasEnded) {
    const std::string report = path("report.txt");
    const testing_support::ScopedEnvironmentVariable reportTo("PROBE_REPORT", report.c_str());
    const testing_support::ScopedEnvironmentVariable trySelf("PROBE_TRY_SELF", "1");
    holdProbe = HoldProbe{};
    const int result = run(&tryTheInstaller);
    EXPECT_EQ(result, 0);
    const std::vector<DWORD> refused(3, ERROR_SHARING_VIOLATION);
    for (const RunStep step : {RunStep::Written, RunStep::Checked, RunStep::InstallerEnded}) {
        SCOPED_TRACE(stepName(step));
        EXPECT_EQ(holdProbe.errors[step], refused);
    }
    // The installer itself, while it ran.
    testing_support::ProbeReport probe = testing_support::readProbeReport(report);
    ASSERT_TRUE(probe.found);
    std::uint32_t size = 0;
    installerResource().getPtr(size);
    EXPECT_EQ(probe.values["self_read"], std::to_string(size));
    EXPECT_EQ(probe.values["self_write"], "32");
    EXPECT_EQ(probe.values["self_rename"], "32");
    EXPECT_EQ(probe.values["self_delete"], "32");
}


// A failure of the launcher's own once the installer runs (here the run's
// observer throws the instant it started): the installer and the helper it
// hands its work to finish that work in the directory, and only then does
// the run withdraw and remove it; nothing is left, and the run fails.
namespace {

std::string injectedFailure = "a failure injected once the installer runs";

void failOnceStarted(RunStep step, const SecureDirectory& directory) {
    if (step == RunStep::Started) {
        seam.secureDirectory = directory.path();
        throw std::runtime_error(injectedFailure);
    }
}

// The index of the first message that begins with `start`; the count when none does.
std::size_t indexOf(const std::vector<std::string>& messages, const std::string& start) {
    std::size_t at = 0;
    while (at < messages.size() && messages[at].rfind(start, 0) != 0) {
        ++at;
    }
    return at;
}

// Every wait without limit for a process started from a pmk directory in
// this process's TEMP fails, as a wait the system refuses does.
DWORD WINAPI failingWaitForSingleObject(HANDLE handle, DWORD timeout) {
    if (timeout == INFINITE && ::GetProcessId(handle) != 0) {
        wchar_t image[MAX_PATH * 4] = {};
        DWORD length = static_cast<DWORD>(std::size(image));
        if (::QueryFullProcessImageNameW(handle, 0, image, &length) &&
            tstrings::toMultiByte(image).rfind(processTempDirectory() + "\\pmk", 0) == 0) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    return ::WaitForSingleObjectEx(handle, timeout, FALSE);
}

} // namespace

TEST_F(SecureRunTest, AFailureOnceTheInstallerRunsLetsItsWorkFinishBeforeTheDirectoryGoes) {
    const std::string markers = path("markers");
    ASSERT_TRUE(testing_support::makeDirectory(markers));
    const testing_support::ScopedEnvironmentVariable exitWith("PROBE_EXIT", "23");
    const testing_support::ScopedEnvironmentVariable helpers("PROBE_HELPERS", "1");
    const testing_support::ScopedEnvironmentVariable delay("PROBE_HELPER_DELAY_MS", "700");
    const testing_support::ScopedEnvironmentVariable markTo("PROBE_HELPER_MARKERS", markers.c_str());
    seam = SeamState{};
    const LogMark mark;
    EXPECT_EQ(run(&failOnceStarted), -1);
    // The helper read its file in the directory: it was there until its work was done.
    const std::string marker = markers + "\\helper1.txt";
    EXPECT_EQ(pathExists(marker) ? readFile(marker) : "(no marker)", "read=262144\r\n");
    const std::vector<std::string> messages = mark.messages();
    const std::size_t ended = indexOf(messages, "The installer ended with exit code 23 ");
    const std::size_t waited = indexOf(messages, "Waited ");
    const std::size_t removed = indexOf(messages, "Deleted [" + seam.secureDirectory + "] directory");
    const std::size_t reported = indexOf(messages, "Exception with message '");
    ASSERT_LT(reported, messages.size()) << ::testing::PrintToString(messages);
    EXPECT_TRUE(contains(messages[reported], injectedFailure)) << messages[reported];
    EXPECT_LT(ended, waited) << ::testing::PrintToString(messages);
    EXPECT_LT(waited, removed) << ::testing::PrintToString(messages);
    EXPECT_LT(removed, reported) << ::testing::PrintToString(messages);
    // Nothing went wrong with the installer's job (this program carries no
    // digest of its installer, and says so).
    std::vector<std::string> warnings = mark.messages("WARNING");
    std::erase_if(warnings, [](const std::string& warning) {
        return warning.rfind("This launcher carries no digest of its installer", 0) == 0;
    });
    EXPECT_EQ(warnings, std::vector<std::string>{});
    for (const std::string& name : listNames(processTempDirectory())) {
        EXPECT_NE(name.rfind("pmk", 0), 0u) << name;
    }
}

// When the wait for the installer itself fails, the run ends the job
// first, waits until nothing runs in it, says what it ended, and only then
// removes the directory: nothing is left.
TEST_F(SecureRunTest, AFailedWaitEndsTheInstallersJobBeforeTheDirectoryGoes) {
    const testing_support::Gate gate;
    const std::string started = path("started.txt");
    const testing_support::ScopedEnvironmentVariable startedAt("PROBE_STARTED", started.c_str());
    const testing_support::ScopedEnvironmentVariable gated("PROBE_GATE", gate.name().c_str());
    const testing_support::ScopedEnvironmentVariable sleep("PROBE_SLEEP_MS", "1");
    seam = SeamState{};
    const LogMark mark;
    int result = 0;
    {
        const ImportHook<decltype(&::WaitForSingleObject)> wait("kernel32.dll", "WaitForSingleObject",
                                                                &failingWaitForSingleObject);
        // The installer is at work (it waits at its gate) when the wait fails.
        result = run([&](RunStep step, const SecureDirectory& directory) {
            if (step == RunStep::Started) {
                seam.secureDirectory = directory.path();
                EXPECT_TRUE(testing_support::waitForPath(started)) << "the installer never ran";
            }
        });
    }
    EXPECT_EQ(result, -1);
    const std::vector<std::string> messages = mark.messages();
    const std::string installer = seam.secureDirectory + "\\" + paths::leafName(thisExecutable());
    const std::size_t ended = indexOf(messages, "Ended the installer's job: ");
    const std::size_t removed = indexOf(messages, "Deleted [" + seam.secureDirectory + "] directory");
    const std::size_t reported = indexOf(messages, "Exception with message '");
    ASSERT_LT(ended, messages.size()) << ::testing::PrintToString(messages);
    EXPECT_TRUE(contains(messages[ended], "(" + installer + ")")) << messages[ended];
    EXPECT_FALSE(contains(messages[ended], "still running")) << messages[ended];
    EXPECT_LT(ended, removed) << ::testing::PrintToString(messages);
    ASSERT_LT(reported, messages.size()) << ::testing::PrintToString(messages);
    EXPECT_TRUE(contains(messages[reported], "WaitForSingleObject failed")) << messages[reported];
    for (const std::string& name : listNames(processTempDirectory())) {
        EXPECT_NE(name.rfind("pmk", 0), 0u) << name;
    }
}

// Wine reports every volume as a local NTFS one with persistent access
// lists, a FAT image through FUSE and a drive typed "network" included: the
// answers of a FAT volume and of one a server answers for come from
// stand-ins here.
TEST_F(SecureRunTest, ATemporaryDirectoryOnAVolumeThatCannotKeepTheInstallerEndsTheRunBeforeAnythingIsMade) {
    struct Row {
        const char* volume;
        std::function<std::shared_ptr<void>()> standIn;
        std::string refusal;
    };
    const Row rows[] = {
        {"FAT32",
         [] {
             return std::make_shared<testing_support::VolumeStandIn>(L"FAT32", FILE_CASE_PRESERVED_NAMES |
                                                                                   FILE_UNICODE_ON_DISK);
         },
         "The temporary directory " + processTempDirectory() + " is on a FAT32 volume, which keeps no access lists"},
        {"a network share",
         [] { return std::make_shared<testing_support::DeviceStandIn>(FILE_DEVICE_NETWORK_FILE_SYSTEM, 0x10); },
         "The temporary directory " + processTempDirectory() + " is on a volume that a server answers for"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.volume);
        const std::string report = path("report.txt");
        const testing_support::ScopedEnvironmentVariable reportTo("PROBE_REPORT", report.c_str());
        const LogMark mark;
        int result = 0;
        {
            const std::shared_ptr<void> volume = row.standIn();
            result = run();
        }
        EXPECT_EQ(result, -1);
        EXPECT_FALSE(pathExists(report)) << "the installer ran";
        const std::vector<std::string> errors = mark.messages("ERROR");
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(mark.messages());
        EXPECT_TRUE(contains(errors[0], row.refusal)) << errors[0];
        for (const std::string& name : listNames(processTempDirectory())) {
            EXPECT_NE(name.rfind("pmk", 0), 0u) << name;
        }
    }
}

// A directory an earlier run left behind goes before the run makes its own;
// the run's own directory, held from the moment it exists, is never taken
// for one, though it has a launcher's owner and access list. Wine keeps
// neither: a stand-in gives both, as Windows keeps them.
namespace {

struct SweepSeam {
    testing_support::SecurityStandIn* security = nullptr;
    std::string stale;
    bool staleGoneBeforeOwn = false;
    bool ownKept = false;
} sweepSeam;

void sweepAgainOnCreation(RunStep step, const SecureDirectory& directory) {
    if (step != RunStep::Created) {
        return;
    }
    sweepSeam.staleGoneBeforeOwn = !pathExists(sweepSeam.stale);
    sweepSeam.security->answer(directory.path(), std::string("O:BA") + kSecureDirectorySddl);
    removeStaleDirectories(files::temporaryDirectory());
    sweepSeam.ownKept = pathExists(directory.path());
}

} // namespace

TEST_F(SecureRunTest, ADirectoryAnEarlierRunLeftGoesBeforeTheRunMakesItsOwnAndItsOwnNeverDoes) {
    testing_support::SecurityStandIn security;
    const std::string stale = processTempDirectory() + "\\pmk4242.tmp";
    ASSERT_TRUE(testing_support::makeDirectory(stale));
    writeFile(stale + "\\" + paths::leafName(thisExecutable()), "a killed run's installer");
    security.answer(stale, std::string("O:BA") + kSecureDirectorySddl);
    sweepSeam = SweepSeam{&security, stale};
    const LogMark mark;
    const int result = run(&sweepAgainOnCreation);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(sweepSeam.staleGoneBeforeOwn);
    EXPECT_TRUE(sweepSeam.ownKept);
    std::vector<std::string> messages = mark.messages();
    ASSERT_GE(messages.size(), 5u);
    // The start of the run comes first, before anything is removed or made.
    EXPECT_EQ(messages[0].rfind("Launcher [", 0), 0u) << messages[0];
    messages.erase(messages.begin());
    EXPECT_EQ(messages[0], "Removing [" + stale + "] directory: an earlier run left it behind, and nobody uses it");
    EXPECT_EQ(messages[1], "Deleted [" + stale + "\\" + paths::leafName(thisExecutable()) + "] file");
    EXPECT_EQ(messages[2], "Deleted [" + stale + "] directory");
    EXPECT_EQ(messages[3].rfind("Created [" + processTempDirectory() + "\\pmk", 0), 0u) << messages[3];
    for (const std::string& name : listNames(processTempDirectory())) {
        EXPECT_NE(name.rfind("pmk", 0), 0u) << name;
    }
}

#endif
