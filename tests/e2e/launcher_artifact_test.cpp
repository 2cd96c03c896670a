// What the build puts into a launcher: the manifest exactly as written and
// as the loader reads it, the installer byte for byte, the icon group and the
// version record.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using testing_support::readFile;

namespace {

class LauncherImage : public ::testing::Test {
protected:
    void SetUp() override {
        module = ::LoadLibraryExA(MAIN_LAUNCHER, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << MAIN_LAUNCHER << ": " << ::GetLastError();
    }
    void TearDown() override { ::FreeLibrary(module); }

    std::string resource(LPCSTR type, WORD id, WORD language = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)) const {
        const HRSRC found = ::FindResourceExA(module, type, MAKEINTRESOURCEA(id), language);
        if (found == nullptr) {
            return {};
        }
        const void* data = ::LockResource(::LoadResource(module, found));
        return std::string(static_cast<const char*>(data), ::SizeofResource(module, found));
    }

    HMODULE module = nullptr;
};

#pragma pack(push, 2)
struct IconGroupHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)

} // namespace

TEST_F(LauncherImage, CarriesTheInstallerByteForByte) {
    const std::string payload = readFile(MAIN_PAYLOAD);
    ASSERT_FALSE(payload.empty());
    const std::string embedded = resource(RT_RCDATA, 100);
    EXPECT_EQ(embedded.size(), payload.size());
    EXPECT_TRUE(embedded == payload);
}

TEST_F(LauncherImage, CarriesTheManifestAsWritten) {
    const std::string manifest = resource(RT_MANIFEST, 1);
    EXPECT_EQ(manifest, readFile(MANIFEST_FILE));
    EXPECT_NE(manifest.find("level=\"requireAdministrator\" uiAccess=\"false\""), std::string::npos);
}

namespace {

// The launcher's manifest as the loader reads it: an activation context made
// from the launcher's resource 1, as Windows makes one when it starts it.
class LauncherManifest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring source(MAIN_LAUNCHER, MAIN_LAUNCHER + sizeof(MAIN_LAUNCHER) - 1);
        ACTCTXW request{};
        request.cbSize = sizeof(request);
        request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpSource = source.c_str();
        request.lpResourceName = MAKEINTRESOURCEW(1);
        context = ::CreateActCtxW(&request);
        ASSERT_NE(context, INVALID_HANDLE_VALUE) << "the manifest does not parse: " << ::GetLastError();
    }
    void TearDown() override {
        if (context != INVALID_HANDLE_VALUE) {
            ::ReleaseActCtx(context);
        }
    }

    std::wstring setting(const wchar_t* schema, const wchar_t* name) const {
        wchar_t value[128] = {};
        SIZE_T written = 0;
        if (!::QueryActCtxSettingsW(0, context, schema, name, value, 128, &written)) {
            return L"(not set: error " + std::to_wstring(::GetLastError()) + L")";
        }
        return value;
    }

    HANDLE context = INVALID_HANDLE_VALUE;
};

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string guidText(const GUID& id) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
                  id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

} // namespace

TEST_F(LauncherManifest, AsksForPerMonitorDpiAwarenessWithTheOlderEntryForOlderSystems) {
    EXPECT_EQ(narrow(setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness")),
              "PerMonitorV2, PerMonitor");
    EXPECT_EQ(narrow(setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware")), "true/pm");
}

TEST_F(LauncherManifest, DeclaresEverySystemFrom7To11) {
    std::vector<char> buffer(4096);
    SIZE_T needed = 0;
    ASSERT_TRUE(::QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, buffer.data(),
                               buffer.size(), &needed))
        << ::GetLastError();
    DWORD count = 0;
    std::memcpy(&count, buffer.data(), sizeof(count));
    ASSERT_GT(count, 0u);
    // Windows 10's layout adds a 64-bit MaxVersionTested to each element
    // (32 bytes, after a padded count); older headers, these among them,
    // know 20-byte elements. Wine gives the newer one.
    const std::size_t stride = needed >= 8 + 32 * count ? 32 : 20;
    const std::size_t first = stride == 32 ? 8 : 4;
    std::vector<std::string> systems;
    for (DWORD i = 0; i < count; ++i) {
        COMPATIBILITY_CONTEXT_ELEMENT element{};
        std::memcpy(&element, buffer.data() + first + stride * i, sizeof(element));
        if (element.Type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) {
            systems.push_back(guidText(element.Id));
        }
    }
    EXPECT_EQ(systems, (std::vector<std::string>{
                           "{35138B9A-5D96-4FBD-8E2D-A2440225F93A}", // 7
                           "{4A2F28E3-53B9-4441-BA9C-D69D4A4A6E38}", // 8
                           "{1F676C76-80E1-4239-95BB-83D0F6D0DA78}", // 8.1
                           "{8E0F7A12-BFB3-4FE8-B9A5-48FD50A15A9A}", // 10 and 11
                       }));
}

TEST_F(LauncherManifest, DependsOnCommonControls6) {
    // The assemblies of the context, from 1 on: the launcher's own, then
    // those it depends on, as the system resolved them.
    std::vector<std::string> assemblies;
    for (DWORD index = 1;; ++index) {
        std::vector<char> buffer(8192);
        SIZE_T needed = 0;
        if (!::QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext, buffer.data(),
                            buffer.size(), &needed)) {
            break;
        }
        const auto* assembly = reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buffer.data());
        assemblies.push_back(assembly->lpAssemblyEncodedAssemblyIdentity == nullptr
                                 ? std::string()
                                 : narrow(assembly->lpAssemblyEncodedAssemblyIdentity));
    }
    const auto controls = std::find_if(assemblies.begin(), assemblies.end(), [](const std::string& identity) {
        return identity.rfind("Microsoft.Windows.Common-Controls,", 0) == 0;
    });
    ASSERT_NE(controls, assemblies.end()) << ::testing::PrintToString(assemblies);
    EXPECT_NE(controls->find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos) << *controls;
    EXPECT_NE(controls->find("version=\"6."), std::string::npos) << *controls;
}

TEST_F(LauncherImage, CarriesAnIconGroupOfTwelveImagesAndAVersionRecord) {
    const std::string group = resource(RT_GROUP_ICON, 101);
    ASSERT_GE(group.size(), sizeof(IconGroupHeader));
    const auto* header = reinterpret_cast<const IconGroupHeader*>(group.data());
    EXPECT_EQ(header->type, 1);
    EXPECT_EQ(header->count, 12);
    EXPECT_FALSE(resource(RT_VERSION, 1).empty());
}
