#include "common/windows/WinAutoHandle.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/SysInfo.h"

void closeHANDLE(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    const DWORD callerError = ::GetLastError();
    if (!::CloseHandle(handle)) {
        const DWORD code = ::GetLastError();
        logLazily(LogLevel::Error, PMK_HERE("closeHANDLE"), [&] {
            return tstrings::unsafe_format("%s failed with %s",
                                           (tstrings::TextBuilder("CloseHandle(") << handle << ")").str().c_str(),
                                           systemErrorText(code).c_str());
        });
    }
    // Holders close on the way out of failing code, whose caller may still
    // want to read the error that made it fail.
    ::SetLastError(callerError);
}

void closeRegHandle(HKEY key) {
    if (key == nullptr) {
        return;
    }
    const DWORD callerError = ::GetLastError();
    const LSTATUS status = ::RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        logLazily(LogLevel::Error, PMK_HERE("closeRegHandle"), [&] {
            return tstrings::unsafe_format("%s failed with %s",
                                           (tstrings::TextBuilder("RegCloseKey(") << key << ")").str().c_str(),
                                           systemErrorText(static_cast<DWORD>(status)).c_str());
        });
    }
    ::SetLastError(callerError);
}

std::string makeKeyName(const std::string& name, REGSAM view) {
    if (!SysInfo::isNative64Bit()) {
        return name;
    }
    if (view == KEY_WOW64_32KEY) {
        return name + "32";
    }
    if (view == KEY_WOW64_64KEY) {
        return name + "64";
    }
    return name;
}

RegistryKey::RegistryKey(HKEY key, REGSAM view, const std::string& name) : key_(key), view_(view), name_(name) {
    // Owned only while the name is copied, so a failed copy still closes it.
    key_.release();
}

const RegistryKey& RegistryKey::classesRoot() {
    static const RegistryKey root(HKEY_CLASSES_ROOT, 0, makeKeyName("HKC", 0));
    return root;
}

namespace {
// Made during static initialisation, as the launcher has always done.
[[maybe_unused]] const RegistryKey& startupClassesRoot = RegistryKey::classesRoot();
} // namespace
