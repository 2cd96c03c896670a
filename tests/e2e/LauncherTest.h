#pragma once
// The fixture of the end-to-end tests: every run of a launcher gets a
// temporary directory of its own, handed over through TEMP and TMP (under
// Wine the Unix TEMP never reaches a Windows program), so its log, its
// leftovers and the probe's report belong to that run alone.

#include "Child.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

class LauncherTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        newRun();
    }

    // A fresh temporary directory and report path for the next run.
    void newRun() {
        ++runs;
        temp = path("temp" + std::to_string(runs));
        report = path("report" + std::to_string(runs) + ".txt");
        ASSERT_TRUE(testing_support::makeDirectory(temp));
    }

    // Runs started at once get a newRun() each and are checked one by one:
    // selectRun() makes a run's directory and report the current ones again.
    struct Run {
        std::string temp;
        std::string report;
    };
    Run currentRun() const { return {temp, report}; }
    void selectRun(const Run& run) {
        temp = run.temp;
        report = run.report;
    }

    std::vector<testing_support::EnvironmentSetting> environment(
        std::vector<testing_support::EnvironmentSetting> extra = {}) const {
        extra.insert(extra.begin(), {{"TEMP", temp}, {"TMP", temp}, {"PROBE_REPORT", report}});
        return extra;
    }

    static std::string commandLine(const std::string& launcher, const std::string& arguments) {
        return "\"" + launcher + "\"" + (arguments.empty() ? "" : " " + arguments);
    }

    // The run's records, without the WARNINGs of starts that the system
    // refused for a moment and the launcher tried again: they come and go
    // with the machine's load (the unit test of the retry shows them).
    std::vector<testing_support::LoggedRecord> logRecords() const {
        std::vector<testing_support::LoggedRecord> records =
            testing_support::parseLog(testing_support::readFile(temp + "\\vostrel.log"));
        std::erase_if(records, [](const testing_support::LoggedRecord& record) {
            return testing_support::isRetriedStart(record.message);
        });
        return records;
    }

    std::vector<std::string> logMessages(const std::string& level = "") const {
        std::vector<std::string> messages;
        for (const testing_support::LoggedRecord& record : logRecords()) {
            if (level.empty() || record.level == level) {
                messages.push_back(record.message);
            }
        }
        return messages;
    }

    // The run's log, to show with a failure.
    std::string runLog() const { return "log of the run:\n" + testing_support::readFile(temp + "\\vostrel.log"); }

    // The messages of a run that got as far as starting the installer, after
    // the start of the run (see expectRunStart): the secure directory
    // created, the installer extracted under a temporary name and moved into
    // place as `installer` (`bytes` long), its start (`start`, as the
    // launcher words it), its end with `exitCode` (the durations written as
    // withoutDurations writes them), then the installer and the directory
    // deleted.
    static std::vector<std::string> messagesOfARun(const std::string& directory, const std::string& temporary,
                                                   const std::string& installer, std::uint32_t bytes,
                                                   const std::string& start, std::uint32_t exitCode) {
        char code[64];
        std::snprintf(code, sizeof(code), "%lu (0x%08lX)", static_cast<unsigned long>(exitCode),
                      static_cast<unsigned long>(exitCode));
        return {
            "Created [" + directory + "] directory",
            "Created [" + temporary + "] file",
            "Moved '" + temporary + "' file to '" + installer + "'",
            "Wrote the installer [" + installer + "], " + std::to_string(bytes) + " bytes, in # s",
            start,
            std::string("The installer ended with exit code ") + code + " after # s",
            "Deleted [" + installer + "] file",
            "Deleted [" + directory + "] directory",
        };
    }
    // Of those, the ones at INFO: the write, the start and the end.
    static bool isInfoOfARun(std::size_t index) { return index >= 3 && index <= 5; }

    // The first record of every run: the launcher `launcher`, its version
    // record's product name and version, the installer it carries (`bytes`
    // long, `kind` "an executable" or "a package") with or without a
    // recorded digest, its installer-TEMP setting, the Windows version and
    // the elevation, written by the run's start.
    static void expectRunStart(const testing_support::LoggedRecord& record, const std::string& launcher,
                               std::uint32_t bytes, const std::string& kind, bool elevated,
                               const std::string& installerTemp = "user") {
        EXPECT_EQ(record.level, "INFO");
        EXPECT_NE(record.header.find("RunStart.cpp:"), std::string::npos) << record.header;
        const std::string head = "Launcher [" + launcher + "], product \"";
        ASSERT_EQ(record.message.compare(0, head.size(), head), 0) << record.message;
        const std::regex rest("[^\"]*\" version [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+; installer " +
                              std::to_string(bytes) + " bytes \\(" + kind +
                              "\\), (no digest recorded|digest xxh3-128:[0-9a-f]{32}); installer TEMP " + installerTemp +
                              "; Windows [0-9]+\\.[0-9]+\\.[0-9]+[^;]*; " + (elevated ? "elevated" : "not elevated"));
        EXPECT_TRUE(std::regex_match(record.message.substr(head.size()), rest)) << record.message;
    }

    // The size of the installer a launcher carries, as its resource says.
    static std::uint32_t payloadSize(const std::string& launcher) {
        const HMODULE image = ::LoadLibraryExA(launcher.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (image == nullptr) {
            ADD_FAILURE() << "cannot read " << launcher << ": " << ::GetLastError();
            return 0;
        }
        const HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(100), MAKEINTRESOURCEW(10));
        const std::uint32_t size = found != nullptr ? ::SizeofResource(image, found) : 0;
        ::FreeLibrary(image);
        return size;
    }

    // What the run left in its temporary directory besides its log.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names = testing_support::listNames(temp);
        std::erase(names, "vostrel.log");
        return names;
    }

    std::string temp;
    std::string report;
    int runs = 0;
};

using testing_support::leafOf;
using testing_support::parentOf;
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string systemTempLog() {
    char windows[MAX_PATH] = {};
    ::GetSystemWindowsDirectoryA(windows, MAX_PATH);
    return std::string(windows) + "\\Temp\\vostrel.log";
}

// The records of the system's temporary log from the process whose first
// record there names `temp` (the reason TEMP was not used): that record,
// then the process's others. Empty when no such process wrote there.
inline std::vector<testing_support::LoggedRecord> systemLogRecordsFor(const std::string& temp) {
    std::vector<testing_support::LoggedRecord> mine;
    std::string process;
    for (const testing_support::LoggedRecord& record :
         testing_support::parseLog(testing_support::readFile(systemTempLog()))) {
        const std::size_t pid = record.header.find("(PID: ");
        const std::string id =
            pid == std::string::npos ? "" : record.header.substr(pid, record.header.find(',', pid) - pid);
        if (process.empty() && record.level == "WARNING" && contains(record.message, temp)) {
            process = id;
        }
        if (!process.empty() && id == process) {
            mine.push_back(record);
        }
    }
    return mine;
}

// Waits for `path` to appear, up to a bound far beyond any run's need: the
// test waits for the event, and the bound only keeps a broken run from
// hanging the suite.
inline bool appears(const std::string& path) {
    for (int waited = 0; !testing_support::pathExists(path); waited += 50) {
        if (waited >= 120000) {
            return false;
        }
        ::Sleep(50);
    }
    return true;
}

// Plants an entry into the first pmk*.tmp directory that appears in `temp`,
// as fast as it can, until it has planted or is told to stop.
class Planter {
public:
    Planter(std::string temp, std::function<bool(const std::string&)> plant)
        : temp(std::move(temp)), plant(std::move(plant)), thread([this] { work(); }) {}
    ~Planter() { stop(); }

    void stop() {
        stopping = true;
        if (thread.joinable()) {
            thread.join();
        }
    }

    std::string planted; // the directory planted into; read after stop()

private:
    void work() {
        while (!stopping) {
            WIN32_FIND_DATAA data;
            const HANDLE find = ::FindFirstFileA((temp + "\\pmk*.tmp").c_str(), &data);
            if (find == INVALID_HANDLE_VALUE) {
                continue;
            }
            ::FindClose(find);
            // While it is still the placeholder file, nothing can go in.
            const std::string directory = temp + "\\" + data.cFileName;
            if (plant(directory)) {
                planted = directory;
                return;
            }
        }
    }

    std::string temp;
    std::function<bool(const std::string&)> plant;
    std::atomic<bool> stopping{false};
    std::thread thread;
};
