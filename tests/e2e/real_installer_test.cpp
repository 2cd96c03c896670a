// Real installers through the real launcher: the demo app installers that
// makensis builds from fixtures/demo_app.nsi for its 32-bit x86-unicode
// target and its amd64-unicode one, started as a deployment tool starts
// them: silently, with /S alone or with /D=<directory> typed last and
// unquoted. What they install (files, uninstaller, uninstall entry) is what
// they install when started directly, and their own silent uninstall takes
// it away again.
//
// The 32-bit one runs through WoW64: its default directory is under
// Program Files (x86) and its uninstall entry lands in the 32-bit view of
// the registry. These tests install into places the whole test prefix
// shares, so CTest runs only one of them at a time.

#include "LauncherTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using testing_support::listNames;
using testing_support::pathExists;
using testing_support::readFile;
using testing_support::removeTree;
using testing_support::runChild;
using testing_support::ScopedEnvironmentVariable;

namespace {

const char kProduct[] = "Demo App";
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Demo App";
// Where /D= puts it, typed as such installers want it: last and unquoted,
// spaces and all.
const char kChosenDirectory[] = "C:\\Apps\\Demo App";
const char kChosenArguments[] = "/S /D=C:\\Apps\\Demo App";
const char kLauncherName[] = "demo-app-setup.exe";
// NSIS's exit code for an install that its script aborted.
constexpr std::uint32_t kAborted = 2;

struct Installer {
    const char* name;
    const char* launcher;  // the launcher built around it
    const char* installer; // the installer itself, as makensis wrote it
    std::string defaultDirectory;
    std::string otherProgramFiles; // the default directory had it the other bitness
    REGSAM view;                   // where its uninstall entry belongs
    REGSAM otherView;
};

void PrintTo(const Installer& installer, std::ostream* out) { *out << installer.name; }

std::string utf8(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// What an install leaves: the files of its directory (name to size and
// checksum, which print well where the uninstaller's bytes would not), the
// record of where the installer ran from, and its uninstall entry (value
// name to data; numbers as "dword:<n>").
struct Installation {
    std::map<std::string, std::string> files;
    std::string installedFrom;
    std::map<std::string, std::string> entry;
};

std::string digest(const std::string& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325u; // FNV-1a
    for (const unsigned char byte : bytes) {
        hash = (hash ^ byte) * 0x100000001b3u;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%zu bytes, FNV-1a %016llx", bytes.size(),
                  static_cast<unsigned long long>(hash));
    return text;
}

std::map<std::string, std::string> uninstallEntry(REGSAM view) {
    std::map<std::string, std::string> values;
    HKEY key = nullptr;
    const LSTATUS opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_QUERY_VALUE | view, &key);
    if (opened != ERROR_SUCCESS) {
        EXPECT_EQ(opened, ERROR_FILE_NOT_FOUND) << "RegOpenKeyExW";
        return values;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD nameLength = 256;
        DWORD type = 0;
        BYTE data[2048];
        DWORD size = sizeof data;
        const LSTATUS read = ::RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data, &size);
        if (read != ERROR_SUCCESS) {
            EXPECT_EQ(read, ERROR_NO_MORE_ITEMS) << "RegEnumValueW";
            break;
        }
        std::string value;
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            std::wstring text(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0') {
                text.pop_back();
            }
            value = utf8(text);
        } else if (type == REG_DWORD && size == sizeof(DWORD)) {
            value = "dword:" + std::to_string(*reinterpret_cast<const DWORD*>(data));
        } else {
            value = "type " + std::to_string(type) + ", " + std::to_string(size) + " bytes";
        }
        values[utf8(std::wstring(name, nameLength))] = value;
    }
    ::RegCloseKey(key);
    return values;
}

// Starts `commandLine` in a job of its own and waits until every process of
// the job has ended, not only the one it started: an uninstaller hands its
// work over to a copy of itself and returns at once. The started process's
// exit code; 0xFFFFFFFF (and a test failure) when it could not be run.
std::uint32_t runToTheEnd(const std::string& commandLine) {
    constexpr DWORD kTimeoutMs = 60000;
    const Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        ADD_FAILURE() << "CreateJobObjectW: error " << ::GetLastError();
        return 0xFFFFFFFFu;
    }
    // Whatever still runs when the test gives up goes with the job.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

    // Suspended until it is in the job, so that no child it starts escapes.
    testing_support::Child child(commandLine, {.flags = CREATE_SUSPENDED});
    if (!child.started()) {
        return 0xFFFFFFFFu;
    }
    if (!::AssignProcessToJobObject(job.get(), child.handle())) {
        ADD_FAILURE() << "AssignProcessToJobObject: error " << ::GetLastError();
        ::TerminateProcess(child.handle(), 0xFFFFFFFFu);
        return 0xFFFFFFFFu;
    }
    child.resume();
    const std::uint32_t code = child.wait(kTimeoutMs);
    if (code == 0xFFFFFFFFu) {
        return code; // ended by wait(), which failed the test
    }
    for (DWORD waited = 0;; waited += 20) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!::QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &accounting,
                                         sizeof accounting, nullptr)) {
            ADD_FAILURE() << "QueryInformationJobObject: error " << ::GetLastError();
            break;
        }
        if (accounting.ActiveProcesses == 0) {
            break;
        }
        if (waited >= kTimeoutMs) {
            ADD_FAILURE() << accounting.ActiveProcesses << " processes of " << commandLine << " still run after "
                          << kTimeoutMs << " ms";
            break;
        }
        ::Sleep(20);
    }
    return code;
}

const std::regex kSecureDirectoryName("pmk-?[0-9]+\\.tmp");

class RealInstallerTest : public LauncherTest, public ::testing::WithParamInterface<Installer> {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        // What an earlier, interrupted run may have left, of either bitness,
        // would make the installer refuse or the checks of the other view
        // fail.
        removeInstallation();
    }

    void TearDown() override {
        removeInstallation();
        LauncherTest::TearDown();
    }

    void removeInstallation() const {
        for (const REGSAM view : {GetParam().view, GetParam().otherView}) {
            ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, view, 0);
        }
        removeTree(GetParam().defaultDirectory);
        removeTree(GetParam().otherProgramFiles);
        removeTree(kChosenDirectory);
        ::RemoveDirectoryA(parentOf(kChosenDirectory).c_str());
    }

    Installation installed(const std::string& directory) const {
        Installation installation;
        for (const std::string& name : listNames(directory)) {
            installation.files[name] = digest(readFile(directory + "\\" + name));
        }
        installation.installedFrom = readFile(directory + "\\installed-from.txt");
        installation.entry = uninstallEntry(GetParam().view);
        return installation;
    }

    // Runs the entry's quiet uninstall command to its real end, with this
    // run's temporary directory (where the uninstaller puts its copy).
    void uninstall(const Installation& installation, const std::string& directory) const {
        const auto command = installation.entry.find("QuietUninstallString");
        ASSERT_NE(command, installation.entry.end()) << "no QuietUninstallString";
        const ScopedEnvironmentVariable tempVariable("TEMP", temp.c_str());
        const ScopedEnvironmentVariable tmpVariable("TMP", temp.c_str());
        EXPECT_EQ(runToTheEnd(command->second), 0u);
        EXPECT_FALSE(pathExists(directory)) << ::testing::PrintToString(listNames(directory));
        EXPECT_TRUE(uninstallEntry(GetParam().view).empty());
    }
};

} // namespace

TEST_P(RealInstallerTest, InstallsSilentlyThroughTheLauncherAsWhenStartedDirectlyAndUninstalls) {
    const Installer& installer = GetParam();
    struct Row {
        const char* arguments;
        std::string directory;
    };
    const Row rows[] = {{"/S", installer.defaultDirectory}, {kChosenArguments, kChosenDirectory}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        newRun();
        ASSERT_EQ(runChild(commandLine(installer.launcher, row.arguments), {.environment = environment()}).exitCode, 0u)
            << runLog();
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
        const Installation throughLauncher = installed(row.directory);

        const std::vector<std::string> files = {"demo-app.txt", "installed-from.txt", "uninstall.exe"};
        EXPECT_EQ(listNames(row.directory), files);
        const std::string& from = throughLauncher.installedFrom;
        EXPECT_EQ(parentOf(parentOf(from)), temp) << from;
        EXPECT_TRUE(std::regex_match(leafOf(parentOf(from)), kSecureDirectoryName)) << from;
        EXPECT_EQ(leafOf(from), kLauncherName);

        const std::map<std::string, std::string> expectedEntry = {
            {"DisplayName", kProduct},
            {"DisplayVersion", "1.0.0"},
            {"InstallLocation", row.directory},
            {"NoModify", "dword:1"},
            {"NoRepair", "dword:1"},
            {"Publisher", "Installer launcher tests"},
            {"QuietUninstallString", "\"" + row.directory + "\\uninstall.exe\" /S"},
            {"UninstallString", "\"" + row.directory + "\\uninstall.exe\""},
        };
        EXPECT_EQ(throughLauncher.entry, expectedEntry);
        // Nothing went where the other bitness would have put it.
        EXPECT_TRUE(uninstallEntry(installer.otherView).empty());
        EXPECT_FALSE(pathExists(installer.otherProgramFiles));

        uninstall(throughLauncher, row.directory);

        newRun();
        ASSERT_EQ(runChild(commandLine(installer.installer, row.arguments), {.environment = environment()}).exitCode,
                  0u);
        Installation direct = installed(row.directory);
        EXPECT_EQ(direct.installedFrom, installer.installer);
        // The same in every other way, the uninstaller byte for byte.
        Installation comparable = throughLauncher;
        comparable.files.erase("installed-from.txt");
        direct.files.erase("installed-from.txt");
        EXPECT_EQ(direct.files, comparable.files);
        EXPECT_EQ(direct.entry, comparable.entry);

        uninstall(direct, row.directory);
    }
}

TEST_P(RealInstallerTest, TheLauncherEndsWithTheInstallersOwnExitCode) {
    const Installer& installer = GetParam();
    ASSERT_EQ(runChild(commandLine(installer.launcher, "/S"), {.environment = environment()}).exitCode, 0u) << runLog();
    const Installation first = installed(installer.defaultDirectory);

    // Installed already: the installer's script refuses, and NSIS ends with 2.
    newRun();
    EXPECT_EQ(runChild(commandLine(installer.launcher, kChosenArguments), {.environment = environment()}).exitCode,
              kAborted)
        << runLog();
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    EXPECT_FALSE(pathExists(kChosenDirectory));
    const Installation after = installed(installer.defaultDirectory);
    EXPECT_EQ(after.files, first.files);
    EXPECT_EQ(after.entry, first.entry);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RealInstallerTest,
    ::testing::Values(Installer{"x86", DEMO_APP_X86_LAUNCHER, DEMO_APP_X86_INSTALLER,
                                "C:\\Program Files (x86)\\Demo App", "C:\\Program Files\\Demo App", KEY_WOW64_32KEY,
                                KEY_WOW64_64KEY},
                      Installer{"amd64", DEMO_APP_AMD64_LAUNCHER, DEMO_APP_AMD64_INSTALLER,
                                "C:\\Program Files\\Demo App", "C:\\Program Files (x86)\\Demo App", KEY_WOW64_64KEY,
                                KEY_WOW64_32KEY}),
    [](const ::testing::TestParamInfo<Installer>& info) { return std::string(info.param.name); });
