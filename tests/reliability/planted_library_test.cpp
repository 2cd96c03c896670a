// Libraries named like system libraries, planted where a search by name
// would find them: beside the launcher, in its working directory, and in
// the "<launcher file name>.local" folder that Windows' DLL redirection
// reads. None may be loaded, by the launcher or by the installer.
//
// Wine always prefers its builtin DLLs for system names, so a planted
// version.dll, user32.dll or dwmapi.dll cannot load here whatever the code
// does, and Wine has no .local redirection at all. What can fail under
// Wine are names it has no builtin for: cryptbase.dll (which system
// libraries have loaded by name) and the C++ run-time DLLs that a launcher
// linked without -static would import, found beside it before any of its
// code runs.

#include "Child.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

using reliability::leftBehind;
using reliability::messagesByProcess;
using reliability::placeLauncher;
using testing_support::EnvironmentSetting;
using testing_support::listNames;
using testing_support::LogMark;
using testing_support::readFile;
using testing_support::runChild;
using testing_support::ScopedEnvironmentVariable;

namespace {

const char* const kPlantedNames[] = {"version.dll",     "user32.dll",      "dwmapi.dll",     "comctl32.dll",
                                     "uxtheme.dll",     "cryptbase.dll",   "libstdc++-6.dll", "libgcc_s_seh-1.dll",
                                     "libwinpthread-1.dll"};

class PlantedLibraryTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        markers = path("markers");
        ASSERT_TRUE(::CreateDirectoryA(markers.c_str(), nullptr));
    }

    void plantInto(const std::string& directory) {
        ::CreateDirectoryA(directory.c_str(), nullptr);
        for (const char* name : kPlantedNames) {
            const std::string target = directory + "\\" + name;
            ASSERT_TRUE(::CopyFileA(PLANTED_LIBRARY, target.c_str(), FALSE)) << target << ": " << ::GetLastError();
        }
    }

    // The markers loaded copies left, each holding the loading process's
    // path and the copy's.
    std::vector<std::string> loaded() const {
        std::vector<std::string> found;
        for (const std::string& name : listNames(markers)) {
            found.push_back(name + ": " + readFile(markers + "\\" + name));
        }
        return found;
    }

    std::string markers;
};

} // namespace

// Without this the other case would pass with a library that never leaves
// a marker.
TEST_F(PlantedLibraryTest, ALoadedCopyLeavesAMarker) {
    const std::string copy = path("plain\\pmk-marker-check.dll");
    ::CreateDirectoryA(path("plain").c_str(), nullptr);
    ASSERT_TRUE(::CopyFileA(PLANTED_LIBRARY, copy.c_str(), FALSE));
    const ScopedEnvironmentVariable variable("PMK_PLANTED_MARKERS", markers.c_str());
    const HMODULE module = ::LoadLibraryA(copy.c_str());
    ASSERT_NE(module, nullptr) << ::GetLastError();
    ::FreeLibrary(module);
    ASSERT_EQ(loaded().size(), 1u);
    EXPECT_NE(loaded().front().find("pmk-marker-check.dll"), std::string::npos) << loaded().front();
}

TEST_F(PlantedLibraryTest, NoLibraryPlantedBesideTheLauncherInItsDirectoryOrItsLocalFolderIsLoaded) {
    struct Row {
        const char* where;
        std::string directory;
    };
    const std::string app = path("app");
    const std::string cwd = path("cwd");
    ::CreateDirectoryA(cwd.c_str(), nullptr);
    const std::string launcher = placeLauncher(app);
    const Row rows[] = {{"beside the launcher", app},
                        {"in its working directory", cwd},
                        {"in setup.exe.local beside it", app + "\\setup.exe.local"}};
    const ScopedEnvironmentVariable variable("PMK_PLANTED_MARKERS", markers.c_str());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        plantInto(row.directory);
        const LogMark mark;

        // Elevated: the installer runs.
        const std::string report = path("report.txt");
        ::DeleteFileA(report.c_str());
        EXPECT_EQ(runChild("\"" + launcher + "\" /exit=17",
                           {.application = launcher, .environment = {{"PROBE_REPORT", report}}, .directory = cwd})
                      .exitCode,
                  17u);
        EXPECT_TRUE(testing_support::readProbeReport(report).found);

        // Not elevated: the refusal, with and without its message box. The
        // box is the one place the launcher loads a library (user32, by full
        // path); with no display it fails, which ends the run with -1 too.
        {
            const ScopedEnvironmentVariable noDisplay("DISPLAY", nullptr);
            EXPECT_EQ(runChild("\"" + launcher + "\"", {.application = launcher, .directory = cwd, .unelevated = true})
                          .exitCode,
                      0xFFFFFFFFu);
        }

        EXPECT_TRUE(loaded().empty()) << ::testing::PrintToString(loaded());
        EXPECT_TRUE(leftBehind().empty()) << ::testing::PrintToString(leftBehind());
        EXPECT_FALSE(messagesByProcess(mark.records()).empty());
        for (const char* name : kPlantedNames) {
            ::DeleteFileA((row.directory + "\\" + name).c_str());
        }
    }
}
