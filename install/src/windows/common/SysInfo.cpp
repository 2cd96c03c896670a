#include "windows/common/SysInfo.h"

#include "common/diagnostics/Log.h"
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
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD count = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        const DWORD code = ::GetLastError();
        if (count == 0) {
            throwSysError(PMK_HERE("SysInfo::`anonymous-namespace'::getModulePath"),
                          TextBuilder("GetModuleFileName failed"), ::GetModuleFileNameW, code);
        }
        // A count that fills the buffer means the name was cut.
        if (count < buffer.size()) {
            buffer.resize(count);
            return tstrings::toMultiByte(buffer);
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

// The calls of the GetSystemDirectory kind: the length without the
// terminator when the text fits, the size it needs (with the terminator)
// when it does not, 0 on failure. `failing` names the Windows function.
template <class Call, class Function>
std::string getSystemDirImpl(Call call, const char* name, Function failing) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const UINT result = call(buffer.data(), static_cast<UINT>(buffer.size()));
        if (result == 0) {
            const DWORD code = ::GetLastError();
            throwSysError(PMK_HERE("SysInfo::`anonymous-namespace'::getSystemDirImpl"), TextBuilder(name) << " failed",
                          failing, code);
        }
        if (result < buffer.size()) {
            buffer.resize(result);
            return FileUtils::stripTrailingSeparators(tstrings::toMultiByte(buffer));
        }
        buffer.assign(result + 1, L'\0');
    }
    throw PmkError<std::runtime_error>(TextBuilder("Unexpected reply from ") << name,
                                       PMK_HERE("SysInfo::`anonymous-namespace'::getSystemDirImpl"));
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
    return getSystemDirImpl([](wchar_t* buffer, UINT size) { return static_cast<UINT>(::GetTempPathW(size, buffer)); },
                            "GetTempPath", ::GetTempPathW);
}

std::string getSystemDirectory() {
    return getSystemDirImpl(::GetSystemDirectoryW, "GetSystemDirectory", ::GetSystemDirectoryW);
}

bool isNative64Bit() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

} // namespace SysInfo
