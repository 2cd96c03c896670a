// Operations at the next restart that name the launcher's directory: how the
// system's value is read (pairs, deletions, its end, a value cut short),
// which texts name the directory (as the system would read them: any case,
// short names, the directory itself, a sibling that only begins alike), and
// that the directory's removal takes exactly those out of the value, names
// each in a WARNING, leaves every other operation as it was and deletes a
// value left empty; that launchers ending at once put back none of each
// other's (the mutex that orders them, and what happens when it cannot be
// trusted or had), and that what another program writes back meanwhile is
// taken out again or on record.

#include "PendingRenames.h"
#include "SecureDirectory.h"

#include "Child.h"
#include "PendingDeletions.h"
#include "TestSupport.h"

#include "common/share/tstrings.h"
#include "windows/common/PathText.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

using namespace launcher;
using testing_support::LogMark;
using testing_support::PendingOperationTexts;
using testing_support::SavedPendingOperations;
using testing_support::writeFile;

namespace {

std::wstring wide(const std::string& text) { return tstrings::fromMultiByte(text); }

std::vector<std::pair<std::wstring, std::wstring>> pairsOf(const std::vector<PendingOperation>& operations) {
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    for (const PendingOperation& operation : operations) {
        pairs.emplace_back(operation.source, operation.target);
    }
    return pairs;
}

// A value's characters, written with '|' for each null so that rows read.
std::wstring value(std::wstring text) {
    std::replace(text.begin(), text.end(), L'|', L'\0');
    return text;
}

} // namespace

TEST(PendingOperations, TheValueIsReadAsPairsUpToItsEnd) {
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
    struct Row {
        const char* name;
        std::wstring value;
        Pairs pairs;
    };
    const Row rows[] = {
        // As MoveFileEx writes it: a move that replaces, a deletion, the end.
        {"moves and deletions", value(L"\\??\\C:\\a|!\\??\\C:\\b|\\??\\C:\\c|||"),
         {{L"\\??\\C:\\a", L"!\\??\\C:\\b"}, {L"\\??\\C:\\c", L""}}},
        {"empty", L"", {}},
        {"only its end", value(L"|"), {}},
        {"without its end", value(L"\\??\\C:\\a|\\??\\C:\\b|"), {{L"\\??\\C:\\a", L"\\??\\C:\\b"}}},
        {"a target cut short", value(L"\\??\\C:\\a|\\??\\C:\\b|\\??\\C:\\c|\\??\\C:"), {{L"\\??\\C:\\a", L"\\??\\C:\\b"}}},
        {"a source without its target", value(L"\\??\\C:\\a|\\??\\C:\\b|\\??\\C:\\c|"), {{L"\\??\\C:\\a", L"\\??\\C:\\b"}}},
        {"what follows the end", value(L"\\??\\C:\\a|||\\??\\C:\\b|\\??\\C:\\c||"), {{L"\\??\\C:\\a", L""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pairsOf(parsePendingOperations(row.value)), row.pairs);
    }
}

TEST(PendingOperations, TakingOperationsOutKeepsEveryOtherCharacterAsItWas) {
    const std::wstring given = value(L"\\??\\C:\\a|!\\??\\C:\\b|\\??\\C:\\c||\\??\\C:\\d|\\??\\C:\\e||junk|");
    const std::vector<PendingOperation> operations = parsePendingOperations(given);
    ASSERT_EQ(operations.size(), 3u);
    EXPECT_EQ(withoutOperations(given, {operations[1]}), value(L"\\??\\C:\\a|!\\??\\C:\\b|\\??\\C:\\d|\\??\\C:\\e||junk|"));
    EXPECT_EQ(withoutOperations(given, {operations[0], operations[2]}), value(L"\\??\\C:\\c|||junk|"));
    EXPECT_EQ(withoutOperations(given, operations), value(L"|junk|"));
    EXPECT_EQ(withoutOperations(given, {}), given);
}

class PendingOperationsInside : public testing_support::TempDirTest {};

TEST_F(PendingOperationsInside, ATextNamesTheDirectoryAsTheSystemWouldReadIt) {
    const std::string directory = path("pmk1.tmp");
    ASSERT_TRUE(testing_support::makeDirectory(directory));
    ASSERT_TRUE(testing_support::makeDirectory(directory + "\\temp"));
    writeFile(directory + "\\temp\\scheduled.dll", "x");
    ASSERT_TRUE(testing_support::makeDirectory(path("pmk1.tmp2")));
    const files::HeldDirectory held = files::openDirectory(directory);
    std::wstring shortForm(MAX_PATH, L'\0');
    shortForm.resize(::GetShortPathNameW(wide(directory + "\\temp").c_str(), shortForm.data(), MAX_PATH));
    ASSERT_FALSE(shortForm.empty());
    std::wstring upper = wide(directory);
    for (wchar_t& c : upper) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    // The drive as the system may write it in a kept text: \??\c:\...\RUNNER~1\...
    std::wstring otherDrive = shortForm;
    otherDrive[0] = static_cast<wchar_t>(std::iswupper(otherDrive[0]) ? std::towlower(otherDrive[0])
                                                                      : std::towupper(otherDrive[0]));
    const std::wstring d = L"\\??\\" + wide(directory);
    struct Row {
        const char* name;
        std::wstring text;
        bool inside;
    };
    const Row rows[] = {
        {"a file inside", d + L"\\temp\\scheduled.dll", true},
        {"a file inside that is not there", d + L"\\temp\\nsq1.tmp\\System.dll", true},
        {"the directory itself", d, true},
        {"a target that replaces", L"!" + d + L"\\temp\\scheduled.dll", true},
        {"in other case", L"\\??\\" + upper + L"\\TEMP\\SCHEDULED.DLL", true},
        {"through a short name", L"\\??\\" + shortForm + L"\\scheduled.dll", true},
        {"through a short name, the drive letter in other case", L"\\??\\" + otherDrive + L"\\scheduled.dll", true},
        {"without the prefix", wide(directory) + L"\\temp\\scheduled.dll", true},
        {"a sibling that begins alike", d + L"2\\scheduled.dll", false},
        {"beside it", L"\\??\\" + wide(root) + L"\\scheduled.dll", false},
        {"a system file", L"\\??\\C:\\windows\\system32\\scheduled.dll", false},
    };
    EXPECT_NE(shortForm, wide(directory + "\\temp")) << "the short name is another text";
    EXPECT_EQ(otherDrive.compare(1, 2, L":\\"), 0) << "the short form begins with its drive";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(namesInside(row.text, held.finalPath), row.inside) << tstrings::toMultiByte(row.text);
    }
}

namespace {

std::wstring systemText(const std::string& path) { return L"\\??\\" + wide(path); }

// Operations as texts, which a failure shows as they read.
std::vector<std::string> shownOperations(const std::vector<PendingOperationTexts>& operations) {
    std::vector<std::string> shown;
    for (const PendingOperationTexts& operation : operations) {
        shown.push_back(tstrings::toMultiByte(operation.from) + " -> " + tstrings::toMultiByte(operation.to));
    }
    return shown;
}

} // namespace

// What MoveFileEx schedules from inside the directory and its private TEMP,
// and a move into it, go; a deletion elsewhere stays, and so does the value.
TEST_F(PendingOperationsInside, RemovingTheDirectoryTakesOutWhatNamesItAndNothingElse) {
    const SavedPendingOperations saved;
    testing_support::setPendingOperations({});
    const std::string outside = path("outside.txt");
    writeFile(outside, "x");
    const files::HeldDirectory temp = files::openDirectory(root);
    const LogMark mark;
    std::string directory;
    {
        SecureDirectory secure = createSecureDirectory(temp);
        directory = secure.path();
        const std::string privateTemp = secure.createPrivateTemp("setup.exe").held.path;
        writeFile(privateTemp + "\\scheduled.dll", "x");
        writeFile(directory + "\\setup.exe", "x");
        const std::wstring target = L"C:\\windows\\system32\\pmk-test-scheduled.dll";
        ASSERT_TRUE(::MoveFileExW(wide(privateTemp + "\\scheduled.dll").c_str(), target.c_str(),
                                  MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
        ASSERT_TRUE(::MoveFileExW(wide(directory + "\\setup.exe").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        ASSERT_TRUE(::MoveFileExW(wide(outside).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        ASSERT_TRUE(::MoveFileExW(wide(outside).c_str(), wide(directory + "\\into.txt").c_str(),
                                  MOVEFILE_DELAY_UNTIL_REBOOT));
        ASSERT_EQ(testing_support::pendingOperations().size(), 4u);
        EXPECT_TRUE(secure.remove());
    }
    EXPECT_EQ(testing_support::pendingOperations(), (std::vector<PendingOperationTexts>{{systemText(outside), L""}}));
    const std::string valueName = "PendingFileRenameOperations";
    const std::string after = " names the launcher's directory, which is deleted now: the launcher took it out of " +
                              valueName +
                              ", so it will not happen (at restart the system would act on whatever then stood at "
                              "that path in the user's temporary directory)";
    EXPECT_EQ(mark.messages("WARNING"),
              (std::vector<std::string>{
                  "The move of [\\??\\" + directory + "\\temp\\scheduled.dll] to [!\\??\\C:\\windows\\system32\\"
                      "pmk-test-scheduled.dll] at the next restart" + after,
                  "The deletion of [\\??\\" + directory + "\\setup.exe] at the next restart" + after,
                  "The move of [\\??\\" + outside + "] to [\\??\\" + directory + "\\into.txt] at the next restart" +
                      after,
              }));
}

// Either value the system reads at restart; one that holds nothing else
// then goes, and one without such an operation is left alone.
TEST_F(PendingOperationsInside, EachValueIsWrittenBackOrDeletedWhenNothingIsLeft) {
    const SavedPendingOperations saved;
    const files::HeldDirectory temp = files::openDirectory(root);
    const std::vector<PendingOperationTexts> elsewhere{{L"\\??\\C:\\elsewhere\\a.txt", L""}};
    for (int i = 0; i < 2; ++i) {
        const wchar_t* name = SavedPendingOperations::kNames[i];
        const wchar_t* other = SavedPendingOperations::kNames[1 - i];
        SCOPED_TRACE(tstrings::toMultiByte(name));
        {
            SecureDirectory secure = createSecureDirectory(temp);
            testing_support::setPendingOperations({{systemText(secure.path() + "\\setup.exe"), L""}}, name);
            testing_support::setPendingOperations(elsewhere, other);
            secure.remove();
        }
        EXPECT_FALSE(testing_support::pendingValueExists(name));
        EXPECT_EQ(testing_support::pendingOperations(other), elsewhere);
    }
}

// Launchers that end at the same moment each read the value, take their own
// operations out and write the rest back: every one of them is gone
// afterwards, and nobody else's.
TEST_F(PendingOperationsInside, LaunchersEndingTogetherTakeOutEveryOperationOfTheirsAndPutNoneBack) {
    const SavedPendingOperations saved;
    constexpr int kLaunchers = 8;
    constexpr int kEach = 3;
    constexpr int kRounds = 4;
    const std::string probe = testing_support::siblingProgram("withdrawal_probe.exe");
    const std::vector<PendingOperationTexts> others{
        {L"\\??\\C:\\elsewhere\\a.txt", L""},
        {L"\\??\\C:\\elsewhere\\b.txt", L"!\\??\\C:\\elsewhere\\c.txt"},
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> directories;
        std::vector<PendingOperationTexts> scheduled{others[0]};
        for (int launcher = 0; launcher < kLaunchers; ++launcher) {
            directories.push_back(path("pmk" + std::to_string(round * 100 + launcher) + ".tmp"));
            ASSERT_TRUE(testing_support::makeDirectory(directories.back()));
        }
        // Interleaved, as operations of launchers that ran together are.
        for (int each = 0; each < kEach; ++each) {
            for (int launcher = 0; launcher < kLaunchers; ++launcher) {
                const std::wstring file = systemText(directories[launcher] + "\\f" + std::to_string(each) + ".dll");
                scheduled.push_back(each == 1 ? PendingOperationTexts{file, L"!\\??\\C:\\windows\\system32\\f.dll"}
                                              : PendingOperationTexts{file, L""});
            }
        }
        scheduled.push_back(others[1]);
        testing_support::setPendingOperations(scheduled);

        const std::string tag = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(round);
        const std::string readyName = "pmk-test-withdrawal-ready-" + tag;
        const std::string goName = "pmk-test-withdrawal-go-" + tag;
        const HANDLE ready = ::CreateSemaphoreA(nullptr, 0, kLaunchers, readyName.c_str());
        const HANDLE go = ::CreateEventA(nullptr, TRUE, FALSE, goName.c_str());
        ASSERT_NE(ready, nullptr);
        ASSERT_NE(go, nullptr);
        std::vector<std::unique_ptr<testing_support::Child>> launchers;
        for (const std::string& directory : directories) {
            launchers.push_back(std::make_unique<testing_support::Child>(
                testing_support::commandLineOf(probe, {directory, readyName, goName})));
        }
        int readyCount = 0;
        while (readyCount < kLaunchers &&
               ::WaitForSingleObject(ready, testing_support::Child::kWaitMs) == WAIT_OBJECT_0) {
            ++readyCount;
        }
        EXPECT_EQ(readyCount, kLaunchers);
        ::SetEvent(go);
        for (const auto& launcher : launchers) {
            EXPECT_EQ(launcher->wait(), 0u);
        }
        ::CloseHandle(ready);
        ::CloseHandle(go);
        const std::vector<std::string> left = shownOperations(testing_support::pendingOperations());
        EXPECT_EQ(left, shownOperations(others)) << left.size() - others.size() << " of the launchers' "
                                                 << kLaunchers * kEach << " operations were put back";
    }
}

namespace {

// A mutex of `name` made from `sddl` (null: no descriptor), held as the row
// says by a thread of its own while the object lives.
class ForeignLock {
public:
    enum class Held { No, ForGood, Abandoned };

    ForeignLock(const std::wstring& name, const char* sddl, Held held) : name(name), held(held) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (sddl != nullptr) {
            EXPECT_TRUE(
                ::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr));
        }
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
        mutex = ::CreateMutexW(&attributes, FALSE, name.c_str());
        EXPECT_NE(mutex, nullptr) << ::GetLastError();
        ::LocalFree(descriptor);
        if (held == Held::No) {
            return;
        }
        taken = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        letGo = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = ::CreateThread(nullptr, 0, &ForeignLock::hold, this, 0, nullptr);
        EXPECT_EQ(::WaitForSingleObject(taken, testing_support::Child::kWaitMs), WAIT_OBJECT_0);
        if (held == Held::Abandoned) {
            ::WaitForSingleObject(thread, testing_support::Child::kWaitMs);
        }
    }
    ~ForeignLock() {
        if (thread != nullptr) {
            ::SetEvent(letGo);
            ::WaitForSingleObject(thread, testing_support::Child::kWaitMs);
            ::CloseHandle(thread);
            ::CloseHandle(taken);
            ::CloseHandle(letGo);
        }
        if (mutex != nullptr) {
            ::CloseHandle(mutex);
        }
    }
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;

private:
    static DWORD WINAPI hold(void* context) {
        auto* self = static_cast<ForeignLock*>(context);
        const HANDLE own = ::OpenMutexW(SYNCHRONIZE, FALSE, self->name.c_str());
        ::WaitForSingleObject(own, 0);
        ::SetEvent(self->taken);
        // An abandoned lock: its holder ends without letting it go.
        if (self->held == Held::ForGood) {
            ::WaitForSingleObject(self->letGo, INFINITE);
            ::ReleaseMutex(own);
        }
        ::CloseHandle(own);
        return 0;
    }

    std::wstring name;
    Held held;
    HANDLE mutex = nullptr;
    HANDLE taken = nullptr;
    HANDLE letGo = nullptr;
    HANDLE thread = nullptr;
};

std::string tokenUserSid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size));
    ::CloseHandle(token);
    char* text = nullptr;
    ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    const std::string sid = text;
    ::LocalFree(text);
    return sid;
}

} // namespace

// Any program can make a mutex of the lock's name before a launcher does.
// One owned by neither the Administrators group nor SYSTEM is not used, one
// that refuses administrators cannot be; either way the withdrawal goes on,
// and a WARNING says it went without the lock. An administrators' lock is
// used, also when a launcher that held it was ended; one held for longer
// than the wait is gone without.
TEST_F(PendingOperationsInside, TheWithdrawalGoesOnWithoutALockItCannotTrustOrGet) {
    using Held = ForeignLock::Held;
    const SavedPendingOperations saved;
    const std::string user = tokenUserSid();
    const std::string userOwned = "O:" + user + "D:(A;;GA;;;WD)";
    const std::string notTrusted = ", neither the Administrators group nor SYSTEM; the launcher takes its operations "
                                   "out without it, and a launcher ending at the same moment may put back what it "
                                   "took out";
    const std::string without = "; the launcher takes its operations at restart out without the lock, and a launcher "
                                "ending at the same moment may put back what it took out";
    struct Row {
        const char* what;
        const char* sddl; // null: made first by nobody
        Held held;
        // The lock's WARNING, with "@" for the lock's name; empty: none.
        std::string warning;
    };
    const Row rows[] = {
        {"made by nobody", nullptr, Held::No, ""},
        {"an administrators' lock", "O:BAD:P(A;;GA;;;BA)", Held::No, ""},
        {"SYSTEM's", "O:SYD:P(A;;GA;;;BA)", Held::No, ""},
        {"left by a launcher that was ended", "O:BAD:P(A;;GA;;;BA)", Held::Abandoned, ""},
        {"owned by the users", "O:BUD:(A;;GA;;;WD)", Held::ForGood,
         "The lock that keeps launchers' withdrawals of operations at restart apart (@) is not trusted: its owner "
         "is S-1-5-32-545" +
             notTrusted},
        {"owned by the user", userOwned.c_str(), Held::ForGood,
         "The lock that keeps launchers' withdrawals of operations at restart apart (@) is not trusted: its owner "
         "is " +
             user + notTrusted},
        {"refusing administrators", "O:BUD:(D;;GA;;;WD)", Held::No,
         testing_support::failedCallText("CreateMutex(@) failed" + without, ERROR_ACCESS_DENIED)},
        {"held by another launcher beyond the wait", "O:BAD:P(A;;GA;;;BA)", Held::ForGood,
         testing_support::failedCallText("Waiting 5 s for the lock @ ended with 258" + without, ERROR_TIMEOUT)},
    };
    const files::HeldDirectory temp = files::openDirectory(root);
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::wstring name =
            L"Global\\pmk-test-lock-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++index);
        const std::unique_ptr<ForeignLock> lock = row.sddl != nullptr || row.held != Held::No
                                                      ? std::make_unique<ForeignLock>(name, row.sddl, row.held)
                                                      : nullptr;
        const std::string directory = path("pmk" + std::to_string(index) + ".tmp");
        ASSERT_TRUE(testing_support::makeDirectory(directory));
        const files::HeldDirectory held = files::openDirectory(directory);
        testing_support::setPendingOperations({{systemText(directory + "\\setup.exe"), L""}});
        const LogMark mark;
        withdrawPendingOperationsInside(held, name.c_str());
        EXPECT_FALSE(testing_support::pendingValueExists());
        std::vector<std::string> expected;
        if (!row.warning.empty()) {
            std::string warning = row.warning;
            warning.replace(warning.find('@'), 1, tstrings::toMultiByte(name));
            expected.push_back(warning);
        }
        expected.push_back("The deletion of [\\??\\" + directory +
                           "\\setup.exe] at the next restart names the launcher's directory, which is deleted now: "
                           "the launcher took it out of PendingFileRenameOperations, so it will not happen (at "
                           "restart the system would act on whatever then stood at that path in the user's "
                           "temporary directory)");
        EXPECT_EQ(mark.messages("WARNING"), expected);
    }
}

namespace {

// Another program that writes the value back as it was, right after each
// of the launcher's first `putBack` writes: as a program that is no
// launcher (MoveFileEx takes no lock) would, having read it before.
struct PutBack {
    bool refused = false; // every write refused, as the system may
    int putBack = 0;
    int writes = 0;
    std::wstring before;
    decltype(&::RegSetValueExW) original = nullptr;
} putBack;

LSTATUS WINAPI puttingBackRegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data,
                                         DWORD size) {
    ++putBack.writes;
    if (putBack.refused) {
        return ERROR_ACCESS_DENIED;
    }
    const LSTATUS status = putBack.original(key, name, reserved, type, data, size);
    if (putBack.putBack > 0) {
        --putBack.putBack;
        putBack.original(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(putBack.before.data()),
                         static_cast<DWORD>(putBack.before.size() * sizeof(wchar_t)));
    }
    return status;
}

} // namespace

// The value is read back after each write: what another program put back is
// taken out again, three passes at most, and what is still there then is on
// record as staying, as is what the system would not let go.
TEST_F(PendingOperationsInside, WhatAnotherProgramPutsBackIsTakenOutAgainOrOnRecordAsStaying) {
    const SavedPendingOperations saved;
    const std::string directory = path("pmk7.tmp");
    ASSERT_TRUE(testing_support::makeDirectory(directory));
    const files::HeldDirectory held = files::openDirectory(directory);
    const PendingOperationTexts inside{systemText(directory + "\\setup.exe"), L""};
    const PendingOperationTexts elsewhere{L"\\??\\C:\\elsewhere\\a.txt", L""};
    const std::string named = "The deletion of [\\??\\" + directory +
                              "\\setup.exe] at the next restart names the launcher's directory, which is deleted now";
    const std::string putBackEachTime =
        named + ", and was in PendingFileRenameOperations again after the launcher had taken it out 3 times "
                "(another program wrote the value back meanwhile): it stays scheduled";
    const std::string refused = testing_support::failedCallText(
        named + ", and could not be taken out of PendingFileRenameOperations: it stays scheduled", ERROR_ACCESS_DENIED);
    const std::string takenOut = named + ": the launcher took it out of PendingFileRenameOperations, so it will not "
                                         "happen (at restart the system would act on whatever then stood at that "
                                         "path in the user's temporary directory)";
    struct Row {
        bool refused;
        int putBack;
        int writes;
        bool stays;
        const std::string& warning;
    };
    const Row rows[] = {{false, 0, 1, false, takenOut},
                        {false, 1, 2, false, takenOut},
                        {false, 2, 3, false, takenOut},
                        {false, 3, 3, true, putBackEachTime},
                        {true, 0, 3, true, refused}};
    for (const Row& row : rows) {
        SCOPED_TRACE("put back " + std::to_string(row.putBack) + " times" + (row.refused ? ", writes refused" : ""));
        testing_support::setPendingOperations({inside, elsewhere});
        putBack = PutBack{row.refused, row.putBack, 0,
                          systemText(directory + "\\setup.exe") + value(L"||") + elsewhere.from + value(L"|||")};
        const LogMark mark;
        {
            const testing_support::ImportHook<decltype(&::RegSetValueExW)> hook{"advapi32.dll", "RegSetValueExW",
                                                                                &puttingBackRegSetValueExW};
            putBack.original = hook.original();
            withdrawPendingOperationsInside(held);
        }
        EXPECT_EQ(putBack.writes, row.writes);
        EXPECT_EQ(shownOperations(testing_support::pendingOperations()),
                  shownOperations(row.stays ? std::vector<PendingOperationTexts>{inside, elsewhere}
                                            : std::vector<PendingOperationTexts>{elsewhere}));
        EXPECT_EQ(mark.messages("WARNING"), std::vector<std::string>{row.warning});
    }
}
