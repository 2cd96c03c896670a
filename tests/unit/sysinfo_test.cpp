#include "windows/common/SysInfo.h"

#include "common/share/tstrings.h"

#include "Child.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <winternl.h>

#include <cstring>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

bool underWine() { return ::GetProcAddress(::GetModuleHandleA("ntdll"), "wine_get_version") != nullptr; }

// Wine's per-application Windows version, set for one executable file name
// for as long as this object lives.
class WineVersionSetting {
public:
    WineVersionSetting(const std::string& exeName, const char* version)
        : key("Software\\Wine\\AppDefaults\\" + exeName) {
        if (version == nullptr) {
            return;
        }
        HKEY handle = nullptr;
        EXPECT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                                    nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(::RegSetValueExA(handle, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                                   static_cast<DWORD>(std::strlen(version) + 1)),
                  ERROR_SUCCESS);
        ::RegCloseKey(handle);
    }
    ~WineVersionSetting() { ::RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str()); }

private:
    std::string key;
};

// The version this process runs as, read without any call: from the
// process environment block, which holds what ntdll's RtlGetVersion reports
// (Wine's per-application setting included), and mapped by this table
// rather than by the code under test.
WinVersion versionOfThisProcess() {
    struct Row {
        ULONG major;
        ULONG minor;
        WinVersion version;
    };
    static constexpr Row rows[] = {
        {5, 1, WinXP}, {5, 2, WinXP}, {6, 0, WinVista}, {6, 1, Win7}, {6, 2, Win8}, {6, 3, Win8_1}, {10, 0, Win10},
    };
    const auto query = reinterpret_cast<decltype(&::NtQueryInformationProcess)>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    EXPECT_EQ(query(::GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof(basic), nullptr), 0);
    // OSMajorVersion and OSMinorVersion of the 64-bit PEB.
    const auto* peb = reinterpret_cast<const unsigned char*>(basic.PebBaseAddress);
    ULONG major = 0;
    ULONG minor = 0;
    std::memcpy(&major, peb + 0x118, sizeof(major));
    std::memcpy(&minor, peb + 0x11C, sizeof(minor));
    for (const Row& row : rows) {
        if (row.major == major && row.minor == minor) {
            return row.version;
        }
    }
    ADD_FAILURE() << "this process runs as " << major << "." << minor << ", which no row names";
    return WinNewer;
}

std::string trimmedLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

} // namespace

TEST(WinVersionMapping, ReducesMajorAndMinorToTheEnumeration) {
    struct Row {
        DWORD major;
        DWORD minor;
        WinVersion expected;
    };
    const Row rows[] = {
        {10, 0, Win10},    {6, 3, Win8_1},    {6, 2, Win8},         {6, 1, Win7},       {6, 0, WinVista},
        {5, 2, WinXP},     {5, 1, WinXP},     {5, 0, WinOlder},     {4, 10, WinOlder},  {0, 0, WinOlder},
        {6, 4, WinNewer},  {10, 1, WinNewer}, {11, 0, WinNewer},    {7, 0, WinNewer},   {5, 3, WinOlder},
        // The comparison with 5 is unsigned: a huge major is new, not old.
        {0x80000000u, 0, WinNewer},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor));
        EXPECT_EQ(SysInfo::winVersionFromNumbers(row.major, row.minor), row.expected);
    }
}

TEST(WinVersion, IsTheVersionThatNtdllReports) {
    EXPECT_EQ(SysInfo::getWinVersion(), versionOfThisProcess());
}

// Each row runs a copy of the probe under a name of this process's own,
// with Wine told to report another version to programs of that name.
TEST(WinVersion, FollowsWinesPerApplicationVersion) {
    if (!underWine()) {
        GTEST_SKIP() << "needs Wine's per-application version setting";
    }
    struct Row {
        const char* setting; // null: none, Wine's default
        WinVersion expected;
    };
    const Row rows[] = {
        {nullptr, versionOfThisProcess()},
        {"win2k", WinOlder},   // 5.0
        {"winxp64", WinXP},    // 5.2
        {"vista", WinVista},   // 6.0
        {"win81", Win8_1},     // 6.3
        {"win10", Win10},      // 10.0, the newest that Wine 8 knows
    };
    const std::string exeName = "winver-" + std::to_string(::GetCurrentProcessId()) + ".exe";
    const std::string copy = processTempDirectory() + "\\" + exeName;
    ASSERT_TRUE(::CopyFileA(siblingProgram("sysinfo_probe.exe").c_str(), copy.c_str(), FALSE)) << ::GetLastError();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.setting ? row.setting : "Wine's default");
        const WineVersionSetting setting(exeName, row.setting);
        const auto [code, output] = runChild(commandLineOf(copy, {"winver"}), {.captureOutput = true});
        ASSERT_EQ(code, 0u) << output;
        EXPECT_EQ(trimmedLine(output), std::to_string(row.expected));
    }
    ::DeleteFileA(copy.c_str());
}

TEST(SysInfoPaths, ExecutableAndThisModuleAreTheTestProgram) {
    char expected[MAX_PATH] = {};
    ASSERT_GT(::GetModuleFileNameA(nullptr, expected, MAX_PATH), 0u);
    EXPECT_EQ(SysInfo::getExecutablePath(), expected);
    // The library is linked into the program, so its module is the program.
    EXPECT_EQ(SysInfo::getThisModulePath(), expected);
    EXPECT_EQ(SysInfo::getCurrentModuleHandle(), ::GetModuleHandleA(nullptr));
}

// 259 characters fill the first buffer but one byte (for the zero); Wine
// starts no program whose path is longer.
class ModulePathTest : public TempDirTest {};

TEST_F(ModulePathTest, LongestExecutablePathIsReadWhole) {
    std::string directory = root;
    while (directory.size() + 1 + 100 + 1 + 8 < 259) {
        directory += "\\" + std::string(100, 'd');
        ASSERT_TRUE(::CreateDirectoryA(directory.c_str(), nullptr)) << directory.size() << ": " << ::GetLastError();
    }
    const std::string program = directory + "\\" + std::string(259 - directory.size() - 1 - 4, 'p') + ".exe";
    ASSERT_EQ(program.size(), 259u);
    ASSERT_TRUE(::CopyFileA(siblingProgram("sysinfo_probe.exe").c_str(), program.c_str(), FALSE))
        << ::GetLastError();
    const auto [code, output] = runChild(commandLineOf(program, {"exepath"}), {.captureOutput = true});
    ASSERT_EQ(code, 0u) << output;
    EXPECT_EQ(trimmedLine(output), "[" + program + "]");
}

TEST(SysInfoPaths, TempDirectoryLosesItsTrailingSeparators) {
    // GetTempPathW reads TMP first; Wine refuses a path longer than 258
    // characters (below).
    const std::string longest = "C:\\" + std::string(255, 't');
    struct Row {
        std::string tmp;
        std::string expected;
    };
    const Row rows[] = {
        {"C:\\some\\dir\\", "C:\\some\\dir"},
        {"C:\\some\\dir", "C:\\some\\dir"},
        {"C:\\some\\dir\\\\\\", "C:\\some\\dir"},
        {"C:/some/dir/", "C:\\some\\dir"},
        {"C:\\", "C:"},
        {longest, longest},
        {"C:\\\xD0\x9F\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\\\xE5\xB1\xB1\xE7\x94\xB0 \xF0\x9F\x98\x80\\",
         "C:\\\xD0\x9F\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\\\xE5\xB1\xB1\xE7\x94\xB0 \xF0\x9F\x98\x80"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tmp);
        ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", tstrings::fromMultiByte(row.tmp).c_str()));
        EXPECT_EQ(SysInfo::getTempDirectory(), row.expected);
    }
    ::SetEnvironmentVariableA("TMP", processTempDirectory().c_str());
}

// A temporary directory that Windows cannot report is a failure with its
// error, never an empty text (which would name the current directory).
TEST(SysInfoPaths, ATemporaryDirectoryThatCannotBeReportedThrows) {
    ASSERT_TRUE(::SetEnvironmentVariableA("TMP", ("C:\\" + std::string(300, 't')).c_str()));
    const std::string message = thrownMessage([] { SysInfo::getTempDirectory(); });
    ::SetEnvironmentVariableA("TMP", processTempDirectory().c_str());
    EXPECT_TRUE(contains(message, "GetTempPath failed. System error [206]")) << message;
}

TEST(SysInfoPaths, SystemDirectoryHasNoTrailingSeparator) {
    char reported[MAX_PATH] = {};
    ASSERT_GT(::GetSystemDirectoryA(reported, MAX_PATH), 0u);
    const std::string directory = SysInfo::getSystemDirectory();
    EXPECT_EQ(directory, std::string(reported).substr(0, directory.size()));
    ASSERT_FALSE(directory.empty());
    EXPECT_NE(directory.back(), '\\');
    EXPECT_TRUE(pathExists(directory + "\\kernel32.dll")) << directory;
}

namespace {

// The architecture the system itself reports, which SysInfo must ask for
// (GetSystemInfo would report a 32-bit process's own, under WoW64): the
// native one is x64 exactly when the answer is true.
std::uint16_t injectedArchitecture = 0;
void WINAPI fakeGetNativeSystemInfo(LPSYSTEM_INFO info) {
    *info = SYSTEM_INFO{};
    info->wProcessorArchitecture = injectedArchitecture;
}

} // namespace

TEST(SysInfo, IsNative64BitExactlyOnAnX64System) {
    struct Row {
        std::uint16_t architecture;
        bool native64Bit;
    };
    const Row rows[] = {
        {PROCESSOR_ARCHITECTURE_AMD64, true},  {PROCESSOR_ARCHITECTURE_INTEL, false},
        {PROCESSOR_ARCHITECTURE_ARM64, false}, {PROCESSOR_ARCHITECTURE_IA64, false},
        {PROCESSOR_ARCHITECTURE_ARM, false},   {PROCESSOR_ARCHITECTURE_UNKNOWN, false},
    };
    {
        const ImportHook<decltype(&::GetNativeSystemInfo)> hook("kernel32.dll", "GetNativeSystemInfo",
                                                               &fakeGetNativeSystemInfo);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.architecture);
            injectedArchitecture = row.architecture;
            EXPECT_EQ(SysInfo::isNative64Bit(), row.native64Bit);
        }
    }
    // And this machine, as the loader's own answer names it.
    using IsWow64Process2Function = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    const auto isWow64Process2 = reinterpret_cast<IsWow64Process2Function>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32"), "IsWow64Process2")));
    ASSERT_NE(isWow64Process2, nullptr);
    USHORT processMachine = 0;
    USHORT nativeMachine = 0;
    ASSERT_TRUE(isWow64Process2(::GetCurrentProcess(), &processMachine, &nativeMachine)) << ::GetLastError();
    EXPECT_EQ(SysInfo::isNative64Bit(), nativeMachine == IMAGE_FILE_MACHINE_AMD64);
}
