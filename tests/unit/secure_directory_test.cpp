// The secure working directory: its name and place, the access list it is
// created with, the content check, the handle that holds it from the moment
// it exists, a name taken by someone else between the placeholder's
// deletion and the creation, and a takeover tried right after the creation.

// The launcher's own source, for the functions of its unnamed namespace.
#include "wrapper4wrapper.cpp"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using testing_support::contains;
using testing_support::listNames;
using testing_support::LogMark;
using testing_support::pathExists;
using testing_support::thrownMessage;
using testing_support::processTempDirectory;
using testing_support::thisExecutable;
using testing_support::writeFile;

namespace {

bool runningOnWine() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::uint8_t> administratorsSid() {
    std::vector<std::uint8_t> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    EXPECT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid.data(), &size));
    return sid;
}

std::string toSddl(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION parts) {
    LPSTR text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, parts, &text, nullptr)) {
        return "(not convertible: " + std::to_string(::GetLastError()) + ")";
    }
    std::string result = text;
    ::LocalFree(text);
    return result;
}

// Removes what a test made in the process's temporary directory.
struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { testing_support::removeTree(path); }
};

} // namespace

// ---- isSecureDirectoryIntact ----

class IntactCheckTest : public testing_support::TempDirTest {};

TEST_F(IntactCheckTest, OnlyTheInstallerAloneIsIntact) {
    enum Kind { File, HiddenFile, Directory };
    struct Entry {
        Kind kind;
        const char* name;
    };
    struct Row {
        const char* name;
        bool directoryExists;
        std::vector<Entry> layout;
        const char* expectedName;
        bool intact;
    };
    const std::vector<Row> rows = {
        {"installer alone", true, {{File, "setup.exe"}}, "setup.exe", true},
        {"installer, name in other ASCII case", true, {{File, "SETUP.exe"}}, "setup.EXE", true},
        // Every letter is folded, as the file system folds names.
        {"installer, name in other non-ASCII case", true, {{File, "\xC3\x89tape.exe"}}, "\xC3\xA9tape.exe", true},
        {"installer named in Cyrillic, other case",
         true,
         {{File, "\xD0\xA3\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0.exe"}},
         "\xD1\x83\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0.EXE",
         true},
        {"installer named with an emoji", true, {{File, "setup\xF0\x9F\x98\x80.exe"}}, "setup\xF0\x9F\x98\x80.exe", true},
        {"another emoji", true, {{File, "setup\xF0\x9F\x98\x81.exe"}}, "setup\xF0\x9F\x98\x80.exe", false},
        {"empty directory", true, {}, "setup.exe", false},
        {"missing directory", false, {}, "setup.exe", false},
        {"installer and another file", true, {{File, "setup.exe"}, {File, "version.dll"}}, "setup.exe", false},
        {"installer and a hidden file", true, {{File, "setup.exe"}, {HiddenFile, "hidden.dll"}}, "setup.exe", false},
        {"installer and an empty subdirectory", true, {{File, "setup.exe"}, {Directory, "sub"}}, "setup.exe", false},
        {"installer and a file deeper down",
         true,
         {{File, "setup.exe"}, {Directory, "sub"}, {File, "sub\\version.dll"}},
         "setup.exe",
         false},
        {"one file of another name", true, {{File, "other.exe"}}, "setup.exe", false},
        {"one subdirectory", true, {{Directory, "sub"}}, "setup.exe", false},
        {"the installer one level down", true, {{Directory, "sub"}, {File, "sub\\setup.exe"}}, "setup.exe", false},
        // Only a listing that goes down finds what the directory holds.
        {"a directory named like the installer, holding a file",
         true,
         {{Directory, "setup.exe"}, {File, "setup.exe\\version.dll"}},
         "setup.exe",
         false},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string directory = path("case" + std::to_string(++number));
        if (row.directoryExists) {
            ASSERT_TRUE(testing_support::makeDirectory(directory));
        }
        for (const Entry& entry : row.layout) {
            const std::string entryPath = directory + "\\" + entry.name;
            if (entry.kind == Directory) {
                ASSERT_TRUE(testing_support::makeDirectory(entryPath));
                continue;
            }
            writeFile(entryPath, "x");
            if (entry.kind == HiddenFile) {
                ASSERT_TRUE(::SetFileAttributesA(entryPath.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
            }
        }
        EXPECT_EQ(isSecureDirectoryIntact(directory, directory + "\\" + row.expectedName), row.intact);
    }
}

// ---- createSecureDirectory ----

TEST(SecureDirectoryTest, IsAFreshEmptyDirectoryNamedPmkNumberTmpInTheTemporaryDirectory) {
    const LogMark mark;
    const std::string first = createSecureDirectory().path;
    const RemoveAtEnd removeFirst{first};
    const std::string second = createSecureDirectory().path;
    const RemoveAtEnd removeSecond{second};

    for (const std::string& directory : {first, second}) {
        SCOPED_TRACE(directory);
        EXPECT_EQ(FileUtils::parentPath(directory), SysInfo::getTempDirectory());
        EXPECT_EQ(FileUtils::parentPath(directory), processTempDirectory());
        EXPECT_TRUE(std::regex_match(FileUtils::leafName(directory), std::regex("pmk-?[0-9]+\\.tmp")));
        EXPECT_TRUE(FileUtils::directoryExists(directory));
        EXPECT_TRUE(listNames(directory).empty());
    }
    EXPECT_NE(first, second);
    // The name is reserved by a placeholder file, which makes way for the
    // directory; creating the directory itself logs nothing.
    EXPECT_EQ(mark.messages(), (std::vector<std::string>{
                                   "Created [" + first + "] file",
                                   "Deleted [" + first + "] file",
                                   "Created [" + second + "] file",
                                   "Deleted [" + second + "] file",
                               }));
}

TEST(SecureDirectoryTest, DescriptorIsProtectedAndGrantsOnlyAdministratorsFullInheritableAccess) {
    const security::SecurityDescriptor descriptor{TextBuilder(kSecureDirectorySddl)};
    PSECURITY_DESCRIPTOR sd = descriptor.get();

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    // Protected: the temporary directory's entries for the user are not
    // merged in when the directory is created inside it.
    EXPECT_EQ(control & (SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_SELF_RELATIVE | SE_SACL_PRESENT),
              SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_SELF_RELATIVE);

    PSID owner = nullptr;
    PSID group = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(::GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    ASSERT_TRUE(::GetSecurityDescriptorGroup(sd, &group, &defaulted));
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(group, nullptr);

    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    void* raw = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &raw));
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Inherited by the extracted installer and whatever the installer writes.
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    std::vector<std::uint8_t> administrators = administratorsSid();
    EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&ace->SidStart), administrators.data()));

    EXPECT_EQ(toSddl(sd, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION),
              "D:P(A;OICI;FA;;;BA)");
}

TEST(SecureDirectoryTest, TheCreatedDirectoryReadsBackWithoutAccessForOthers) {
    const std::string directory = createSecureDirectory().path;
    const RemoveAtEnd remove{directory};

    PSECURITY_DESCRIPTOR readBack = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoA(directory.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &readBack),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::string text = toSddl(readBack, DACL_SECURITY_INFORMATION);
    SCOPED_TRACE("read back: " + text);
    ASSERT_NE(dacl, nullptr);

    // Wine keeps no access list: it answers with one made from the Unix mode,
    // which it derives from the descriptor given at creation. What survives is
    // that nobody beyond the owner is granted anything (a directory made with
    // default access reads back with an entry for Everyone).
    std::vector<std::uint8_t> everyone(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(everyone.size());
    ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, everyone.data(), &size));
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &raw));
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
            EXPECT_FALSE(::EqualSid(const_cast<DWORD*>(&ace->SidStart), everyone.data())) << "entry " << i;
        }
    }

    if (!runningOnWine()) {
        // Where access lists are stored: exactly the entry it was created with.
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(::GetSecurityDescriptorControl(readBack, &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED);
        ASSERT_EQ(dacl->AceCount, 1);
        void* raw = nullptr;
        ASSERT_TRUE(::GetAce(dacl, 0, &raw));
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
        EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        std::vector<std::uint8_t> administrators = administratorsSid();
        EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&ace->SidStart), administrators.data()));
    }
    ::LocalFree(readBack);
}

TEST(SecureDirectoryTest, AnUnwritableTemporaryDirectoryFailsInTheReservationAndLeavesNothing) {
    struct Row {
        const char* name;
        bool isFile;
    };
    const Row rows[] = {{"missing directory", false}, {"a file", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string unwritable = processTempDirectory() + "\\unwritable";
        const RemoveAtEnd remove{unwritable};
        if (row.isFile) {
            writeFile(unwritable, "not a directory");
        }
        std::string message;
        {
            const testing_support::ScopedEnvironmentVariable tmp("TMP", unwritable.c_str());
            const testing_support::ScopedEnvironmentVariable temp("TEMP", unwritable.c_str());
            ASSERT_EQ(SysInfo::getTempDirectory(), unwritable);
            message = thrownMessage([] { createSecureDirectory(); });
        }
        EXPECT_TRUE(contains(message, "FileUtils::createTempFile(): createTempFile(pmk, .tmp, " + unwritable +
                                          ") failed"))
            << message;
        if (row.isFile) {
            EXPECT_EQ(testing_support::readFile(unwritable), "not a directory");
        } else {
            EXPECT_FALSE(pathExists(unwritable));
        }
    }
}

// Someone takes the name between the placeholder's deletion and the creation
// of the directory. The moment is reached through the log: the placeholder's
// "Deleted [...] file" record is written right after the deletion.
class TakeNameOnDeletion : public LogAppender {
public:
    TakeNameOnDeletion(LogAppender* next, std::function<void(const std::string&)> take, bool everyTime)
        : next(next), take(std::move(take)), everyTime(everyTime) {}

    void append(const LogRecord& record) override {
        next->append(record);
        const std::string head = "Deleted [";
        const std::string tail = "] file";
        if ((everyTime || taken.empty()) && record.message.rfind(head, 0) == 0 &&
            record.message.size() > head.size() + tail.size() &&
            record.message.compare(record.message.size() - tail.size(), tail.size(), tail) == 0) {
            taken.push_back(record.message.substr(head.size(), record.message.size() - head.size() - tail.size()));
            take(taken.back());
        }
    }

    std::vector<std::string> taken;

private:
    LogAppender* next;
    std::function<void(const std::string&)> take;
    bool everyTime;
};

struct NameTaker {
    const char* name;
    std::function<void(const std::string&)> take;
};

const NameTaker nameTakers[] = {
    {"by a directory holding a file",
     [](const std::string& path) {
         ASSERT_TRUE(::CreateDirectoryA(path.c_str(), nullptr));
         writeFile(path + "\\setup.exe", "planted");
     }},
    {"by a file", [](const std::string& path) { writeFile(path, "planted"); }},
};

void expectLeftAsPlanted(const std::string& path) {
    EXPECT_TRUE(pathExists(path)) << path;
    if (FileUtils::directoryExists(path)) {
        EXPECT_EQ(listNames(path), std::vector<std::string>{"setup.exe"});
    } else {
        EXPECT_EQ(testing_support::readFile(path), "planted");
    }
}

TEST(SecureDirectoryTest, ANameTakenMeanwhileIsLeftAloneAndAFreshOneReserved) {
    Logger& logger = Logger::instance();
    for (const NameTaker& row : nameTakers) {
        SCOPED_TRACE(row.name);
        LogAppender* const original = logger.appender;
        TakeNameOnDeletion appender(original, row.take, false);
        logger.appender = &appender;
        std::string created;
        try {
            created = createSecureDirectory().path;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        logger.appender = original;
        ASSERT_EQ(appender.taken.size(), 1u) << "the placeholder's deletion was never logged";
        const RemoveAtEnd removeTaken{appender.taken.front()};
        const RemoveAtEnd removeCreated{created};

        EXPECT_NE(created, appender.taken.front());
        EXPECT_TRUE(FileUtils::directoryExists(created)) << created;
        EXPECT_TRUE(listNames(created).empty());
        expectLeftAsPlanted(appender.taken.front());
    }
}

TEST(SecureDirectoryTest, ANameTakenAtEveryAttemptEndsWithTheCreationError) {
    Logger& logger = Logger::instance();
    for (const NameTaker& row : nameTakers) {
        SCOPED_TRACE(row.name);
        LogAppender* const original = logger.appender;
        TakeNameOnDeletion appender(original, row.take, true);
        logger.appender = &appender;
        const std::string message = thrownMessage([] { createSecureDirectory(); });
        logger.appender = original;
        struct RemoveAllAtEnd {
            const std::vector<std::string>& paths;
            ~RemoveAllAtEnd() {
                for (const std::string& path : paths) {
                    testing_support::removeTree(path);
                }
            }
        } removeTaken{appender.taken};
        // A bounded number of fresh names, never one of them reused.
        ASSERT_EQ(appender.taken.size(), 10u);
        EXPECT_TRUE(contains(message, "`anonymous-namespace'::createSecureDirectory(): CreateDirectory(" +
                                          appender.taken.back() + ") failed"))
            << message;
        EXPECT_TRUE(contains(message, "System error [183]")) << message; // ERROR_ALREADY_EXISTS
        for (const std::string& path : appender.taken) {
            expectLeftAsPlanted(path);
        }
    }
}

// ---- The hold ----

TEST(SecureDirectoryTest, WhileHeldTheDirectoryCannotBeRenamedOrRemovedButItsContentCanChange) {
    SecureDirectory secure = createSecureDirectory();
    const std::string directory = secure.path;
    const RemoveAtEnd remove{directory};
    const std::string elsewhere = directory + "-moved";
    ASSERT_TRUE(secure.held.owns());
    EXPECT_FALSE(::MoveFileExA(directory.c_str(), elsewhere.c_str(), 0));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::RemoveDirectoryA(directory.c_str()));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // Extraction, the check and the installer work inside it as before.
    const std::string file = directory + "\\setup.exe";
    writeFile(file, "installer");
    ASSERT_TRUE(::MoveFileExA(file.c_str(), (directory + "\\renamed.exe").c_str(), 0));
    EXPECT_TRUE(isSecureDirectoryIntact(directory, directory + "\\renamed.exe"));
    EXPECT_TRUE(::DeleteFileA((directory + "\\renamed.exe").c_str()));

    secure.held.reset();
    EXPECT_TRUE(::MoveFileExA(directory.c_str(), elsewhere.c_str(), 0)) << ::GetLastError();
    testing_support::removeTree(elsewhere);
}

// The one call that creates and holds, with every form of path that the
// temporary directory may be given in: each names what CreateDirectory
// would have created.
class HeldDirectoryTest : public testing_support::TempDirTest {
protected:
    NTSTATUS create(const std::string& path, AutoHandle& held) const {
        const security::SecurityDescriptor descriptor{TextBuilder(kSecureDirectorySddl)};
        return createHeldDirectory(nt, path, descriptor.get(), held);
    }

    // Wine finds a share \\<server>\<share> as dosdevices\unc\<server>\<share>
    // of its prefix; a plain directory there serves as one.
    struct Share {
        explicit Share(const std::string& server)
            : unc("\\\\" + server + "\\share"), servers(WINE_PREFIX_DIR "\\dosdevices\\unc"),
              local(servers + "\\" + server + "\\share") {
            FileUtils::createDirectoryTree(local);
        }
        ~Share() {
            testing_support::removeTree(FileUtils::parentPath(local));
            ::RemoveDirectoryW(tstrings::fromMultiByte(servers).c_str()); // unless another test uses it
        }
        const std::string unc;
        const std::string servers;
        const std::string local;
    };

    const NtFileCalls nt;
};

TEST_F(HeldDirectoryTest, EveryFormOfPathIsCreatedAndHeldWhereItPoints) {
    const Share share("pmk-test-" + std::to_string(::GetCurrentProcessId()));
    wchar_t current[MAX_PATH] = {};
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, current), 0u);
    struct Row {
        const char* form;
        std::string given;
        std::string created; // where it must appear
    };
    std::string slashed = root;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::vector<Row> rows = {
        {"absolute", root + "\\absolute", root + "\\absolute"},
        {"forward slashes", slashed + "/slashes", root + "\\slashes"},
        {"dot and dot-dot parts", root + "\\missing\\..\\.\\dots", root + "\\dots"},
        {"relative to the working directory", "relative", root + "\\relative"},
        {"\\\\?\\ prefix", "\\\\?\\" + root + "\\verbatim", root + "\\verbatim"},
        {"UNC", share.unc + "\\unc", share.local + "\\unc"},
        {"\\\\?\\UNC\\ prefix", "\\\\?\\UNC\\" + share.unc.substr(2) + "\\verbatim-unc",
         share.local + "\\verbatim-unc"},
    };
    // No assertion ends the loop early: the working directory must be put
    // back for the test's directory to go.
    ASSERT_TRUE(::SetCurrentDirectoryW(tstrings::fromMultiByte(root).c_str()));
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.form) + ": " + row.given);
        AutoHandle held;
        EXPECT_EQ(create(row.given, held), STATUS_SUCCESS);
        if (!held.owns()) {
            ADD_FAILURE() << "nothing held";
            continue;
        }
        EXPECT_TRUE(FileUtils::directoryExists(row.created));
        const std::wstring created = tstrings::fromMultiByte(row.created);
        EXPECT_FALSE(::MoveFileExW(created.c_str(), (created + L"-moved").c_str(), 0));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        // Held was this very directory: free once the handle is closed.
        held.reset();
        EXPECT_TRUE(::RemoveDirectoryW(created.c_str())) << ::GetLastError();
    }
    ::SetCurrentDirectoryW(current);
}

TEST_F(HeldDirectoryTest, AnyEntryUnderTheNameIsACollisionAndStaysAsItWas) {
    const std::string directory = path("directory");
    ASSERT_TRUE(::CreateDirectoryW(tstrings::fromMultiByte(directory).c_str(), nullptr));
    writeFile(directory + "\\inside.txt", "theirs");
    writeFile(path("file"), "theirs");
    for (const std::string& taken : {directory, path("file")}) {
        SCOPED_TRACE(taken);
        AutoHandle held;
        EXPECT_EQ(create(taken, held), STATUS_OBJECT_NAME_COLLISION);
        EXPECT_FALSE(held.owns());
    }
    EXPECT_EQ(listNames(directory), std::vector<std::string>{"inside.txt"});
    EXPECT_EQ(testing_support::readFile(path("file")), "theirs");
}

TEST_F(HeldDirectoryTest, AMissingParentFailsAndCreatesNothing) {
    AutoHandle held;
    EXPECT_EQ(create(path("missing\\directory"), held), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_FALSE(held.owns());
    EXPECT_FALSE(pathExists(path("missing")));
}

// Any failure but a taken name ends the creation at once, in the record
// form of a failed CreateDirectory, with the status as a Windows error.
TEST(SecureDirectoryTest, ATemporaryDirectoryGoneAfterTheReservationFailsAtOnceNamingThePath) {
    const std::string temp = processTempDirectory() + "\\vanishing";
    const RemoveAtEnd remove{temp};
    ASSERT_TRUE(::CreateDirectoryW(tstrings::fromMultiByte(temp).c_str(), nullptr));
    Logger& logger = Logger::instance();
    LogAppender* const original = logger.appender;
    TakeNameOnDeletion appender(
        original, [&](const std::string&) { ASSERT_TRUE(::RemoveDirectoryW(tstrings::fromMultiByte(temp).c_str())); },
        true);
    std::string message;
    {
        const testing_support::ScopedEnvironmentVariable tmp("TMP", temp.c_str());
        const testing_support::ScopedEnvironmentVariable tempVariable("TEMP", temp.c_str());
        logger.appender = &appender;
        message = thrownMessage([] { createSecureDirectory(); });
        logger.appender = original;
    }
    ASSERT_EQ(appender.taken.size(), 1u);
    EXPECT_TRUE(contains(message, "`anonymous-namespace'::createSecureDirectory(): CreateDirectory(" +
                                      appender.taken.front() + ") failed. System error [3]"))
        << message; // ERROR_PATH_NOT_FOUND
}

// ---- A takeover right after the creation ----

// What a hostile program of the same user tries in the moment between the
// creation of the directory and its first use: rename it away and put a
// directory of its own under the name. Run through the launcher's seam.
namespace {

struct Takeover {
    std::string directory;
    bool renamed = false;
    DWORD error = ERROR_SUCCESS;
} takeover;

void renameAwayAndReplace(const std::string& directory) {
    takeover.directory = directory;
    const std::wstring wide = tstrings::fromMultiByte(directory);
    takeover.renamed = ::MoveFileExW(wide.c_str(), (wide + L"-taken").c_str(), 0) != FALSE;
    takeover.error = ::GetLastError();
    if (takeover.renamed) {
        ::CreateDirectoryW(wide.c_str(), nullptr);
    }
}

} // namespace

class SecureRunTest : public testing_support::TempDirTest {};

TEST_F(SecureRunTest, ARenameRightAfterTheCreationFailsAndTheRunGoesOnInItsOwnDirectory) {
    const std::string report = path("report.txt");
    const testing_support::ScopedEnvironmentVariable reportTo("PROBE_REPORT", report.c_str());
    const testing_support::ScopedEnvironmentVariable exitWith("PROBE_EXIT", "23");
    takeover = Takeover{};
    afterSecureDirectoryCreated = &renameAwayAndReplace;
    // This test program carries the probe installer as resource 100.
    const int result = run();
    afterSecureDirectoryCreated = nullptr;
    const RemoveAtEnd removeTaken{takeover.directory + "-taken"};

    ASSERT_FALSE(takeover.directory.empty()) << "the seam was never reached";
    EXPECT_FALSE(takeover.renamed) << "renamed away; the run went on in a directory put in its place";
    EXPECT_EQ(takeover.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(result, 23);
    const testing_support::ProbeReport seen = testing_support::readProbeReport(report);
    ASSERT_TRUE(seen.found);
    const std::string exeName = FileUtils::leafName(thisExecutable());
    EXPECT_EQ(seen.exe, takeover.directory + "\\" + exeName);
    EXPECT_EQ(seen.cwd, takeover.directory);
    EXPECT_EQ(seen.entries, std::vector<std::string>{exeName});
    EXPECT_FALSE(pathExists(takeover.directory));
    EXPECT_FALSE(pathExists(takeover.directory + "-taken"));
}
