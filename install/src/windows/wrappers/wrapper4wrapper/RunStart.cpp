#include "RunStart.h"

#include "InstallerDigest.h"
#include "Payload.h"

#include "common/diagnostics/Log.h"
#include "common/share/InstallerDigestFormat.h"
#include "common/share/tstrings.h"
#include "windows/common/Dll.h"
#include "windows/common/SysInfo.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

using tstrings::TextBuilder;

namespace launcher {

namespace {

// One node of a version record: its length, its value's length, its key
// and where its value and its children lie. Every node starts on a 32-bit
// boundary of the record.
struct VersionNode {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::wstring key;
    std::size_t value = 0; // where the value starts
    std::size_t valueLength = 0; // in its own unit: bytes, or UTF-16 units for text
    bool text = false;
    std::size_t children = 0; // where the first child starts
};

std::size_t aligned(std::size_t at) { return (at + 3) & ~static_cast<std::size_t>(3); }

std::uint16_t wordAt(const unsigned char* bytes, std::size_t at) {
    std::uint16_t word = 0;
    std::memcpy(&word, bytes + at, sizeof(word));
    return word;
}

// The node at `at`, within `limit`; false when it does not fit.
bool readNode(const unsigned char* bytes, std::size_t at, std::size_t limit, VersionNode& node) {
    if (at + 6 > limit) {
        return false;
    }
    const std::size_t length = wordAt(bytes, at);
    if (length < 6 || at + length > limit) {
        return false;
    }
    node.begin = at;
    node.end = at + length;
    node.valueLength = wordAt(bytes, at + 2);
    node.text = wordAt(bytes, at + 4) == 1;
    node.key.clear();
    std::size_t cursor = at + 6;
    for (;; cursor += 2) {
        if (cursor + 2 > node.end) {
            return false;
        }
        const wchar_t c = static_cast<wchar_t>(wordAt(bytes, cursor));
        if (c == L'\0') {
            cursor += 2;
            break;
        }
        node.key += c;
    }
    node.value = aligned(cursor);
    const std::size_t valueBytes = node.text ? 2 * node.valueLength : node.valueLength;
    if (node.value > node.end || valueBytes > node.end - node.value) {
        node.valueLength = 0;
        node.value = std::min(node.value, node.end);
    }
    node.children = std::min(aligned(node.value + (node.text ? 2 * node.valueLength : node.valueLength)), node.end);
    return true;
}

// The child of `parent` named `key`, if any.
bool findChild(const unsigned char* bytes, const VersionNode& parent, const std::wstring* key, VersionNode& found) {
    for (std::size_t at = parent.children; at < parent.end;) {
        VersionNode child;
        if (!readNode(bytes, at, parent.end, child)) {
            return false;
        }
        if (key == nullptr || child.key == *key) {
            found = child;
            return true;
        }
        at = aligned(child.end);
    }
    return false;
}

std::string launcherPart() {
    try {
        return "Launcher [" + SysInfo::getExecutablePath() + "]";
    } catch (const std::exception&) {
        return "Launcher (its path cannot be read)";
    }
}

std::string versionPart() {
    const HMODULE module = SysInfo::getCurrentModuleHandle();
    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)); // RT_VERSION
    const HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
    const void* record = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (record == nullptr) {
        return "no version record";
    }
    const std::size_t size = ::SizeofResource(module, found);
    const std::string name = versionString(record, size, L"ProductName");
    const std::string version = versionString(record, size, L"ProductVersion");
    return "product \"" + name + "\" version " + (version.empty() ? "(none)" : version);
}

std::string installerPart() {
    try {
        const Resource installer = installerResource();
        if (!installer.exists()) {
            return "no installer";
        }
        std::uint32_t size = 0;
        const void* payload = installer.getPtr(size);
        return (TextBuilder("installer ") << size << " bytes (" << (isPackage(payload, size) ? "a package" : "an executable")
                                          << ")")
            .str();
    } catch (const std::exception&) {
        return "installer refused (see below)";
    }
}

std::string digestPart() {
    try {
        const std::optional<Digest> digest = recordedInstallerDigest();
        return digest ? "digest " + installer_digest_format::labelled(*digest) : std::string("no digest recorded");
    } catch (const std::exception& e) {
        return std::string("a digest resource refused (") + e.what() + ")";
    }
}

std::string installerTempPart() {
    try {
        return installerTempSetting() == InstallerTemp::Private ? "installer TEMP private" : "installer TEMP user";
    } catch (const std::exception&) {
        return "installer TEMP setting refused";
    }
}

// What the kernel itself says: GetVersionEx answers a program without a
// compatibility list in its manifest with 6.2 on every later release.
std::string windowsPart() {
    try {
        using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
        const DllFunction<RtlGetVersionFunction> getVersion(Dll(TextBuilder("ntdll")), "RtlGetVersion");
        const RtlGetVersionFunction function = getVersion;
        OSVERSIONINFOEXW version{};
        version.dwOSVersionInfoSize = sizeof(version);
        if (function(&version) != 0) {
            return "Windows version unknown";
        }
        TextBuilder text("Windows ");
        text << version.dwMajorVersion << "." << version.dwMinorVersion << "." << version.dwBuildNumber;
        if (version.szCSDVersion[0] != L'\0') {
            text << " " << tstrings::toMultiByte(version.szCSDVersion);
        }
        if (version.wProductType != VER_NT_WORKSTATION) {
            text << " (server)";
        }
        return text.str();
    } catch (const std::exception&) {
        return "Windows version unknown";
    }
}

} // namespace

std::string versionString(const void* record, std::size_t size, const std::wstring& key) {
    const auto* bytes = static_cast<const unsigned char*>(record);
    VersionNode root;
    VersionNode strings;
    VersionNode table;
    VersionNode value;
    const std::wstring stringFileInfo = L"StringFileInfo";
    if (!readNode(bytes, 0, size, root) || !findChild(bytes, root, &stringFileInfo, strings) ||
        !findChild(bytes, strings, nullptr, table) || !findChild(bytes, table, &key, value) || !value.text) {
        return {};
    }
    std::wstring text;
    for (std::size_t i = 0; i < value.valueLength; ++i) {
        const wchar_t c = static_cast<wchar_t>(wordAt(bytes, value.value + 2 * i));
        if (c == L'\0') {
            break;
        }
        text += c;
    }
    return tstrings::toMultiByte(text);
}

std::string runStartText(bool elevated) {
    return launcherPart() + ", " + versionPart() + "; " + installerPart() + ", " + digestPart() + "; " +
           installerTempPart() + "; " + windowsPart() + "; " + (elevated ? "elevated" : "not elevated");
}

void recordRunStart(bool elevated) {
    logLazily(LogLevel::Info, SourceLocation::current(), [&] { return runStartText(elevated); });
}

} // namespace launcher
