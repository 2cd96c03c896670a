// The directories that earlier runs left in TEMP: which ones the next run
// removes (a launcher's, that nobody uses) and which it never touches (a
// user's, another access list, another name, a link, anything in use). Wine
// keeps no owners or access lists, so the owner and list each directory
// would have on Windows come from a stand-in for GetSecurityInfo; whether it
// is in use is Wine's own answer to opens without sharing. (A read-only
// file, which Windows will not open for writing, also keeps its directory;
// Wine opens it for root all the same, so that cannot be shown here.)

#include "SecureDirectory.h"
#include "StaleDirectories.h"

#include "Child.h"
#include "FileSystemHelpers.h"
#include "TestSupport.h"

#include "common/share/tstrings.h"
#include "windows/common/PathText.h"
#include "windows/common/RelativeFiles.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace launcher;
using namespace testing_support;

namespace {

// As a launcher's directory is on Windows: owned by the Administrators
// group (elevated) or by SYSTEM (a deployment service), its own list.
const std::string kLaunchers = std::string("O:BA") + kSecureDirectorySddl;
const std::string kSystems = std::string("O:SY") + kSecureDirectorySddl;

std::wstring wide(const std::string& text) { return tstrings::fromMultiByte(text); }

// Something that uses a directory while it lives.
using Use = std::function<std::shared_ptr<void>(const std::string& directory)>;

std::shared_ptr<void> holding(const std::string& path, DWORD access, DWORD share) {
    const HANDLE handle = ::CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path << ": " << ::GetLastError();
    return std::shared_ptr<void>(handle, [](HANDLE h) { ::CloseHandle(h); });
}

// The probe, copied to `program`, running in `directory` until ended.
std::shared_ptr<void> running(const std::string& program, const std::string& directory) {
    const std::string probe = paths::joinPath(paths::parentPath(thisExecutable()), "demo_installer.exe");
    EXPECT_TRUE(::CopyFileW(wide(probe).c_str(), wide(program).c_str(), FALSE)) << ::GetLastError();
    const std::string started = program + ".started";
    auto child = std::make_shared<Child>(
        commandLineOf(program), ChildOptions{.environment = {{"PROBE_STARTED", started}, {"PROBE_SLEEP_MS", "600000"}},
                                             .directory = directory});
    for (int waited = 0; !pathExists(started) && waited < 1200; ++waited) {
        ::Sleep(50);
    }
    EXPECT_TRUE(pathExists(started)) << "the program did not start";
    return std::shared_ptr<void>(new std::shared_ptr<Child>(child), [](void* held) {
        auto* child = static_cast<std::shared_ptr<Child>*>(held);
        ::TerminateProcess((*child)->handle(), 0);
        (*child)->wait();
        delete child;
    });
}

class StaleDirectoriesTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        temp = path("temp");
        ASSERT_TRUE(makeDirectory(temp));
    }

    // A directory as a run leaves it: its installer, and what the installer
    // put beside it.
    std::string leftByARun(const std::string& name) {
        const std::string directory = temp + "\\" + name;
        EXPECT_TRUE(makeDirectory(directory));
        writeFile(directory + "\\setup.exe", "the installer");
        EXPECT_TRUE(makeDirectory(directory + "\\plugins"));
        writeFile(directory + "\\plugins\\helper.dll", "a helper");
        return directory;
    }

    std::string temp;
};

} // namespace

TEST(StaleDirectoryName, IsALaunchersOnlyWithItsPrefixDigitsAndSuffix) {
    struct Row {
        const wchar_t* name;
        bool launchers;
    };
    const Row rows[] = {
        {L"pmk1.tmp", true},           {L"pmk4294967295.tmp", true}, {L"PMK123.TMP", true},
        {L"pmk.tmp", false},           {L"pmk12345678901.tmp", false}, {L"pmk12a.tmp", false},
        {L"pmk-12.tmp", false},        {L"pmk12.tmp2", false},       {L"xpmk12.tmp", false},
        {L"pmk12.tmp.", false},        {L"pmk12.txt", false},        {L"pmk\u0661\u0662.tmp", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(tstrings::toMultiByte(row.name));
        EXPECT_EQ(isSecureDirectoryName(row.name), row.launchers);
    }
}

TEST_F(StaleDirectoriesTest, OnlyALaunchersDirectoryThatNobodyUsesIsRemoved) {
    struct Row {
        const char* what;
        std::string name;
        std::string sddl; // what GetSecurityInfo says; empty: Wine's own answer
        Use use;          // null: nobody uses it
        bool removed;
    };
    const Row rows[] = {
        {"a launcher's", "pmk101.tmp", kLaunchers, nullptr, true},
        {"a launcher's run as SYSTEM", "pmk102.tmp", kSystems, nullptr, true},
        // Ownership alone proves nothing, nor does a list alone.
        {"owned by the users", "pmk103.tmp", std::string("O:BU") + kSecureDirectorySddl, nullptr, false},
        {"with Wine's own owner and list", "pmk104.tmp", "", nullptr, false},
        {"with an unprotected list", "pmk105.tmp", "O:BAD:(A;OICI;FA;;;BA)", nullptr, false},
        {"with one more entry", "pmk106.tmp", "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)", nullptr, false},
        {"with other rights", "pmk107.tmp", "O:BAD:P(A;OICI;0x1200a9;;;BA)", nullptr, false},
        {"with entries not inherited", "pmk108.tmp", "O:BAD:P(A;;FA;;;BA)", nullptr, false},
        {"with another name", "pmk10x.tmp", kLaunchers, nullptr, false},
        // In use: opened without sharing, each of these refuses.
        {"held as a running launcher holds its own", "pmk111.tmp", kLaunchers,
         [](const std::string& d) {
             return holding(d, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE);
         },
         false},
        {"with a file open, everything shared", "pmk112.tmp", kLaunchers,
         [](const std::string& d) {
             return holding(d + "\\plugins\\helper.dll", FILE_READ_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
         },
         false},
        {"with a program running from it", "pmk113.tmp", kLaunchers,
         [this](const std::string& d) { return running(d + "\\plugins\\app.exe", root); }, false},
        {"as a program's working directory", "pmk114.tmp", kLaunchers,
         [this](const std::string& d) { return running(path("elsewhere.exe"), d + "\\plugins"); }, false},
    };
    SecurityStandIn security;
    for (const Row& row : rows) {
        const std::string directory = leftByARun(row.name);
        if (!row.sddl.empty()) {
            security.answer(directory, row.sddl);
        }
    }
    // A plain file under a launcher's name, and a link to a launcher's
    // directory elsewhere: neither is a directory a run left.
    writeFile(temp + "\\pmk120.tmp", "a file");
    const std::string target = path("target");
    ASSERT_TRUE(makeDirectory(target));
    writeFile(target + "\\setup.exe", "the installer");
    security.answer(target, kLaunchers);
    ASSERT_TRUE(makeLink(target, temp + "\\pmk121.tmp"));

    std::vector<std::shared_ptr<void>> uses;
    for (const Row& row : rows) {
        if (row.use) {
            uses.push_back(row.use(temp + "\\" + row.name));
        }
    }
    const LogMark mark;
    {
        const files::HeldDirectory held = files::openDirectory(temp);
        removeStaleDirectories(held);
    }
    uses.clear();

    std::vector<std::string> expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string directory = temp + "\\" + row.name;
        if (row.removed) {
            EXPECT_FALSE(pathExists(directory));
            for (const std::string& message : {
                     "Removing [" + directory + "] directory: an earlier run left it behind, and nobody uses it",
                     "Deleted [" + directory + "\\plugins\\helper.dll] file",
                     "Deleted [" + directory + "\\plugins] directory",
                     "Deleted [" + directory + "\\setup.exe] file",
                     "Deleted [" + directory + "] directory",
                 }) {
                expected.push_back(message);
            }
        } else {
            // Untouched, down to the last file.
            EXPECT_EQ(readFile(directory + "\\setup.exe"), "the installer");
            EXPECT_EQ(readFile(directory + "\\plugins\\helper.dll"), "a helper");
        }
    }
    EXPECT_EQ(readFile(temp + "\\pmk120.tmp"), "a file");
    EXPECT_EQ(readFile(target + "\\setup.exe"), "the installer");
    EXPECT_TRUE(pathExists(temp + "\\pmk121.tmp"));
    // Each removal on record with its deletions, and nothing else.
    std::vector<std::string> messages = mark.messages();
    std::sort(messages.begin(), messages.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(messages, expected);
}
