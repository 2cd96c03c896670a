// The launcher's start-up restriction of the library search path, in a probe
// built from the launcher's source: a library that Wine has no builtin for
// (Wine always prefers its builtins for system names), planted beside the
// program or in its working directory, is found by a load by bare name
// without the restriction and not with it.

#include "Child.h"
#include "TestSupport.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

using namespace testing_support;

namespace {

class LibrarySearchTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        for (const std::string& directory : {app(), cwd()}) {
            ASSERT_TRUE(::CreateDirectoryW(tstrings::fromMultiByte(directory).c_str(), nullptr));
        }
        ASSERT_TRUE(copy(siblingProgram("library_search_probe.exe"), probe()));
    }

    static bool copy(const std::string& from, const std::string& to) {
        return ::CopyFileW(tstrings::fromMultiByte(from).c_str(), tstrings::fromMultiByte(to).c_str(), FALSE) != 0;
    }

    std::string app() const { return path("app"); }
    std::string cwd() const { return path("cwd"); }
    std::string probe() const { return app() + "\\library_search_probe.exe"; }
};

} // namespace

TEST_F(LibrarySearchTest, APlantBesideTheProgramOrInItsWorkingDirectoryLoadsOnlyWithoutTheRestriction) {
    struct Row {
        const char* where;
        std::string directory;
        const char* mode;
        bool loads;
    };
    const Row rows[] = {
        // The plant works: a load by bare name finds it in either place.
        {"beside the program", app(), "unrestricted", true},
        {"in the working directory", cwd(), "unrestricted", true},
        {"beside the program", app(), "restricted", false},
        {"in the working directory", cwd(), "restricted", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.where) + ", " + row.mode);
        const std::string planted = row.directory + "\\pmkplanted.dll";
        ASSERT_TRUE(copy(siblingProgram("pmkplanted.dll"), planted));
        const auto [code, output] =
            runChild(commandLineOf(probe(), {row.mode, "pmkplanted.dll"}), {.directory = cwd(), .captureOutput = true});
        if (row.loads) {
            EXPECT_EQ(code, 0u) << output;
            EXPECT_EQ(output, "loaded " + planted + "\r\n");
        } else {
            EXPECT_EQ(code, 1u) << output;
            EXPECT_EQ(output, "not loaded 126\r\n"); // ERROR_MOD_NOT_FOUND
        }
        ASSERT_TRUE(::DeleteFileW(tstrings::fromMultiByte(planted).c_str()));
    }
}
