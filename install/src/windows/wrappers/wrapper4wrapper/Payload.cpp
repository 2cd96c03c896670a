#include "Payload.h"

#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"
#include "windows/common/SysInfo.h"

#include <windows.h>

#include <cstring>
#include <stdexcept>

using tstrings::TextBuilder;

namespace launcher {

namespace {

constexpr int kInstallerResource = 100;
// The one language the installer is carried in, as launcher-wrap and the
// resource script write it.
constexpr LANGID kInstallerLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// Every compound file starts with these bytes; no Windows executable does
// (those start with MZ).
constexpr unsigned char kCompoundFileSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

} // namespace

Resource installerResource() {
    return Resource(kInstallerResource, reinterpret_cast<std::uintptr_t>(RT_RCDATA), SysInfo::getCurrentModuleHandle(),
                    kInstallerLanguage);
}

InstallerTemp installerTempSetting() {
    const Resource setting(kInstallerTempResource, reinterpret_cast<std::uintptr_t>(RT_RCDATA),
                           SysInfo::getCurrentModuleHandle(), kInstallerLanguage);
    if (!setting.carriedInAnyLanguage()) {
        return InstallerTemp::User;
    }
    std::uint32_t size = 0;
    const void* bytes = setting.getPtr(size);
    return installerTempOf(bytes, size);
}

std::optional<installer_digest_format::Digest> recordedInstallerDigest() {
    const Resource recorded(installer_digest_format::kResourceId, reinterpret_cast<std::uintptr_t>(RT_RCDATA),
                            SysInfo::getCurrentModuleHandle(), kInstallerLanguage);
    if (!recorded.carriedInAnyLanguage()) {
        return std::nullopt;
    }
    std::uint32_t size = 0;
    const void* bytes = recorded.getPtr(size);
    if (size != installer_digest_format::kSize) {
        throw PmkError<std::runtime_error>(TextBuilder("The launcher's installer digest (resource ")
                                               << installer_digest_format::kResourceId << ", " << size
                                               << " bytes) is not one that launcher-wrap writes",
                                           PMK_HERE("launcher::recordedInstallerDigest"));
    }
    installer_digest_format::Digest digest{};
    std::memcpy(digest.data(), bytes, digest.size());
    return digest;
}

bool isPackage(const void* payload, std::uint32_t size) {
    return size >= sizeof(kCompoundFileSignature) &&
           std::memcmp(payload, kCompoundFileSignature, sizeof(kCompoundFileSignature)) == 0;
}

// The refusal path never needed the payload: a launcher without one carries
// no package, and is refused exactly as before.
bool carriesPackage() {
    const Resource installer = installerResource();
    if (!installer.exists()) {
        return false;
    }
    std::uint32_t size = 0;
    const void* payload = installer.getPtr(size);
    return isPackage(payload, size);
}

// msiexec takes a package by any name, but a user who finds it expects the
// usual one.
std::string installerName(const std::string& exeName, bool package) {
    if (!package) {
        return exeName;
    }
    const std::size_t dot = exeName.find_last_of('.');
    return (dot == std::string::npos ? exeName : exeName.substr(0, dot)) + ".msi";
}

} // namespace launcher
