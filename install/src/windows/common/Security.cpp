#include "windows/common/Security.h"

#include "common/diagnostics/PmkError.h"
#include "common/windows/WinAutoHandle.h"
#include "common/windows/WinErrorHandling.h"

#include <sddl.h>

using tstrings::TextBuilder;

namespace security {

bool isProcessElevated() {
    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), TextBuilder("OpenProcessToken failed"), ::OpenProcessToken, code);
    }
    const AutoHandle token(rawToken);
    TOKEN_ELEVATION elevation{};
    DWORD returned = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &returned)) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), TextBuilder("GetTokenInformation failed"), ::GetTokenInformation,
                      code);
    }
    return elevation.TokenIsElevated != 0;
}

SecurityDescriptor::SecurityDescriptor(const TextBuilder& sddl) {
    const std::wstring value = tstrings::fromMultiByte(sddl.str());
    PSECURITY_DESCRIPTOR converted = nullptr;
    ULONG size = 0;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(value.c_str(), SDDL_REVISION_1, &converted, &size)) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(),
                      TextBuilder("ConvertStringSecurityDescriptorToSecurityDescriptor failed"),
                      ::ConvertStringSecurityDescriptorToSecurityDescriptorW, code);
    }
    try {
        const auto* bytes = static_cast<const std::uint8_t*>(converted);
        buffer.assign(bytes, bytes + size);
    } catch (...) {
        ::LocalFree(converted);
        throw;
    }
    ::LocalFree(converted);
}

} // namespace security
