// One run of an installer at a time: while a launcher runs its installer, a
// second start of a launcher that carries the same installer (the same file,
// or a copy of it elsewhere, as a second download is) ends at once with
// 1618 and a record, and makes nothing; a launcher of another installer
// runs beside it; once the first run has ended, the installer runs again.
// A name taken by an object that nobody can trust never keeps a run away.

#include "LauncherTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

using testing_support::Child;
using testing_support::makeDirectory;
using testing_support::pathExists;
using testing_support::readFile;

namespace {

class LauncherSingleRunTest : public LauncherTest {};

constexpr std::uint32_t kAnotherRunInProgress = 1618;

// The object a launcher's run holds: named by the installer digest it
// carries (raw-data resource 201, 16 bytes), read from the file as data.
std::wstring lockNameOf(const std::string& launcher) {
    const HMODULE image = ::LoadLibraryExA(launcher.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (image == nullptr) {
        return {};
    }
    std::wstring name;
    const HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(201), MAKEINTRESOURCEW(10));
    if (found != nullptr && ::SizeofResource(image, found) == 16) {
        const auto* bytes = static_cast<const unsigned char*>(::LockResource(::LoadResource(image, found)));
        name = L"Global\\pmk-launcher-xxh3-128:";
        for (int i = 0; i < 16; ++i) {
            wchar_t hex[3];
            std::swprintf(hex, 3, L"%02x", bytes[i]);
            name += hex;
        }
    }
    ::FreeLibrary(image);
    return name;
}

} // namespace

TEST_F(LauncherSingleRunTest, ASecondStartOfTheSameInstallerEndsWith1618AndAnotherRunsBeside) {
    const std::string gateName = "pmk-single-run-gate-" + std::to_string(::GetCurrentProcessId());
    const HANDLE gate = ::CreateEventA(nullptr, TRUE, FALSE, gateName.c_str());
    ASSERT_NE(gate, nullptr);
    const std::string started = path("started.txt");
    Child first(commandLine(E2E_SINGLE_RUN_LAUNCHER, ""),
                {.environment = environment({{"PROBE_STARTED", started},
                                             {"PROBE_SLEEP_MS", "600000"},
                                             {"PROBE_GATE", gateName}})});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(appears(started)) << runLog();
    const Run firstRun = currentRun();

    const std::string elsewhere = path("download2");
    ASSERT_TRUE(makeDirectory(elsewhere));
    const std::string copy = elsewhere + "\\setup (1).exe";
    ASSERT_TRUE(::CopyFileA(E2E_SINGLE_RUN_LAUNCHER, copy.c_str(), TRUE));
    struct Row {
        const char* what;
        std::string launcher;
    };
    const Row rows[] = {{"the same launcher", E2E_SINGLE_RUN_LAUNCHER}, {"a copy of it elsewhere", copy}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        newRun();
        Child second(commandLine(row.launcher, "/s"), {.environment = environment()});
        EXPECT_EQ(second.wait(), kAnotherRunInProgress) << runLog();
        // The start of the run, then the refusal, and nothing else.
        const std::vector<std::string> messages = logMessages();
        ASSERT_EQ(messages.size(), 2u) << runLog();
        EXPECT_EQ(messages[0].rfind("Launcher [", 0), 0u) << messages[0];
        const std::vector<std::string> errors = logMessages("ERROR");
        ASSERT_EQ(errors.size(), 1u) << runLog();
        EXPECT_EQ(errors[0], messages[1]);
        EXPECT_TRUE(contains(errors[0], "Another run of this installer (xxh3-128:")) << errors[0];
        EXPECT_TRUE(contains(errors[0], "ending with 1618")) << errors[0];
        EXPECT_TRUE(leftovers().empty()) << "the refused run made something";
        EXPECT_FALSE(pathExists(report)) << "the refused run started its installer";
    }

    // Another installer's launcher is not held back.
    newRun();
    Child other(commandLine(E2E_SINGLE_RUN_OTHER_LAUNCHER, ""), {.environment = environment()});
    EXPECT_EQ(other.wait(), 0u) << runLog();
    EXPECT_TRUE(pathExists(report)) << "the other installer did not run";
    EXPECT_TRUE(logMessages("ERROR").empty()) << runLog();

    ASSERT_TRUE(::SetEvent(gate));
    selectRun(firstRun);
    EXPECT_EQ(first.wait(), 0u) << runLog();
    EXPECT_TRUE(logMessages("WARNING").empty()) << "the first run went without the lock: " << runLog();
    ::CloseHandle(gate);

    // The first run let go as it ended: the installer runs again.
    newRun();
    Child again(commandLine(E2E_SINGLE_RUN_LAUNCHER, ""), {.environment = environment()});
    EXPECT_EQ(again.wait(), 0u) << runLog();
    EXPECT_TRUE(pathExists(report)) << "the installer did not run once the first run had ended";
}

// Anybody can make an object under the name first. One owned by a plain
// user's account must never keep the installer from running: the run goes on
// without the lock, and says so.
TEST_F(LauncherSingleRunTest, ANameTakenByAnUntrustedOwnerDoesNotKeepTheRunAway) {
    const std::wstring name = lockNameOf(E2E_SINGLE_RUN_LAUNCHER);
    ASSERT_FALSE(name.empty()) << "the launcher carries no digest";
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    ::CloseHandle(token);
    wchar_t* sid = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
    // Owned by the user, and open to everyone, as a planted one would be.
    const std::wstring sddl = std::wstring(L"O:") + sid + L"D:(A;;GA;;;WD)";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                       nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const HANDLE planted = ::CreateMutexW(&attributes, TRUE, name.c_str());
    const DWORD code = ::GetLastError();
    ::LocalFree(descriptor);
    ASSERT_NE(planted, nullptr) << code;
    ASSERT_NE(code, static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    Child launcher(commandLine(E2E_SINGLE_RUN_LAUNCHER, ""), {.environment = environment()});
    EXPECT_EQ(launcher.wait(), 0u) << runLog();
    EXPECT_TRUE(pathExists(report)) << "the installer did not run";
    const std::vector<std::string> warnings = logMessages("WARNING");
    ASSERT_EQ(warnings.size(), 1u) << runLog();
    EXPECT_TRUE(contains(warnings[0], "is owned by neither the Administrators group nor SYSTEM")) << warnings[0];
    EXPECT_TRUE(contains(warnings[0], "goes on without it")) << warnings[0];
    EXPECT_TRUE(logMessages("ERROR").empty()) << runLog();
    ::CloseHandle(planted);
}
