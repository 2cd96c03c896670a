#include "windows/common/SysInfo.h"

#include "common/diagnostics/Log.h"
#include "common/windows/GrowingBuffer.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/Dll.h"
#include "windows/common/FileUtils.h"

#include <stdexcept>

using tstrings::TextBuilder;

namespace {

bool initWithRtlGetVersion(OSVERSIONINFOEXW& info) {
    // The true version: unlike GetVersionExW it ignores compatibility shims.
    const DllFunction<LONG(WINAPI*)(OSVERSIONINFOEXW*)> rtlGetVersion(Dll(TextBuilder("ntdll")), "RtlGetVersion",
                                                                        false);
    if (!rtlGetVersion.isAvailable()) {
        logLazily(LogLevel::Error, PMK_HERE("`anonymous-namespace'::initWithRtlGetVersion"),
                  [&] { return rtlGetVersion.getName() + " is not available"; });
        return false;
    }
    LONG (WINAPI* function)(OSVERSIONINFOEXW*) = rtlGetVersion;
    const LONG status = function(&info);
    if (status == 0) {
        return true;
    }
    logLazily(LogLevel::Error, PMK_HERE("`anonymous-namespace'::initWithRtlGetVersion"), [&] {
        return rtlGetVersion.getName() + "() failed: " + tstrings::toString(static_cast<std::int32_t>(status));
    });
    return false;
}

bool initWithGetVersionEx(OSVERSIONINFOEXW& info) {
    const DllFunction<BOOL(WINAPI*)(OSVERSIONINFOEXW*)> getVersionEx(Dll(TextBuilder("Kernel32")), "GetVersionExW",
                                                                       false);
    if (!getVersionEx.isAvailable()) {
        logLazily(LogLevel::Error, PMK_HERE("`anonymous-namespace'::initWithGetVersionEx"),
                  [&] { return getVersionEx.getName() + " is not available"; });
        return false;
    }
    BOOL (WINAPI* function)(OSVERSIONINFOEXW*) = getVersionEx;
    if (function(&info)) {
        return true;
    }
    const DWORD code = ::GetLastError();
    logLazily(LogLevel::Error, PMK_HERE("`anonymous-namespace'::initWithGetVersionEx"), [&] {
        return tstrings::unsafe_format("%s failed with %s", "GetVersionExW()", systemErrorText(code).c_str());
    });
    return false;
}

WinVersion detectWinVersion() {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!initWithRtlGetVersion(info)) {
        initWithGetVersionEx(info);
    }
    return SysInfo::winVersionFromNumbers(info.dwMajorVersion, info.dwMinorVersion);
}

// Computed on the start-up thread before the entry point runs; read-only after.
const WinVersion theWinVersion = detectWinVersion();

std::string getModulePath(HMODULE module) {
    const winapi::GrownText path = winapi::readGrowing(
        [module](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(module, buffer, size); },
        winapi::WhenTooSmall::FillsBuffer);
    if (path.outcome == winapi::GrownText::Outcome::Failed) {
        throwSysError(PMK_HERE("SysInfo::`anonymous-namespace'::getModulePath"), TextBuilder("GetModuleFileName failed"),
                      ::GetModuleFileNameW, path.error);
    }
    if (path.outcome == winapi::GrownText::Outcome::NeverFits) {
        throw PmkError<std::runtime_error>("Unexpected reply from GetModuleFileName",
                                           PMK_HERE("SysInfo::`anonymous-namespace'::getModulePath"));
    }
    return tstrings::toMultiByte(path.text);
}

// The calls of the GetSystemDirectory kind; `failing` names the Windows
// function.
template <class Call, class Function>
std::string getSystemDirImpl(Call call, const char* name, Function failing) {
    const winapi::GrownText directory = winapi::readGrowing(call, winapi::WhenTooSmall::ReportsSize);
    if (directory.outcome == winapi::GrownText::Outcome::Failed) {
        throwSysError(PMK_HERE("SysInfo::`anonymous-namespace'::getSystemDirImpl"), TextBuilder(name) << " failed",
                      failing, directory.error);
    }
    if (directory.outcome == winapi::GrownText::Outcome::NeverFits) {
        throw PmkError<std::runtime_error>(TextBuilder("Unexpected reply from ") << name,
                                           PMK_HERE("SysInfo::`anonymous-namespace'::getSystemDirImpl"));
    }
    return FileUtils::stripTrailingSeparators(tstrings::toMultiByte(directory.text));
}

} // namespace

namespace SysInfo {

WinVersion getWinVersion() { return theWinVersion; }

WinVersion winVersionFromNumbers(DWORD major, DWORD minor) {
    struct Row {
        DWORD major;
        DWORD minor;
        WinVersion version;
    };
    static constexpr Row rows[] = {
        {5, 1, WinXP}, {5, 2, WinXP}, {6, 0, WinVista}, {6, 1, Win7},
        {6, 2, Win8},  {6, 3, Win8_1}, {10, 0, Win10},
    };
    for (const Row& row : rows) {
        if (row.major == major && row.minor == minor) {
            return row.version;
        }
    }
    return major > 5 ? WinNewer : WinOlder;
}

std::string getExecutablePath() { return getModulePath(nullptr); }

std::string getThisModulePath() { return getModulePath(getCurrentModuleHandle()); }

HMODULE getCurrentModuleHandle() {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&getCurrentModuleHandle), &module)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("SysInfo::getCurrentModuleHandle"), TextBuilder("GetModuleHandleExW failed"),
                      ::GetModuleHandleExW, code);
    }
    return module;
}

std::string getTempDirectory() {
    return getSystemDirImpl([](wchar_t* buffer, DWORD size) { return ::GetTempPathW(size, buffer); }, "GetTempPath",
                            ::GetTempPathW);
}

std::string getSystemDirectory() {
    return getSystemDirImpl([](wchar_t* buffer, DWORD size) { return ::GetSystemDirectoryW(buffer, size); },
                            "GetSystemDirectory", ::GetSystemDirectoryW);
}

bool isNative64Bit() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

} // namespace SysInfo
