#include "windows/common/Dll.h"

#include "common/windows/WinErrorHandling.h"
#include "windows/common/SysInfo.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

using namespace testing_support;
using tstrings::TextBuilder;

namespace {

std::string systemPath(const std::string& name) { return SysInfo::getSystemDirectory() + "\\" + name; }

bool isLoaded(const std::string& systemLibrary) {
    return ::GetModuleHandleA(systemPath(systemLibrary + ".dll").c_str()) != nullptr;
}

// A system library that nothing in the test program loads on its own, so
// that its being loaded or not shows the references taken and released.
constexpr const char* kUnusedLibrary = "msimg32";

std::string markerPath() { return processTempDirectory() + "\\pmkplanted.marker"; }

// pmkplanted.dll lies beside the test program (it is built there) and in
// the working directory; loading it leaves a marker.
class PlantedDllTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_TRUE(pathExists(siblingProgram("pmkplanted.dll")));
        ASSERT_TRUE(::CopyFileA(siblingProgram("pmkplanted.dll").c_str(), path("pmkplanted.dll").c_str(), FALSE));
        char current[MAX_PATH] = {};
        ASSERT_GT(::GetCurrentDirectoryA(MAX_PATH, current), 0u);
        previousDirectory = current;
        ASSERT_TRUE(::SetCurrentDirectoryA(root.c_str()));
        ASSERT_FALSE(pathExists(markerPath()));
    }
    void TearDown() override {
        // Windows removes no directory that is some process's current one.
        ::SetCurrentDirectoryA(previousDirectory.c_str());
        ::DeleteFileA(markerPath().c_str());
        TempDirTest::TearDown();
    }

private:
    std::string previousDirectory;
};

} // namespace

// The plant works: a load through the search path finds it.
TEST_F(PlantedDllTest, LoadByBareNameFindsThePlant) {
    const HMODULE module = ::LoadLibraryA("pmkplanted");
    ASSERT_NE(module, nullptr) << ::GetLastError();
    EXPECT_TRUE(pathExists(markerPath()));
    ::FreeLibrary(module);
}

TEST_F(PlantedDllTest, DllLooksInTheSystemDirectoryOnly) {
    const ThrownError thrown = thrownError([] { Dll planted(TextBuilder("pmkplanted")); });
    EXPECT_EQ(thrown.code, win32Error(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(thrown.file, "Dll.cpp");
    EXPECT_EQ(thrown.function, "`anonymous-namespace'::loadLibrary");
    EXPECT_FALSE(pathExists(markerPath())) << readFile(markerPath());
    EXPECT_EQ(::GetModuleHandleA("pmkplanted"), nullptr);
}

TEST(DllFunction, ResolvesFromTheLibraryInTheSystemDirectory) {
    const DllFunction<decltype(&::MessageBoxW)> messageBox(Dll(TextBuilder("user32")), "MessageBoxW");
    EXPECT_EQ(messageBox.getName(), "MessageBoxW");

    const HMODULE user32 = ::GetModuleHandleA(systemPath("user32.dll").c_str());
    ASSERT_NE(user32, nullptr);
    decltype(&::MessageBoxW) function = messageBox;
    EXPECT_EQ(reinterpret_cast<void*>(function), reinterpret_cast<void*>(::GetProcAddress(user32, "MessageBoxW")));
    decltype(&::MessageBoxW) again = messageBox;
    EXPECT_EQ(again, function);
}

TEST(Dll, IsWrittenAsItsPath) {
    const Dll library(TextBuilder("user32"));
    EXPECT_EQ((TextBuilder() << library).str(), systemPath("user32"));
}

TEST(DllFunction, StrictFunctionThatIsMissingFailsAtConstruction) {
    using Function = int(WINAPI*)();
    const ThrownError thrown =
        thrownError([] { DllFunction<Function> missing(Dll(TextBuilder("ntdll")), "PmkNoSuchFunction"); });
    EXPECT_EQ(thrown.code, win32Error(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(thrown.function, "Dll::getFunction");
}

TEST(DllFunction, ReleasesWhatItTook) {
    ASSERT_FALSE(isLoaded(kUnusedLibrary)) << "pick a library that the test program does not load";
    {
        const DllFunction<decltype(&::GetProcAddress)> function(Dll(TextBuilder(kUnusedLibrary)), "AlphaBlend");
        EXPECT_TRUE(isLoaded(kUnusedLibrary));
    }
    EXPECT_FALSE(isLoaded(kUnusedLibrary)) << "a reference was left behind";

    // With a reference of someone else's, that one stays.
    const HMODULE own = ::LoadLibraryA(systemPath(kUnusedLibrary).c_str());
    ASSERT_NE(own, nullptr);
    { const DllFunction<decltype(&::GetProcAddress)> function(Dll(TextBuilder(kUnusedLibrary)), "AlphaBlend"); }
    EXPECT_TRUE(isLoaded(kUnusedLibrary)) << "released a reference it did not take";
    ::FreeLibrary(own);
    EXPECT_FALSE(isLoaded(kUnusedLibrary));
}

TEST(Dll, MoveHandsTheReferenceOn) {
    ASSERT_FALSE(isLoaded(kUnusedLibrary));
    {
        Dll first{TextBuilder(kUnusedLibrary)};
        {
            const Dll second(std::move(first));
            EXPECT_TRUE(isLoaded(kUnusedLibrary));
        }
        EXPECT_FALSE(isLoaded(kUnusedLibrary)) << "the moved-from Dll still holds a reference";
    }
    EXPECT_FALSE(isLoaded(kUnusedLibrary));
}

// A copy takes a reference of its own on the loaded module and never loads
// it: with the module gone, the copy fails and takes nothing.
TEST(Dll, CopyOfAnUnloadedLibraryFails) {
    Dll original{TextBuilder(kUnusedLibrary)};
    // The reference that `original` owns, the only one.
    ASSERT_TRUE(::FreeLibrary(::GetModuleHandleA(systemPath(std::string(kUnusedLibrary) + ".dll").c_str())));
    ASSERT_FALSE(isLoaded(kUnusedLibrary));
    const ThrownError thrown = thrownError([&] { const Dll copy(original); });
    EXPECT_EQ(thrown.code, win32Error(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(thrown.function, "Dll::Dll");
    EXPECT_FALSE(isLoaded(kUnusedLibrary));
    // `original` still frees its (now stale) handle at the end: ignored.
}
