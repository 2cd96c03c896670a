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
#include <map>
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
    const std::string probe = testing_support::siblingProgram("demo_installer.exe");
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

// The sweep's record of what it keeps, taken apart: the counts (up to the
// first ';' or the " (a run looks" note), the directories it names with
// their reasons, and how many more it does not name.
struct KeptRecord {
    std::string counts;
    bool boundNoted = false;
    std::map<std::string, std::string> named;
    std::size_t more = 0;
};

KeptRecord readKeptRecord(const std::string& message) {
    KeptRecord record;
    const std::size_t end = message.find(';');
    record.counts = message.substr(0, end);
    const std::string note = " (a run looks into 64 at most)";
    if (record.counts.size() > note.size() &&
        record.counts.compare(record.counts.size() - note.size(), note.size(), note) == 0) {
        record.counts.resize(record.counts.size() - note.size());
        record.boundNoted = true;
    }
    std::string rest = end == std::string::npos ? "" : message.substr(end + 1);
    const std::size_t more = rest.rfind(" and ");
    if (more != std::string::npos && rest.size() > 5 && rest.compare(rest.size() - 5, 5, " more") == 0) {
        record.more = std::stoul(rest.substr(more + 5));
        rest.resize(more);
    }
    for (std::size_t at = 0; at < rest.size();) {
        const std::size_t open = rest.find(" (", at);
        const std::size_t close = rest.find(')', open);
        if (open == std::string::npos || close == std::string::npos) {
            break;
        }
        const std::size_t from = rest.find_first_not_of(", ", at);
        record.named[rest.substr(from, open - from)] = rest.substr(open + 2, close - open - 2);
        at = close + 1;
    }
    return record;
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
    // Each removal on record with its deletions, and one record of what
    // stays, and nothing else.
    std::vector<std::string> messages = mark.messages();
    const auto record = std::find_if(messages.begin(), messages.end(),
                                     [](const std::string& message) { return message.rfind("Kept ", 0) == 0; });
    ASSERT_NE(record, messages.end()) << ::testing::PrintToString(messages);
    const KeptRecord kept = readKeptRecord(*record);
    messages.erase(record);
    std::sort(messages.begin(), messages.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(messages, expected);
    // The user's folder under another name and the plain file bear no
    // launcher's name as a directory or link does; the other eleven are
    // counted, ten of them named with their reasons.
    EXPECT_EQ(kept.counts, "Kept 11 directories named like a launcher's in [" + temp +
                               "]: 2 with another owner, 5 with another access list, 4 in use, 1 link, 0 left for a "
                               "later run");
    const std::map<std::string, std::string> reasons{
        {"pmk103.tmp", "another owner"},
        {"pmk104.tmp", "another owner, another access list"},
        {"pmk105.tmp", "another access list"},
        {"pmk106.tmp", "another access list"},
        {"pmk107.tmp", "another access list"},
        {"pmk108.tmp", "another access list"},
        {"pmk111.tmp", "in use"},
        {"pmk112.tmp", "in use"},
        {"pmk113.tmp", "in use"},
        {"pmk114.tmp", "in use"},
        {"pmk121.tmp", "a link"},
    };
    EXPECT_EQ(kept.named.size(), 10u);
    for (const auto& [name, why] : kept.named) {
        SCOPED_TRACE(name);
        ASSERT_EQ(reasons.count(name), 1u);
        EXPECT_EQ(why, reasons.at(name));
    }
    EXPECT_EQ(kept.more, 1u);
}

namespace {

// The final path a handle resolves to; empty for a handle on no file.
std::wstring finalPathOfHandle(HANDLE handle) {
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    path.resize(length < path.size() ? length : 0);
    return path;
}

// Puts a folder of the user's under a proven directory's name the moment the
// sweep lets go of its proof: right after the first handle on `finalPath`
// closes (the proof's hold of the directory itself, let go of after the holds
// of everything inside), the proven directory moves to `movedTo` and a new
// one, holding the user's file, takes its name.
struct SwapAfterProof {
    std::wstring finalPath;
    std::string path;
    std::string movedTo;
    bool swapped = false;
    decltype(&::CloseHandle) realCloseHandle = nullptr;
} swapAfterProof;

BOOL WINAPI closingAndSwapping(HANDLE handle) {
    const bool proofLetGo = !swapAfterProof.swapped && finalPathOfHandle(handle) == swapAfterProof.finalPath;
    const BOOL closed = swapAfterProof.realCloseHandle(handle);
    if (proofLetGo) {
        swapAfterProof.swapped = true;
        EXPECT_TRUE(::MoveFileExW(wide(swapAfterProof.path).c_str(), wide(swapAfterProof.movedTo).c_str(), 0))
            << ::GetLastError();
        EXPECT_TRUE(makeDirectory(swapAfterProof.path));
        writeFile(swapAfterProof.path + "\\mine.txt", "the user's");
    }
    return closed;
}

} // namespace

// Between the proof and the reopen for the deletion the name is free: what
// stands under it then is another directory, which the proof never saw, and
// it stays as it is.
TEST_F(StaleDirectoriesTest, ADirectoryPutUnderTheProvenNameAfterTheProofStays) {
    SecurityStandIn security;
    const std::string directory = leftByARun("pmk201.tmp");
    security.answer(directory, kLaunchers);
    const HANDLE opened = ::CreateFileW(wide(directory).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(opened, INVALID_HANDLE_VALUE) << ::GetLastError();
    const std::wstring finalPath = finalPathOfHandle(opened);
    ::CloseHandle(opened);
    ASSERT_FALSE(finalPath.empty());
    const files::HeldDirectory held = files::openDirectory(temp);
    const LogMark mark;
    {
        const ImportHook<decltype(&::CloseHandle)> hook("kernel32.dll", "CloseHandle", &closingAndSwapping);
        swapAfterProof = {finalPath, directory, path("proven"), false, hook.original()};
        removeStaleDirectories(held);
    }
    ASSERT_TRUE(swapAfterProof.swapped) << "the proof was never let go";
    EXPECT_EQ(readFile(directory + "\\mine.txt"), "the user's");
    EXPECT_EQ(readFile(path("proven") + "\\setup.exe"), "the installer");
    const std::vector<std::string> messages = mark.messages();
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    EXPECT_EQ(readKeptRecord(messages[0]).counts,
              "Kept 1 directory named like a launcher's in [" + temp +
                  "]: 0 with another owner, 0 with another access list, 1 in use, 0 links, 0 left for a later run");
}

// A run proves 64 directories at most and leaves the rest for later runs,
// counted in its record; the next run takes on what is left.
TEST_F(StaleDirectoriesTest, ARunProvesSixtyFourAtMostAndLeavesTheRestForLaterRuns) {
    SecurityStandIn security;
    for (int index = 0; index < 100; ++index) {
        const std::string directory = temp + "\\pmk" + std::to_string(1000 + index) + ".tmp";
        ASSERT_TRUE(makeDirectory(directory));
        security.answer(directory, kLaunchers);
    }
    const files::HeldDirectory held = files::openDirectory(temp);
    const std::string left36 = "Kept 36 directories named like a launcher's in [" + temp +
                               "]: 0 with another owner, 0 with another access list, 0 in use, 0 links, 36 left for "
                               "a later run";
    struct Run {
        std::size_t removed;
        std::string kept; // the record's counts; empty: no record
    };
    const Run runs[] = {{64, left36}, {36, ""}};
    for (const Run& run : runs) {
        SCOPED_TRACE(run.removed);
        const std::size_t before = listNames(temp).size();
        const LogMark mark;
        removeStaleDirectories(held);
        EXPECT_EQ(before - listNames(temp).size(), run.removed);
        std::vector<std::string> records;
        for (const std::string& message : mark.messages("INFO")) {
            if (message.rfind("Kept ", 0) == 0) {
                records.push_back(message);
            }
        }
        if (run.kept.empty()) {
            EXPECT_TRUE(records.empty()) << ::testing::PrintToString(records);
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        const KeptRecord kept = readKeptRecord(records[0]);
        EXPECT_EQ(kept.counts, run.kept);
        EXPECT_TRUE(kept.boundNoted) << records[0];
        EXPECT_EQ(kept.named.size(), 10u);
        for (const auto& [name, why] : kept.named) {
            EXPECT_TRUE(pathExists(temp + "\\" + name)) << name;
            EXPECT_EQ(why, "left for a later run");
        }
        EXPECT_EQ(kept.more, 26u);
    }
    EXPECT_TRUE(listNames(temp).empty());
}

// Folders a run always keeps (Wine's own owner and access list, as every
// folder has under Wine) never keep it from the one that comes after the
// first 64 of the listing: each run begins at a random place.
TEST_F(StaleDirectoriesTest, DirectoriesAlwaysKeptNeverHideOneThatComesAfterThem) {
    constexpr int kKept = 80;
    for (int index = 0; index <= kKept; ++index) {
        ASSERT_TRUE(makeDirectory(temp + "\\pmk" + std::to_string(2000 + index) + ".tmp"));
    }
    const files::HeldDirectory held = files::openDirectory(temp);
    const std::vector<files::DirectoryEntry> listed = files::listDirectory(held.handle.get(), held.path);
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kKept + 1));
    // The launcher's is the last the listing gives: a sweep that always
    // began at the listing's start would never reach it.
    const std::string launchers = temp + "\\" + tstrings::toMultiByte(listed.back().name);
    SecurityStandIn security;
    security.answer(launchers, kLaunchers);
    const std::string in = " directories named like a launcher's in [" + temp + "]: ";
    int runs = 0;
    while (pathExists(launchers) && runs < 20) {
        ++runs;
        const LogMark mark;
        removeStaleDirectories(held);
        const bool removed = !pathExists(launchers);
        std::vector<std::string> records;
        for (const std::string& message : mark.messages("INFO")) {
            if (message.rfind("Kept ", 0) == 0) {
                records.push_back(message);
            }
        }
        ASSERT_EQ(records.size(), 1u);
        // Every folder proven is kept for its owner and its list, and the
        // record says so; the launcher's goes when it is among those proven.
        const std::string proven = removed ? "63" : "64";
        EXPECT_EQ(readKeptRecord(records[0]).counts, "Kept " + std::string(removed ? "80" : "81") + in + proven +
                                                         " with another owner, " + proven +
                                                         " with another access list, 0 in use, 0 links, 17 left for a "
                                                         "later run");
    }
    EXPECT_FALSE(pathExists(launchers)) << "still there after " << runs << " runs";
    EXPECT_EQ(listNames(temp).size(), static_cast<std::size_t>(kKept));
}

// Under Wine, which keeps no owners or access lists, every folder named
// like a launcher's is kept for both, and the one record says so.
TEST_F(StaleDirectoriesTest, UnderWineEveryOneIsKeptForItsOwnerAndItsListOnRecord) {
    for (const char* name : {"pmk1.tmp", "pmk22.tmp", "pmk333.tmp"}) {
        leftByARun(name);
    }
    const LogMark mark;
    removeStaleDirectories(files::openDirectory(temp));
    const std::vector<std::string> messages = mark.messages();
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    const KeptRecord kept = readKeptRecord(messages[0]);
    EXPECT_EQ(kept.counts, "Kept 3 directories named like a launcher's in [" + temp +
                               "]: 3 with another owner, 3 with another access list, 0 in use, 0 links, 0 left for a "
                               "later run");
    EXPECT_EQ(kept.named, (std::map<std::string, std::string>{{"pmk1.tmp", "another owner, another access list"},
                                                              {"pmk22.tmp", "another owner, another access list"},
                                                              {"pmk333.tmp", "another owner, another access list"}}));
    EXPECT_EQ(kept.more, 0u);
    EXPECT_EQ(mark.messages("INFO"), messages);
}
