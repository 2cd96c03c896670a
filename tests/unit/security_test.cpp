#include "windows/common/Security.h"

#include "Child.h"
#include "TestSupport.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/SysInfo.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

using namespace testing_support;
using security::SecurityDescriptor;
using security::Sid;
using tstrings::TextBuilder;

namespace {

// "admin=1 now=0 v0=1 ..." -> {"admin": 1, "now": 0, "v0": 1, ...}
std::map<std::string, int> parseProbeReport(const std::string& output) {
    std::map<std::string, int> values;
    std::istringstream words(output);
    std::string word;
    while (words >> word) {
        const auto equals = word.find('=');
        if (equals != std::string::npos) {
            values[word.substr(0, equals)] = std::atoi(word.c_str() + equals + 1);
        }
    }
    return values;
}

std::string versionKey(WinVersion version) { return "v" + std::to_string(static_cast<int>(version)); }

const WinVersion kAllVersions[] = {WinOlder, WinXP, WinVista, Win7, Win8, Win8_1, Win10, WinNewer};

// The versions without token elevation answer by group membership.
bool answersByMembership(WinVersion version) { return version <= WinXP; }

// The value the next new handle gets. Handle tables hand out the lowest free
// slot, so a handle left open by the code under test moves it. (Wine's
// GetProcessHandleCount always reports 0.)
HANDLE nextHandleValue() {
    const HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ::CloseHandle(event);
    return event;
}

} // namespace

// ---- Elevation ----

TEST(Elevation, ProcessStartedByWineIsElevatedAndAdmin) {
    EXPECT_TRUE(security::isProcessElevated());
    EXPECT_TRUE(security::isUserAdmin());
    for (const WinVersion version : kAllVersions) {
        SCOPED_TRACE(versionKey(version));
        EXPECT_TRUE(security::isProcessElevated(version));
    }
}

TEST(Elevation, ChildOnOwnTokenReportsElevated) {
    const ChildResult child = runChild(commandLineOf(siblingProgram("elevation_probe.exe")), {.captureOutput = true});
    EXPECT_EQ(child.exitCode, 1u) << child.output;
    const auto report = parseProbeReport(child.output);
    EXPECT_EQ(report.at("admin"), 1) << child.output;
}

// The filtered half of an administrator's token: still a member of
// Administrators (deny-only), but not elevated. Only the versions without
// elevation may answer yes, by membership.
TEST(Elevation, ChildOnLinkedFilteredTokenIsNotElevated) {
    const ChildResult child =
        runChild(commandLineOf(siblingProgram("elevation_probe.exe")), {.unelevated = true, .captureOutput = true});
    ASSERT_EQ(child.exitCode, 0u) << child.output;

    const auto report = parseProbeReport(child.output);
    ASSERT_EQ(report.count("admin"), 1u) << child.output;
    EXPECT_EQ(report.at("admin"), 1) << "deny-only Administrators still counts: " << child.output;
    EXPECT_EQ(report.at("now"), 0) << child.output;
    for (const WinVersion version : kAllVersions) {
        SCOPED_TRACE(versionKey(version));
        ASSERT_EQ(report.count(versionKey(version)), 1u) << child.output;
        EXPECT_EQ(report.at(versionKey(version)), answersByMembership(version) ? report.at("admin") : 0)
            << child.output;
    }
}

TEST(Elevation, ChecksLeaveNoHandleBehind) {
    auto useEverything = [] {
        security::isUserAdmin();
        security::isProcessElevated(WinXP);
        security::isProcessElevated(Win10);
        EXPECT_THROW(Sid(TextBuilder("XX")), PmkError<SysError>);
        EXPECT_THROW(SecurityDescriptor(TextBuilder("garbage")), PmkError<SysError>);
    };
    // The first calls may open what the system keeps for good.
    useEverything();
    const HANDLE before = nextHandleValue();
    for (int i = 0; i < 5; ++i) {
        useEverything();
    }
    EXPECT_EQ(nextHandleValue(), before);
}

// ---- Failures of the token calls ----

namespace {

DWORD injectedCode = 0;
decltype(&::GetTokenInformation) realGetTokenInformation = nullptr;
bool sizeQueryAnswered = false;
DWORD secondQueryCode = 0;

BOOL WINAPI failingOpenProcessToken(HANDLE, DWORD, PHANDLE) {
    ::SetLastError(injectedCode);
    return FALSE;
}

BOOL WINAPI failingGetTokenInformation(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD) {
    ::SetLastError(injectedCode);
    return FALSE;
}

// The size query reports a length of 0; the query that follows goes to
// Windows, and its code is noted.
BOOL WINAPI zeroSizeGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS type, LPVOID buffer, DWORD length,
                                        PDWORD returned) {
    if (!sizeQueryAnswered) {
        sizeQueryAnswered = true;
        *returned = 0;
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const BOOL result = realGetTokenInformation(token, type, buffer, length, returned);
    secondQueryCode = result ? ERROR_SUCCESS : ::GetLastError();
    return result;
}

} // namespace

TEST(TokenFailures, EachCallThatFailsIsNamedWithItsCode) {
    using OpenHook = ImportHook<decltype(&::OpenProcessToken)>;
    using QueryHook = ImportHook<decltype(&::GetTokenInformation)>;
    injectedCode = ERROR_ACCESS_DENIED;
    struct Case {
        const char* name;
        bool failOpen; // otherwise the queries fail
        std::function<void()> call;
        const char* function;
        const char* message;
    };
    const Case cases[] = {
        {"elevation, open", true, [] { security::isProcessElevated(Win10); }, "security::isProcessElevated",
         "OpenProcessToken failed"},
        {"membership, open", true, [] { security::isUserAdmin(); },
         "security::`anonymous-namespace'::processToken", "OpenProcessToken failed"},
        {"XP, open", true, [] { security::isProcessElevated(WinXP); },
         "security::`anonymous-namespace'::processToken", "OpenProcessToken failed"},
        {"elevation, query", false, [] { security::isProcessElevated(WinNewer); }, "security::isProcessElevated",
         "GetTokenInformation failed"},
        {"membership, query", false, [] { security::isUserAdmin(); }, "security::isUserAdmin",
         "GetTokenInformation(TokenGroup) failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&] {
            std::optional<OpenHook> open;
            std::optional<QueryHook> query;
            if (c.failOpen) {
                open.emplace("ADVAPI32.dll", "OpenProcessToken", failingOpenProcessToken);
            } else {
                query.emplace("ADVAPI32.dll", "GetTokenInformation", failingGetTokenInformation);
            }
            try {
                c.call();
            } catch (const PmkError<SysError>& e) {
                return std::string(e.what());
            }
            return std::string("no exception");
        };
        // The first run may open what the system keeps for good (the error
        // descriptions); a token opened before a failing query must be
        // closed on the way out of every run.
        run();
        const HANDLE before = nextHandleValue();
        const std::string what = run();
        EXPECT_EQ(nextHandleValue(), before);
        const std::string expected = std::string(c.function) + "(): " + c.message + ". System error [" +
                                     std::to_string(injectedCode) + "]";
        EXPECT_EQ(what.find("Security.cpp("), 0u) << what;
        EXPECT_NE(what.find(") at " + expected), std::string::npos) << what;
    }
}

TEST(TokenFailures, GroupSizeOfZeroIsAFailureNotAnAnswer) {
    std::string what = "no exception";
    {
        const ImportHook<decltype(&::GetTokenInformation)> hook("ADVAPI32.dll", "GetTokenInformation",
                                                               zeroSizeGetTokenInformation);
        realGetTokenInformation = hook.original();
        try {
            security::isUserAdmin();
        } catch (const PmkError<SysError>& e) {
            what = e.what();
        }
    }
    ASSERT_NE(secondQueryCode, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(what.find("security::isUserAdmin(): GetTokenInformation(TokenGroup) failed. System error [" +
                        std::to_string(secondQueryCode) + "]"),
              std::string::npos)
        << what;
}

// ---- SIDs ----

TEST(SidFromText, AliasAndNumericFormNameTheSameGroup) {
    const Sid alias(TextBuilder("BA"));
    const Sid numeric(TextBuilder("S-1-5-32-544"));
    const Sid system(TextBuilder("SY"));
    EXPECT_TRUE(::IsValidSid(alias.get()));
    EXPECT_TRUE(::EqualSid(alias.get(), numeric.get()));
    EXPECT_FALSE(::EqualSid(alias.get(), system.get()));
}

namespace {

// The SID the conversion handed out, and what happened to it: LocalFree
// poisons it before it goes, so anything that still reads it afterwards
// reads garbage.
PSID convertedSid = nullptr;
int convertedSidFrees = 0;
decltype(&::ConvertStringSidToSidW) realConvertStringSidToSidW = nullptr;
decltype(&::LocalFree) realLocalFree = nullptr;

BOOL WINAPI watchedConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    const BOOL converted = realConvertStringSidToSidW(text, sid);
    const DWORD code = ::GetLastError();
    convertedSid = converted ? *sid : nullptr;
    ::SetLastError(code);
    return converted;
}

HLOCAL WINAPI poisoningLocalFree(HLOCAL memory) {
    if (memory != nullptr && memory == convertedSid) {
        ++convertedSidFrees;
        std::memset(memory, 0xCC, ::LocalSize(memory));
    }
    return realLocalFree(memory);
}

// S-1-5-21-1-...-14: fifteen sub-authorities, the most a SID holds (68 bytes).
constexpr const char* kLongestSidText = "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14";

} // namespace

// The object holds the whole SID itself: the one the conversion allocated is
// released in the constructor, and neither the object nor a copy of it
// reads it afterwards.
TEST(SidFromText, HoldsTheWholeSidItselfAndReleasesTheConvertedOne) {
    // Written out byte by byte, without the conversion (Wine's InitializeSid
    // refuses fifteen sub-authorities): revision 1, the count, the NT
    // authority 5, then each sub-authority as a little-endian DWORD.
    alignas(DWORD) BYTE expected[SECURITY_MAX_SID_SIZE] = {1, 15, 0, 0, 0, 0, 0, 5};
    const DWORD subAuthorities[] = {21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    std::memcpy(expected + 8, subAuthorities, sizeof(subAuthorities));
    ASSERT_TRUE(::IsValidSid(expected));
    ASSERT_EQ(::GetLengthSid(expected), static_cast<DWORD>(SECURITY_MAX_SID_SIZE));

    convertedSid = nullptr;
    convertedSidFrees = 0;
    Sid copy(TextBuilder("SY"));
    {
        const ImportHook<decltype(&::ConvertStringSidToSidW)> convert("advapi32.dll", "ConvertStringSidToSidW",
                                                                      &watchedConvertStringSidToSidW);
        const ImportHook<decltype(&::LocalFree)> release("kernel32.dll", "LocalFree", &poisoningLocalFree);
        realConvertStringSidToSidW = convert.original();
        realLocalFree = release.original();
        const Sid original{TextBuilder(kLongestSidText)};
        ASSERT_NE(convertedSid, nullptr);
        EXPECT_EQ(convertedSidFrees, 1);
        const auto* object = reinterpret_cast<const BYTE*>(&original);
        const auto* held = static_cast<const BYTE*>(original.get());
        EXPECT_TRUE(held >= object && held + SECURITY_MAX_SID_SIZE <= object + sizeof(original))
            << "the SID is not inside the object";
        EXPECT_TRUE(::EqualSid(original.get(), expected));
        copy = original;
    }
    EXPECT_TRUE(::EqualSid(copy.get(), expected));
}

TEST(SidFromText, InvalidTextThrowsWithTheConversionCode) {
    for (const char* text : {"XX", "S-1-", "S-1-x", "not a sid"}) {
        SCOPED_TRACE(text);
        PSID unused = nullptr;
        ASSERT_FALSE(::ConvertStringSidToSidA(text, &unused));
        const DWORD expectedCode = ::GetLastError();
        try {
            Sid sid{TextBuilder(text)};
            ADD_FAILURE() << "no exception";
        } catch (const PmkError<SysError>& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.find("Security.cpp("), 0u) << what;
            EXPECT_NE(what.find(") at security::Sid::Sid(): ConvertStringSidToSid failed. System error ["
                                + std::to_string(expectedCode) + "]"),
                      std::string::npos)
                << what;
        }
    }
}

// ---- Security descriptors ----

TEST(SecurityDescriptorFromSddl, DaclReadsBackAsWritten) {
    struct Case {
        const char* sddl;
        BYTE aceFlags;
        bool daclProtected;
    };
    const Case cases[] = {
        {"D:(A;;FA;;;BA)", 0, false},
        {"D:P(A;OICI;FA;;;BA)", OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, true},
    };
    const Sid administrators(TextBuilder("BA"));
    const Sid numericAdministrators(TextBuilder("S-1-5-32-544"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sddl);
        const SecurityDescriptor descriptor{TextBuilder(c.sddl)};
        ASSERT_NE(descriptor.get(), nullptr);
        ASSERT_TRUE(::IsValidSecurityDescriptor(descriptor.get()));
        EXPECT_EQ(::GetSecurityDescriptorLength(descriptor.get()), descriptor.size());

        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor.get(), &control, &revision));
        EXPECT_TRUE(control & SE_SELF_RELATIVE);
        EXPECT_TRUE(control & SE_DACL_PRESENT);
        EXPECT_EQ((control & SE_DACL_PROTECTED) != 0, c.daclProtected);

        BOOL present = FALSE;
        BOOL defaulted = TRUE;
        PACL dacl = nullptr;
        ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
        ASSERT_TRUE(present);
        ASSERT_NE(dacl, nullptr);
        EXPECT_FALSE(defaulted);
        ASSERT_EQ(dacl->AceCount, 1);

        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, 0, &ace));
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(allowed->Header.AceFlags, c.aceFlags);
        EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
        const PSID aceSid = const_cast<DWORD*>(&allowed->SidStart);
        EXPECT_TRUE(::EqualSid(aceSid, administrators.get()));
        EXPECT_TRUE(::EqualSid(aceSid, numericAdministrators.get()));
    }
}

TEST(SecurityDescriptorFromSddl, MalformedTextThrowsWithTheConversionCode) {
    for (const char* sddl : {"garbage", "D:(A;;FA;;;XX)", "D:(Q;;FA;;;BA)", "D:(A;;FA;;BA"}) {
        SCOPED_TRACE(sddl);
        PSECURITY_DESCRIPTOR unused = nullptr;
        ASSERT_FALSE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &unused, nullptr));
        const DWORD expectedCode = ::GetLastError();
        try {
            SecurityDescriptor descriptor{TextBuilder(sddl)};
            ADD_FAILURE() << "no exception";
        } catch (const PmkError<SysError>& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.find("Security.cpp("), 0u) << what;
            EXPECT_NE(what.find(") at security::SecurityDescriptor::SecurityDescriptor(): "
                                "ConvertStringSecurityDescriptorToSecurityDescriptor failed. System error [" +
                                std::to_string(expectedCode) + "]"),
                      std::string::npos)
                << what;
        }
    }
}
