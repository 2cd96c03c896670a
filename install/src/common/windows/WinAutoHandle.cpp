#include "common/windows/WinAutoHandle.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"
#include "common/windows/WinErrorHandling.h"

void closeHANDLE(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    const DWORD callerError = ::GetLastError();
    if (!::CloseHandle(handle)) {
        const DWORD code = ::GetLastError();
        logLazily(LogLevel::Error, SourceLocation::current(), [&] {
            return tstrings::unsafe_format("%s failed with %s",
                                           (tstrings::TextBuilder("CloseHandle(") << handle << ")").str().c_str(),
                                           systemErrorText(code).c_str());
        });
    }
    // Holders close on the way out of failing code, whose caller may still
    // want to read the error that made it fail.
    ::SetLastError(callerError);
}
