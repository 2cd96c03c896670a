// Launchers that carry a Windows Installer package, run elevated: the system's
// msiexec installs the package from the secure directory with the launcher's
// own arguments, the launcher ends with msiexec's exit code, and the directory
// goes afterwards. The packages are built from tests/packages; every test
// uninstalls what it installed, before and after, so that a run left
// half-way by an earlier one changes nothing.

#include "LauncherTest.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <msi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using testing_support::Child;
using testing_support::LoggedRecord;
using testing_support::pathExists;
using testing_support::readFile;
using testing_support::readProbeReport;
using testing_support::removeTree;
using testing_support::runChild;

namespace {

std::string systemMsiexec() {
    char directory[MAX_PATH] = {};
    ::GetSystemDirectoryA(directory, MAX_PATH);
    return std::string(directory) + "\\msiexec.exe";
}

bool isInstalled(const char* productCode) {
    return ::MsiQueryProductStateW(tstrings::fromMultiByte(productCode).c_str()) == INSTALLSTATE_DEFAULT;
}

void uninstall(const char* productCode) {
    if (isInstalled(productCode)) {
        ::MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
        EXPECT_EQ(::MsiConfigureProductExW(tstrings::fromMultiByte(productCode).c_str(), INSTALLLEVEL_DEFAULT, INSTALLSTATE_ABSENT,
                                           L"REBOOT=ReallySuppress"),
                  static_cast<UINT>(ERROR_SUCCESS));
    }
    EXPECT_FALSE(isInstalled(productCode)) << productCode << " is still installed";
}

// The value msiexec's log (/l*v) records for a property; "(absent)" when the
// log has no such line.
std::string loggedProperty(const std::string& log, const std::string& name) {
    const std::string key = "Property(S): " + name + " = ";
    const std::size_t at = log.find(key);
    if (at == std::string::npos) {
        return "(absent)";
    }
    const std::size_t start = at + key.size();
    std::string value = log.substr(start, log.find('\n', start) - start);
    if (!value.empty() && value.back() == '\r') {
        value.pop_back();
    }
    return value;
}

std::string registryValue(const wchar_t* name) {
    wchar_t value[1024] = {};
    DWORD size = sizeof(value);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Pmk Launcher Tests\\App", name, RRF_RT_REG_SZ, nullptr, value,
                       &size) != ERROR_SUCCESS) {
        return "(absent)";
    }
    return tstrings::toMultiByte(value);
}

// The command line a running process was started with, read from its
// process parameters; empty when it cannot be read (yet, or any more).
std::wstring commandLineOf(HANDLE process) {
    const auto query = reinterpret_cast<decltype(&::NtQueryInformationProcess)>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    ULONG size = 0;
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (query == nullptr || query(process, ProcessBasicInformation, &basic, sizeof(basic), &size) != 0 ||
        !::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof(peb), nullptr) ||
        peb.ProcessParameters == nullptr ||
        !::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof(parameters), nullptr)) {
        return {};
    }
    std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!::ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(), parameters.CommandLine.Length,
                             nullptr)) {
        return {};
    }
    return text;
}

// Watches, while it lives, for a process of msiexec.exe whose command line
// holds `mark`, and keeps that command line: what a launcher really handed
// to msiexec. msiexec lives a few hundred milliseconds under Wine, so the
// watch looks as fast as it can.
class MsiexecWatch {
public:
    explicit MsiexecWatch(std::wstring mark) : mark(std::move(mark)), thread([this] { watch(); }) {}
    ~MsiexecWatch() { stop(); }
    void stop() {
        stopping = true;
        if (thread.joinable()) {
            thread.join();
        }
    }
    std::string seen; // UTF-8; empty when no such process was caught. Read after stop().

private:
    void watch() {
        while (!stopping && seen.empty()) {
            const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
            PROCESSENTRY32W entry{};
            entry.dwSize = sizeof(entry);
            for (BOOL more = ::Process32FirstW(snapshot, &entry); more && seen.empty();
                 more = ::Process32NextW(snapshot, &entry)) {
                if (::lstrcmpiW(entry.szExeFile, L"msiexec.exe") != 0 && entry.szExeFile[0] != L'\0') {
                    continue;
                }
                const DWORD access = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE;
                const HANDLE process = ::OpenProcess(access, FALSE, entry.th32ProcessID);
                if (process == nullptr) {
                    continue;
                }
                // A process that has only just been made shows no parameters yet.
                std::wstring text;
                while (text.empty() && !stopping && ::WaitForSingleObject(process, 1) == WAIT_TIMEOUT) {
                    text = commandLineOf(process);
                }
                ::CloseHandle(process);
                if (text.find(mark) != std::wstring::npos) {
                    seen = tstrings::toMultiByte(text);
                }
            }
            ::CloseHandle(snapshot);
        }
    }

    const std::wstring mark;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

constexpr const char* kDefaultInstallDir = "C:\\Program Files\\Pmk Launcher Test App";
// Where a row asks to install: a directory with spaces, below one of its own.
constexpr const char* kAskedRoot = "C:\\Program Files\\Pmk Launcher Tests";

class PackageLauncherTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        cleanUp();
    }
    void TearDown() override {
        cleanUp();
        LauncherTest::TearDown();
    }

    static void cleanUp() {
        uninstall(APP_PRODUCT_CODE);
        uninstall(REFUSING_PRODUCT_CODE);
        // Uninstalling leaves the directories that were asked for.
        removeTree(kAskedRoot);
        removeTree(kDefaultInstallDir);
    }

    // msiexec's own log of a run, written outside the run's TEMP.
    std::string msiexecLog() const { return path("msiexec" + std::to_string(runs) + ".log"); }

    // What msiexec itself makes of `arguments`, started directly on the
    // refusing package (which installs nothing): the logged value of
    // `property`. Windows' msiexec reads a doubled quote inside quotes as a
    // quote; Wine's drops it. Compared with msiexec itself, a test holds on
    // both and shows that the launcher adds or removes nothing.
    std::string asMsiexecReads(const std::string& arguments, const std::string& property) const {
        const std::string log = path("reference.log");
        removeTree(log);
        runChild("\"" + systemMsiexec() + "\" /i \"" + REFUSING_PACKAGE + "\" " + arguments + " /l*v \"" + log + "\"",
                 {.application = systemMsiexec()});
        return loggedProperty(readFile(log), property);
    }

    // The secure directory of the run, from its record of the package's move.
    std::string secureDirectory() const {
        for (const std::string& message : logMessages()) {
            if (message.rfind("Moved '", 0) == 0) {
                return parentOf(message.substr(message.rfind(" to '") + 5));
            }
        }
        return "(none)";
    }

    // The launcher's records of a run of `launcher` that got as far as
    // msiexec, started with `count` arguments as msiexec reads them
    // (msiexec's /qn and a /l*v among them): the package extracted as
    // setup.msi under a temporary name, msiexec started on it and ended with
    // `exitCode`, then the package and the directory deleted.
    void expectRecordsOfARun(const std::string& launcher, std::size_t count, std::uint32_t exitCode) const {
        std::vector<LoggedRecord> records = logRecords();
        ASSERT_EQ(records.size(), 9u) << runLog();
        expectRunStart(records[0], launcher, payloadSize(launcher), "a package", true);
        records.erase(records.begin());
        const std::string directory = secureDirectory();
        const std::string temporary = records[1].message.substr(9, records[1].message.size() - 9 - 6);
        EXPECT_EQ(parentOf(temporary), directory);
        const std::string package = directory + "\\setup.msi";
        const std::vector<std::string> expected = messagesOfARun(
            directory, temporary, package, payloadSize(launcher),
            "Starting [" + systemMsiexec() + "] on the package [" + package + "], with " +
                std::to_string(count) +
                " arguments after /i; unattended switch /qn (msiexec)",
            exitCode);
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, isInfoOfARun(i) ? "INFO" : "TRACE");
            EXPECT_EQ(testing_support::withoutDurations(records[i].message), expected[i]);
        }
    }
};

} // namespace

TEST_F(PackageLauncherTest, MsiexecInstallsThePackageFromTheSecureDirectoryWithTheLaunchersArguments) {
    struct Row {
        std::string arguments; // after the launcher's path; /l*v with the log is added
        std::string installDir;
        std::uint32_t exitCode;
        std::size_t count; // as msiexec reads them, the /l*v and its file added
    };
    const Row rows[] = {
        {R"(/qn INSTALLDIR="C:\Program Files\Pmk Launcher Tests\App Dir" GREETING="say ""hi"" now")",
         std::string(kAskedRoot) + "\\App Dir\\", 0, 5},
        // A package that asks for a restart: a success code that is not 0.
        {"/qn GREETING=plain PMK_REBOOT=1 REBOOT=ReallySuppress", std::string(kDefaultInstallDir) + "\\", 3010, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        newRun();
        const std::string greeting = asMsiexecReads(row.arguments, "GREETING");
        ASSERT_NE(greeting, "(absent)");
        // Beside the launcher, where a search for msiexec.exe would look
        // first, lies another program (the probe, which would report).
        const std::string launcher = path("launcher" + std::to_string(runs) + "\\setup.exe");
        ASSERT_TRUE(testing_support::makeDirectory(parentOf(launcher)));
        ASSERT_TRUE(::CopyFileA(E2E_PACKAGE_LAUNCHER, launcher.c_str(), TRUE));
        ASSERT_TRUE(::CopyFileA(TEST_PROBE, (parentOf(launcher) + "\\msiexec.exe").c_str(), TRUE));

        const std::string arguments = row.arguments + " /l*v \"" + msiexecLog() + "\"";
        EXPECT_EQ(runChild(commandLine(launcher, arguments), {.environment = environment()}).exitCode, row.exitCode)
            << runLog();
        EXPECT_FALSE(readProbeReport(report).found) << "a planted msiexec.exe ran";

        // Installed where asked, with the values as msiexec reads them.
        EXPECT_TRUE(readFile(row.installDir + "readme.txt") == readFile(PACKAGE_README));
        EXPECT_EQ(readFile(row.installDir + "settings.ini"), "[Settings]\r\nGreeting=" + greeting + "\r\n");
        EXPECT_EQ(registryValue(L"Greeting"), greeting);
        EXPECT_EQ(registryValue(L"InstallDir"), row.installDir);

        // msiexec opened the package from the secure directory.
        const std::string log = readFile(msiexecLog());
        const std::string directory = secureDirectory();
        EXPECT_EQ(loggedProperty(log, "OriginalDatabase"), directory + "\\setup.msi") << log;
        EXPECT_EQ(loggedProperty(log, "SourceDir"), directory + "\\");
        EXPECT_EQ(loggedProperty(log, "UILevel"), "2"); // no user interface: /qn reached it
        EXPECT_EQ(loggedProperty(log, "GREETING"), greeting);

        expectRecordsOfARun(launcher, row.count, row.exitCode);
        EXPECT_FALSE(pathExists(directory));
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
        uninstall(APP_PRODUCT_CODE);
    }
}

// With a TEMP of the installer's own a package installs as before, and
// msiexec takes it for its temporary folder. On Windows that is msiexec's
// client only: the installation itself runs in the Windows Installer
// service, which keeps its own temporary files; Wine's msiexec installs in
// its own process.
TEST_F(PackageLauncherTest, WithAPrivateTempThePackageInstallsAsBefore) {
    const std::string arguments = "/qn GREETING=plain /l*v \"" + msiexecLog() + "\"";
    EXPECT_EQ(runChild(commandLine(E2E_PRIVATE_PACKAGE_LAUNCHER, arguments), {.environment = environment()}).exitCode,
              0u)
        << runLog();
    const std::string installDir = std::string(kDefaultInstallDir) + "\\";
    EXPECT_TRUE(readFile(installDir + "readme.txt") == readFile(PACKAGE_README));
    EXPECT_EQ(readFile(installDir + "settings.ini"), "[Settings]\r\nGreeting=plain\r\n");
    EXPECT_EQ(registryValue(L"InstallDir"), installDir);
    const std::string log = readFile(msiexecLog());
    const std::string directory = secureDirectory();
    EXPECT_EQ(loggedProperty(log, "OriginalDatabase"), directory + "\\setup.msi") << log;
    EXPECT_EQ(loggedProperty(log, "TempFolder"), directory + "\\temp\\");
    EXPECT_FALSE(pathExists(directory));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    EXPECT_TRUE(logMessages("WARNING").empty()) << runLog();
    uninstall(APP_PRODUCT_CODE);
}

TEST_F(PackageLauncherTest, APackageThatFailsGivesItsExitCodeUnchanged) {
    // ERROR_INSTALL_FAILURE: the launch condition does not hold.
    const std::string arguments = "/qn /l*v \"" + msiexecLog() + "\"";
    EXPECT_EQ(runChild(commandLine(E2E_REFUSING_PACKAGE_LAUNCHER, arguments), {.environment = environment()}).exitCode,
              1603u)
        << runLog();
    EXPECT_FALSE(isInstalled(REFUSING_PRODUCT_CODE));
    EXPECT_EQ(loggedProperty(readFile(msiexecLog()), "OriginalDatabase"), secureDirectory() + "\\setup.msi");
    expectRecordsOfARun(E2E_REFUSING_PACKAGE_LAUNCHER, 3, 1603);
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(PackageLauncherTest, AForeignEntryBeforeTheCheckKeepsMsiexecFromStarting) {
    // The plant must land between the creation of the directory and the
    // check, which the padded package's extraction keeps open for a while.
    constexpr int kAttempts = 5;
    bool landed = false;
    for (int attempt = 1; attempt <= kAttempts && !landed; ++attempt) {
        newRun();
        Planter planter(temp, [](const std::string& directory) {
            const HANDLE file = ::CreateFileA((directory + "\\msi.dll").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                return false;
            }
            ::CloseHandle(file);
            return true;
        });
        Child launcher(commandLine(E2E_PADDED_PACKAGE_LAUNCHER, "/qn /l*v \"" + msiexecLog() + "\""),
                       {.environment = environment()});
        const std::uint32_t exitCode = launcher.wait();
        planter.stop();
        if (planter.planted.empty() || pathExists(msiexecLog())) {
            continue; // too late: msiexec ran (and installed nothing)
        }
        landed = true;
        EXPECT_EQ(exitCode, 0xFFFFFFFFu);
        EXPECT_EQ(logMessages("ERROR"), std::vector<std::string>{"Secure directory is tempered, exiting..."});
        EXPECT_FALSE(pathExists(planter.planted));
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    }
    EXPECT_TRUE(landed) << "no plant landed before the check in " << kAttempts << " runs";
}

// The launcher's own /s is no switch of msiexec's (Windows' msiexec answers a
// switch it does not know with its usage box and 1639; Wine's ignores it): it
// is not handed on, and everything else reaches msiexec as typed. The process
// of msiexec is caught while it runs, and its command line read from it.
TEST_F(PackageLauncherTest, TheLaunchersOwnSilentSwitchDoesNotReachMsiexec) {
    struct Row {
        std::string arguments; // after the launcher's path; /l*v with the log is added
        std::string handedOn;  // what msiexec gets after the package's path
    };
    const Row rows[] = {
        {"/s", ""},
        {R"(/s /qn INSTALL_SILENT=1  GREETING="say ""hi"" now")", R"(/qn INSTALL_SILENT=1  GREETING="say ""hi"" now")"},
        {"/qn  \"/s\" /s  INSTALL_SILENT=Enable /S", "/qn  INSTALL_SILENT=Enable /S"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        // msiexec lives for a moment only; under load a run may end before
        // the watch has seen it, and is made again.
        std::string seen;
        for (int attempt = 1; attempt <= 5 && seen.empty(); ++attempt) {
            newRun();
            const std::string arguments =
                row.arguments + (row.arguments.empty() ? "" : " ") + "/l*v \"" + msiexecLog() + "\"";
            MsiexecWatch watch(tstrings::fromMultiByte(temp));
            // Installed, silently: nothing waits for a click.
            EXPECT_EQ(runChild(commandLine(E2E_PACKAGE_LAUNCHER, arguments), {.environment = environment()}).exitCode,
                      0u)
                << runLog();
            watch.stop();
            seen = watch.seen;
            EXPECT_TRUE(isInstalled(APP_PRODUCT_CODE));
            EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
            uninstall(APP_PRODUCT_CODE);
            if (!seen.empty()) {
                const std::string handedOn = row.handedOn + (row.handedOn.empty() ? "" : " ") + "/l*v \"" +
                                             msiexecLog() + "\"";
                EXPECT_EQ(seen, "\"" + systemMsiexec() + "\" /i \"" + secureDirectory() + "\\setup.msi\" " + handedOn);
            }
        }
        EXPECT_FALSE(seen.empty()) << "msiexec was never caught running";
    }
}

// The start record reads a package's arguments as msiexec reads them: its
// unattended switch (the administrator notice's rule: a switch of msiexec's
// that shows no user interface at all) and its count. Each row is held
// against msiexec itself, started directly: its UILevel is 2 (none) exactly
// when the launcher names a switch. Wine's msiexec reads a doubled quote
// otherwise than Windows' (`say hi now`), which changes the property's text
// but not where the arguments end; the first row's split is Windows' rule,
// shown row by row in command_line_test. The launcher without elevation
// (launcher_unelevated_test) takes the same rows for its box.
TEST_F(PackageLauncherTest, TheStartRecordReadsThePackagesArgumentsAsMsiexecDoes) {
    struct Row {
        std::string arguments;  // after the launcher's path
        const char* unattended; // as the record names it; null: none
        std::size_t count;      // arguments after /i, as msiexec reads them
        bool msiexecsOwn = true; // false: the launcher's own switch, which msiexec never sees
    };
    const Row rows[] = {
        {R"(GREETING="say ""hi"" now" /qn)", "/qn (msiexec)", 2},
        {"/QN", "/qn (msiexec)", 1},
        {"-qn", "/qn (msiexec)", 1},
        {"/quiet", "/quiet (msiexec)", 1},
        // A progress bar: something a user is meant to see.
        {"/passive", nullptr, 1},
        // The switch inside a property's quotes is the property's text.
        {R"(GREETING="a /qn b")", nullptr, 1},
        // The launcher's own switch stays out of msiexec's arguments, and
        // out of their count.
        {"/s /passive", "/s (the launcher's own)", 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        newRun();
        if (row.msiexecsOwn) {
            const std::string uiLevel = asMsiexecReads(row.arguments, "UILevel");
            EXPECT_EQ(uiLevel == "2", row.unattended != nullptr) << "msiexec's UILevel: " << uiLevel;
            std::printf("%s: msiexec's own UILevel %s\n", row.arguments.c_str(), uiLevel.c_str());
        }

        EXPECT_EQ(runChild(commandLine(E2E_REFUSING_PACKAGE_LAUNCHER, row.arguments), {.environment = environment()})
                      .exitCode,
                  1603u)
            << runLog();
        const std::string directory = secureDirectory();
        const std::string expected =
            "Starting [" + systemMsiexec() + "] on the package [" + directory + "\\setup.msi], with " +
            std::to_string(row.count) + (row.count == 1 ? " argument" : " arguments") + " after /i; " +
            (row.unattended != nullptr ? std::string("unattended switch ") + row.unattended
                                       : std::string("no unattended switch")) +
            "; added /l*v [" + directory + "\\setup.log]";
        const std::vector<std::string> infos = logMessages("INFO");
        EXPECT_EQ(std::count(infos.begin(), infos.end(), expected), 1) << runLog();
    }
}

namespace {

// A name kept logs of setup.exe carry: setup_<date>_<time>[_<n>].log.
const std::regex kKeptLogName("setup_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}(_[2-9])?\\.log");

// The name the run's record says msiexec's log was kept under; empty when
// there is no such record.
std::string keptLogOf(const std::vector<std::string>& infos) {
    const std::string head = "Kept msiexec's log of this run as [";
    for (const std::string& info : infos) {
        if (info.rfind(head, 0) == 0) {
            return info.substr(head.size(), info.find(']') - head.size());
        }
    }
    return {};
}

} // namespace

// Without a logging switch of the user's, msiexec writes its verbose log
// into the run's directory and the launcher keeps it in TEMP beside its own
// log, under the launcher's name and the run's date and time: every run its
// own. A user's /l*v is left alone, and nothing is added.
TEST_F(PackageLauncherTest, WithoutALoggingSwitchMsiexecsVerboseLogIsKeptBesideTheLaunchersLog) {
    std::vector<std::string> kept;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        EXPECT_EQ(runChild(commandLine(E2E_REFUSING_PACKAGE_LAUNCHER, "/qn"), {.environment = environment()}).exitCode,
                  1603u)
            << runLog();
        std::vector<std::string> infos = logMessages("INFO");
        const std::string log = keptLogOf(infos);
        ASSERT_FALSE(log.empty()) << runLog();
        EXPECT_EQ(parentOf(log), temp);
        EXPECT_TRUE(std::regex_match(leafOf(log), kKeptLogName)) << log;
        kept.push_back(leafOf(log));
        // The install's actions, its end and the package it read.
        const std::string text = readFile(log);
        EXPECT_TRUE(contains(text, "Action start ") && contains(text, ". Return value ")) << log;
        EXPECT_EQ(loggedProperty(text, "OriginalDatabase"), secureDirectory() + "\\setup.msi");
        // The next run appends to the same vostrel.log: only the last run's
        // records count from here.
        testing_support::removeTree(temp + "\\vostrel.log");
    }
    EXPECT_NE(kept[0], kept[1]);
    std::vector<std::string> names = leftovers();
    std::sort(names.begin(), names.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names, kept);

    // The user's own log, and nothing kept or added.
    newRun();
    const std::string arguments = "/qn /l*v \"" + msiexecLog() + "\"";
    EXPECT_EQ(runChild(commandLine(E2E_REFUSING_PACKAGE_LAUNCHER, arguments), {.environment = environment()}).exitCode,
              1603u)
        << runLog();
    EXPECT_TRUE(contains(readFile(msiexecLog()), ". Return value "));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    EXPECT_EQ(keptLogOf(logMessages("INFO")), "");
    for (const std::string& info : logMessages("INFO")) {
        EXPECT_FALSE(contains(info, "added /l*v")) << info;
    }
}

// TEMP keeps the newest 10 logs of the launcher's name: older ones go, each
// through a handle opened in TEMP and only when it is a plain file with one
// name. A name taken by someone else (here a hard link to a file elsewhere,
// at every name the run could take in its minute) is passed over, never
// written through, and never removed.
TEST_F(PackageLauncherTest, TheNewestTenLogsStayAndANameTakenIsNeverWrittenThrough) {
    // Eleven of an earlier year, the first of them a hard link to a file
    // outside TEMP; another launcher's, which are not this one's to remove.
    const std::string outside = path("outside.txt");
    testing_support::writeFile(outside, "not a log");
    std::vector<std::string> old;
    for (int i = 0; i < 11; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "setup_2020-01-01_00-00-%02d.log", i);
        old.push_back(temp + "\\" + name);
        if (i == 0) {
            ASSERT_TRUE(::CreateHardLinkA(old.back().c_str(), outside.c_str(), nullptr)) << ::GetLastError();
        } else {
            testing_support::writeFile(old.back(), "an earlier run's log");
        }
    }
    const std::string others = temp + "\\setup-other_2020-01-01_00-00-00.log";
    testing_support::writeFile(others, "another launcher's log");
    // Hard links at every name of this minute and the next.
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    std::vector<std::string> taken;
    for (int second = 0; second < 120; ++second) {
        SYSTEMTIME at = now;
        FILETIME file{};
        ::SystemTimeToFileTime(&at, &file);
        ULARGE_INTEGER ticks{{file.dwLowDateTime, file.dwHighDateTime}};
        ticks.QuadPart += static_cast<ULONGLONG>(second) * 10000000ULL;
        file = {ticks.LowPart, ticks.HighPart};
        ::FileTimeToSystemTime(&file, &at);
        char name[64];
        std::snprintf(name, sizeof(name), "setup_%04u-%02u-%02u_%02u-%02u-%02u.log", at.wYear, at.wMonth, at.wDay,
                      at.wHour, at.wMinute, at.wSecond);
        taken.push_back(temp + "\\" + name);
        ASSERT_TRUE(::CreateHardLinkA(taken.back().c_str(), outside.c_str(), nullptr)) << ::GetLastError();
    }

    EXPECT_EQ(runChild(commandLine(E2E_REFUSING_PACKAGE_LAUNCHER, "/qn"), {.environment = environment()}).exitCode,
              1603u)
        << runLog();
    const std::string log = keptLogOf(logMessages("INFO"));
    ASSERT_FALSE(log.empty()) << runLog();
    // The run's own name was taken: the next one of its second.
    EXPECT_TRUE(std::regex_match(leafOf(log), std::regex("setup_.*_2\\.log"))) << log;
    EXPECT_TRUE(contains(readFile(log), ". Return value "));
    EXPECT_EQ(readFile(outside), "not a log");
    for (const std::string& name : taken) {
        EXPECT_TRUE(pathExists(name)) << name;
    }
    // The run's own counts as the newest whatever its name; of the others
    // the nine newest stay: taken names, hard links, which stay anyway as
    // every hard link does. The plain earlier ones all go, the hard link
    // among them stays.
    EXPECT_TRUE(pathExists(old[0]));
    for (std::size_t i = 1; i < old.size(); ++i) {
        EXPECT_FALSE(pathExists(old[i])) << old[i];
    }
    EXPECT_TRUE(pathExists(others));
}

// Of the launcher's logs in TEMP the run's own and the nine newest others
// stay; another launcher's are not its to remove.
TEST_F(PackageLauncherTest, TheRunsOwnLogAndTheNineNewestOthersStay) {
    std::vector<std::string> old;
    for (int i = 0; i < 11; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "setup_2020-01-01_00-00-%02d.log", i);
        old.push_back(temp + "\\" + name);
        testing_support::writeFile(old.back(), "an earlier run's log");
    }
    const std::string others = temp + "\\setup-other_2020-01-01_00-00-00.log";
    testing_support::writeFile(others, "another launcher's log");
    EXPECT_EQ(runChild(commandLine(E2E_REFUSING_PACKAGE_LAUNCHER, "/qn"), {.environment = environment()}).exitCode,
              1603u)
        << runLog();
    const std::string log = keptLogOf(logMessages("INFO"));
    ASSERT_FALSE(log.empty()) << runLog();
    EXPECT_TRUE(std::regex_match(leafOf(log), kKeptLogName)) << log;
    for (std::size_t i = 0; i < old.size(); ++i) {
        EXPECT_EQ(pathExists(old[i]), i >= 2) << old[i];
    }
    EXPECT_TRUE(pathExists(others));
    const std::vector<std::string> infos = logMessages("INFO");
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "Kept msiexec's log of this run as [" + log +
                             "]; removed the 2 oldest of setup.exe's beyond the newest 10"),
              1)
        << runLog();
}
