// What the build puts into a launcher: the manifest exactly as written, the
// installer byte for byte, the icon group and the version record.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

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
    // Nothing but the execution level: no compatibility list, no DPI setting,
    // no dependent assembly.
    for (const char* absent : {"compatibility", "dpiAware", "dependency"}) {
        EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
    }
}

TEST_F(LauncherImage, CarriesAnIconGroupOfTwelveImagesAndAVersionRecord) {
    const std::string group = resource(RT_GROUP_ICON, 101);
    ASSERT_GE(group.size(), sizeof(IconGroupHeader));
    const auto* header = reinterpret_cast<const IconGroupHeader*>(group.data());
    EXPECT_EQ(header->type, 1);
    EXPECT_EQ(header->count, 12);
    EXPECT_FALSE(resource(RT_VERSION, 1).empty());
}
