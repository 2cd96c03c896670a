// The secure working directory: its name and place, the access list it is
// created with, the content check through its handle, the hold from the
// moment it exists, names taken by someone else, and its removal through
// handles that never follow a link.

#include "SecureDirectory.h"

#include "FileSystemHelpers.h"
#include "TestSupport.h"

#include "common/diagnostics/Log.h"
#include "windows/common/PathText.h"
#include "windows/common/Security.h"
#include "windows/common/SysInfo.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <ntsecapi.h>
#include <ntstatus.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <deque>
#include <functional>
#include <regex>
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
using testing_support::thrownError;
using testing_support::ThrownError;
using testing_support::thrownMessage;
using testing_support::writeFile;
using tstrings::TextBuilder;

namespace {

bool runningOnWine() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::uint8_t> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
    std::vector<std::uint8_t> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size));
    sid.resize(size);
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

const files::HeldDirectory& processTemp() { return files::temporaryDirectory(); }

// The numbers that the system's random source hands out while it lives, in
// order; after them, the real source's.
class RandomNumbers {
public:
    explicit RandomNumbers(std::vector<std::uint32_t> numbers)
        : hook("advapi32.dll", "SystemFunction036", &next) {
        queued().assign(numbers.begin(), numbers.end());
        real() = hook.original();
    }
    ~RandomNumbers() { queued().clear(); }
    RandomNumbers(const RandomNumbers&) = delete;
    RandomNumbers& operator=(const RandomNumbers&) = delete;

    static std::string name(std::uint32_t number) { return "pmk" + std::to_string(number) + ".tmp"; }

private:
    using Source = BOOLEAN(WINAPI*)(PVOID, ULONG);
    static std::deque<std::uint32_t>& queued() {
        static std::deque<std::uint32_t> numbers;
        return numbers;
    }
    static Source& real() {
        static Source source = nullptr;
        return source;
    }
    static BOOLEAN WINAPI next(PVOID buffer, ULONG size) {
        if (queued().empty() || size != sizeof(std::uint32_t)) {
            return real()(buffer, size);
        }
        std::memcpy(buffer, &queued().front(), sizeof(std::uint32_t));
        queued().pop_front();
        return TRUE;
    }

    ImportHook<Source> hook;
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
        std::vector<Entry> layout;
        const char* expectedName;
        bool intact;
    };
    const std::vector<Row> rows = {
        {"installer alone", {{File, "setup.exe"}}, "setup.exe", true},
        {"installer, name in other ASCII case", {{File, "SETUP.exe"}}, "setup.EXE", true},
        // Every letter is folded, as the file system folds names.
        {"installer, name in other non-ASCII case", {{File, "\xC3\x89tape.exe"}}, "\xC3\xA9tape.exe", true},
        {"installer named in Cyrillic, other case",
         {{File, "\xD0\xA3\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0.exe"}},
         "\xD1\x83\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0.EXE",
         true},
        {"installer named with an emoji", {{File, "setup\xF0\x9F\x98\x80.exe"}}, "setup\xF0\x9F\x98\x80.exe", true},
        {"another emoji", {{File, "setup\xF0\x9F\x98\x81.exe"}}, "setup\xF0\x9F\x98\x80.exe", false},
        {"empty directory", {}, "setup.exe", false},
        {"installer and another file", {{File, "setup.exe"}, {File, "version.dll"}}, "setup.exe", false},
        {"installer and a hidden file", {{File, "setup.exe"}, {HiddenFile, "hidden.dll"}}, "setup.exe", false},
        {"installer and an empty subdirectory", {{File, "setup.exe"}, {Directory, "sub"}}, "setup.exe", false},
        {"installer and a file deeper down",
         {{File, "setup.exe"}, {Directory, "sub"}, {File, "sub\\version.dll"}},
         "setup.exe",
         false},
        {"one file of another name", {{File, "other.exe"}}, "setup.exe", false},
        {"one subdirectory", {{Directory, "sub"}}, "setup.exe", false},
        {"the installer one level down", {{Directory, "sub"}, {File, "sub\\setup.exe"}}, "setup.exe", false},
        {"a directory named like the installer, holding a file",
         {{Directory, "setup.exe"}, {File, "setup.exe\\version.dll"}},
         "setup.exe",
         false},
        // Only a plain file is an installer: a directory could fill up later.
        {"an empty directory named like the installer", {{Directory, "setup.exe"}}, "setup.exe", false},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string directory = path("case" + std::to_string(++number));
        ASSERT_TRUE(testing_support::makeDirectory(directory));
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
        EXPECT_EQ(isSecureDirectoryIntact(files::openDirectory(directory), row.expectedName), row.intact);
    }
}

// The listing is the held directory's own, whatever its path names by now.
TEST_F(IntactCheckTest, TheCheckListsTheHeldDirectoryNotWhatItsPathNamesNow) {
    const std::string mine = path("mine");
    ASSERT_TRUE(testing_support::makeDirectory(mine));
    writeFile(mine + "\\setup.exe", "installer");
    const files::HeldDirectory held = files::openDirectory(mine);
    // Another directory under the path: rename the held one away is refused
    // on Windows; under Wine it is let through, which shows the listing's
    // source.
    if (::MoveFileExA(mine.c_str(), path("moved").c_str(), 0)) {
        ASSERT_TRUE(testing_support::makeDirectory(mine));
        writeFile(mine + "\\setup.exe", "theirs");
        writeFile(mine + "\\version.dll", "theirs");
    }
    EXPECT_TRUE(isSecureDirectoryIntact(held, "setup.exe"));
}

// ---- createSecureDirectory ----

TEST(SecureDirectoryTest, IsAFreshEmptyDirectoryNamedPmkRandomNumberTmpInTheTemporaryDirectory) {
    const LogMark mark;
    std::vector<std::string> created;
    {
        const SecureDirectory first = createSecureDirectory(processTemp());
        const SecureDirectory second = createSecureDirectory(processTemp());
        for (const SecureDirectory* directory : {&first, &second}) {
            SCOPED_TRACE(directory->path());
            created.push_back(directory->path());
            EXPECT_EQ(testing_support::parentOf(directory->path()), processTempDirectory());
            EXPECT_EQ(paths::leafName(directory->path()), directory->name());
            EXPECT_TRUE(std::regex_match(directory->name(), std::regex("pmk[0-9]+\\.tmp")));
            EXPECT_TRUE(isDirectory(directory->path()));
            EXPECT_TRUE(listNames(directory->path()).empty());
        }
        EXPECT_NE(first.path(), second.path());
    }
    // Made in one call each, and removed when they end.
    EXPECT_EQ(mark.messages(), (std::vector<std::string>{
                                   "Created [" + created[0] + "] directory",
                                   "Created [" + created[1] + "] directory",
                                   "Deleted [" + created[1] + "] directory",
                                   "Deleted [" + created[0] + "] directory",
                               }));
    for (const std::string& directory : created) {
        EXPECT_FALSE(pathExists(directory));
    }
}

// The number is the random source's: the clock would let anyone take the
// next names ahead (a run that meets ten taken names ends).
TEST(SecureDirectoryTest, TheNumberComesFromTheSystemsRandomSource) {
    const RandomNumbers numbers({4000000001u});
    const SecureDirectory directory = createSecureDirectory(processTemp());
    EXPECT_EQ(directory.name(), RandomNumbers::name(4000000001u));
}

namespace {

// The descriptor of `sddl`, converted here.
std::vector<std::uint8_t> converted(const char* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, &size)) {
        ADD_FAILURE() << "cannot convert " << sddl << ": " << ::GetLastError();
        return {};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(descriptor);
    std::vector<std::uint8_t> copy(bytes, bytes + size);
    ::LocalFree(descriptor);
    return copy;
}

} // namespace

// The descriptor the directory and its private TEMP are created with
// (their creation's text; that they get it, the read-back tests below
// show), against one built here from its parts: protected, one entry
// granting the built-in Administrators full access, inherited by files and
// directories.
TEST(SecureDirectoryTest, DescriptorIsProtectedAndGrantsOnlyAdministratorsFullInheritableAccess) {
    std::vector<std::uint8_t> made = converted(kSecureDirectoryCreationSddl);
    ASSERT_FALSE(made.empty());
    PSECURITY_DESCRIPTOR sd = made.data();

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    // Protected: the temporary directory's entries for the user are not
    // merged in when the directory is created inside it.
    EXPECT_EQ(control & (SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_SACL_PRESENT), SE_DACL_PRESENT | SE_DACL_PROTECTED);
    PSID owner = nullptr;
    PSID group = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(::GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    ASSERT_TRUE(::GetSecurityDescriptorGroup(sd, &group, &defaulted));
    // The owner named, never left to the token's default.
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) << toSddl(sd, OWNER_SECURITY_INFORMATION);
    EXPECT_FALSE(defaulted);
    EXPECT_EQ(group, nullptr);

    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);

    std::vector<std::uint8_t> administrators = wellKnownSid(WinBuiltinAdministratorsSid);
    std::vector<std::uint8_t> expected(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + administrators.size());
    auto* expectedAcl = reinterpret_cast<PACL>(expected.data());
    ASSERT_TRUE(::InitializeAcl(expectedAcl, static_cast<DWORD>(expected.size()), ACL_REVISION));
    ASSERT_TRUE(::AddAccessAllowedAceEx(expectedAcl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                        FILE_ALL_ACCESS, administrators.data()));
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    void* expectedAce = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    ASSERT_TRUE(::GetAce(expectedAcl, 0, &expectedAce));
    const auto size = static_cast<const ACE_HEADER*>(expectedAce)->AceSize;
    ASSERT_EQ(static_cast<const ACE_HEADER*>(ace)->AceSize, size);
    EXPECT_EQ(std::memcmp(ace, expectedAce, size), 0) << toSddl(sd, DACL_SECURITY_INFORMATION);
}

namespace {

// This process's token: its user, its primary group, and an impersonation
// copy for AccessCheck; and the same user's token as it is unelevated, the
// Administrators group kept for deny-only entries alone.
struct Tokens {
    std::vector<std::uint8_t> user;
    std::vector<std::uint8_t> group;
    HANDLE full = nullptr;
    HANDLE restricted = nullptr;
    ~Tokens() {
        for (HANDLE token : {full, restricted}) {
            if (token != nullptr) {
                ::CloseHandle(token);
            }
        }
    }
};

std::vector<std::uint8_t> sidOf(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) {
        ADD_FAILURE() << "GetTokenInformation: " << ::GetLastError();
        return {};
    }
    // TOKEN_USER and TOKEN_PRIMARY_GROUP both begin with the SID's pointer.
    const PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                       : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buffer.data())->PrimaryGroup;
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    return std::vector<std::uint8_t>(bytes, bytes + ::GetLengthSid(sid));
}

void makeTokens(Tokens& tokens) {
    HANDLE own = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &own)) << ::GetLastError();
    tokens.user = sidOf(own, TokenUser);
    tokens.group = sidOf(own, TokenPrimaryGroup);
    std::vector<std::uint8_t> administrators = wellKnownSid(WinBuiltinAdministratorsSid);
    SID_AND_ATTRIBUTES disabled{administrators.data(), 0};
    HANDLE restricted = nullptr;
    const BOOL made = ::CreateRestrictedToken(own, 0, 1, &disabled, 0, nullptr, 0, nullptr, &restricted);
    const DWORD madeError = ::GetLastError();
    const BOOL duplicated = ::DuplicateToken(own, SecurityImpersonation, &tokens.full);
    const DWORD duplicateError = ::GetLastError();
    ::CloseHandle(own);
    ASSERT_TRUE(made) << "CreateRestrictedToken: " << madeError;
    ASSERT_TRUE(duplicated) << "DuplicateToken: " << duplicateError;
    const BOOL impersonation = ::DuplicateToken(restricted, SecurityImpersonation, &tokens.restricted);
    const DWORD impersonationError = ::GetLastError();
    ::CloseHandle(restricted);
    ASSERT_TRUE(impersonation) << "DuplicateToken: " << impersonationError;
}

// The rights `token` gets to an object created with `passed` by a token
// whose default owner is `defaultOwner`: what the system makes of it (the
// descriptor's own owner, else the default one; the token's primary group).
ACCESS_MASK grantedBy(const std::vector<std::uint8_t>& passed, const std::vector<std::uint8_t>& defaultOwner,
                      const Tokens& tokens, HANDLE token) {
    const PSECURITY_DESCRIPTOR given = const_cast<std::uint8_t*>(passed.data());
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    EXPECT_TRUE(::GetSecurityDescriptorOwner(given, &owner, &defaulted));
    EXPECT_TRUE(::GetSecurityDescriptorDacl(given, &present, &dacl, &defaulted));
    SECURITY_DESCRIPTOR object{};
    EXPECT_TRUE(::InitializeSecurityDescriptor(&object, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(::SetSecurityDescriptorOwner(&object, owner != nullptr ? owner : const_cast<std::uint8_t*>(
                                                                                    defaultOwner.data()),
                                             FALSE));
    EXPECT_TRUE(::SetSecurityDescriptorGroup(&object, const_cast<std::uint8_t*>(tokens.group.data()), FALSE));
    EXPECT_TRUE(::SetSecurityDescriptorDacl(&object, present, dacl, FALSE));
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges{};
    DWORD privilegesSize = sizeof(privileges);
    ACCESS_MASK granted = 0;
    BOOL status = FALSE;
    EXPECT_TRUE(::AccessCheck(&object, token, MAXIMUM_ALLOWED, &mapping, &privileges, &privilegesSize, &granted,
                              &status))
        << "AccessCheck: " << ::GetLastError();
    return status ? granted : 0;
}

} // namespace

// Whoever the token's default owner is (the Administrators group, or the
// user's own account where the policy says "Object creator"), the same user
// unelevated gets no right to change the directory or what it holds, nor to
// rewrite or read its access list, while the elevated token gets all the
// installer needs. Wine keeps no descriptor on a file, but AccessCheck of a
// descriptor in memory against a token works: the descriptor checked is the
// one each creation passes, completed as the system completes it.
TEST(SecureDirectoryTest, TheSameUserUnelevatedGetsNoRightToTheDirectoryWhateverTheDefaultOwner) {
    Tokens tokens;
    ASSERT_NO_FATAL_FAILURE(makeTokens(tokens));
    // Both are created with the same descriptor (see the read-back tests).
    std::vector<std::uint8_t> directoryDescriptor = converted(kSecureDirectoryCreationSddl);
    std::vector<std::uint8_t> tempDescriptor = directoryDescriptor;
    ASSERT_FALSE(directoryDescriptor.empty());
    const ACCESS_MASK changing = WRITE_DAC | WRITE_OWNER | READ_CONTROL | DELETE | FILE_ADD_FILE |
                                 FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
    struct Row {
        const char* defaultOwner;
        std::vector<std::uint8_t> sid;
    };
    const Row rows[] = {
        {"the Administrators group", wellKnownSid(WinBuiltinAdministratorsSid)},
        {"the user (policy: object creator)", tokens.user},
    };
    for (const auto& [what, descriptor] : {std::pair{"the directory", &directoryDescriptor},
                                           std::pair{"its private TEMP", &tempDescriptor}}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(what) + ", default owner " + row.defaultOwner);
            const ACCESS_MASK unelevated = grantedBy(*descriptor, row.sid, tokens, tokens.restricted);
            EXPECT_EQ(unelevated & changing, 0u) << std::hex << unelevated;
            EXPECT_EQ(grantedBy(*descriptor, row.sid, tokens, tokens.full), static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
        }
    }
}

namespace {

// The descriptor a directory reads back with, as SDDL (owner and list).
std::string readBackDescriptor(const std::string& path) {
    PSECURITY_DESCRIPTOR readBack = nullptr;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &readBack) != ERROR_SUCCESS) {
        return "(not read: " + std::to_string(::GetLastError()) + ")";
    }
    const std::string text = toSddl(readBack, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION);
    ::LocalFree(readBack);
    return text;
}

} // namespace

// Wine keeps no access list: it keeps the Unix mode it derives from the
// descriptor given at creation, and reads back a list made from that mode.
// Written out here: the owner and SYSTEM, nobody else. A directory made
// without the descriptor (or with one that lets others in) reads back with
// an entry for Everyone.
TEST(SecureDirectoryTest, TheCreatedDirectoryReadsBackWithoutAccessForOthers) {
    const SecureDirectory directory = createSecureDirectory(processTemp());
    const std::string text = readBackDescriptor(directory.path());
    SCOPED_TRACE("read back: " + text);
    if (runningOnWine()) {
        const std::smatch::size_type ownerEnd = text.find("D:");
        ASSERT_NE(ownerEnd, std::string::npos);
        const std::string owner = text.substr(2, ownerEnd - 2);
        EXPECT_EQ(text.substr(ownerEnd), "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + owner + ")");
    } else {
        // Where owners and access lists are stored: exactly those it was
        // created with.
        EXPECT_EQ(text, kSecureDirectoryCreationSddl);
    }
}

TEST(SecureDirectoryTest, ATemporaryDirectoryThatIsMissingOrAFileCannotBeOpened) {
    struct Row {
        const char* name;
        bool isFile;
        DWORD error;
    };
    const Row rows[] = {{"missing directory", false, ERROR_FILE_NOT_FOUND}, {"a file", true, ERROR_DIRECTORY}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string unusable = processTempDirectory() + "\\unusable";
        const RemoveAtEnd remove{unusable};
        if (row.isFile) {
            writeFile(unusable, "not a directory");
        }
        const ThrownError thrown = thrownError([&] { files::openDirectory(unusable); });
        EXPECT_EQ(thrown.code, win32Error(row.error));
        EXPECT_EQ(thrown.function, "files::openDirectory");
        EXPECT_TRUE(contains(thrown.text, unusable)) << thrown.text; // the path it names
        if (row.isFile) {
            EXPECT_EQ(readFile(unusable), "not a directory");
        } else {
            EXPECT_FALSE(pathExists(unusable));
        }
    }
}

namespace {

// What the code under test asks CreateFileW for, as it passes through.
struct CreateFileCall {
    std::wstring path;
    DWORD flags = 0;
} lastCreateFile;
decltype(&::CreateFileW) realCreateFileW = nullptr;
HANDLE WINAPI notingCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE model) {
    lastCreateFile = {path, flags};
    return realCreateFileW(path, access, share, security, disposition, flags, model);
}

} // namespace

// A pipe the user serves, given as TEMP: the launcher connects (that is how
// a pipe is opened) and refuses it before any other call on it. The open
// lets the server identify the launcher at most, never act as it; Wine does
// not honour that (its server impersonates at SecurityImpersonation either
// way, measured), so the request itself is what this shows.
TEST(SecureDirectoryTest, APipeGivenAsTheTemporaryDirectoryIsRefusedAndItsServerMayAtMostIdentifyTheLauncher) {
    const std::string name = "\\\\.\\pipe\\pmk-temp-" + std::to_string(::GetCurrentProcessId());
    ThrownError thrown;
    {
        testing_support::PipeServer server(name);
        const ImportHook<decltype(&::CreateFileW)> hook("kernel32.dll", "CreateFileW", &notingCreateFileW);
        realCreateFileW = hook.original();
        thrown = thrownError([&] { files::openDirectory(name); });
        EXPECT_EQ(lastCreateFile.path, tstrings::fromMultiByte(name));
        EXPECT_NE(lastCreateFile.flags & SECURITY_SQOS_PRESENT, 0u);
        EXPECT_EQ(lastCreateFile.flags & SECURITY_CONTEXT_TRACKING, 0u);
        EXPECT_LE(lastCreateFile.flags & (3u << 16), static_cast<DWORD>(SECURITY_IDENTIFICATION));
        ::testing::Test::RecordProperty("pipe_server_impersonation_level_under_this_system",
                                        server.impersonationLevel());
    }
    EXPECT_EQ(thrown.code, win32Error(ERROR_DIRECTORY));
    EXPECT_TRUE(contains(thrown.text, name + " is not a directory on a disk volume (file type 3)")) << thrown.text;
}

// The reason a path cannot be told is the call's own: here a system that
// keeps asking for more room than any path needs.
// Where GetFinalPathNameByHandleW gives no form at all (Wine past about 266
// characters; here it keeps asking for more room), the object's own name
// gives the path: under Wine the drive-letter form (its object names are
// \\??\\ and the letter), on Windows the device form.
TEST(SecureDirectoryTest, APathTheSystemCannotTellIsTheObjectsOwnName) {
    const files::HeldDirectory told = files::openDirectory(processTempDirectory());
    const ImportHook<decltype(&::GetFinalPathNameByHandleW)> hook(
        "kernel32.dll", "GetFinalPathNameByHandleW",
        [](HANDLE, LPWSTR, DWORD size, DWORD) -> DWORD { return 2 * size + 1; });
    const files::HeldDirectory named = files::openDirectory(processTempDirectory());
    if (runningOnWine()) {
        EXPECT_TRUE(paths::sameName(named.finalPath, told.finalPath))
            << tstrings::printable(named.finalPath) << " " << tstrings::printable(told.finalPath);
        EXPECT_EQ(named.volumeForm, static_cast<DWORD>(VOLUME_NAME_DOS));
    } else {
        EXPECT_EQ(named.finalPath.rfind(L"\\Device\\", 0), 0u) << tstrings::printable(named.finalPath);
        EXPECT_EQ(named.volumeForm, static_cast<DWORD>(VOLUME_NAME_NT));
    }
}

namespace {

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
    if (isDirectory(path)) {
        EXPECT_EQ(listNames(path), std::vector<std::string>{"setup.exe"});
    } else {
        EXPECT_EQ(readFile(path), "planted");
    }
}

} // namespace

TEST(SecureDirectoryTest, ANameTakenAlreadyIsLeftAloneAndAFreshOneReserved) {
    for (const NameTaker& row : nameTakers) {
        SCOPED_TRACE(row.name);
        const std::string taken = processTempDirectory() + "\\" + RandomNumbers::name(11);
        const RemoveAtEnd removeTaken{taken};
        row.take(taken);
        const RandomNumbers numbers({11, 12});
        {
            const SecureDirectory created = createSecureDirectory(processTemp());
            EXPECT_EQ(created.name(), RandomNumbers::name(12));
            EXPECT_TRUE(listNames(created.path()).empty());
        }
        expectLeftAsPlanted(taken);
    }
}

TEST(SecureDirectoryTest, ANameTakenAtEveryAttemptEndsWithTheCreationErrorAndItsStatus) {
    for (const NameTaker& row : nameTakers) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint32_t> numbers;
        std::vector<std::string> taken;
        for (std::uint32_t number = 21; number <= 31; ++number) {
            numbers.push_back(number);
            taken.push_back(processTempDirectory() + "\\" + RandomNumbers::name(number));
            row.take(taken.back());
        }
        struct RemoveAllAtEnd {
            const std::vector<std::string>& paths;
            ~RemoveAllAtEnd() {
                for (const std::string& path : paths) {
                    testing_support::removeTree(path);
                }
            }
        } removeTaken{taken};
        const RandomNumbers source(numbers);
        const ThrownError thrown = thrownError([] { createSecureDirectory(processTemp()); });
        EXPECT_EQ(thrown.code, ntStatus(0xC0000035u)); // STATUS_OBJECT_NAME_COLLISION
        EXPECT_EQ(thrown.function, "launcher::createSecureDirectory");
        // A bounded number of fresh names, never one of them reused: the
        // tenth is the last one tried.
        EXPECT_TRUE(contains(thrown.text, processTempDirectory() + "\\" + RandomNumbers::name(30))) << thrown.text;
        for (const std::string& path : taken) {
            expectLeftAsPlanted(path);
        }
    }
}

// Any failure but a taken name ends the creation at once, naming the path,
// the status and the Windows error it stands for. (A directory removed while
// held would do on Windows, where it stays delete-pending; Wine removes it
// only once the last handle is closed, so the root here is a plain file.)
TEST(SecureDirectoryTest, AnyOtherFailureEndsTheCreationAtOnce) {
    const std::string file = processTempDirectory() + "\\not-a-directory";
    const RemoveAtEnd remove{file};
    writeFile(file, "a file");
    files::HeldDirectory root;
    root.handle = AutoHandle(::CreateFileW(tstrings::fromMultiByte(file).c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(root.handle.get(), INVALID_HANDLE_VALUE);
    root.path = file;
    const RandomNumbers numbers({41, 42});
    const ThrownError thrown = thrownError([&] { createSecureDirectory(root); });
    EXPECT_EQ(thrown.code.kind, ErrorKind::NtStatus) << thrown.code;
    EXPECT_EQ(thrown.function, "launcher::createSecureDirectory");
    EXPECT_TRUE(contains(thrown.text, file + "\\" + RandomNumbers::name(41))) << thrown.text;
    // Not tried again: the second number is still there for the next name.
    EXPECT_EQ(files::randomName("pmk", ".tmp"), RandomNumbers::name(42));
    EXPECT_EQ(readFile(file), "a file");
}

// ---- The hold ----

TEST(SecureDirectoryTest, WhileHeldTheDirectoryCannotBeRenamedOrRemovedButItsContentCanChange) {
    std::string directory;
    std::string elsewhere;
    {
        const SecureDirectory secure = createSecureDirectory(processTemp());
        directory = secure.path();
        elsewhere = directory + "-moved";
        EXPECT_FALSE(::MoveFileExA(directory.c_str(), elsewhere.c_str(), 0));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(::RemoveDirectoryA(directory.c_str()));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

        // Extraction, the check and the installer work inside it as before.
        const std::string file = directory + "\\setup.exe";
        writeFile(file, "installer");
        ASSERT_TRUE(::MoveFileExA(file.c_str(), (directory + "\\renamed.exe").c_str(), 0));
        EXPECT_TRUE(isSecureDirectoryIntact(secure.held(), "renamed.exe"));
    }
    EXPECT_FALSE(pathExists(directory));
    EXPECT_FALSE(pathExists(elsewhere));
}

// TEMP is held as the secure directory is: its folder cannot be renamed
// or removed while a launcher works there (Windows also refuses to rename
// any folder above it), so the path read when it was opened stays its path.
// What the user's other programs see meanwhile: a rename or removal of the
// folder, or an open of it for deletion, fails with a sharing violation;
// creating, renaming and deleting entries inside goes on as before.
TEST(SecureDirectoryTest, WhileTheTemporaryDirectoryIsHeldItsFolderCannotMoveButItsEntriesCan) {
    const std::string temp = processTempDirectory() + "\\held-temp";
    const RemoveAtEnd remove{temp};
    ASSERT_TRUE(testing_support::makeDirectory(temp));
    const std::wstring wideTemp = tstrings::fromMultiByte(temp);
    const std::wstring moved = wideTemp + L"-moved";
    {
        const files::HeldDirectory held = files::openDirectory(temp);
        EXPECT_FALSE(::MoveFileExW(wideTemp.c_str(), moved.c_str(), 0));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(::RemoveDirectoryW(wideTemp.c_str()));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(::CreateFileW(wideTemp.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

        writeFile(temp + "\\theirs.txt", "a program of the user's");
        EXPECT_TRUE(::MoveFileExW((wideTemp + L"\\theirs.txt").c_str(), (wideTemp + L"\\renamed.txt").c_str(), 0));
        EXPECT_TRUE(testing_support::makeDirectory(temp + "\\sub"));
        EXPECT_TRUE(::RemoveDirectoryW((wideTemp + L"\\sub").c_str()));
        EXPECT_TRUE(::DeleteFileW((wideTemp + L"\\renamed.txt").c_str()));
    }
    ASSERT_TRUE(::MoveFileExW(wideTemp.c_str(), moved.c_str(), 0)) << "let go, it is the user's again";
    ASSERT_TRUE(::MoveFileExW(moved.c_str(), wideTemp.c_str(), 0));
}

// Every form in which the temporary directory may be given names, once
// opened, what CreateDirectory would have created in: the secure directory
// appears there, held.
class TemporaryPathFormTest : public testing_support::TempDirTest {
protected:
    // Wine finds a share \\<server>\<share> as dosdevices\unc\<server>\<share>
    // of its prefix; a plain directory there serves as one.
    struct Share {
        explicit Share(const std::string& server)
            : unc("\\\\" + server + "\\share"), servers(WINE_PREFIX_DIR "\\dosdevices\\unc"),
              local(servers + "\\" + server + "\\share") {
            testing_support::makeDirectories(local);
        }
        ~Share() {
            testing_support::removeTree(testing_support::parentOf(local));
            ::RemoveDirectoryW(tstrings::fromMultiByte(servers).c_str()); // unless another test uses it
        }
        const std::string unc;
        const std::string servers;
        const std::string local;
    };
};

TEST_F(TemporaryPathFormTest, EveryFormOfPathIsOpenedWhereItPointsAndTheDirectoryMadeThere) {
    const Share share("pmk-test-" + std::to_string(::GetCurrentProcessId()));
    wchar_t current[MAX_PATH] = {};
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, current), 0u);
    struct Row {
        const char* form;
        std::string given;
        std::string where; // where the directory must appear
    };
    std::string slashed = root;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    ASSERT_TRUE(testing_support::makeDirectory(root + "\\temp"));
    const std::vector<Row> rows = {
        {"absolute", root + "\\temp", root + "\\temp"},
        {"forward slashes", slashed + "/temp", root + "\\temp"},
        {"dot and dot-dot parts", root + "\\missing\\..\\.\\temp", root + "\\temp"},
        {"relative to the working directory", "temp", root + "\\temp"},
        {"\\\\?\\ prefix", "\\\\?\\" + root + "\\temp", root + "\\temp"},
        {"UNC", share.unc, share.local},
        {"\\\\?\\UNC\\ prefix", "\\\\?\\UNC\\" + share.unc.substr(2), share.local},
    };
    // No assertion ends the loop early: the working directory must be put
    // back for the test's directory to go.
    ASSERT_TRUE(::SetCurrentDirectoryW(tstrings::fromMultiByte(root).c_str()));
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.form) + ": " + row.given);
        try {
            const files::HeldDirectory temp = files::openDirectory(row.given);
            // Its path, whatever form it was given in, is what the system
            // reads as the held folder at every level.
            checkTemporaryDirectoryText(temp, "setup.exe");
            SecureDirectory secure = createSecureDirectory(temp);
            EXPECT_EQ(listNames(row.where), std::vector<std::string>{secure.name()});
            {
                AutoHandle installer;
                ASSERT_TRUE(NT_SUCCESS(files::openRelative(
                    secure.held().handle.get(), "setup.exe",
                    {GENERIC_READ | DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                     FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT},
                    installer)));
                secure.createPrivateTemp("setup.exe");
                const SecureDirectory::HandOver texts = secure.handOver(installer.get(), "setup.exe");
                EXPECT_EQ(texts.installer, secure.path() + "\\setup.exe");
                ASSERT_TRUE(files::deleteOpenFile(installer.get(), texts.installer));
            }
            const std::wstring created = tstrings::fromMultiByte(row.where + "\\" + secure.name());
            EXPECT_FALSE(::MoveFileExW(created.c_str(), (created + L"-moved").c_str(), 0));
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_TRUE(listNames(row.where).empty());
    }
    ::SetCurrentDirectoryW(current);
}

// A TEMP whose path, as text, the system reads as another folder than the
// one held is refused before anything is made there, by the one check of
// every level. Under Wine the path reported for a folder "t." is already
// "...\\t", and GetFullPathNameW keeps a trailing space: (a) alone passes
// those here, and the level of TEMP, the sibling the user owns, is what
// refuses them (no sibling: it names nothing). On Windows the reported path
// keeps the dot or the space and the system's reading drops it.
TEST_F(TemporaryPathFormTest, ATempWhosePathTheSystemReadsAsAnotherFolderIsRefusedBeforeAnythingIsMade) {
    struct Row {
        const char* folder;  // TEMP's own folder, made in the \\?\ form
        const char* sibling; // a folder of the user's beside it, or none
        const char* refusal;
    };
    const Row rows[] = {
        {"t.", "t", "\\t names another file or folder than the one the launcher holds there"},
        {"t.", nullptr, "\\t names nothing (system error 2 "},
        {"u..", "u.", " names another file or folder than the one the launcher holds there"},
        {"v..", "v", "\\v names another file or folder than the one the launcher holds there"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        const std::string folder = root + "\\" + row.folder;
        ASSERT_TRUE(::CreateDirectoryW(tstrings::fromMultiByte("\\\\?\\" + folder).c_str(), nullptr));
        if (row.sibling != nullptr) {
            ASSERT_TRUE(testing_support::makeDirectory(root + "\\" + row.sibling));
        }
        {
            const files::HeldDirectory temp = files::openDirectory("\\\\?\\" + folder);
            const std::string message = thrownMessage([&] { checkTemporaryDirectoryText(temp, "setup.exe"); });
            EXPECT_TRUE(contains(message, "launcher::checkTemporaryDirectoryText(): The temporary directory " +
                                              temp.path + " cannot be used: its path, the text by which the launcher "
                                                          "would hand over everything it makes there, leads elsewhere: "))
                << message;
            EXPECT_TRUE(contains(message, row.refusal)) << message;
        }
        EXPECT_TRUE(listNames("\\\\?\\" + folder).empty());
        ::RemoveDirectoryW(tstrings::fromMultiByte("\\\\?\\" + folder).c_str());
        if (row.sibling != nullptr) {
            EXPECT_TRUE(listNames(root + "\\" + row.sibling).empty());
            ::RemoveDirectoryW(tstrings::fromMultiByte(root + "\\" + row.sibling).c_str());
        }
    }
}

// (a) of the check alone: a text is taken only as the system itself reads
// it, letter for letter but for case. Under Wine, as on Windows, a trailing
// dot of a folder's name goes ("t." is read as "t", "t.." as "t."), every
// trailing dot of the last name, and "." and ".." are applied; a trailing
// space Wine keeps (Windows drops it: refused there by the same
// comparison). The levels below are the held folder's own.
TEST_F(TemporaryPathFormTest, ATextIsTakenOnlyAsTheSystemReadsItLetterForLetterButForCase) {
    const std::wstring base = tstrings::fromMultiByte(root);
    ASSERT_TRUE(testing_support::makeDirectory(root + "\\x"));
    const files::HeldDirectory held = files::openDirectory(root + "\\x");
    const std::vector<files::HeldLevel> levels{{held.handle.get(), paths::levelsOf(held.finalPath).names.size()}};
    struct Row {
        std::wstring text;
        std::wstring readAs; // empty: taken
    };
    std::wstring upper = base + L"\\X";
    std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return static_cast<wchar_t>(::towupper(c)); });
    const std::vector<Row> rows = {
        {base + L"\\x", L""},
        {upper, L""},
        {base + L"\\x.", base + L"\\x"},
        {base + L"\\x..", base + L"\\x"},
        {base + L"\\t..\\x", base + L"\\t.\\x"},
        {base + L"\\t.\\x", base + L"\\t\\x"},
        {base + L"\\.\\x", base + L"\\x"},
        {base + L"\\y\\..\\x", base + L"\\x"},
        {base + L"/x", base + L"\\x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(tstrings::printable(row.text));
        const std::string why = files::whyTextStrays(row.text, held.finalPath, levels);
        if (row.readAs.empty()) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_EQ(why, "the system reads it as " + tstrings::printable(row.readAs));
        }
    }
}

// The one limit on length: the installer's path, TEMP + "\\" + the longest
// directory name ("pmk", ten digits, ".tmp") + "\\" + the installer's name,
// within the 259 characters a program's path may have without \\?\. Each
// side of it for names of several lengths, with the figures in the refusal.
TEST_F(TemporaryPathFormTest, AnInstallerPathPastTheClassicLengthIsRefusedWithTempsLengthTheNamesAndTheLimit) {
    const files::HeldDirectory temp = files::openDirectory(root);
    const std::size_t tempLength = tstrings::fromMultiByte(temp.path).size();
    ASSERT_LT(tempLength + 1 + 17 + 1 + 5, kLongestInstallerPath) << "the test's directory leaves room for a name";
    const std::size_t room = kLongestInstallerPath - (tempLength + 1 + 17 + 1);
    struct Row {
        std::string name;
        bool accepted;
    };
    const std::string exe = ".exe";
    const std::vector<Row> rows = {
        {"setup.exe", true},
        {std::string(room - exe.size(), 'n') + exe, true},
        {std::string(room - exe.size() + 1, 'n') + exe, false},
        {std::string(room + 40, 'n') + exe, false},
        // Counted in UTF-16 units, as the system counts: 2 bytes of UTF-8 each.
        {std::string("\xc3\xa9") + std::string(room - exe.size() - 1, 'n') + exe, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.accepted) {
            EXPECT_NO_THROW(checkTemporaryDirectoryText(temp, row.name));
            continue;
        }
        const std::string message = thrownMessage([&] { checkTemporaryDirectoryText(temp, row.name); });
        const std::size_t nameLength = tstrings::fromMultiByte(row.name).size();
        EXPECT_TRUE(contains(message, "The temporary directory " + temp.path + " cannot be used: its path has " +
                                          std::to_string(tempLength) + " characters and the installer's name, " +
                                          row.name + ", has " + std::to_string(nameLength) +
                                          ", so the installer's path there, " + temp.path + "\\pmk<number>.tmp\\" +
                                          row.name + ", would have up to " +
                                          std::to_string(tempLength + 19 + nameLength) +
                                          " characters, more than the 259 that a program's path may have without the "
                                          "\\\\?\\ prefix. Point TEMP at a folder with a shorter path, or give the "
                                          "launcher a shorter name"))
            << message;
    }
    EXPECT_TRUE(listNames(root).empty()) << "nothing made";
}

// ---- The hand-over ----

// Another program is given the secure directory and the installer as text,
// which the system reads by its own rules. Each text must name the very
// object the launcher holds.
class HandOverTest : public testing_support::TempDirTest {
protected:
    // The installer created in `secure` through its hold, and held as the
    // run holds it.
    static AutoHandle installerIn(const SecureDirectory& secure, const std::string& name) {
        AutoHandle created;
        EXPECT_TRUE(NT_SUCCESS(files::openRelative(
            secure.held().handle.get(), name,
            {GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ, FILE_CREATE,
             FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT},
            created)));
        return created;
    }
};

TEST_F(HandOverTest, AnOrdinaryDirectoryIsHandedOverByItsShortPath) {
    const files::HeldDirectory temp = files::openDirectory(root);
    SecureDirectory secure = createSecureDirectory(temp);
    const AutoHandle installer = installerIn(secure, "setup.exe");
    const SecureDirectory::HandOver texts = secure.handOver(installer.get(), "setup.exe");
    EXPECT_EQ(texts.directory, root + "\\" + secure.name());
    EXPECT_EQ(texts.installer, root + "\\" + secure.name() + "\\setup.exe");
    EXPECT_EQ(texts.temp, "") << "no private TEMP, none handed over";
    secure.createPrivateTemp("setup.exe");
    EXPECT_EQ(secure.handOver(installer.get(), "setup.exe").temp, root + "\\" + secure.name() + "\\temp");
}

namespace {

// The file id the system answers for one handle, changed while it lives:
// the object held is then another than the one its text names.
HANDLE otherIdentityOf = nullptr;
decltype(&::GetFileInformationByHandleEx) realGetFileInformationByHandleEx = nullptr;
BOOL WINAPI otherIdentity(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID buffer, DWORD size) {
    const BOOL ok = realGetFileInformationByHandleEx(handle, kind, buffer, size);
    if (ok && handle == otherIdentityOf && kind == static_cast<FILE_INFO_BY_HANDLE_CLASS>(18) && size >= 24) {
        static_cast<unsigned char*>(buffer)[8] ^= 0xFF; // FILE_ID_INFO's id, after the volume's serial
    }
    return ok;
}

} // namespace

// The installer's TEMP is handed over only as a text shown to name the
// held private directory, as the directory and the installer are.
TEST_F(HandOverTest, APrivateTempWhoseTextNamesAnotherDirectoryIsRefused) {
    const files::HeldDirectory temp = files::openDirectory(root);
    SecureDirectory secure = createSecureDirectory(temp);
    const AutoHandle installer = installerIn(secure, "setup.exe");
    const PrivateTemp& privateTemp = secure.createPrivateTemp("setup.exe");
    const ImportHook<decltype(&::GetFileInformationByHandleEx)> hook("kernel32.dll", "GetFileInformationByHandleEx",
                                                                    &otherIdentity);
    realGetFileInformationByHandleEx = hook.original();
    otherIdentityOf = privateTemp.held.handle.get();
    const std::string message = thrownMessage([&] { secure.handOver(installer.get(), "setup.exe"); });
    otherIdentityOf = nullptr;
    EXPECT_TRUE(contains(message, "The temporary directory " + temp.path + " cannot be used: the text " + root + "\\" +
                                      secure.name() +
                                      "\\temp, by which the launcher would hand over its temporary directory, leads "
                                      "elsewhere: " + root + "\\" + secure.name() +
                                      "\\temp names another file or folder than the one the launcher holds there"))
        << message;
}

namespace {

// What the system answers for the path of every handle, while it lives: the
// real final path changed by `change` (the device form of a volume without a
// drive letter, a path past the classic length), consistently for every
// handle, so everything but the form is as usual. One at a time.
std::function<std::wstring(const std::wstring&)> finalPathChange;
decltype(&::GetFinalPathNameByHandleW) realGetFinalPathNameByHandleW = nullptr;

DWORD WINAPI changedGetFinalPathNameByHandleW(HANDLE handle, LPWSTR buffer, DWORD size, DWORD flags) {
    std::wstring real(32768, L'\0');
    const DWORD length = realGetFinalPathNameByHandleW(handle, real.data(), static_cast<DWORD>(real.size()),
                                                       (flags & ~static_cast<DWORD>(VOLUME_NAME_NT)) | VOLUME_NAME_DOS);
    if (length == 0 || length >= real.size()) {
        return length;
    }
    real.resize(length);
    const std::wstring changed = finalPathChange(real);
    const bool deviceForm = changed.rfind(L"\\Device\\", 0) == 0;
    if (deviceForm != ((flags & VOLUME_NAME_NT) != 0)) {
        ::SetLastError(ERROR_PATH_NOT_FOUND); // no such form of this path
        return 0;
    }
    if (changed.size() >= size) {
        return static_cast<DWORD>(changed.size() + 1);
    }
    std::copy(changed.begin(), changed.end(), buffer);
    buffer[changed.size()] = L'\0';
    return static_cast<DWORD>(changed.size());
}

class FinalPathStandIn {
public:
    explicit FinalPathStandIn(std::function<std::wstring(const std::wstring&)> change) {
        finalPathChange = std::move(change);
        realGetFinalPathNameByHandleW = hook.original();
    }
    ~FinalPathStandIn() { finalPathChange = nullptr; }
    FinalPathStandIn(const FinalPathStandIn&) = delete;
    FinalPathStandIn& operator=(const FinalPathStandIn&) = delete;

private:
    ImportHook<decltype(&::GetFinalPathNameByHandleW)> hook{"kernel32.dll", "GetFinalPathNameByHandleW",
                                                            &changedGetFinalPathNameByHandleW};
};

// \\?\C:\x as the device form of a volume that has no drive letter.
std::wstring asDeviceForm(const std::wstring& path) { return L"\\Device\\HarddiskVolume9\\" + path.substr(7); }
// \\?\C:\x as a path past the classic length.
std::wstring asLongPath(const std::wstring& path) { return path.substr(0, 7) + std::wstring(MAX_PATH, L'l') + L"\\" + path.substr(7); }
std::wstring asItIs(const std::wstring& path) { return path; }

void makeDirectories(const std::string& path) {
    for (std::size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1)) {
        ::CreateDirectoryW(tstrings::fromMultiByte(path.substr(0, at)).c_str(), nullptr);
    }
    ASSERT_TRUE(::CreateDirectoryW(tstrings::fromMultiByte(path).c_str(), nullptr) ||
                ::GetLastError() == ERROR_ALREADY_EXISTS)
        << path;
}

} // namespace

// Texts that the system reads as another path than the launcher made. TEMP
// leads to a folder whose name ends in a dot: as text, its path names the
// sibling without the dot, a folder the user owns (under Wine even the path
// the system reports for the held folder lacks the dot, so a check of the
// letters alone would pass it). Or the directory is on a volume without a
// drive letter: its device form, as text, is read on the current drive,
// where any user can make folders (a stand-in gives that form: Wine gives
// every volume a letter). Or only the \\?\ form holds its path.
TEST_F(HandOverTest, ATextThatTheSystemReadsAsAnotherPathIsRefused) {
    struct Row {
        const char* situation;
        bool dottedTemp;
        std::wstring (*form)(const std::wstring&);
        bool plantedWhereTheTextLeads;
        const char* refusal;
    };
    const Row rows[] = {
        {"a folder ending in a dot, its sibling empty", true, asItIs, false,
         ", by which the launcher would hand over its installer, leads elsewhere: "},
        {"a folder ending in a dot, its sibling holding the same names", true, asItIs, true,
         ", by which the launcher would hand over its installer, leads elsewhere: "},
        {"a volume without a drive letter, nothing on the current drive", false, asDeviceForm, false,
         ": the system gives its path only as \\Device\\HarddiskVolume9\\"},
        {"a volume without a drive letter, the same names on the current drive", false, asDeviceForm, true,
         ": the system gives its path only as \\Device\\HarddiskVolume9\\"},
        {"a path past the classic length", false, asLongPath, false,
         ": its path has "},
    };
    const std::string dotted = root + "\\t.";
    ASSERT_TRUE(::CreateDirectoryW(tstrings::fromMultiByte("\\\\?\\" + dotted).c_str(), nullptr));
    ASSERT_TRUE(testing_support::makeDirectory(root + "\\t"));
    // The current drive is the one the tests' own directories are on.
    wchar_t current[MAX_PATH] = {};
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, current), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryW(tstrings::fromMultiByte(root).c_str()));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        const FinalPathStandIn paths(row.form);
        const files::HeldDirectory temp = files::openDirectory(row.dottedTemp ? "\\\\?\\" + dotted : root);
        std::string planted;
        {
            const SecureDirectory secure = createSecureDirectory(temp);
            const AutoHandle installer = installerIn(secure, "setup.exe");
            if (row.plantedWhereTheTextLeads) {
                // Where the text leads: the sibling, or the current drive.
                planted = row.dottedTemp ? root + "\\t\\" + secure.name() : root.substr(0, 2) + secure.path();
                makeDirectories(planted);
                writeFile(planted + "\\setup.exe", "the user's own program");
            }
            const std::string message = thrownMessage([&] { secure.handOver(installer.get(), "setup.exe"); });
            EXPECT_TRUE(contains(message, "SecureDirectory::handOver(): The temporary directory " + temp.path +
                                              " cannot be used: "))
                << message;
            EXPECT_TRUE(contains(message, row.refusal)) << message;
        }
        if (!planted.empty()) {
            EXPECT_EQ(readFile(planted + "\\setup.exe"), "the user's own program");
            testing_support::removeTree(row.dottedTemp ? planted : root.substr(0, 2) + "\\Device");
        }
        EXPECT_EQ(listNames(row.dottedTemp ? dotted : root), (row.dottedTemp ? std::vector<std::string>{}
                                                                              : std::vector<std::string>{"t", "t."}))
            << "nothing of the run stays";
    }
    ::SetCurrentDirectoryW(current);
}

// ---- The installer's own TEMP ----

// Made in the held directory with the directory's own descriptor (under
// Wine, which keeps no lists, both read back alike, and a directory made
// without it would not), held as the directory is: nobody renames it away.
// Called "temp", unless the installer is.
TEST(PrivateTempTest, IsMadeInTheHeldDirectoryWithItsDescriptorAndHeldLikeIt) {
    const LogMark mark;
    std::string directory;
    std::string made;
    {
        SecureDirectory secure = createSecureDirectory(processTemp());
        directory = secure.path();
        EXPECT_EQ(secure.privateTemp(), nullptr);
        const PrivateTemp& temp = secure.createPrivateTemp("setup.exe");
        made = temp.held.path;
        EXPECT_EQ(secure.privateTemp(), &temp);
        EXPECT_EQ(temp.name, "temp");
        EXPECT_EQ(made, directory + "\\temp");
        EXPECT_EQ(listNames(directory), std::vector<std::string>{"temp"});
        EXPECT_EQ(readBackDescriptor(made), readBackDescriptor(directory));
        EXPECT_FALSE(::MoveFileExA(made.c_str(), (made + "-moved").c_str(), 0));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_FALSE(pathExists(directory));
    EXPECT_EQ(mark.messages(), (std::vector<std::string>{
                                   "Created [" + directory + "] directory",
                                   "Created [" + made + "] directory",
                                   "Deleted [" + made + "] directory",
                                   "Deleted [" + directory + "] directory",
                               }));

    SecureDirectory secure = createSecureDirectory(processTemp());
    EXPECT_EQ(secure.createPrivateTemp("TEMP").name, "temp.dir") << "an installer called so keeps its name";
}

// What an installer and its helpers put into their TEMP goes with the
// directory, through the same handle-relative deletion.
TEST(PrivateTempTest, WhatTheInstallerPutThereGoesWithTheDirectory) {
    std::string directory;
    const LogMark mark;
    {
        SecureDirectory secure = createSecureDirectory(processTemp());
        directory = secure.path();
        const std::string temp = secure.createPrivateTemp("setup.exe").held.path;
        ASSERT_TRUE(testing_support::makeDirectory(temp + "\\nsq1.tmp"));
        writeFile(temp + "\\nsq1.tmp\\System.dll", "a plug-in");
        writeFile(temp + "\\is-1.tmp", "a setup program");
        ASSERT_TRUE(::SetFileAttributesA((temp + "\\is-1.tmp").c_str(), FILE_ATTRIBUTE_READONLY));
        EXPECT_TRUE(secure.remove()) << ::testing::PrintToString(mark.messages());
    }
    EXPECT_FALSE(pathExists(directory));
}

TEST_F(IntactCheckTest, WithAPrivateTempOnlyTheInstallerAndThatEmptyDirectoryAreIntact) {
    struct Row {
        const char* name;
        std::vector<const char*> files; // made after the private TEMP, relative to the directory
        bool withInstaller;
        bool intact;
    };
    const Row rows[] = {
        {"the installer and its TEMP", {}, true, true},
        {"a file in its TEMP", {"temp\\version.dll"}, true, false},
        {"a file beside them", {"version.dll"}, true, false},
        {"its TEMP alone", {}, false, false},
        {"another file instead of the installer", {"other.exe"}, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const files::HeldDirectory temp = files::openDirectory(root);
        SecureDirectory secure = createSecureDirectory(temp);
        if (row.withInstaller) {
            writeFile(secure.path() + "\\setup.exe", "installer");
        }
        const PrivateTemp& privateTemp = secure.createPrivateTemp("setup.exe");
        for (const char* file : row.files) {
            writeFile(secure.path() + "\\" + file, "planted");
        }
        EXPECT_EQ(isSecureDirectoryIntact(secure.held(), "setup.exe", &privateTemp), row.intact);
        // Without the setting, a directory beside the installer is foreign.
        EXPECT_FALSE(isSecureDirectoryIntact(secure.held(), "setup.exe"));
    }
}

// ---- Removal ----

class RemovalTest : public testing_support::LinkTest {};

// The removal runs in a destructor, also while a failure unwinds: whatever
// what it calls throws (here what names the directory's holders, with
// something that is no standard exception), it returns, says what stays,
// and the process goes on.
TEST_F(RemovalTest, WhatTheRemovalCallsMayThrowAndItStillSaysWhatStays) {
    std::string directory;
    const LogMark mark;
    HANDLE held = INVALID_HANDLE_VALUE;
    {
        SecureDirectory secure = createSecureDirectory(processTemp());
        directory = secure.path();
        writeFile(directory + "\\held.txt", "held by a helper");
        // Held without delete sharing: it stays, and the directory with it.
        held = ::CreateFileA((directory + "\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
        secure.explainLeftovers([]() -> std::string { throw 42; });
        EXPECT_FALSE(secure.remove());
    }
    ::CloseHandle(held);
    const std::vector<std::string> warnings = mark.messages("WARNING");
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Left [" + directory + "] directory behind"), 1)
        << ::testing::PrintToString(warnings);
    EXPECT_EQ(mark.messages("ERROR"), std::vector<std::string>{});
    testing_support::removeTree(directory);
}

// What an installer leaves is deleted with the directory: read-only files,
// hidden ones, nested directories.
TEST_F(RemovalTest, EverythingInsideGoesThroughTheHoldAndThenTheDirectory) {
    std::string directory;
    const LogMark mark;
    {
        SecureDirectory secure = createSecureDirectory(processTemp());
        directory = secure.path();
        // Listed once before, as the content check lists it: what comes
        // after must still be found.
        EXPECT_FALSE(isSecureDirectoryIntact(secure.held(), "setup.exe"));
        ASSERT_TRUE(testing_support::makeDirectory(directory + "\\sub"));
        ASSERT_TRUE(testing_support::makeDirectory(directory + "\\sub\\deeper"));
        for (const char* name : {"\\setup.exe", "\\sub\\read-only.txt", "\\sub\\deeper\\hidden.dll"}) {
            writeFile(directory + name, "left by the installer");
        }
        ASSERT_TRUE(::SetFileAttributesA((directory + "\\sub\\read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
        ASSERT_TRUE(::SetFileAttributesA((directory + "\\sub\\deeper\\hidden.dll").c_str(),
                                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
        EXPECT_TRUE(secure.remove());
        EXPECT_TRUE(secure.remove()) << "a second call repeats the first one's answer";
    }
    EXPECT_FALSE(pathExists(directory));
    const std::vector<std::string> messages = mark.messages();
    for (const std::string& expected :
         {"Discarded R/O attribute from [" + directory + "\\sub\\read-only.txt] file",
          "Deleted [" + directory + "\\sub\\read-only.txt] file", "Deleted [" + directory + "\\sub\\deeper] directory",
          "Deleted [" + directory + "\\sub] directory", "Deleted [" + directory + "\\setup.exe] file",
          "Deleted [" + directory + "] directory"}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end())
            << expected << " in " << ::testing::PrintToString(messages);
    }
}

// A link inside is never followed: what it leads to stays whole. Where the
// system cannot remove a link without following it (Wine, for Unix links)
// the link stays, named in a record, and with it the directory.
TEST_F(RemovalTest, ALinkInsideIsNeverFollowed) {
    const std::string victim = path("victim");
    ASSERT_TRUE(testing_support::makeDirectory(victim));
    writeFile(victim + "\\precious.txt", "theirs");
    const std::string emptyVictim = path("empty-victim");
    ASSERT_TRUE(testing_support::makeDirectory(emptyVictim));
    std::string directory;
    const LogMark mark;
    {
        SecureDirectory secure = createSecureDirectory(processTemp());
        directory = secure.path();
        ASSERT_TRUE(makeLink(victim, directory + "\\to-directory"));
        ASSERT_TRUE(makeLink(emptyVictim, directory + "\\to-empty-directory"));
        ASSERT_TRUE(makeLink(victim + "\\precious.txt", directory + "\\to-file"));
        writeFile(directory + "\\setup.exe", "installer");
        secure.remove();
    }
    EXPECT_EQ(listNames(victim), std::vector<std::string>{"precious.txt"});
    EXPECT_EQ(readFile(victim + "\\precious.txt"), "theirs");
    EXPECT_TRUE(isDirectory(emptyVictim));
    EXPECT_FALSE(pathExists(directory + "\\setup.exe"));
    for (const char* link : {"\\to-directory", "\\to-empty-directory", "\\to-file"}) {
        const std::string entry = directory + link;
        if (pathExists(entry)) {
            const std::vector<std::string> warnings = mark.messages("WARNING");
            EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                    [&](const std::string& m) { return contains(m, "[" + entry + "]"); }))
                << entry << " stays without a record: " << ::testing::PrintToString(warnings);
        }
    }
}

// Once the directory is let go, its name in TEMP is the user's to fill: a
// link put there is removed itself, or left, never followed.
TEST_F(RemovalTest, ALinkUnderTheDirectorysNameIsNeverFollowed) {
    const std::string emptyVictim = path("empty-victim");
    ASSERT_TRUE(testing_support::makeDirectory(emptyVictim));
    const files::HeldDirectory parent = files::openDirectory(root);
    ASSERT_TRUE(makeLink(emptyVictim, root + "\\pmk1.tmp"));
    files::removeDirectoryEntry(parent, "pmk1.tmp");
    EXPECT_TRUE(isDirectory(emptyVictim));
    // A plain file under the name is nobody's directory: it stays.
    writeFile(root + "\\pmk2.tmp", "theirs");
    EXPECT_EQ(files::removeDirectoryEntry(parent, "pmk2.tmp"), files::Removal::Stays);
    EXPECT_EQ(readFile(root + "\\pmk2.tmp"), "theirs");
    EXPECT_EQ(files::removeDirectoryEntry(parent, "pmk3.tmp"), files::Removal::Gone)
        << "a name that is gone is no removal of this call's";
}

namespace {

// Moves the directory `from` away to `to` right after the handle `held`
// closes, as a program of the user's may once the launcher lets go of it.
struct MoveAfterClose {
    HANDLE held = nullptr;
    std::wstring from;
    std::wstring to;
    decltype(&::CloseHandle) realCloseHandle = nullptr;
} moveAfterClose;

BOOL WINAPI closingAndMoving(HANDLE handle) {
    const BOOL closed = moveAfterClose.realCloseHandle(handle);
    if (handle == moveAfterClose.held) {
        moveAfterClose.held = nullptr;
        EXPECT_TRUE(::MoveFileExW(moveAfterClose.from.c_str(), moveAfterClose.to.c_str(), 0)) << ::GetLastError();
    }
    return closed;
}

} // namespace

// The emptied directory, let go, is renamed away before the launcher removes
// it by its name: it lives on elsewhere, so no record may say it was
// deleted; a WARNING names it.
TEST_F(RemovalTest, ADirectoryMovedAwayOnceLetGoIsNamedNotClaimedAsDeleted) {
    const LogMark mark;
    std::string directory;
    std::string elsewhere;
    {
        SecureDirectory secure = createSecureDirectory(processTemp());
        directory = secure.path();
        elsewhere = directory + "-moved";
        writeFile(directory + "\\setup.exe", "installer");
        const ImportHook<decltype(&::CloseHandle)> hook("kernel32.dll", "CloseHandle", &closingAndMoving);
        moveAfterClose = {secure.held().handle.get(), tstrings::fromMultiByte(directory),
                          tstrings::fromMultiByte(elsewhere), hook.original()};
        EXPECT_FALSE(secure.remove());
    }
    EXPECT_EQ(moveAfterClose.held, nullptr) << "the hold was never let go";
    EXPECT_FALSE(pathExists(directory));
    EXPECT_TRUE(pathExists(elsewhere));
    testing_support::removeTree(elsewhere);
    const std::vector<std::string> messages = mark.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Deleted [" + directory + "] directory"), 0)
        << ::testing::PrintToString(messages);
    const std::vector<std::string> warnings = mark.messages("WARNING");
    EXPECT_EQ(warnings, std::vector<std::string>{"The emptied [" + directory +
                                                 "] directory was gone from the temporary directory before the "
                                                 "launcher removed it: another program moved or removed it"});
}

// ---- The volume ----


// The answer of a FAT volume comes from a stand-in (see VolumeStandIn).
TEST(VolumeTest, OnlyAVolumeThatKeepsAccessListsIsAccepted) {
    struct Row {
        const wchar_t* fileSystem;
        DWORD flags;
        bool accepted;
    };
    const Row rows[] = {
        {L"NTFS", FILE_CASE_PRESERVED_NAMES | FILE_PERSISTENT_ACLS, true},
        {L"FAT32", FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK, false},
        {L"exFAT", FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(tstrings::toMultiByte(row.fileSystem));
        const testing_support::VolumeStandIn volume(row.fileSystem, row.flags);
        if (row.accepted) {
            EXPECT_NO_THROW(checkVolumeKeepsAccessLists(processTemp()));
            continue;
        }
        const std::string message = thrownMessage([] { checkVolumeKeepsAccessLists(processTemp()); });
        EXPECT_TRUE(contains(message, "The temporary directory " + processTempDirectory() + " is on a " +
                                          tstrings::toMultiByte(row.fileSystem) + " volume, which keeps no access lists"))
            << message;
        EXPECT_TRUE(contains(message, "Point TEMP at a folder on an NTFS volume")) << message;
    }
    // The real answer of the volume the tests run on.
    EXPECT_NO_THROW(checkVolumeKeepsAccessLists(processTemp()));
}

// A volume that a server answers for comes from a stand-in (see
// DeviceStandIn): under Wine every drive is a local disk.
TEST(VolumeTest, AVolumeThatAServerAnswersForIsRefused) {
    constexpr ULONG kRemoteDevice = 0x10; // FILE_REMOTE_DEVICE
    struct Row {
        const char* kind;
        ULONG deviceType;
        ULONG characteristics;
        bool accepted;
    };
    const Row rows[] = {
        {"a local disk", FILE_DEVICE_DISK_FILE_SYSTEM, 0x20, true},
        {"a network share", FILE_DEVICE_NETWORK_FILE_SYSTEM, kRemoteDevice, false},
        {"a WebDAV folder on a drive letter", FILE_DEVICE_DISK_FILE_SYSTEM, kRemoteDevice, false},
        {"a redirector's volume", FILE_DEVICE_NETWORK_FILE_SYSTEM, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        const testing_support::DeviceStandIn device(row.deviceType, row.characteristics);
        if (row.accepted) {
            EXPECT_NO_THROW(checkVolumeIsLocal(processTemp()));
            continue;
        }
        const std::string message = thrownMessage([] { checkVolumeIsLocal(processTemp()); });
        EXPECT_TRUE(contains(message, "checkVolumeIsLocal(): The temporary directory " + processTempDirectory() +
                                          " is on a volume that a server answers for"))
            << message;
        EXPECT_TRUE(contains(message, "Point TEMP at a folder on a local NTFS volume")) << message;
    }
    // The real answer of the volume the tests run on.
    EXPECT_NO_THROW(checkVolumeIsLocal(processTemp()));
}
