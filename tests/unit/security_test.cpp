#include "windows/common/Security.h"

#include "Child.h"
#include "TestSupport.h"
#include "common/windows/WinErrorHandling.h"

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
using tstrings::TextBuilder;

namespace {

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

TEST(Elevation, ProcessStartedByWineIsElevated) { EXPECT_TRUE(security::isProcessElevated()); }

// The probe answers in a process of its own: on the launcher's own token,
// and on the filtered half of an administrator's token, which is still a
// member of Administrators (deny-only) but not elevated.
TEST(Elevation, AChildAnswersByItsOwnToken) {
    struct Row {
        const char* token;
        bool unelevated;
        std::uint32_t exitCode;
        const char* output;
    };
    const Row rows[] = {
        {"its parent's", false, 1, "elevated=1"},
        {"the linked filtered one", true, 0, "elevated=0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.token);
        const ChildResult child = runChild(commandLineOf(siblingProgram("elevation_probe.exe")),
                                           {.unelevated = row.unelevated, .captureOutput = true});
        EXPECT_EQ(child.exitCode, row.exitCode) << child.output;
        EXPECT_EQ(child.output.substr(0, child.output.find_first_of("\r\n")), row.output);
    }
}

TEST(Elevation, ChecksLeaveNoHandleBehind) {
    auto useEverything = [] {
        security::isProcessElevated();
        EXPECT_THROW(SecurityDescriptor(TextBuilder("garbage")), PmkError);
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
BOOL WINAPI failingOpenProcessToken(HANDLE, DWORD, PHANDLE) {
    ::SetLastError(injectedCode);
    return FALSE;
}

BOOL WINAPI failingGetTokenInformation(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD) {
    ::SetLastError(injectedCode);
    return FALSE;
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
    };
    const Case cases[] = {
        {"open", true, [] { security::isProcessElevated(); }, "security::isProcessElevated"},
        {"query", false, [] { security::isProcessElevated(); }, "security::isProcessElevated"},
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
            return thrownError(c.call);
        };
        // The first run may open what the system keeps for good (the error
        // descriptions); a token opened before a failing query must be
        // closed on the way out of every run.
        run();
        const HANDLE before = nextHandleValue();
        const ThrownError thrown = run();
        EXPECT_EQ(nextHandleValue(), before);
        EXPECT_EQ(thrown.code, win32Error(injectedCode));
        EXPECT_EQ(thrown.file, "Security.cpp");
        EXPECT_EQ(thrown.function, c.function);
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
    BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
    DWORD sidSize = sizeof(administrators);
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize));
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
        EXPECT_TRUE(::EqualSid(aceSid, administrators));
    }
}

TEST(SecurityDescriptorFromSddl, MalformedTextThrowsWithTheConversionCode) {
    for (const char* sddl : {"garbage", "D:(A;;FA;;;XX)", "D:(Q;;FA;;;BA)", "D:(A;;FA;;BA"}) {
        SCOPED_TRACE(sddl);
        PSECURITY_DESCRIPTOR unused = nullptr;
        ASSERT_FALSE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &unused, nullptr));
        const DWORD expectedCode = ::GetLastError();
        const ThrownError thrown = thrownError([&] { SecurityDescriptor descriptor{TextBuilder(sddl)}; });
        EXPECT_EQ(thrown.code, win32Error(expectedCode));
        EXPECT_EQ(thrown.file, "Security.cpp");
        EXPECT_EQ(thrown.function, "security::SecurityDescriptor::SecurityDescriptor");
    }
}
