#include "windows/common/Security.h"

#include "common/diagnostics/PmkError.h"
#include "common/windows/WinAutoHandle.h"
#include "common/windows/WinErrorHandling.h"

#include <sddl.h>

using tstrings::TextBuilder;

namespace security {

namespace {

AutoHandle processToken() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("security::`anonymous-namespace'::processToken"), TextBuilder("OpenProcessToken failed"),
                      ::OpenProcessToken, code);
    }
    return AutoHandle(token);
}

} // namespace

bool isProcessElevated() { return isProcessElevated(SysInfo::getWinVersion()); }

bool isProcessElevated(WinVersion version) {
    // Before Vista a token has no elevation: an administrator always runs
    // with full rights, so membership is the answer.
    if (version <= WinXP) {
        return isUserAdmin();
    }
    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("security::isProcessElevated"), TextBuilder("OpenProcessToken failed"),
                      ::OpenProcessToken, code);
    }
    const AutoHandle token(rawToken);
    TOKEN_ELEVATION elevation{};
    DWORD returned = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &returned)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("security::isProcessElevated"), TextBuilder("GetTokenInformation failed"),
                      ::GetTokenInformation, code);
    }
    return elevation.TokenIsElevated != 0;
}

bool isUserAdmin() {
    const AutoHandle token = processToken();
    DWORD length = 0;
    // Fails by design (no buffer); only the length it reports matters.
    ::GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &length);
    // The vector's storage is aligned for the pointers inside TOKEN_GROUPS.
    std::vector<std::uint8_t> buffer(length, 0);
    if (!::GetTokenInformation(token.get(), TokenGroups, buffer.empty() ? nullptr : buffer.data(),
                               static_cast<DWORD>(buffer.size()), &length)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("security::isUserAdmin"), TextBuilder("GetTokenInformation(TokenGroup) failed"),
                      ::GetTokenInformation, code);
    }
    const Sid administrators(TextBuilder("BA"));
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    // Attributes are not consulted: a deny-only entry still means the user
    // is an administrator whose rights are filtered.
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if (::EqualSid(groups->Groups[i].Sid, administrators.get())) {
            return true;
        }
    }
    return false;
}

Sid::Sid(const TextBuilder& text) {
    const std::wstring value = tstrings::fromMultiByte(text.str());
    PSID converted = nullptr;
    if (!::ConvertStringSidToSidW(value.c_str(), &converted)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("security::Sid::Sid"), TextBuilder("ConvertStringSidToSid failed"),
                      ::ConvertStringSidToSidW, code);
    }
    const BOOL copied = ::CopySid(sizeof(buffer), buffer, converted);
    const DWORD code = ::GetLastError();
    ::LocalFree(converted);
    if (!copied) {
        throwSysError(PMK_HERE("security::Sid::Sid"), TextBuilder("CopySid failed"), ::CopySid, code);
    }
}

SecurityDescriptor::SecurityDescriptor(const TextBuilder& sddl) {
    const std::wstring value = tstrings::fromMultiByte(sddl.str());
    PSECURITY_DESCRIPTOR converted = nullptr;
    ULONG size = 0;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(value.c_str(), SDDL_REVISION_1, &converted,
                                                                &size)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("security::SecurityDescriptor::SecurityDescriptor"),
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
