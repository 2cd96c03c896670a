#include "FileSystemHelpers.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <cstring>
#include <vector>

namespace testing_support {

namespace {

std::string unixPath(const std::string& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const auto toUnix =
        reinterpret_cast<ToUnix>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32"),
                                                                          "wine_get_unix_file_name")));
    if (toUnix == nullptr) {
        ADD_FAILURE() << "not running under Wine";
        return {};
    }
    char* text = toUnix(tstrings::fromMultiByte(path).c_str());
    if (text == nullptr) {
        ADD_FAILURE() << "no Unix name for " << path;
        return {};
    }
    std::string result(text);
    ::HeapFree(::GetProcessHeap(), 0, text);
    return result;
}

} // namespace

namespace {

// Starts a Unix program, and the caller watches for its effect: it is no
// Child. Wine starts it without a Windows process; the call succeeds, but
// what it leaves in PROCESS_INFORMATION is whatever its stack held, no
// handle of the start's. Such a value may be one of this process's own
// handles (a launcher's held directory, in a run this drives), so nothing
// there is closed.
bool startUnixProgram(const std::string& program, const std::string& arguments) {
    std::wstring buffer = tstrings::fromMultiByte(program + " " + arguments);
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    const std::wstring windowsName = L"Z:" + tstrings::fromMultiByte(program);
    if (!::CreateProcessW(windowsName.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        ADD_FAILURE() << "cannot start " << program << ": " << ::GetLastError();
        return false;
    }
    return true;
}

// The link itself, named through its parent, which is not a link.
std::string unixLinkPath(const std::string& link) {
    const auto cut = link.find_last_of("\\/");
    return unixPath(link.substr(0, cut)) + "/" + link.substr(cut + 1);
}

} // namespace

bool makeUnixSymlink(const std::string& target, const std::string& link) {
    const std::string unixTarget = unixPath(target);
    const std::string unixLink = unixLinkPath(link);
    if (unixTarget.empty() || unixLink.empty()) {
        return false;
    }
    return startUnixProgram("/bin/ln", "-s \"" + unixTarget + "\" \"" + unixLink + "\"") && waitForPath(link);
}

bool repointUnixSymlink(const std::string& link, const std::string& target) {
    static int counter = 0;
    const std::string unixTarget = unixPath(target);
    const std::string unixLink = unixLinkPath(link);
    if (unixTarget.empty() || unixLink.empty()) {
        return false;
    }
    // The one rename that replaces the old link: at no moment is there none.
    const std::string fresh = unixLink + ".new";
    const std::string marker = link + ".repointed-" + std::to_string(::GetCurrentProcessId()) + "-" +
                               std::to_string(++counter);
    const std::string script = "ln -s '" + unixTarget + "' '" + fresh + "' && mv -T '" + fresh + "' '" + unixLink +
                               "' && touch '" + unixLinkPath(marker) + "'";
    if (!startUnixProgram("/bin/sh", "-c \"" + script + "\"") || !waitForPath(marker)) {
        return false;
    }
    ::DeleteFileW(tstrings::fromMultiByte(marker).c_str());
    return true;
}

bool removeUnixSymlink(const std::string& link) {
    const std::string unixLink = unixLinkPath(link);
    return !unixLink.empty() && startUnixProgram("/bin/rm", "-f \"" + unixLink + "\"") && waitForPath(link, false);
}

namespace {

struct VolumeAnswer {
    const wchar_t* fileSystem = nullptr;
    DWORD flags = 0;
} volumeAnswer;

BOOL WINAPI answeringGetVolumeInformationByHandleW(HANDLE, LPWSTR name, DWORD nameSize, LPDWORD serial,
                                                   LPDWORD maximumLength, LPDWORD flags, LPWSTR fileSystem,
                                                   DWORD fileSystemSize) {
    if (name != nullptr && nameSize > 0) {
        name[0] = L'\0';
    }
    if (serial != nullptr) {
        *serial = 1;
    }
    if (maximumLength != nullptr) {
        *maximumLength = 255;
    }
    if (flags != nullptr) {
        *flags = volumeAnswer.flags;
    }
    if (fileSystem != nullptr) {
        ::lstrcpynW(fileSystem, volumeAnswer.fileSystem, static_cast<int>(fileSystemSize));
    }
    return TRUE;
}

} // namespace

VolumeStandIn::VolumeStandIn(const wchar_t* fileSystem, DWORD flags)
    : hook("kernel32.dll", "GetVolumeInformationByHandleW", &answeringGetVolumeInformationByHandleW) {
    volumeAnswer = {fileSystem, flags};
}

VolumeStandIn::~VolumeStandIn() { volumeAnswer = {}; }

namespace {

struct DeviceAnswer {
    ULONG deviceType = 0;
    ULONG characteristics = 0;
    FARPROC (WINAPI* realGetProcAddress)(HMODULE, LPCSTR) = nullptr;
} deviceAnswer;

// FILE_FS_DEVICE_INFORMATION as the system lays it out.
struct DeviceInformation {
    ULONG deviceType;
    ULONG characteristics;
};

LONG NTAPI answeringQueryVolumeInformationFile(HANDLE, PVOID io, PVOID information, ULONG length, int kind) {
    constexpr int kFileFsDeviceInformation = 4;
    if (kind != kFileFsDeviceInformation || length < sizeof(DeviceInformation)) {
        return static_cast<LONG>(0xC0000003); // STATUS_INVALID_INFO_CLASS
    }
    *static_cast<DeviceInformation*>(information) = {deviceAnswer.deviceType, deviceAnswer.characteristics};
    std::memset(io, 0, 2 * sizeof(void*));
    return 0;
}

FARPROC WINAPI answeringGetProcAddress(HMODULE module, LPCSTR name) {
    if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF && std::strcmp(name, "NtQueryVolumeInformationFile") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&answeringQueryVolumeInformationFile));
    }
    return deviceAnswer.realGetProcAddress(module, name);
}

} // namespace

DeviceStandIn::DeviceStandIn(ULONG deviceType, ULONG characteristics)
    : hook("kernel32.dll", "GetProcAddress", &answeringGetProcAddress) {
    deviceAnswer = {deviceType, characteristics, hook.original()};
}

DeviceStandIn::~DeviceStandIn() { deviceAnswer = {}; }

PipeServer::PipeServer(const std::string& name)
    : name(tstrings::fromMultiByte(name)),
      pipe(::CreateNamedPipeW(this->name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr)) {
    EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << name << ": " << ::GetLastError();
    thread = ::CreateThread(nullptr, 0, &PipeServer::serve, this, 0, nullptr);
}

PipeServer::~PipeServer() {
    if (::WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
        const HANDLE self = ::CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (self != INVALID_HANDLE_VALUE) {
            ::CloseHandle(self);
        }
    }
    ::WaitForSingleObject(thread, 10000);
    ::CloseHandle(thread);
    ::CloseHandle(pipe);
}

void PipeServer::awaitClient() { EXPECT_EQ(::WaitForSingleObject(thread, 60000), WAIT_OBJECT_0); }

bool PipeServer::clientCame() {
    awaitClient();
    return came;
}

int PipeServer::impersonationLevel() {
    awaitClient();
    return level;
}

DWORD WINAPI PipeServer::serve(void* context) {
    auto* server = static_cast<PipeServer*>(context);
    if (!::ConnectNamedPipe(server->pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
        return 1;
    }
    server->came = true;
    if (::ImpersonateNamedPipeClient(server->pipe)) {
        HANDLE token = nullptr;
        if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            SECURITY_IMPERSONATION_LEVEL level{};
            DWORD size = 0;
            if (::GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof(level), &size)) {
                server->level = static_cast<int>(level);
            }
            ::CloseHandle(token);
        }
        ::RevertToSelf();
    }
    ::DisconnectNamedPipe(server->pipe);
    return 0;
}

namespace {

struct SecurityAnswer {
    std::wstring finalPath;
    std::wstring sddl;
};
std::vector<SecurityAnswer> securityAnswers;
decltype(&::GetSecurityInfo) realGetSecurityInfo = nullptr;

std::wstring finalPathOf(HANDLE handle) {
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    path.resize(length < path.size() ? length : 0);
    return path;
}

DWORD WINAPI answeringGetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION parts, PSID* owner,
                                      PSID* group, PACL* access, PACL* audit, PSECURITY_DESCRIPTOR* descriptor) {
    const std::wstring path = finalPathOf(handle);
    for (const SecurityAnswer& answer : securityAnswers) {
        if (path.empty() ||
            ::CompareStringOrdinal(path.c_str(), -1, answer.finalPath.c_str(), -1, TRUE) != CSTR_EQUAL) {
            continue;
        }
        PSECURITY_DESCRIPTOR converted = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(answer.sddl.c_str(), SDDL_REVISION_1, &converted,
                                                                    nullptr)) {
            return ::GetLastError();
        }
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        if (owner != nullptr) {
            *owner = nullptr;
            ::GetSecurityDescriptorOwner(converted, owner, &defaulted);
        }
        if (group != nullptr) {
            *group = nullptr;
            ::GetSecurityDescriptorGroup(converted, group, &defaulted);
        }
        if (access != nullptr) {
            *access = nullptr;
            ::GetSecurityDescriptorDacl(converted, &present, access, &defaulted);
        }
        if (audit != nullptr) {
            *audit = nullptr;
        }
        if (descriptor != nullptr) {
            *descriptor = converted;
        } else {
            ::LocalFree(converted);
        }
        return ERROR_SUCCESS;
    }
    return realGetSecurityInfo(handle, type, parts, owner, group, access, audit, descriptor);
}

} // namespace

SecurityStandIn::SecurityStandIn() : hook("advapi32.dll", "GetSecurityInfo", &answeringGetSecurityInfo) {
    realGetSecurityInfo = hook.original();
}

SecurityStandIn::~SecurityStandIn() { securityAnswers.clear(); }

void SecurityStandIn::answer(const std::string& path, const std::string& sddl) {
    const HANDLE opened = ::CreateFileW(tstrings::fromMultiByte(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(opened, INVALID_HANDLE_VALUE) << path << ": " << ::GetLastError();
    securityAnswers.push_back({finalPathOf(opened), tstrings::fromMultiByte(sddl)});
    ::CloseHandle(opened);
}

HeldByAnotherProcess::HeldByAnotherProcess(const std::string& path) {
    static int counter = 0;
    const std::string suffix = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    const std::string readyName = "pmk-held-ready-" + suffix;
    const std::string releaseName = "pmk-held-release-" + suffix;
    ready = ::CreateEventA(nullptr, TRUE, FALSE, readyName.c_str());
    releaseEvent = ::CreateEventA(nullptr, TRUE, FALSE, releaseName.c_str());
    if (ready == nullptr || releaseEvent == nullptr) {
        ADD_FAILURE() << "CreateEvent: " << ::GetLastError();
        return;
    }
    holder = std::make_unique<Child>(commandLineOf(siblingProgram("log_probe.exe"), {"hold", path, readyName, releaseName}),
                                     ChildOptions{.captureOutput = true});
    const HANDLE readyOrEnded[] = {ready, holder->handle()};
    holds = holder->started() && ::WaitForMultipleObjects(2, readyOrEnded, FALSE, INFINITE) == WAIT_OBJECT_0;
}

HeldByAnotherProcess::~HeldByAnotherProcess() {
    release();
    ::CloseHandle(releaseEvent);
    ::CloseHandle(ready);
}

::testing::AssertionResult HeldByAnotherProcess::holding() const {
    if (holds) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the holder did not get it: " << (holder ? holder->output() : "");
}

DWORD HeldByAnotherProcess::release() {
    if (holder == nullptr) {
        return 0xFFFFFFFF;
    }
    ::SetEvent(releaseEvent);
    return holder->wait();
}

bool LinkTest::makeLink(const std::string& target, const std::string& link) {
    links.push_back(link);
    return makeUnixSymlink(target, link);
}

void LinkTest::TearDown() {
    // Newest first: a link may sit in a directory that a later link names.
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        if (pathExists(*it)) {
            EXPECT_TRUE(removeUnixSymlink(*it)) << *it;
        }
    }
    TempDirTest::TearDown();
}

} // namespace testing_support
